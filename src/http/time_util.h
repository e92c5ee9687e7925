// timeval arithmetic, the host's offset from UTC and the HTTP date form.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <ctime>
#include <string>

int64_t timeval_diff_us(const timeval& a, const timeval& b);  // b - a
int64_t timeval_diff_ms(const timeval& a, const timeval& b);
int timeval_cmp(const timeval& a, const timeval& b);  // sign of a - b
std::string timeval_to_string(const timeval& t);      // "hh:mm:ss.cc"

// Seconds added to the system time so that its local-time conversion yields
// the UTC wall-clock fields of HTTP dates: 0 on a host in UTC. Set once at
// start-up (gmtoffset_init); subtract it from mktime of a parsed date.
extern long gmtoffset;
// The offset for the local zone at time now (daylight saving included).
long gmtoffset_compute(time_t now);
// Sets gmtoffset for the current time; returns it.
long gmtoffset_init();
// time(nullptr) + gmtoffset, also stored in out when not null.
time_t utc_time(time_t* out);

// The HTTP date of `t` seconds since the epoch: "Sun, 06 Nov 1994 08:49:37
// GMT" (the IMF-fixdate form every header and page of ours writes).
std::string http_date(time_t t);
// The same form for a time already shifted by gmtoffset (utc_time, the
// cache's stored times), whose local-time fields are the UTC ones.
std::string http_date_shifted(time_t shifted);
