#include "app/options.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string_view>

#include "logging/log.h"
#include "runtime/ip_address.h"

namespace {

constexpr std::size_t TEXT_MAX = 255;      // fixed 256-byte text settings
constexpr std::size_t PLOGFILE_MAX = 511;  // performance log path
constexpr std::size_t LISTENIP_MAX = 15;   // dotted IPv4 address

// Option letters that take an argument.
constexpr std::string_view WITH_ARGUMENT = "csilaerHLMSEImpugxPtzTCbkoJjKdF";

std::string cut(std::string_view text, std::size_t max) {
    return std::string(text.substr(0, max));
}

// Plain decimal conversion in the manner of atoi: optional blanks and sign,
// then digits; anything else ends the number, junk reads as 0. Saturates
// instead of overflowing.
long long decimal(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = std::min<long long>(value * 10 + (text[i] - '0'), INT_MAX);
    return negative ? -value : value;
}

int decimal_int(std::string_view text) {
    return static_cast<int>(decimal(text));
}

// -L [ipv6]:port: the address without its brackets. False when the
// closing bracket, the colon after it or the address is missing or bad.
bool parse_listen_ipv6(std::string_view arg, Settings& s) {
    auto close = arg.find(']');
    if (close == std::string_view::npos || close + 1 >= arg.size() || arg[close + 1] != ':')
        return false;
    if (!ip_literal_valid(arg.substr(0, close + 1))) return false;
    s.listenip = std::string(arg.substr(1, close - 1));
    s.listenport = decimal_int(arg.substr(close + 2));
    return true;
}

// -L ip:port. False when the address part is too long or the colon missing.
bool parse_listen(std::string_view arg, Settings& s) {
    if (!arg.empty() && arg.front() == '[') return parse_listen_ipv6(arg, s);
    auto colon = arg.find(':');
    if (colon == std::string_view::npos || colon > LISTENIP_MAX) return false;
    s.listenip = std::string(arg.substr(0, colon));
    s.listenport = decimal_int(arg.substr(colon + 1));
    return true;
}

// -M [http://|https://]host:port. Without a colon the option is ignored;
// false for a host part that does not fit.
bool parse_master(std::string_view arg, Settings& s) {
    s.master_tls = 0;
    if (arg.starts_with("https://")) {
        s.master_tls = 1;
        arg.remove_prefix(8);
    } else if (arg.starts_with("http://")) {
        arg.remove_prefix(7);
    }
    auto colon = arg.find(':');
    if (colon == std::string_view::npos) return true;
    if (colon > TEXT_MAX) return false;
    s.masterhost = std::string(arg.substr(0, colon));
    s.masterport = decimal_int(arg.substr(colon + 1));
    s.slave = 1;
    return true;
}

// -P size:age. False without a colon. Both 0 switch the password cache off.
bool parse_password_cache(std::string_view arg, Settings& s) {
    auto colon = arg.find(':');
    if (colon == std::string_view::npos) return false;
    int size = decimal_int(arg.substr(0, colon));
    int age = decimal_int(arg.substr(colon + 1));
    if (size >= 1 || age >= 1) {
        s.password_cachesize = size;
        s.password_cachexpire = age;
        s.authflag = 0;
    } else if (size == 0 && age == 0) {
        s.authflag = 1;
    }
    return true;
}

// -b snd:rcv, either part may be empty. A buffer above the default block
// size raises the block size to the larger buffer.
void parse_buffers(std::string_view arg, Settings& s) {
    auto colon = arg.find(':');
    std::string_view snd = arg.substr(0, colon);
    if (!snd.empty()) s.SND_BUF = decimal_int(snd);
    if (colon != std::string_view::npos && colon + 1 < arg.size())
        s.RCV_BUF = decimal_int(arg.substr(colon + 1));
    if (s.RCV_BUF > 8192 || s.SND_BUF > 8192) s.BLOCKSIZE = std::max(s.SND_BUF, s.RCV_BUF);
}

// -k idle:intvl:cnt; empty or missing parts leave their value unchanged.
void parse_keepalive(std::string_view arg, Settings& s) {
    int* fields[] = {&s.TCP_KEEPIDLE_TIME, &s.TCP_KEEPINTVL_TIME, &s.TCP_KEEPCNT_COUNTS};
    for (int* field : fields) {
        auto colon = arg.find(':');
        std::string_view part = arg.substr(0, colon);
        if (!part.empty()) *field = decimal_int(part);
        if (colon == std::string_view::npos) break;
        arg.remove_prefix(colon + 1);
    }
}

// -z n: worker stacks of 2^n bytes. A shift beyond the size type would be
// undefined, so such values are ignored.
void parse_stack(std::string_view arg, Settings& s) {
    long long n = decimal(arg);
    if (n < 0 || n >= static_cast<long long>(sizeof(std::size_t) * CHAR_BIT)) return;
    s.opt_stack = s.max_opt_stack = std::size_t{1} << n;
}

// Applies one option with its argument. Returns what to do next.
ParseAction apply_option(char letter, std::string_view arg, Settings& s) {
    switch (letter) {
        case 'c':
            s.configfile = cut(arg, TEXT_MAX);
            break;
        case 's':
            s.sectionfile = cut(arg, TEXT_MAX);
            break;
        case 'l':
            s.logfile = cut(arg, TEXT_MAX);
            break;
        case 'a':
            s.slogfile = cut(arg, TEXT_MAX);
            break;
        case 'e':
            s.elogfile = cut(arg, TEXT_MAX);
            break;
        case 'r':
            s.plogfile = cut(arg, PLOGFILE_MAX);
            break;
        case 'F':
            // The extended log's format: its text lines or JSON lines.
            if (arg != "json" && arg != "text") return ParseAction::help_error;
            s.elog_json = arg == "json" ? 1 : 0;
            break;
        case 'H':
            s.proxyhost = cut(arg, TEXT_MAX);
            break;
        case 'L':
            return parse_listen(arg, s) ? ParseAction::run : ParseAction::help_error;
        case 'M':
            return parse_master(arg, s) ? ParseAction::run : ParseAction::help_error;
        case 'S':
            s.syncsections = cut(arg, TEXT_MAX);
            break;
        case 'E':
            s.nosyncsections = cut(arg, TEXT_MAX);
            break;
        case 'I':
            s.syncinterval = decimal_int(arg);
            break;
        case 'm':
            s.moduledir = cut(arg, TEXT_MAX - 1);
            if (s.moduledir.empty() || s.moduledir.back() != '/') s.moduledir += '/';
            s.moduledir_given = true;
            break;
        case 'p':
            s.pidfile = cut(arg, TEXT_MAX);
            break;
        case 'u':
            s.username = cut(arg, TEXT_MAX);
            break;
        case 'g':
            s.group = cut(arg, TEXT_MAX);
            break;
        case 'x':
            s.pamfile = cut(arg, TEXT_MAX);
            break;
        case 'P':
            return parse_password_cache(arg, s) ? ParseAction::run : ParseAction::help_error;
        case 't': {
            // A table of no slot could serve nothing, so values below 1 are
            // ignored like values beyond the table.
            long long n = decimal(arg);
            if (n >= 1 && n <= THREAD_SLOTS) s.MAXTHREADS = static_cast<int>(n);
            break;
        }
        case 'z':
            parse_stack(arg, s);
            break;
        case 'T':
            s.THREAD_TIMEOUT = decimal_int(arg);
            break;
        case 'C':
            s.CLIENT_POOL_TIMEOUT = decimal_int(arg);
            break;
        case 'b':
            parse_buffers(arg, s);
            break;
        case 'k':
            parse_keepalive(arg, s);
            break;
        case 'o':
            s.overload_factor = decimal_int(arg);
            break;
        case 'J':
            s.LOG_SIZE_LIMIT = decimal_int(arg);
            break;
        case 'j':
            s.PROCESS_OLD_LOGS = decimal_int(arg);
            break;
        case 'K':
            s.krbSrvPrinc = cut(arg, TEXT_MAX);
            break;
        case 'd':
            s.loglevel = decimal_int(arg);
            break;
        case 'f':
            s.daemonize = 0;
            break;
        case 'h':
            return ParseAction::help;
        case 'v':
            return ParseAction::version;
        case 'n':
            return ParseAction::check;
        default:
            break;  // unknown options are ignored
    }
    return ParseAction::run;
}

}  // namespace

