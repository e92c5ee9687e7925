// Sets the process's time zone (TZ) for a test and restores the one before.
#pragma once

#include <cstdlib>
#include <ctime>
#include <string>

class TzGuard {
  public:
    explicit TzGuard(const char* tz) {
        const char* old = std::getenv("TZ");
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~TzGuard() {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    TzGuard(const TzGuard&) = delete;
    TzGuard& operator=(const TzGuard&) = delete;

  private:
    bool had_ = false;
    std::string old_;
};

// New York, daylight saving included, without the zone files.
inline constexpr const char* NEW_YORK_TZ = "EST5EDT,M3.2.0,M11.1.0";
