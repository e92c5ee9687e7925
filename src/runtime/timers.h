// The timer list: periodic and one-shot jobs run by `timer_thread` once a
// second. Entries are kept sorted by due time; entries with equal due times
// run in the order they were added.
#pragma once

#include <ctime>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

using TimerCallback = void (*)(void*);
// Source of the current time in epoch seconds; tests inject their own.
using TimerClock = std::function<time_t()>;

struct TIMERS_LIST {
    int id = 0;
    int interval = 0;  // seconds
    time_t due = 0;    // epoch seconds
    int repeat = 0;    // bit 0: run again every `interval` seconds
    TimerCallback callback = nullptr;
    void* arg = nullptr;
};

struct TIMERS {
    std::mutex lock;  // held while callbacks run
    int next_id = 0;
    std::list<TIMERS_LIST> entries;  // ascending due time
    TimerClock clock;
};

// An empty timer list reading `clock` (the system clock when empty).
std::unique_ptr<TIMERS> timers_init(TimerClock clock = {});

// Adds an entry due in `seconds`; returns its id. Must not be called from a
// timer callback (the list's mutex is held while they run).
int timers_add(TIMERS& timers, int seconds, int repeat, TimerCallback callback, void* arg);

// Runs every entry that is due: a one-shot entry is removed, a repeating one
// is due again after its interval, or at now + 1 if that would not be later
// than now.
void timers_check(TIMERS& timers);

// The process timer list, on which the areas register their periodic jobs;
// null until the composition root installs it at start-up.
TIMERS* process_timers();
void process_timers_install(std::unique_ptr<TIMERS> timers);

// Background thread: for ever, sleep one second, then check the process
// timer list.
void timer_thread(void* arg);
