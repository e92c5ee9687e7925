/*
 * Keeps timed callbacks in one mutex-guarded list sorted by due time: timers_add stamps each entry
 * from the list's clock and splices it into place, while timers_check, run once a second by
 * timer_thread on the installed process list, takes due entries from the front, calls them under
 * the lock and drops or reschedules them.
 */
#include "runtime/timers.h"

#include <unistd.h>

#include "logging/log.h"

namespace {

// Inserts `entry` after every entry due no later than it.
void insert_in_order(std::list<TIMERS_LIST>& entries, std::list<TIMERS_LIST>::iterator entry) {
    // Walks past every entry due no later than the new one, so equal dues keep insertion order;
    // the entry itself is skipped. Dues 5, 10, 20 and a new 10 give 5, 10, 10, 20.
    auto pos = entries.begin();
    while (pos != entries.end() && (pos == entry || pos->due <= entry->due)) ++pos;
    entries.splice(pos, entries, entry);
}

}  // namespace

std::unique_ptr<TIMERS> timers_init(TimerClock clock) {
    auto timers = std::make_unique<TIMERS>();
    timers->clock = clock ? std::move(clock) : [] { return time(nullptr); };
    return timers;
}

int timers_add(TIMERS& timers, int seconds, int repeat, TimerCallback callback, void* arg) {
    std::lock_guard guard(timers.lock);
    TIMERS_LIST entry;
    entry.id = timers.next_id++;
    entry.interval = seconds;
    entry.due = timers.clock() + seconds;
    entry.repeat = repeat;
    entry.callback = callback;
    entry.arg = arg;
    timers.entries.push_back(entry);
    insert_in_order(timers.entries, std::prev(timers.entries.end()));
    putlog(LOG_DEBUG, "added timer %d", entry.id);
    return entry.id;
}

void timers_check(TIMERS& timers) {
    std::lock_guard guard(timers.lock);
    // Each entry runs at most once per check: a repeating entry is always
    // rescheduled later than the time read after its callback.
    while (!timers.entries.empty() && timers.entries.front().due <= timers.clock()) {
        auto entry = timers.entries.begin();
        entry->callback(entry->arg);
        if (!(entry->repeat & 1)) {
            timers.entries.erase(entry);
            continue;
        }
        time_t now = timers.clock();
        entry->due += entry->interval;
        // Due 100, interval 60, a callback ending at 170: 160 is already past, so the entry is due
        // at 171; this also keeps an interval of 0 from looping.
        if (entry->due <= now) entry->due = now + 1;
        insert_in_order(timers.entries, entry);
    }
}

namespace {
std::unique_ptr<TIMERS> process_timer_list;
}  // namespace

TIMERS* process_timers() {
    return process_timer_list.get();
}

void process_timers_install(std::unique_ptr<TIMERS> timers) {
    process_timer_list = std::move(timers);
}

void timer_thread(void*) {
    for (;;) {
        sleep(1);
        if (TIMERS* timers = process_timers()) timers_check(*timers);
    }
}
