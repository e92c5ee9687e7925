// Statistics record of one access rule, shared (reference-counted) by the
// rule and every connection that matched it. The counters and their page
// are added by the statistics area; the record already exists so that the
// access rules can hand it to their connections.
#pragma once

#include <memory>
#include <string>

class Stats {
public:
    explicit Stats(std::string name) : name_(std::move(name)) {}
    const std::string& name_get() const { return name_; }

private:
    std::string name_;
};

// A new per-rule record named after the rule.
inline std::shared_ptr<Stats> userstats_init(const std::string& name) {
    return std::make_shared<Stats>(name);
}
