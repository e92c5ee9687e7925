/*
 * Issues and checks login tokens, and brakes repeated failed logins per client address. A token is
 * "nonce.expiry.mac", where mac is an HMAC-SHA256 under a process-wide random key over the user,
 * the expiry, the nonce and the password's SHA-256 digest. Verification splits the token,
 * recomputes the mac, compares it in constant time and then checks the expiry. The key is made
 * lazily under key_lock and can be renewed. LoginBrake keeps failure counts in a map guarded by
 * its own mutex, and a single instance of it is reached through login_brake().
 */
#include "admin/login.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <optional>

#include "http/cookie.h"
#include "http/time_util.h"
#include "logging/log.h"

namespace {

constexpr std::size_t KEY_BYTES = 32;
constexpr std::size_t NONCE_BYTES = 16;

std::mutex key_lock;
std::array<unsigned char, KEY_BYTES> signing_key{};
// key_make sets this even when RAND_bytes fails, so a failed attempt is not repeated on each use;
// only login_key_renew tries again.
bool key_made = false;
// False when the system could not give random bytes for the key: an all-zero
// key would let anyone sign a token, so no token is issued or accepted.
bool key_usable = false;

// Lowercase, two characters per byte: byte 0xa3 becomes "a3".
std::string hex(const unsigned char* bytes, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xf];
    }
    return out;
}

std::array<unsigned char, SHA256_DIGEST_LENGTH> sha256(std::string_view text) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> out{};
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
    return out;
}

// Makes a new random key; false (logged) when the system has no randomness.
bool key_make(const char* caller) {
    key_made = true;
    // Runs with key_lock already held by key_get or login_key_renew.
    key_usable = RAND_bytes(signing_key.data(), static_cast<int>(signing_key.size())) == 1;
    if (!key_usable)
        putlog(LOG_ERRORS,
               "[system: RAND_bytes:0:no randomness], in %s, unable to make the login key", caller);
    return key_usable;
}

// The signing key, made on first use; nullopt when it could not be made.
std::optional<std::array<unsigned char, KEY_BYTES>> key_get() {
    std::lock_guard<std::mutex> hold(key_lock);
    if (!key_made) key_make(__func__);
    if (!key_usable) return std::nullopt;
    // Returns a copy, so the HMAC runs after the lock is released without racing a renewal.
    return signing_key;
}

