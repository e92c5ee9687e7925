// Process start: command line, file checks, privileges, daemon life, the
// start-up sequence and the accept loop.
#include "app/main.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/config_check.h"
#include "app/options.h"
#include "app/reload.h"
#include "app/signals.h"
#include "app/startup.h"
#include "app/workers.h"
#include "config/section.h"
#include "logging/log.h"
#include "net/clientpool.h"
#include "net/connection.h"
#include "net/network.h"
#include "net/serverpool.h"
#include "runtime/heap.h"
#include "runtime/mem.h"
#include "runtime/perflog.h"
#include "runtime/settings.h"
#include "runtime/threads.h"

namespace {

// The next client id to hand out (see next_clientid).
uint32_t clientid = 1;

// Overwrites every argument after the program name so that passwords and
// paths do not show in the process list.
void blank_arguments(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) std::memset(argv[i], 0, std::strlen(argv[i]));
}

bool file_exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// The configuration and section files must be given and exist. Returns 0, or
// 1 after printing why.
int check_files() {
    const Settings& s = settings();
    // A configuration path that is a URL is fetched, not a file.
    const bool url = config_path_is_url(s.configfile);
    if (!s.configfile.empty()) {
        if (!url && !file_exists(s.configfile)) {
            std::fprintf(stderr, "couldn't stat %s\n", s.configfile.c_str());
            return 1;
        }
    } else if (!s.slave) {
        std::fprintf(stderr, "config file option missing\n");
        return 1;
    }
    if (s.sectionfile.empty()) {
        std::fprintf(stderr, "section file option missing\n");
        return 1;
    }
    if (!file_exists(s.sectionfile)) {
        std::fprintf(stderr, "couldn't stat %s\n", s.sectionfile.c_str());
        return 1;
    }
    return 0;
}

// Switches to `group`, or records the current group's name when none was
// given. Exits 1 on an unknown group or a failing switch.
void fix_gid() {
    std::string& group = mutable_settings().group;
    if (group.empty()) {
        const struct group* gr = getgrgid(getgid());
        group = gr ? gr->gr_name : std::to_string(getgid());
        return;
    }
    const struct group* gr = getgrnam(group.c_str());
    if (!gr) {
        std::fprintf(stderr, "getgrnam: unknown group\n");
        std::exit(1);
    }
    gid_t gid = gr->gr_gid;
    // A root process would otherwise keep root's supplementary groups after
    // switching to an unprivileged user.
    if (geteuid() == 0 && setgroups(1, &gid) != 0) {
        std::perror("setgroups");
        std::exit(1);
    }
    if (setgid(gid) != 0) {
        std::perror("setgid");
        std::exit(1);
    }
}

// Switches to `username`, or records the current user's name.
void fix_uid() {
    std::string& username = mutable_settings().username;
    if (username.empty()) {
        const struct passwd* pw = getpwuid(getuid());
        username = pw ? pw->pw_name : std::to_string(getuid());
        return;
    }
    const struct passwd* pw = getpwnam(username.c_str());
    if (!pw) {
        std::fprintf(stderr, "getpwnam: unknown user\n");
        std::exit(1);
    }
    if (setuid(pw->pw_uid) != 0) {
        std::perror("setuid");
        std::exit(1);
    }
}

// Reads the process number a PID file holds; 0 when it holds none.
long read_pid(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return 0;
    long pid = 0;
    if (std::fscanf(f, "%ld", &pid) != 1) pid = 0;
    std::fclose(f);
    return pid;
}

// Fails (returning the other process's number) when the PID file names a
// live process; otherwise writes our own number into it. Returns 0 on
// success, 1 when the file cannot be written.
long pid_check(const std::string& path) {
    long other = read_pid(path);
    // Our own number in the file is a stale entry from an earlier process.
    if (other > 0 && other != getpid() &&
        (kill(static_cast<pid_t>(other), 0) == 0 || errno == EPERM))
        return other;
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return 1;
    char line[32];
    int len = std::snprintf(line, sizeof line, "%u\n", static_cast<unsigned>(getpid()));
    bool ok = write(fd, line, len) == len;
    close(fd);
    return ok ? 0 : 1;
}

