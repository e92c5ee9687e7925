#include "app/signals.h"

#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "app/reload.h"
#include "cache/cache.h"
#include "cache/prefetch.h"
#include "logging/log.h"
#include "net/network.h"
#include "reputation/sitecat.h"
#include "runtime/perflog.h"
#include "runtime/settings.h"
#include "runtime/threads.h"

namespace {

constexpr int TRACE_FRAMES = 20;
// Byte a fatal-signal handler sends once its back-trace is written.
constexpr unsigned char TRACE_WRITTEN = 0;
// How long a faulting thread waits for the signal thread (milliseconds).
constexpr int HANDOVER_WAIT_MS = 2000;

// Descriptors of the signal pipe (handlers write, the signal thread reads)
// and of the acknowledgement pipe (the signal thread tells a faulting thread
// that the signal's log line is written). Set once before the handlers go in.
struct SignalPipes {
    int notify_read = -1, notify_write = -1;
    int ack_read = -1, ack_write = -1;
    pthread_t reader{};
};
SignalPipes pipes;

std::mutex exit_lock;  // taken by the one thread that ends the process
// Set on the thread that runs the orderly exit: a fault inside those steps
// (a failed check while the cache saves) ends the process at once rather
// than waiting for the lock this thread already holds.
thread_local bool exiting = false;

// Opens the descriptor a back-trace goes to: the native log, or standard
// error when there is none. open() is async-signal-safe, so handlers use it.
int trace_fd_open() {
    int fd = logfile[0] ? open(logfile, O_WRONLY | O_APPEND | O_CLOEXEC) : -1;
    return fd >= 0 ? fd : STDERR_FILENO;
}

void write_trace(void* const* frames, int count) {
    int fd = trace_fd_open();
    backtrace_symbols_fd(frames, count, fd);
    if (fd != STDERR_FILENO) close(fd);
}

// Async-signal-safe: records the signal for the signal thread.
void on_signal(int sig) {
    int saved = errno;
    unsigned char byte = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = write(pipes.notify_write, &byte, 1);
    errno = saved;
}

bool wait_readable(int fd, int ms) {
    struct pollfd p {
        fd, POLLIN, 0
    };
    return poll(&p, 1, ms) == 1;
}

// SIGSEGV and SIGABRT: the faulting thread cannot go on, so it takes its own
// back-trace (after the signal thread logged the signal) and then waits for
// the signal thread to end the process. Uses only async-signal-safe calls,
// plus backtrace(), whose library is loaded at start-up.
void on_fatal_signal(int sig) {
    void* frames[TRACE_FRAMES];
    int count = backtrace(frames, TRACE_FRAMES);
    if (pthread_equal(pthread_self(), pipes.reader)) {
        // The signal thread itself failed: nobody is left to hand over to.
        // The waiting log lines come before the trace; the flush waits for
        // no lock for long, since the fault may have left one held.
        log_batches_end();
        write_trace(frames, count);
        if (!settings().pidfile.empty()) unlink(settings().pidfile.c_str());
        _exit(EXIT_FAULT);
    }
    on_signal(sig);
    unsigned char ack;
    if (wait_readable(pipes.ack_read, HANDOVER_WAIT_MS)) [[maybe_unused]]
        ssize_t n = read(pipes.ack_read, &ack, 1);
    write_trace(frames, count);
    unsigned char done = TRACE_WRITTEN;
    [[maybe_unused]] ssize_t n = write(pipes.notify_write, &done, 1);
    for (;;) pause();
}

void close_listeners() {
    net_listen_closeall();
}

void cache_and_category_save() {
    // The cache writes its journals and the category service its cache file.
    // Prefetch workers stop before the cache they write into is saved.
    prefetch_stop();
    if (cache_section) cache_section->graceful_exit();
    sitecat_save_now();
}

// Logs a fatal signal, lets its thread write the back-trace, then exits.
[[noreturn]] void fatal_signal(int sig, const char* text, int level, int status) {
    putlog(level, "%s", text);
    unsigned char ack = 1;
    [[maybe_unused]] ssize_t n = write(pipes.ack_write, &ack, 1);
    // Wait for the trace; other signals arriving meanwhile are dropped.
    unsigned char byte = 1;
    for (int tries = 0; tries < 64 && byte != TRACE_WRITTEN; ++tries) {
        if (!wait_readable(pipes.notify_read, HANDOVER_WAIT_MS)) break;
        if (read(pipes.notify_read, &byte, 1) != 1) break;
    }
    orderly_exit(status);
}

void handle_signal(int sig) {
    switch (sig) {
        case SIGHUP:
            putlog(LOG_ADVICE, "Received HUP Signal for cleaning cache and closing all FDs");
            close_listeners();
            cache_and_category_save();
            fd_failure();
            break;
        case SIGTERM:
            putlog(LOG_ADVICE, "Received TERM Signal to EXIT");
            orderly_exit(0);
        case SIGUSR1:
            putlog(LOG_ADVICE, "Recieved Signal for Log Rotation");
            logrotate();
            performance_log_rotate();
            break;
        case SIGUSR2:
            putlog(LOG_ADVICE, "Received Test Signal for USR2");
            reload_request();
            break;
        case SIGABRT:
            fatal_signal(sig, "Received Signal for IOT trap ", LOG_ERRORS, EXIT_FAULT);
        case SIGSEGV:
            fatal_signal(sig, "Received Signal for Segmentation violation", LOG_ADVICE, EXIT_FAULT);
        case SIGPIPE:
            putlog(LOG_ERRORS, "Received Signal for Broken pipe");
            break;
        default:
            break;
    }
}

// The signal thread: runs each recorded signal's action in normal context.
void signal_thread(void*) {
    for (;;) {
        unsigned char byte;
        ssize_t n = read(pipes.notify_read, &byte, 1);
        if (n == 1)
            handle_signal(byte);
        else if (n < 0 && errno != EINTR)
            return;
    }
}

int make_pipe(int& read_end, int& write_end) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        putlog(LOG_ERRORS, "[system: pipe:%d:%s], in %s, unable to create signal pipe", errno,
               strerror(errno), "signal_setup");
        return -1;
    }
    read_end = fds[0];
    write_end = fds[1];
    // A handler must never block: with the pipe full the signal is dropped.
    fcntl(write_end, F_SETFL, fcntl(write_end, F_GETFL) | O_NONBLOCK);
    return 0;
}

