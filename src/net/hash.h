// Name-keyed chained hash table with per-entry store times, shared by the
// DNS cache and other name caches. Not locked: callers hold their own mutex.
#pragma once

#include <ctime>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct HASH_ENTRY {
    time_t stored = 0;  // epoch seconds when inserted
    std::string name;
    std::string value;
};

struct HASH_TABLE {
    unsigned size = 0;
    std::vector<std::list<HASH_ENTRY>> buckets;
};

// Bucket of name: bytes are taken as signed 8-bit values.
unsigned hash_key(unsigned size, std::string_view name);
std::unique_ptr<HASH_TABLE> hash_create(unsigned size);
// Appends name to its bucket. A name already present (compared without
// case) keeps its old entry; returns false then.
bool hash_insert(HASH_TABLE& table, std::string_view name, std::string value, time_t now);
// Null when absent. The pointer is valid until the entry is removed.
HASH_ENTRY* hash_search(HASH_TABLE& table, std::string_view name);
bool hash_purge(HASH_TABLE& table, std::string_view name);
// Removes entries stored more than age seconds before now; returns how many.
int hash_expire(HASH_TABLE& table, time_t age, time_t now);