// The next client id; 0 is never used, and the counter restarts at 1
// before it would reach 0xFFFFFFFF.
uint32_t next_clientid() {
    uint32_t id = clientid;
    if (id == 0 || id >= 0xFFFFFFFEu) id = 1;
    clientid = id + 1;
    return id;
}

// Accepts connections on every listener, numbers them and hands them to
// the workers.
[[noreturn]] void accept_loop() {
    for (;;) {
        if (!net_listening()) {
            pause();  // every listener closed (SIGHUP): nothing more to accept
            continue;
        }
        std::unique_ptr<CONNECTION_T> connection = net_accept(-1);
        if (!connection) continue;
        connection->client_id = next_clientid();
        performance_log.set_connections_handled(connection->client_id);
        add_new_connection(std::move(connection));
    }
}

[[noreturn]] void mainloop() {
    config();
    accept_loop();
}

// Replaces the standard descriptors by /dev/null so that nothing opened later
// takes their numbers and receives stray output.
void detach_standard_descriptors() {
    int fd = open("/dev/null", O_RDWR);
    for (int std_fd = 0; std_fd <= 2; ++std_fd) {
        if (fd >= 0 && fd != std_fd)
            dup2(fd, std_fd);
        else if (fd < 0)
            close(std_fd);
    }
    if (fd > 2) close(fd);
}

[[noreturn]] void run_daemon() {
    pid_t pid = fork();
    if (pid < 0) {
        std::fprintf(stderr, "failed to fork daemon: first fork failed\n");
        std::exit(1);
    }
    if (pid > 0) std::exit(0);
    if (chdir("/") != 0) { /* "/" always exists; nothing to do */
    }
    setsid();
    umask(0);
    detach_standard_descriptors();
    pid = fork();
    if (pid < 0) {
        std::fprintf(stderr, "failed to fork daemon: second fork failed\n");
        std::exit(1);
    }
    if (pid > 0) std::exit(0);
    umask(022);
    fix_gid();
    fix_uid();
    if (!settings().pidfile.empty() && pid_check(settings().pidfile) != 0) std::exit(1);
    umask(027);
    mainloop();
}

}  // namespace

int quarvelin_main(int argc, char** argv) {
    install_oom_handler();
    heap_arenas_limit();
    signal_hold();
    std::srand(static_cast<unsigned>(time(nullptr) + getpid()));
    fatal_exit_install(sigterm);
    Settings& parsed = mutable_settings();
#ifdef QV_MODULE_DIR
    // The module directory of the installed tree, as the build was told.
    parsed.moduledir = QV_MODULE_DIR;
#endif
    ParseAction action = parse_command_line(argc, argv, parsed);
    log_settings_apply(parsed);
    switch (action) {
        case ParseAction::help:
            print_help(stderr, argv[0], parsed);
            return 0;
        case ParseAction::help_error:
            print_help(stderr, argv[0], parsed);
            return 1;
        case ParseAction::version:
            print_version(stdout);
            return 0;
        case ParseAction::run:
        case ParseAction::check:
            break;
    }
    threads_init();
    reload_command_line_save(argc, argv);
    blank_arguments(argc, argv);
    if (check_files() != 0) return 1;
    if (action == ParseAction::check) {
        const int status = config_check();
        // The sections live in static storage of the start-up code and
        // unregister from a registry in another file; as in the orderly
        // exit, static destructors must not tear them down in some order.
        std::fflush(nullptr);
        _exit(status);
    }
    if (!parsed.daemonize) {
        fix_gid();
        fix_uid();
        umask(027);
        mainloop();
    }
    run_daemon();
}