ParseAction parse_command_line(int argc, const char* const* argv, Settings& settings) {
    if (argc <= 1) return ParseAction::help;
    // -n only changes what happens after parsing: the options after it
    // still count.
    bool check = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view word = argv[i];
        if (word == "--") break;
        if (word.size() < 2 || word[0] != '-') continue;  // not an option
        // Letters may be grouped ("-fv"); a letter taking an argument uses
        // the rest of the word, or else the next word.
        for (std::size_t k = 1; k < word.size(); ++k) {
            char letter = word[k];
            std::string_view arg;
            bool takes_argument = WITH_ARGUMENT.find(letter) != std::string_view::npos;
            if (takes_argument) {
                if (k + 1 < word.size())
                    arg = word.substr(k + 1);
                else if (i + 1 < argc)
                    arg = argv[++i];
                else
                    break;  // missing argument: ignored
            }
            ParseAction action = apply_option(letter, arg, settings);
            if (action == ParseAction::check)
                check = true;
            else if (action != ParseAction::run)
                return action;
            if (takes_argument) break;
        }
    }
    // The category feed lies beside the access log, whatever the order of
    // -l and -a; without both there is none (a bare ".scfeed" would land in
    // whatever the working directory is).
    settings.scfeed = !settings.logfile.empty() && !settings.slogfile.empty()
                          ? cut(settings.slogfile + ".scfeed", TEXT_MAX)
                          : std::string();
    return check ? ParseAction::check : ParseAction::run;
}

