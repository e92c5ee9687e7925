/*
 * Keeps, under one mutex, the time at which each name last found no answer. recent() reports an
 * entry and drops it once it expires, and add() records one, emptying the whole map once CAPACITY
 * is reached.
 */
#include "reputation/recent_misses.h"

bool RecentMisses::recent(const std::string& name, time_t now) {
    std::lock_guard guard(lock_);
    auto it = since_.find(name);
    if (it == since_.end()) return false;
    // With TTL 60, an entry stored at 100 counts until 159. An entry stored later than `now` (the
    // clock went back) expires at once.
    if (now - it->second < TTL && now >= it->second) return true;
    since_.erase(it);
    return false;
}

void RecentMisses::add(const std::string& name, time_t now) {
    std::lock_guard guard(lock_);
    if (since_.size() >= CAPACITY) since_.clear();
    since_[name] = now;
}

void RecentMisses::clear() {
    std::lock_guard guard(lock_);
    since_.clear();
}
