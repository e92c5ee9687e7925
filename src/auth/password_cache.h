// The password cache: verified and refused Basic credentials, so that PAM
// and LDAP are asked at most once per user, password and cache lifetime.
//
// Passwords are never kept: an entry holds the user name and a keyed hash
// (HMAC-SHA-256 with a random key drawn once per process) of the user name
// and password, compared in constant time.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

// Verdicts of check_password_cache and update_password_cache.
constexpr int PASSWORD_UNKNOWN = 0;
constexpr int PASSWORD_ACCEPTED = 1;
constexpr int PASSWORD_REFUSED = 2;

// Bucket of a user name: the sum over its bytes b (signed) of
// (buckets_seed + 20*b + (b >> 2) + (b >> 4)) in unsigned 32-bit
// arithmetic, modulo `buckets`. An empty name gives 0; `buckets` must be
// at least 1.
uint32_t password_cache_bucket(std::string_view user, uint32_t buckets_seed, uint32_t buckets);

// A fixed-size chained hash table of credentials guarded by one read-write
// lock. The clock is injectable for tests; every operation takes the lock
// itself.
class PasswordCache {
  public:
    using Clock = std::function<time_t()>;

    // `buckets` at least 1; entries live `lifetime` seconds.
    PasswordCache(
        uint32_t buckets, int lifetime, Clock clock = [] { return time(nullptr); });

    // PASSWORD_UNKNOWN, PASSWORD_ACCEPTED or PASSWORD_REFUSED for the pair.
    int check(std::string_view user, std::string_view password) const;
    // Replaces the entry of the pair by a new one with `verdict`, inserted
    // now at the end of its bucket.
    void update(std::string_view user, std::string_view password, int verdict);
    // Removes the first entry of the user's bucket with that user name;
    // returns how many were removed (0 or 1).
    int user_remove(std::string_view user);
    // Removes every entry inserted `lifetime` or more seconds ago.
    void clean();
    // Number of entries (for tests and the status page).
    std::size_t size() const;

  private:
    struct Entry {
        std::string user;
        std::vector<unsigned char> digest;  // HMAC of user and password
        int verdict;
        time_t inserted;
    };
    using Bucket = std::list<Entry>;

    std::vector<unsigned char> digest_of(std::string_view user, std::string_view password) const;
    const Bucket& bucket_of(std::string_view user) const;
    Bucket& bucket_of(std::string_view user);

    std::vector<unsigned char> key_;
    std::vector<Bucket> buckets_;
    int lifetime_;
    Clock clock_;
    mutable std::shared_mutex lock_;
};

// ------------------------------------------------ the process-wide cache

// Creates the process cache from the -P settings (password_cachesize,
// password_cachexpire, authflag); with authflag set the cache stays off.
// Called once at start-up, before worker threads exist.
void password_cache_init();
// Whether the cache is switched off (-P 0:0).
bool password_cache_off();

// Wrappers over the process cache; with the cache off they find nothing
// and store nothing.
int check_password_cache(std::string_view user, std::string_view password);
void update_password_cache(std::string_view user, std::string_view password, int verdict);
// -1 when the cache is off, else the number removed (0 or 1).
int password_cache_user_remove(std::string_view user);
// The expiry timer callback (argument unused).
void password_cache_clean(void* unused);
