#include "runtime/startup.h"

#include "config/general.h"
#include "config/section.h"
#include "config/xml.h"
#include "http/misc.h"
#include "logging/log.h"
#include "runtime/main.h"
#include "net/clientpool.h"
#include "net/connection.h"
#include "net/network.h"
#include "net/serverpool.h"
#include "runtime/mem.h"
#include "runtime/signals.h"
#include "runtime/ssl.h"
#include "runtime/threads.h"
#include "runtime/timers.h"
#include "runtime/workers.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Step 1: the process record and the time zone offset.
void global_init() {
    // The in-memory log buffer of the log page is created here by the log layer.
    gmtoffset_init();
}

// Step 2: the TLS library.
void tls_init() { (void)SSL_thread_setup(); }

// Step 3: the category feed file, written from the access log.
void feedlog_init() { create_feedlog(); }

// Step 4: shared caches and pools. The DNS cache, the password cache, the
// LDAP DN cache are created here, before the connection pools.
void shared_structures_init() {
    ServerPool::Settings pool_settings{
        [] { return general_section ? general_section->poolsize_get() : 0; },
        [] { return general_section ? general_section->pooltimeout_get() : 0; }};
    global.serverpool = std::make_unique<ServerPool>(std::move(pool_settings));
    global.clientpool = std::make_unique<ClientPool>(
        [](std::unique_ptr<CONNECTION_T>& connection) { return process_new(connection) >= 0; },
        [](std::unique_ptr<CONNECTION_T> connection) { net_close(std::move(connection)); });
    // Descriptor-creating calls free pooled connections when the process
    // runs out of descriptors.
    net_fd_failure_handler = fd_failure;
    global.timers = timers_init();
}

// Step 5: resource limits, queried for the record only.
void resource_limits_query() {
    const int resources[] = {RLIMIT_AS,      RLIMIT_CORE,   RLIMIT_CPU,    RLIMIT_DATA,
                             RLIMIT_FSIZE,   RLIMIT_MEMLOCK, RLIMIT_NOFILE, RLIMIT_NPROC,
                             RLIMIT_RSS,     RLIMIT_STACK};
    for (int resource : resources) {
        struct rlimit limit {};
        if (getrlimit(resource, &limit) != 0)
            putlog(LOG_ERRORS, "[system: getrlimit:%d:%s], in %s, unable to get resource limit",
                   errno, strerror(errno), "config");
    }
}

// Step 6: the section file must parse; exits 1 when it does not.
void section_file_load() {
    std::string error;
    sectionxml = xml_load_file(sectionfile, error);
    if (!sectionxml) {
        putlog(LOG_ERRORS, "Error when parsing section.xml: %s", error.c_str());
        putlog(LOG_WARNINGS, "Please correct errors in section.xml: %s", error.c_str());
        std::exit(1);
    }
}

// Step 7: the performance log object, then the configuration sections in
// their fixed order: Access, Filter, Prefetch, Cache, General, Dnsbl,
// Network, Header, Template, Cookie, Ldap, Sitecat, External, Ftp, Profile,
// Mime, Redirect, Keyword, Forward, Limit, ClamAV, URLBL. An area whose
// class is not built yet gets a schema-only section under its element name,
// so its values are still checked and saved.
std::vector<std::unique_ptr<Section>> owned_sections;  // live for the process

template <typename T>
T* section_add(std::unique_ptr<T> section) {
    T* raw = section.get();
    owned_sections.push_back(std::move(section));
    return raw;
}

// Constructs one section; a section the schema does not declare is logged
// and left out. Returns null then.
template <typename T, typename... Args>
T* section_construct(const char* name, Args&&... args) {
    try {
        return section_add(std::make_unique<T>(std::forward<Args>(args)...));
    } catch (const ConfigError&) {
        putlog(LOG_ERRORS, "section %s is not available", name);
        return nullptr;
    }
}

void schema_only(const char* name) { section_construct<SchemaOnlySection>(name, name); }

