#include "runtime/program.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "runtime/dispatch.h"
#include "runtime/unique_fd.h"

namespace {

using Clock = std::chrono::steady_clock;

// write() on a pipe whose reader has gone raises SIGPIPE for the calling
// thread. It is held back while writing and a pending one is taken away,
// so a program that stops reading is an EPIPE here, not a signal for the
// whole process.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    const ssize_t n = ::write(fd, data, size);
    const int saved = errno;
    if (n < 0 && saved == EPIPE && !sigismember(&old, SIGPIPE)) {
        const timespec zero{0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return n;
}

void set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int wait_exit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

// Waits up to `deadline` for the program to exit by itself; -1 (and the
// program still running) when it did not.
int wait_exit_until(pid_t pid, Clock::time_point deadline) {
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0 && errno != EINTR) return 0;
        if (Clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Kills the program and everything it started (its own process group).
void kill_run(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

struct Spawned {
    pid_t pid = -1;
    int error = 0;  // posix_spawnp's result
};

Spawned spawn(const ProgramRequest& request, int stdin_fd, int stdout_fd) {
    std::vector<std::string> words = request.argv;
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_strings = request.environment.value_or(std::vector<std::string>());
    std::vector<char*> envp;
    for (std::string& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    if (!request.directory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, request.directory.c_str());
    // No descriptor of the proxy (client sockets, logs) reaches the program.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // Its own process group, so a time-out kills what it started too.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    Spawned result;
    result.error = posix_spawnp(&result.pid, argv[0], &actions, &attr, argv.data(),
                                request.environment ? envp.data() : environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return result;
}

}  // namespace

ProgramResult program_run(const ProgramRequest& request,
                          const std::function<void(const char* data, std::size_t size)>& output) {
    ProgramResult result;
    if (request.argv.empty()) return result;
    int in_pipe[2];
    int out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) return result;
    UniqueFd in_read(in_pipe[0]);
    UniqueFd in_write(in_pipe[1]);
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return result;
    UniqueFd out_read(out_pipe[0]);
    UniqueFd out_write(out_pipe[1]);

    const Spawned child =
        spawn(request, request.stdin_fd >= 0 ? request.stdin_fd : in_read.get(), out_write.get());
    in_read.reset();
    out_write.reset();
    if (child.error != 0) {
        result.spawn_error = child.error;
        return result;
    }

    set_nonblocking(in_write.get());
    set_nonblocking(out_read.get());
    std::string_view pending = request.stdin_fd >= 0 ? std::string_view() : request.input;
    if (pending.empty()) in_write.reset();  // end of input at once
    const std::size_t block = request.block > 0 ? request.block : 8192;
    std::vector<char> buffer(block);
    const auto limit = std::chrono::seconds(request.timeout > 0 ? request.timeout : 60);
    auto deadline = Clock::now() + limit;
    std::size_t received = 0;
    ProgramEnd end = ProgramEnd::EXITED;
    while (out_read.valid()) {
        pollfd fds[2] = {{out_read.get(), POLLIN, 0},
                         {in_write.valid() ? in_write.get() : -1, POLLOUT, 0}};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        const int r = left > 0 ? dispatch::blocking_poll(fds, 2, static_cast<int>(left)) : 0;
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            end = ProgramEnd::TIMED_OUT;
            break;
        }
        bool progress = false;
        if (fds[1].revents != 0) {
            const std::size_t n = pending.size() < block ? pending.size() : block;
            const ssize_t w = write_without_sigpipe(in_write.get(), pending.data(), n);
            if (w > 0) {
                pending.remove_prefix(static_cast<std::size_t>(w));
                progress = true;
                if (pending.empty()) in_write.reset();
            } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
                // The program stopped reading (EPIPE): it has all it wants.
                in_write.reset();
            }
        }
        if (fds[0].revents != 0) {
            const ssize_t n = ::read(out_read.get(), buffer.data(), block);
            if (n > 0) {
                output(buffer.data(), static_cast<std::size_t>(n));
                received += static_cast<std::size_t>(n);
                progress = true;
                if (received > request.output_max) {
                    end = ProgramEnd::TOO_MUCH;
                    break;
                }
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                out_read.reset();  // end of output
            }
        }
        if (progress && request.idle_timeout) deadline = Clock::now() + limit;
    }
    in_write.reset();
    out_read.reset();
    int status = -1;
    if (end == ProgramEnd::EXITED) {
        // Output ended; the program gets the rest of its time to exit.
        status = wait_exit_until(child.pid, deadline);
        if (status == -1) end = ProgramEnd::TIMED_OUT;
    }
    if (end != ProgramEnd::EXITED) {
        kill_run(child.pid);
        wait_exit(child.pid);
        result.end = end;
        return result;
    }
    // Whatever the program left running in its group goes too: nothing
    // outlives the run.
    ::kill(-child.pid, SIGKILL);
    if (WIFSIGNALED(status)) {
        result.end = ProgramEnd::SIGNALLED;
        result.exit_status = WTERMSIG(status);
        return result;
    }
    result.end = ProgramEnd::EXITED;
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}