int install(int sig, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    return sigaction(sig, &action, nullptr);
}

}  // namespace

namespace {

// The signals whose handlers run the orderly steps (PID file removal above
// all). Until the handlers exist they are held pending, not acted on with
// their default disposition.
sigset_t held_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGHUP, SIGTERM, SIGUSR1, SIGUSR2}) sigaddset(&set, sig);
    return set;
}

}  // namespace

void signal_hold() {
    const sigset_t set = held_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int signal_setup() {
    if (make_pipe(pipes.notify_read, pipes.notify_write) != 0) return -1;
    if (make_pipe(pipes.ack_read, pipes.ack_write) != 0) return -1;
    // Load the unwinder now: backtrace() may allocate on its first call.
    void* warm[1];
    backtrace(warm, 1);
    int slot = thread_create_internal(signal_thread, nullptr);
    if (slot < 0) return -1;
    {
        std::lock_guard guard(threadlistlock);
        pipes.reader = threads[slot].thread_id;
    }
    for (int sig : {SIGHUP, SIGTERM, SIGUSR1, SIGUSR2, SIGPIPE}) install(sig, on_signal);
    for (int sig : {SIGABRT, SIGSEGV}) install(sig, on_fatal_signal);
    // Signals that arrived during start-up are delivered now, to the handlers.
    const sigset_t set = held_signals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return 0;
}

void orderly_exit(int status) {
    if (exiting) {
        log_batches_end();
        _exit(EXIT_FAULT);
    }
    exit_lock.lock();  // never released: the process ends below
    exiting = true;
    close_listeners();
    cache_and_category_save();
    if (!settings().pidfile.empty()) unlink(settings().pidfile.c_str());
    // Last, so that the lines of the steps above are written too.
    log_batches_end();
    std::fflush(nullptr);
    // _exit, not exit: worker threads are still running, and static
    // destructors must not tear down what they use.
    _exit(status);
}

void sigterm() {
    putlog(LOG_ADVICE, "Received Signal for Termination");
    orderly_exit(EXIT_FAULT);
}

void quarvelin_trace() {
    void* frames[TRACE_FRAMES];
    write_trace(frames, backtrace(frames, TRACE_FRAMES));
}
