#include "http/time_util.h"

#include <cstdio>

long gmtoffset = 0;

int64_t timeval_diff_us(const timeval& a, const timeval& b) {
    return (static_cast<int64_t>(b.tv_sec) - a.tv_sec) * 1000000 + (b.tv_usec - a.tv_usec);
}

int64_t timeval_diff_ms(const timeval& a, const timeval& b) {
    return timeval_diff_us(a, b) / 1000;
}

int timeval_cmp(const timeval& a, const timeval& b) {
    if (a.tv_sec != b.tv_sec) return a.tv_sec < b.tv_sec ? -1 : 1;
    if (a.tv_usec != b.tv_usec) return a.tv_usec < b.tv_usec ? -1 : 1;
    return 0;
}

std::string timeval_to_string(const timeval& t) {
    char text[64];
    long s = t.tv_sec;
    snprintf(text, sizeof(text), "%.2ld:%.2ld:%.2ld.%.2ld", s / 3600, (s % 3600) / 60, s % 60,
             static_cast<long>(t.tv_usec / 10000));
    return text;
}

long gmtoffset_compute(time_t now) {
    // localtime_r(now + offset) must show the UTC fields of now: the offset is
    // minus the zone's distance from UTC at that time, daylight saving included.
    struct tm local {};
    if (!localtime_r(&now, &local)) return 0;
    return -local.tm_gmtoff;
}

long gmtoffset_init() {
    gmtoffset = gmtoffset_compute(time(nullptr));
    return gmtoffset;
}

time_t utc_time(time_t* out) {
    time_t t = time(nullptr) + gmtoffset;
    if (out) *out = t;
    return t;
}

namespace {

std::string http_date_of(const struct tm& fields) {
    char text[64];
    strftime(text, sizeof text, "%a, %d %b %Y %T GMT", &fields);
    return text;
}

}  // namespace

std::string http_date(time_t t) {
    struct tm fields {};
    gmtime_r(&t, &fields);
    return http_date_of(fields);
}

std::string http_date_shifted(time_t shifted) {
    struct tm fields {};
    localtime_r(&shifted, &fields);
    return http_date_of(fields);
}
