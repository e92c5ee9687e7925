#include "net/hash.h"

#include <strings.h>

#include <algorithm>
#include <cstdint>

namespace {

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ::tolower(static_cast<unsigned char>(x)) ==
                      ::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

unsigned hash_key(unsigned size, std::string_view name) {
    if (size == 0) return 0;
    uint32_t sum = 0;
    for (char ch : name) {
        // Signed byte value and arithmetic shifts: bytes above 0x7F count as
        // negative numbers, so names hash the same on every platform.
        const int c = static_cast<signed char>(ch);
        sum += static_cast<uint32_t>(20 * c + 8111 + (c >> 2) + (c >> 4));
    }
    return sum % size;
}

std::unique_ptr<HASH_TABLE> hash_create(unsigned size) {
    auto table = std::make_unique<HASH_TABLE>();
    table->size = std::max(1u, size);
    table->buckets.resize(table->size);
    return table;
}

bool hash_insert(HASH_TABLE& table, std::string_view name, std::string value, time_t now) {
    auto& chain = table.buckets[hash_key(table.size, name)];
    for (const auto& e : chain)
        if (same_name(e.name, name)) return false;
    chain.push_back(HASH_ENTRY{now, std::string(name), std::move(value)});
    return true;
}

HASH_ENTRY* hash_search(HASH_TABLE& table, std::string_view name) {
    auto& chain = table.buckets[hash_key(table.size, name)];
    for (auto& e : chain)
        if (same_name(e.name, name)) return &e;
    return nullptr;
}

bool hash_purge(HASH_TABLE& table, std::string_view name) {
    auto& chain = table.buckets[hash_key(table.size, name)];
    for (auto it = chain.begin(); it != chain.end(); ++it) {
        if (same_name(it->name, name)) {
            chain.erase(it);
            return true;
        }
    }
    return false;
}

int hash_expire(HASH_TABLE& table, time_t age, time_t now) {
    int removed = 0;
    for (auto& chain : table.buckets) {
        removed += static_cast<int>(
            chain.remove_if([&](const HASH_ENTRY& e) { return now - e.stored > age; }));
    }
    return removed;
}