namespace {

template <std::size_t N>
void copy_text(char (&out)[N], const std::string& text) {
    std::snprintf(out, N, "%s", text.c_str());
}

}  // namespace

void log_settings_apply(const Settings& s) {
    copy_text(logfile, s.logfile);
    copy_text(slogfile, s.slogfile);
    copy_text(elogfile, s.elogfile);
    copy_text(scfeed, s.scfeed);
    LOG_SIZE_LIMIT = s.LOG_SIZE_LIMIT;
    PROCESS_OLD_LOGS = s.PROCESS_OLD_LOGS;
    ELOG_JSON = s.elog_json;
    loglevel = s.loglevel;
    daemonize = s.daemonize;
}

int get_my_release_build() {
    return QV_BUILD_DATE;
}

void print_version(std::FILE* out) {
    std::fprintf(out, "%s - VERSION - %s - BUILD - %d\n", "Quarvelin", QV_VERSION_STRING,
                 get_my_release_build());
}

namespace {

// Labels of the log-level bits 0x1 .. 0x8000000, in bit order.
constexpr const char* LEVEL_LABELS[] = {
    "requests",
    "network",
    "url filtering",
    "header filtering",
    "mime filtering",
    "cookie filtering",
    "redirections",
    "templates",
    "keyword filtering",
    "rewriting",
    "limits",
    "caching",
    "prefetching",
    "ICP",
    "forwarding",
    "config syncronization",
    "antivirus",
    "external parsers",
    "ICAP",
    "DNS blacklist",
    "URL blacklist",
    "URL commands",
    "modules",
    "security",
    "warnings",
    "errors",
    "profiles",
    "debug",
};

void print_option_lines(std::FILE* out, const Settings& s) {
    std::fputs(
        " -c <file>            : location of config file (required)\n"
        " -s <file>            : location of section file (required)\n"
        " -l <file>            : location of log file\n"
        " -a <file>            : location of access log file\n"
        " -e <file>            : location of extended log file\n"
        " -F <text|json>       : format of the extended log: text lines or JSON lines "
        "(default: text)\n"
        " -H <hostname>        : specify proxy hostname\n"
        " -L <ip:port>         : specify address and port to listen on\n"
        " -M <host:port>       : synchronize configuration with master\n"
        " -S <sections>        : comma separated list of sections to synchronize\n"
        " -E <sections>        : comma separated list of sections not to synchronize\n"
        " -I <seconds>         : interval between synchronization attempts\n"
        " -m <dir>             : location of module directory\n"
        " -p <file>            : location of PID file\n"
        " -u <user>            : run as user\n"
        " -g <group>           : run as group\n",
        out);
    std::fprintf(out, " -x <pam service>     : PAM service name (default: %s)\n",
                 s.pamfile.c_str());
    std::fprintf(out,
                 " -P <size:age>        : set the maximum size and age of the password_cache "
                 "(default: %d:%d)\n",
                 s.password_cachesize, s.password_cachexpire);
    std::fprintf(out, " -t <threads>         : maximum number of threads (less than: %d)\n",
                 THREAD_SLOTS);
    std::fprintf(out,
                 " -z <n>               : thread stack size as a power of two "
                 "(Default of 20, sets the stack size to %zu)\n",
                 s.max_opt_stack);
    std::fprintf(out,
                 " -T <thread_timeout>  : specify the time in seconds an idle thread waits for "
                 "new work (default: %d)\n",
                 s.THREAD_TIMEOUT);
    std::fprintf(out,
                 " -C <socket_timeout>  : specify the minimum time in seconds for a Client socket "
                 "to be presumed available (default: %d)\n",
                 s.CLIENT_POOL_TIMEOUT);
    std::fprintf(out,
                 " -b <snd:rcv>         : TCP send and receive buffer sizes (default: %d:%d)\n",
                 s.SND_BUF, s.RCV_BUF);
    std::fprintf(out,
                 " -k <idle:intvl:cnt>  : TCP keep-alive idle time, interval and count "
                 "(default: %d:%d:%d)\n",
                 s.TCP_KEEPIDLE_TIME, s.TCP_KEEPINTVL_TIME, s.TCP_KEEPCNT_COUNTS);
    std::fputs(
        " -o <factor>          : weight of busy threads in keep-alive waits (default: 1)\n"
        " -J <bytes>           : log size limit in bytes (default: 52428800)\n"
        " -j <0|1|2>           : action on full logs (default: 0)\n"
        "                          0 = delete the log\n"
        "                          1 = rename the log and compress it with gzip\n"
        "                          2 = rename the log and keep it\n"
        " -f                   : don't daemonize (log written to stdout)\n"
        " -h                   : show this help, and exit\n"
        " -v                   : show quarvelin version, and exit \n"
        " -n                   : check the section file and the configuration, and exit\n",
        out);
    std::fprintf(out, " -d <level>           : log level, the sum of (default: %d)\n", s.loglevel);
}

}  // namespace

void print_help(std::FILE* out, const char* program, const Settings& s) {
    std::fputs("Quarvelin filtering proxy\n", out);
    std::fprintf(out, "%s - VERSION - %s - BUILD - %d\n", "Quarvelin", QV_VERSION_STRING,
                 get_my_release_build());
    std::fprintf(out, "\nUsage: %s [options]\n\n", program);
    print_option_lines(out, s);
    int bit = 1;
    for (const char* label : LEVEL_LABELS) {
        std::fprintf(out, " %9d = %s\n", bit, label);
        bit <<= 1;
    }
}
