// A short memory of DNS names that found no answer.
#pragma once

#include <cstddef>
#include <ctime>
#include <mutex>
#include <string>
#include <unordered_map>

// Names whose DNS query found no answer, remembered for a while so that a
// zone that does not answer (or answers NXDOMAIN, the usual "not listed")
// costs one query per name and minute rather than one per request: the
// shared DNS cache keeps only answers. Thread-safe.
class RecentMisses {
  public:
    static constexpr time_t TTL = 60;
    static constexpr size_t CAPACITY = 16384;  // forgotten all at once when full

    bool recent(const std::string& name, time_t now);
    void add(const std::string& name, time_t now);
    void clear();

  private:
    std::mutex lock_;
    std::unordered_map<std::string, time_t> since_;
};
