// Native log: putlog and the log-level bit table.
#pragma once

// Level bits. A line is written when its level shares a bit with `loglevel`;
// level 0 is always written.
constexpr int LOG_ADVICE = 0;
constexpr int LOG_REQUESTS = 0x1;
constexpr int LOG_NETWORK = 0x2;
constexpr int LOG_URLFILTER = 0x4;
constexpr int LOG_HEADER = 0x8;
constexpr int LOG_MIME = 0x10;
constexpr int LOG_COOKIE = 0x20;
constexpr int LOG_REDIRECT = 0x40;
constexpr int LOG_TEMPLATE = 0x80;
constexpr int LOG_KEYWORD = 0x100;
constexpr int LOG_REWRITE = 0x200;
constexpr int LOG_LIMITS = 0x400;
constexpr int LOG_CACHE = 0x800;
constexpr int LOG_PREFETCH = 0x1000;
constexpr int LOG_ICP = 0x2000;
constexpr int LOG_FORWARD = 0x4000;
constexpr int LOG_SYNC = 0x8000;
constexpr int LOG_ANTIVIRUS = 0x10000;
constexpr int LOG_EXTERNAL = 0x20000;
constexpr int LOG_ICAP = 0x40000;
constexpr int LOG_DNSBL = 0x80000;
constexpr int LOG_URLBL = 0x100000;
constexpr int LOG_URLCOMMAND = 0x200000;
constexpr int LOG_MODULES = 0x400000;
constexpr int LOG_SECURITY = 0x800000;
constexpr int LOG_WARNINGS = 0x1000000;
constexpr int LOG_ERRORS = 0x2000000;
constexpr int LOG_PROFILES = 0x4000000;
constexpr int LOG_DEBUG = 0x8000000;

// Formats and writes one native-log line (printf style). Callable from any
// thread.
void putlog(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
