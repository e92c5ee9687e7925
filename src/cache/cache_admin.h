// Form reading of the cache administration page, kept apart so that the
// bounds and ranges can be tested without a running cache.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "proxy/pipeline.h"

struct CACHEMAP;

// One time bound of the form, in local time; `month` 0 = January.
struct CacheBound {
    int month = 0, day = 1, year = 1970, hour = 0, minute = 0;
};

// What the "cache" page was asked to show or delete.
struct CacheFilter {
    bool show = false;
    bool remove = false;
    std::string pattern;
    CacheBound modified_after, modified_before, accessed_after, accessed_before;
    bool all_sizes = false;
    uint64_t min_size = 0, max_size = 0;
};

// The month of a name ("January".."December", without case); any other
// name counts as January (0).
int month_index(std::string_view name);
// A bound of the form: fields named prefix + "month", "day", "year",
// "hour", "minute". A missing or invalid field, and every field when the
// bound's checkbox ("epoch" after, "curtime" before) is "on", takes the
// default: 1 January 1970 00:00 for an "after" bound, `now` for "before".
// The fields are UTC.
CacheBound bound_read(const InterfaceParams& params, const std::string& prefix, bool after,
                      std::time_t now);
std::time_t bound_time(const CacheBound& bound);
CacheFilter filter_read(const InterfaceParams& params, std::time_t now);

// Reaches into the cache's table under its mutex.
struct CacheAdmin {
    static void page(std::string& page, const CacheFilter& filter, const InterfaceParams& params);
    static std::string object_rows(CACHEMAP* object);
};
