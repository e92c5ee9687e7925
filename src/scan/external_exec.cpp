#include "scan/external_exec.h"

#include <fcntl.h>
#include <stdlib.h>

#include <filesystem>

#include "logging/write_all.h"
#include "net/unique_fd.h"
#include "runtime/program.h"

namespace {

// A private directory for one run, removed with everything in it.
class RunDirectory {
  public:
    explicit RunDirectory(const std::string& parent) {
        std::string pattern =
            (parent.empty() ? std::string("/tmp") : parent) + "/quarvelin-external-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) path_ = std::move(pattern);
    }
    ~RunDirectory() {
        if (path_.empty()) return;
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    RunDirectory(const RunDirectory&) = delete;
    RunDirectory& operator=(const RunDirectory&) = delete;

    bool valid() const { return !path_.empty(); }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// Saves the input in a new file of the run's directory (mkstemp: mode
// 0600, a name nobody can guess); its path, or empty on failure.
std::string save_input(const std::string& directory, std::string_view input) {
    std::string path = directory + "/input-XXXXXX";
    UniqueFd fd(::mkostemp(path.data(), O_CLOEXEC));
    if (!fd.valid()) return {};
    if (!write_all(fd.get(), input)) return {};
    return path;
}

}  // namespace

std::vector<std::string> external_environment(
    const std::vector<std::pair<std::string, std::string>>& variables) {
    std::vector<std::string> out;
    out.reserve(variables.size());
    for (const auto& [name, value] : variables) {
        if (name.empty() || name.find('=') != std::string::npos ||
            name.find('\0') != std::string::npos)
            continue;
        std::string entry = name + "=" + value;
        // An environment string ends at its first NUL.
        if (const std::size_t nul = entry.find('\0'); nul != std::string::npos) entry.resize(nul);
        out.push_back(std::move(entry));
    }
    return out;
}

ExecResult external_run(const ExecRequest& request) {
    ExecResult result;
    if (request.argv.empty()) return result;
    RunDirectory directory(request.tempdir);
    if (!directory.valid()) return result;
    ProgramRequest run;
    run.argv = request.argv;
    if (request.input_mode == EXTERNAL_INPUT_FILE) {
        const std::string input_file = save_input(directory.path(), request.input);
        if (input_file.empty()) return result;
        run.argv.push_back(input_file);
    } else {
        run.input = request.input;
    }
    run.environment = request.environment;
    run.directory = directory.path();
    run.timeout = request.timeout;
    run.output_max = request.output_max;
    run.block = request.block;
    const ProgramResult ran = program_run(run, [&result](const char* data, std::size_t size) {
        result.output.Add(data, static_cast<unsigned>(size));
    });
    switch (ran.end) {
        case ProgramEnd::NOT_STARTED:
            // The program does not exist or may not be executed: it counts
            // as a program that exited with status 1 without output.
            if (ran.spawn_error != 0) {
                result.end = ExecEnd::EXITED;
                result.exit_status = 1;
            }
            return result;
        case ProgramEnd::EXITED:
            result.end = ExecEnd::EXITED;
            result.exit_status = ran.exit_status;
            return result;
        case ProgramEnd::SIGNALLED:
            // A crash: whatever it wrote before is not trusted.
            result.end = ExecEnd::SIGNALLED;
            result.exit_status = 128 + ran.exit_status;
            break;
        case ProgramEnd::TIMED_OUT:
            result.end = ExecEnd::TIMED_OUT;
            break;
        case ProgramEnd::TOO_MUCH:
            result.end = ExecEnd::TOO_MUCH;
            break;
    }
    result.output.Resize(0);
    return result;
}