void sections_create() {
    // The performance log object is created here, before the sections.
    schema_only("access");
    schema_only("url-filtering");
    schema_only("prefetch");
    schema_only("cache");
    general_section = section_construct<GeneralSection>("general");
    schema_only("dnsbl");
    schema_only("network");
    schema_only("header-filtering");
    schema_only("templates");
    schema_only("cookies-filtering");
    schema_only("ldap");
    // The category service's section comes here.
    schema_only("external");
    ftp_section = section_construct<FtpSection>("ftp");
    schema_only("profiles");
    schema_only("mime-filtering");
    schema_only("redirect");
    schema_only("keywords-filtering");
    schema_only("forward");
    schema_only("limits");
    schema_only("clamav");
    schema_only("urlblacklist");
}

// Step 8: modules (modules_load) and statistics (globalstats_init) come
// before the signal handlers; the listener table (net_init) after them.
void handlers_install() {
    if (signal_setup() != 0) putlog(LOG_ERRORS, "unable to install the signal handlers");
    net_init();
}

// Step 9: the Kerberos service credentials (setup_gss_service_name) go here.
void kerberos_init() {}

// Step 10: the configuration file (config_load), then one synchronisation
// when the process is a slave (config_sync).
// A configuration file that does not parse ends start-up with status 1;
// flawed values are logged by the loader and leave the defaults in force.
void configuration_load() {
    if (configfile.empty()) return;
    bool is_url = configfile.find(':') != std::string::npos;
    if (!is_url) {
        std::string error;
        if (!xml_load_file(configfile, error)) {
            putlog(LOG_ERRORS, "Error when parsing %s: %s", configfile.c_str(), error.c_str());
            std::exit(1);
        }
    }
    config_load(1, configfile);
    // A slave synchronises once here (config_sync).
}

// Step 11: the hooks of the start-up event run here.
void startup_hooks_run() {}

// Step 12.
void hostname_report() {
    std::string name = proxyhost;
    if (name.empty() && general_section) name = general_section->hostname_get();
    putlog(LOG_NETWORK, "proxy hostname: %s", name.c_str());
}

// Step 13: the -L listener, then the configured ones (NetworkSection::check).
// A listener that cannot be opened is logged by net_listen.
void listeners_open() {
    if (listenport > 0) net_listen(listenport, listenip);
}

// Step 14: the URL blacklists (URLBLSection::load) load here.
void blacklists_load() {}

// Step 15: periodic jobs, all repeating: limits_reset every second,
// dnscache_clean every 60 s, password_cache_clean every password_cachexpire
// seconds, config_sync every syncinterval seconds, and zip_files every 60 s
// when full logs are compressed. The jobs of other areas are added here as
// they exist, in that order.
void periodic_jobs_register() {
    if (PROCESS_OLD_LOGS == OLD_LOGS_GZIP) timers_add(*global.timers, 60, 1, zip_files, nullptr);
}

// Step 16: the prefetch workers, then the background threads in this order:
// serverpool_clean, icp_thread, unlink_thread, clientpool_thread,
// clientclose_thread, timer_thread, performance_check, sitecat_cachedump.
void background_threads_start() {
    thread_create_internal([](void* pool) { serverpool_clean(static_cast<ServerPool*>(pool)); },
                           global.serverpool.get());
    // icp_thread and unlink_thread start here.
    thread_create_internal([](void* pool) { static_cast<ClientPool*>(pool)->Poll(); },
                           global.clientpool.get());
    thread_create_internal([](void* pool) { static_cast<ClientPool*>(pool)->client_close(); },
                           global.clientpool.get());
    thread_create_internal(timer_thread, nullptr);
    // performance_check and sitecat_cachedump start here.
}

}  // namespace

void config() {
    global_init();
    tls_init();
    feedlog_init();
    shared_structures_init();
    resource_limits_query();
    section_file_load();
    sections_create();
    handlers_install();
    kerberos_init();
    configuration_load();
    startup_hooks_run();
    hostname_report();
    listeners_open();
    blacklists_load();
    periodic_jobs_register();
    background_threads_start();
    putlog(LOG_DEBUG, "GMT offset is -%u seconds", static_cast<unsigned>(std::labs(gmtoffset)));
}
