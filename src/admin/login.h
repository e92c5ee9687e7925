// The web interface login: signed tokens carried in the "login" cookie.
//
// A token is "<nonce>.<expiry>.<mac>": a random nonce (hex), the expiry time
// (seconds since the epoch) and HMAC-SHA-256 (hex) over the user name, the
// expiry, the nonce and a digest of the password, under a key made at
// start-up. A restart therefore ends every login, and so does a change of
// the configured user name or password. Nothing about a login is kept on
// the server; the token is not the password and cannot be turned back into
// it.
#pragma once

#include <cstddef>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

// Seconds a login token (and its cookie) stays valid; each page view issues
// a new one.
constexpr time_t LOGIN_LIFETIME = 3600;

// Makes a new random signing key; every token issued before is refused
// afterwards. Called once at start-up (and by tests).
void login_key_renew();

// A new token for the user, valid until now + LOGIN_LIFETIME.
std::string login_token_issue(const std::string& user, const std::string& password, time_t now);
// Whether `token` was issued under the current key for exactly this user
// name and password and has not expired at `now`. The signature is compared
// in constant time.
bool login_token_verify(std::string_view token, const std::string& user,
                        const std::string& password, time_t now);

// Equality in time that does not depend on where the texts differ, nor on
// their lengths beyond the fact that a digest is taken.
bool constant_time_equal(std::string_view a, std::string_view b);

// The value of the first cookie named `name` in a Cookie header value
// ("a=1; login=xyz"), or empty. Names compare exactly.
std::string cookie_value_get(std::string_view cookie_header, std::string_view name);

// The Set-Cookie value for a login token: path "/", one hour, HttpOnly,
// SameSite=Strict.
std::string login_cookie(const std::string& token, time_t now);

// The brake on password guessing: failed logins are counted per client
// address. After `free_failures` failures in a row the address is locked
// out, first for `first_lock` seconds, twice as long after each further
// failure, at most `max_lock`; while locked, its attempts are refused
// without looking at the password. An address without a failure for
// `forget_after` seconds (and not locked) starts afresh, as it does after a
// successful login. At most `capacity` addresses are kept: when the table
// is full, forgotten addresses go first, then the one whose last failure is
// oldest. Times are seconds of a clock the caller gives (monotonic in the
// proxy, made up in tests). Thread-safe.
class LoginBrake {
  public:
    struct Limits {
        unsigned free_failures = 5;
        time_t first_lock = 2;
        time_t max_lock = 300;
        time_t forget_after = 900;
        std::size_t capacity = 4096;
    };
    // What one failure did.
    struct Failure {
        unsigned failures = 0;       // failures in a row from the address, this one included
        time_t locked_for = 0;       // the lock-out it started (0: none)
        bool episode_start = false;  // the first lock-out since the address started afresh
    };

    LoginBrake() = default;
    explicit LoginBrake(const Limits& limits) : limits_(limits) {}

    // Seconds `address` must still wait before an attempt is heard; 0 when
    // it may try now.
    time_t wait_get(const std::string& address, time_t now);
    // Records a failed attempt by `address`.
    Failure failed(const std::string& address, time_t now);
    // A successful login: the address starts afresh.
    void succeeded(const std::string& address);
    // Addresses kept.
    std::size_t size();

  private:
    struct Entry {
        unsigned failures = 0;
        time_t last_failure = 0;
        time_t locked_until = 0;
        bool episode_logged = false;
    };
    bool forgotten(const Entry& e, time_t now) const;
    void make_room_unlocked(time_t now);

    Limits limits_;
    std::mutex lock_;
    std::unordered_map<std::string, Entry> entries_;
};

// The brake of the interface login (and of the Basic credentials of its
// resources).
LoginBrake& login_brake();
// Seconds of the monotonic clock, for the brake.
time_t login_clock();