// The signature of one token's parts, in hex.
std::string token_mac(const std::string& user, const std::string& password, std::string_view expiry,
                      std::string_view nonce) {
    // The password enters only as its digest, yet a change of password still invalidates every
    // token signed with the old one.
    const auto pass_digest = sha256(password);
    std::string message = user;
    message.append(1, '\n').append(expiry).append(1, '\n').append(nonce).append(1, '\n');
    message.append(reinterpret_cast<const char*>(pass_digest.data()), pass_digest.size());
    const auto key = key_get();
    // An empty signature means there is no key; login_token_verify rejects it.
    if (!key) return std::string();
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_len = 0;
    HMAC(EVP_sha256(), key->data(), static_cast<int>(key->size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &mac_len);
    return hex(mac, mac_len);
}

bool all_digits(std::string_view s) {
    // At most 18 digits keeps std::stoll below its range, since 10^18 - 1 < 2^63.
    if (s.empty() || s.size() > 18) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

// The new key makes every token signed earlier fail verification.
void login_key_renew() {
    std::lock_guard<std::mutex> hold(key_lock);
    key_make(__func__);
}

std::string login_token_issue(const std::string& user, const std::string& password, time_t now) {
    unsigned char nonce_bytes[NONCE_BYTES];
    // When there is no randomness, no token is issued.
    if (RAND_bytes(nonce_bytes, sizeof nonce_bytes) != 1) return std::string();
    const std::string nonce = hex(nonce_bytes, sizeof nonce_bytes);
    const std::string expiry = std::to_string(static_cast<long long>(now + LOGIN_LIFETIME));
    return nonce + "." + expiry + "." + token_mac(user, password, expiry, nonce);
}

bool login_token_verify(std::string_view token, const std::string& user,
                        const std::string& password, time_t now) {
    // Any further dots land in the mac part and fail its length check.
    const std::size_t dot1 = token.find('.');
    if (dot1 == std::string_view::npos) return false;
    const std::size_t dot2 = token.find('.', dot1 + 1);
    if (dot2 == std::string_view::npos) return false;
    const std::string_view nonce = token.substr(0, dot1);
    const std::string_view expiry = token.substr(dot1 + 1, dot2 - dot1 - 1);
    const std::string_view mac = token.substr(dot2 + 1);
    // Only the nonce's length is checked, 32 characters; its content just enters the mac.
    if (nonce.size() != 2 * NONCE_BYTES || !all_digits(expiry)) return false;
    const std::string expected = token_mac(user, password, expiry, nonce);
    // CRYPTO_memcmp needs equal lengths, so the length is compared first.
    if (expected.empty() || mac.size() != expected.size() ||
        CRYPTO_memcmp(mac.data(), expected.data(), mac.size()) != 0)
        return false;
    // The expiry is strict: a token whose expiry equals now is refused.
    return std::stoll(std::string(expiry)) > static_cast<long long>(now);
}

// Hashing both sides gives two fixed-size digests, so the comparison time does not depend on where
// or whether the lengths differ.
bool constant_time_equal(std::string_view a, std::string_view b) {
    const auto da = sha256(a);
    const auto db = sha256(b);
    return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

// Takes the first pair with this name and a value, and strips one pair of surrounding quotes. An
// absent cookie and an empty value both give "".
std::string cookie_value_get(std::string_view header, std::string_view name) {
    const CookieHeader cookies(header);
    for (const CookiePair& pair : cookies.pairs) {
        if (!pair.has_value || pair.name != name) continue;
        std::string_view value = pair.value;
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        return std::string(value);
    }
    return std::string();
}

// The cookie lives exactly as long as the token's expiry.
std::string login_cookie(const std::string& token, time_t now) {
    return "login=" + token + "; path=/; expires=" + http_date(now + LOGIN_LIFETIME) +
           "; Max-Age=" + std::to_string(LOGIN_LIFETIME) + "; HttpOnly; SameSite=Strict";
}

// ------------------------------------------------------------------ brake

bool LoginBrake::forgotten(const Entry& e, time_t now) const {
    // Forgotten means not locked now and no failure for forget_after seconds.
    return e.locked_until <= now && now - e.last_failure >= limits_.forget_after;
}

// Drops forgotten entries first; if the map is still full, it evicts the entry whose last failure
// is oldest. The empty check covers a capacity of 0.
void LoginBrake::make_room_unlocked(time_t now) {
    std::erase_if(entries_, [&](const auto& kv) { return forgotten(kv.second, now); });
    if (entries_.size() < limits_.capacity || entries_.empty()) return;
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (it->second.last_failure < oldest->second.last_failure) oldest = it;
    entries_.erase(oldest);
}

time_t LoginBrake::wait_get(const std::string& address, time_t now) {
    std::lock_guard<std::mutex> hold(lock_);
    const auto it = entries_.find(address);
    // Returns 0 when the address is unknown or its lock has run out.
    if (it == entries_.end() || it->second.locked_until <= now) return 0;
    return it->second.locked_until - now;
}

LoginBrake::Failure LoginBrake::failed(const std::string& address, time_t now) {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = entries_.find(address);
    // A forgotten entry starts counting again from zero.
    if (it != entries_.end() && forgotten(it->second, now)) {
        entries_.erase(it);
        it = entries_.end();
    }
    if (it == entries_.end()) {
        if (entries_.size() >= limits_.capacity) make_room_unlocked(now);
        // With a capacity of 0 nothing is tracked, and a default Failure, with no lock, is
        // returned.
        if (limits_.capacity == 0) return {};
        it = entries_.emplace(address, Entry{}).first;
    }
    Entry& e = it->second;
    Failure out;
    out.failures = ++e.failures;
    e.last_failure = now;
    // Example with free_failures 3 and first_lock 2: failures 3, 4 and 5 lock for 2, 4 and 8
    // seconds, never more than max_lock.
    if (e.failures < limits_.free_failures) return out;
    // Doubling from the first lock-out on, without overflowing the shift.
    const unsigned doublings = std::min(e.failures - limits_.free_failures, 30u);
    const time_t grown = limits_.first_lock * (time_t{1} << doublings);
    out.locked_for = std::min(grown, limits_.max_lock);
    e.locked_until = now + out.locked_for;
    // True only for the first lock-out of the entry, so the caller can log once. The flag resets
    // only when the entry is erased, by success or by being forgotten.
    out.episode_start = !e.episode_logged;
    e.episode_logged = true;
    return out;
}

// A success forgets the address entirely, count and lock alike.
void LoginBrake::succeeded(const std::string& address) {
    std::lock_guard<std::mutex> hold(lock_);
    entries_.erase(address);
}

std::size_t LoginBrake::size() {
    std::lock_guard<std::mutex> hold(lock_);
    return entries_.size();
}

namespace {
// One brake, with default limits, for every interface login.
LoginBrake interface_brake;
}  // namespace

LoginBrake& login_brake() {
    return interface_brake;
}

// Seconds of the monotonic clock from an unspecified epoch, so they are meaningful only as
// differences. Wall-clock changes cannot shorten or extend a wait measured this way.
time_t login_clock() {
    return static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}
