#include "app/reload.h"

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/config_sync.h"
#include "config/section.h"
#include "config/xml.h"
#include "logging/log.h"
#include "logging/write_all.h"
#include "runtime/file_read.h"
#include "runtime/program.h"
#include "runtime/settings.h"
#include "runtime/threads.h"
#include "runtime/unique_fd.h"

namespace {

// The arguments the process was started with, without the program name.
std::vector<std::string> start_arguments;

std::mutex reload_mutex;
std::condition_variable reload_wake;
bool reload_pending = false;

// The check of a reload may load large lists (URL blacklists); it is
// given this long in all before the running configuration is kept.
constexpr int CHECK_TIMEOUT = 120;  // seconds
constexpr std::size_t CHECK_OUTPUT_MAX = 1u << 20;
// Where the checking process finds the file: its standard input, a copy of
// the bytes this process read.
constexpr const char* CHECKED_FILE = "/proc/self/fd/0";
constexpr std::string_view REPORT_PREFIX = "quarvelin: ";
constexpr std::string_view WARNING_PREFIX = "warning: ";
constexpr std::string_view SUMMARY_PREFIX = "configuration check ";

// What the check found: its problems and warnings, one line each, in the
// order it reported them and each once.
struct CheckResult {
    bool ran = false;  // the check ran to its end
    bool passed = false;
    std::string failure;  // why it did not run to its end
    std::vector<std::string> problems, warnings;
};

// The check's command line: the start's own options, then -n and the
// configuration file given again, so that it wins over the start's -c.
std::vector<std::string> check_arguments() {
    std::vector<std::string> argv = {"/proc/self/exe", "-n"};
    std::size_t end = start_arguments.size();
    for (std::size_t i = 0; i < start_arguments.size(); ++i)
        if (start_arguments[i] == "--") end = i;  // the options end here
    argv.insert(argv.end(), start_arguments.begin(),
                start_arguments.begin() + static_cast<std::ptrdiff_t>(end));
    argv.insert(argv.end(), {"-c", CHECKED_FILE});
    return argv;
}

std::vector<std::string> check_environment() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back(std::string(RELOAD_CHECK_VARIABLE) + "=1");
    return env;
}

// The check names the file as it found it; the log names the real one.
std::string with_real_path(std::string line, const std::string& path) {
    for (std::size_t at = line.find(CHECKED_FILE); at != std::string::npos;
         at = line.find(CHECKED_FILE, at + path.size()))
        line.replace(at, std::strlen(CHECKED_FILE), path);
    return line;
}

void report_lines_take(const std::string& output, const std::string& path, CheckResult& result) {
    std::set<std::string> seen;
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        std::string_view line(output.data() + start, end - start);
        start = end + 1;
        if (line.substr(0, REPORT_PREFIX.size()) != REPORT_PREFIX) continue;
        line.remove_prefix(REPORT_PREFIX.size());
        if (line.substr(0, SUMMARY_PREFIX.size()) == SUMMARY_PREFIX) continue;
        const bool warning = line.substr(0, WARNING_PREFIX.size()) == WARNING_PREFIX;
        if (warning) line.remove_prefix(WARNING_PREFIX.size());
        std::string text = with_real_path(std::string(line), path);
        if (!seen.insert(text).second) continue;
        (warning ? result.warnings : result.problems).push_back(std::move(text));
    }
}

// Runs the configuration check of this binary on `text`, the file's bytes.
CheckResult check_run(const std::string& text, const std::string& path) {
    CheckResult result;
    UniqueFd file(memfd_create("quarvelin-reload", MFD_CLOEXEC));
    if (!file.valid() || !write_all(file.get(), text) || lseek(file.get(), 0, SEEK_SET) != 0) {
        result.failure = std::string("no copy of the file could be made: ") + strerror(errno);
        return result;
    }
    ProgramRequest request;
    request.argv = check_arguments();
    request.environment = check_environment();
    request.stdin_fd = file.get();
    request.timeout = CHECK_TIMEOUT;
    request.idle_timeout = false;
    request.output_max = CHECK_OUTPUT_MAX;
    std::string output;
    const ProgramResult run = program_run(
        request, [&](const char* data, std::size_t size) { output.append(data, size); });
    switch (run.end) {
        case ProgramEnd::EXITED:
            result.ran = true;
            result.passed = run.exit_status == 0;
            report_lines_take(output, path, result);
            if (!result.passed && result.problems.empty())
                result.problems.push_back("the check failed with status " +
                                          std::to_string(run.exit_status));
            break;
        case ProgramEnd::NOT_STARTED:
            result.failure = std::string("the check did not start: ") + strerror(run.spawn_error);
            break;
        case ProgramEnd::SIGNALLED:
            result.failure = "the check ended with signal " + std::to_string(run.exit_status);
            break;
        case ProgramEnd::TIMED_OUT:
            result.failure =
                "the check did not finish within " + std::to_string(CHECK_TIMEOUT) + " seconds";
            break;
        case ProgramEnd::TOO_MUCH:
            result.failure = "the check reported more than could be read";
            break;
    }
    return result;
}

