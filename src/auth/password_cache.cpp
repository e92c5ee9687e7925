/*
 * Keeps a process-wide memory of Basic login outcomes so that repeated logins with the same user
 * name and password can skip PAM. The check and update paths both derive a keyed HMAC digest of
 * the pair and look it up in the bucket picked from the user name. Every table operation takes the
 * cache's read-write lock: shared for lookups and counting, exclusive for changes. The free
 * functions at the end work on the one instance that password_cache_init creates at start-up. When
 * no instance exists, they act as if the cache were empty.
 */
#include "auth/password_cache.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <memory>
#include <mutex>

#include "logging/log.h"
#include "runtime/settings.h"

namespace {

constexpr std::size_t KEY_BYTES = 32;

// A random key for this process. Without a working random source the key
// stays empty and the cache remembers nothing (every login goes to PAM)
// rather than keying the digests predictably.
std::vector<unsigned char> random_key() {
    std::vector<unsigned char> key(KEY_BYTES);
    // RAND_bytes returns 1 only on success; any other result falls through to the empty key.
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) == 1) return key;
    putlog(LOG_ERRORS, "[system: RAND_bytes:%d:%s], in %s, unable to draw the password cache key",
           0, "no random data", "PasswordCache");
    return {};
}

}  // namespace

// Example with seed 3 and 3 buckets for "ab": 'a' (97) adds 3+1940+24+6=1973 and 'b' (98) adds
// 3+1960+24+6=1993, so the sum is 3966 and the bucket is 3966 % 3 = 0.
uint32_t password_cache_bucket(std::string_view user, uint32_t buckets_seed, uint32_t buckets) {
    uint32_t sum = 0;
    for (char c : user) {
        const int b = static_cast<signed char>(c);
        sum += buckets_seed + static_cast<uint32_t>(20 * b) + static_cast<uint32_t>(b >> 2) +
               static_cast<uint32_t>(b >> 4);
    }
    // The sum is discarded for an empty name, and a bucket count of zero also gives 0 instead of
    // dividing by zero.
    if (user.empty() || buckets == 0) return 0;
    return sum % buckets;
}

// The bucket count is raised to at least one so that bucket_of always has a slot to index.
PasswordCache::PasswordCache(uint32_t buckets, int lifetime, Clock clock)
    : key_(random_key()),
      buckets_(buckets > 0 ? buckets : 1),
      lifetime_(lifetime),
      clock_(std::move(clock)) {}

std::vector<unsigned char> PasswordCache::digest_of(std::string_view user,
                                                    std::string_view password) const {
    // The user name is length-prefixed so that no other split of the same
    // bytes gives the same digest.
    std::string message = std::to_string(user.size());
    message += ':';
    message += user;
    message += password;
    // With no key the digest is empty: check then finds nothing because same_digest rejects empty
    // digests, and update stores nothing.
    if (key_.empty()) return {};
    std::vector<unsigned char> out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    // A failed HMAC leaves length 0, so the result is empty and is treated like the no-key case.
    if (!HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
              reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(),
              &length))
        length = 0;
    // The buffer holds the password in clear, so it is wiped before it is released.
    OPENSSL_cleanse(message.data(), message.size());
    out.resize(length);
    return out;
}

const PasswordCache::Bucket& PasswordCache::bucket_of(std::string_view user) const {
    const auto count = static_cast<uint32_t>(buckets_.size());
    // The bucket count serves as both seed and modulus, and password_cache_bucket keeps the index
    // below it.
    return buckets_[password_cache_bucket(user, count, count)];
}

PasswordCache::Bucket& PasswordCache::bucket_of(std::string_view user) {
    const auto count = static_cast<uint32_t>(buckets_.size());
    return buckets_[password_cache_bucket(user, count, count)];
}

namespace {

bool same_digest(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
    // CRYPTO_memcmp takes the same time wherever the bytes differ, and an empty digest never
    // counts as equal.
    return !a.empty() && a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

int PasswordCache::check(std::string_view user, std::string_view password) const {
    // The HMAC is computed before the lock is taken, which keeps the hashing out of the shared
    // section.
    const std::vector<unsigned char> digest = digest_of(user, password);
    std::shared_lock guard(lock_);
    for (const Entry& e : bucket_of(user))
        if (e.user == user && same_digest(e.digest, digest)) return e.verdict;
    return PASSWORD_UNKNOWN;
}

void PasswordCache::update(std::string_view user, std::string_view password, int verdict) {
    std::vector<unsigned char> digest = digest_of(user, password);
    if (digest.empty()) return;  // nothing trustworthy to remember
    std::unique_lock guard(lock_);
    Bucket& bucket = bucket_of(user);
    // An older entry for the same pair is dropped first, so at most one entry per pair exists and
    // check sees the newest verdict. Entries for the same user with other passwords stay in place.
    bucket.remove_if(
        [&](const Entry& e) { return e.user == user && same_digest(e.digest, digest); });
    bucket.push_back(Entry{std::string(user), std::move(digest), verdict, clock_()});
}

int PasswordCache::user_remove(std::string_view user) {
    std::unique_lock guard(lock_);
    Bucket& bucket = bucket_of(user);
    for (auto it = bucket.begin(); it != bucket.end(); ++it) {
        // Only the first entry with this name is removed; entries for other passwords of the same
        // user remain until a later call or clean.
        if (it->user == user) {
            bucket.erase(it);
            return 1;
        }
    }
    return 0;
}

void PasswordCache::clean() {
    std::unique_lock guard(lock_);
    const time_t now = clock_();
    for (Bucket& bucket : buckets_)
        bucket.remove_if([&](const Entry& e) { return now - e.inserted >= lifetime_; });
}

std::size_t PasswordCache::size() const {
    std::shared_lock guard(lock_);
    std::size_t n = 0;
    for (const Bucket& bucket : buckets_) n += bucket.size();
    return n;
}

// ------------------------------------------------ the process-wide cache

namespace {

// Set once at start-up before worker threads exist; the pointer is only
// read afterwards (the cache locks its own content).
std::unique_ptr<PasswordCache> password_cache;

PasswordCache* process_cache() {
    return password_cache.get();
}

}  // namespace

void password_cache_init() {
    // The cache stays off with authflag set, or when both size and expiry are zero or less.
    if (settings().authflag ||
        (settings().password_cachesize <= 0 && settings().password_cachexpire <= 0))
        return;
    // An expiry without a size gives a single bucket, so every user shares one list.
    const uint32_t buckets = settings().password_cachesize > 0
                                 ? static_cast<uint32_t>(settings().password_cachesize)
                                 : 1;
    password_cache = std::make_unique<PasswordCache>(buckets, settings().password_cachexpire);
}

bool password_cache_off() {
    return !process_cache();
}

int check_password_cache(std::string_view user, std::string_view password) {
    return process_cache() ? process_cache()->check(user, password) : PASSWORD_UNKNOWN;
}

void update_password_cache(std::string_view user, std::string_view password, int verdict) {
    if (process_cache()) process_cache()->update(user, password, verdict);
}

int password_cache_user_remove(std::string_view user) {
    return process_cache() ? process_cache()->user_remove(user) : -1;
}

void password_cache_clean(void*) {
    if (process_cache()) process_cache()->clean();
}