// The values of the listener entries: listeners are opened at start-up
// only, so a reload that changes them says so.
std::string listeners_text() {
    auto it = Section::map.find("network");
    if (it == Section::map.end()) return {};
    Section& network = *it->second;
    SectionReadGuard guard(network);
    const Subsection* listen = network.subsection_get("listen");
    if (listen == nullptr) return {};
    std::string text;
    for (const Item& item : listen->items) {
        for (const Field& field : item.fields) text += field.text + '\x1f';
        text += '\x1e';
    }
    return text;
}

void reload_failed(const std::string& path) {
    putlog(LOG_ERRORS, "reload: %s was not loaded; the running configuration stays in force",
           path.c_str());
}

// A configuration that comes from a master is fetched again.
bool reload_from_master(const std::string& url) {
    if (!config_load(1, url)) {
        reload_failed(url);
        return false;
    }
    putlog(LOG_ADVICE, "reload: configuration reloaded from %s", url.c_str());
    return true;
}

void reload_thread(void*) {
    for (;;) {
        {
            std::unique_lock lock(reload_mutex);
            reload_wake.wait(lock, [] { return reload_pending; });
            reload_pending = false;
        }
        config_reload();
    }
}

}  // namespace

void reload_command_line_save(int argc, char** argv) {
    start_arguments.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
}

void reload_request() {
    {
        std::lock_guard lock(reload_mutex);
        reload_pending = true;
    }
    reload_wake.notify_one();
}

void reload_thread_start() {
    thread_create_internal(reload_thread, nullptr);
}

bool config_reload() {
    if (settings().slave != 0) {
        // A node that follows a master takes the master's configuration,
        // not its own copy of it.
        putlog(LOG_ADVICE, "reload: this node follows its master: synchronising now");
        config_sync(nullptr);
        return true;
    }
    const auto started = std::chrono::steady_clock::now();
    const std::string path = settings().configfile;
    if (path.empty()) {
        putlog(LOG_WARNINGS, "reload: the proxy was started without a configuration file");
        return false;
    }
    if (config_path_is_url(path)) return reload_from_master(path);
    // Read once: the check and the load see the same bytes, whatever
    // happens to the file meanwhile.
    std::string text;
    const FileReadStatus read = read_regular_file(path, XML_FILE_MAX, text);
    if (!read.ok()) {
        putlog(LOG_ERRORS, "reload: configuration file %s: %s", path.c_str(),
               read.problem().c_str());
        reload_failed(path);
        return false;
    }
    const CheckResult check = check_run(text, path);
    for (const std::string& warning : check.warnings)
        putlog(LOG_WARNINGS, "reload: %s", warning.c_str());
    if (!check.ran) {
        putlog(LOG_ERRORS, "reload: %s", check.failure.c_str());
        reload_failed(path);
        return false;
    }
    if (!check.passed) {
        for (const std::string& problem : check.problems)
            putlog(LOG_ERRORS, "reload: %s", problem.c_str());
        reload_failed(path);
        return false;
    }
    std::string error;
    std::unique_ptr<tinyxml2::XMLDocument> doc = xml_parse(text, error);
    const std::string listeners_before = listeners_text();
    // The loader reads every section before any takes its values over.
    if (doc == nullptr || !config_load_document(1, std::move(doc))) {
        reload_failed(path);
        return false;
    }
    if (listeners_text() != listeners_before)
        putlog(LOG_WARNINGS,
               "reload: listeners are opened at start-up; the changed listeners take effect at "
               "the next start");
    putlog(LOG_ADVICE, "reload: configuration reloaded from %s (in %lld ms)", path.c_str(),
           static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - started)
                                      .count()));
    return true;
}
