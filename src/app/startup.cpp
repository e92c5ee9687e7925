#include "app/startup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "admin/area.h"
#include "admin/interface.h"
#include "app/config_sync.h"
#include "app/modules.h"
#include "app/reload.h"
#include "app/signals.h"
#include "app/workers.h"
#include "auth/access.h"
#include "auth/area.h"
#include "auth/ldap.h"
#include "auth/negotiate.h"
#include "auth/password_cache.h"
#include "cache/area.h"
#include "cache/cache.h"
#include "cache/prefetch.h"
#include "config/section.h"
#include "forward/area.h"
#include "forward/forward.h"
#include "http/time_util.h"
#include "inspect/area.h"
#include "inspect/section.h"
#include "logging/log.h"
#include "logging/stats.h"
#include "net/clientpool.h"
#include "net/connection.h"
#include "net/general.h"
#include "net/netutil.h"
#include "net/network.h"
#include "net/network_section.h"
#include "net/serverpool.h"
#include "policy/area.h"
#include "policy/filter.h"
#include "policy/headers.h"
#include "policy/keywords.h"
#include "policy/limits.h"
#include "policy/mime.h"
#include "policy/profiles.h"
#include "policy/redirect.h"
#include "proxy/ftp.h"
#include "proxy/peers.h"
#include "proxy/protocol.h"
#include "proxy/registries.h"
#include "proxy/stages.h"
#include "proxy/templates.h"
#include "reputation/area.h"
#include "reputation/dnsbl.h"
#include "reputation/sitecat.h"
#include "reputation/urlbl.h"
#include "runtime/heap.h"
#include "runtime/mem.h"
#include "runtime/perflog.h"
#include "runtime/settings.h"
#include "runtime/ssl.h"
#include "runtime/threads.h"
#include "runtime/timers.h"
#include "scan/area.h"
#include "scan/clamav.h"
#include "scan/external.h"

namespace {

// Step 1: the time zone offset.
void global_init() {
    // The in-memory log buffer of the log page is created here by the log layer.
    gmtoffset_init();
}

// Step 2: the TLS library.
void tls_init() {
    (void)SSL_thread_setup();
}

// Step 3: the category feed file, written from the access log.
void feedlog_init() {
    create_feedlog();
}

// Step 4: shared caches and pools. The DNS cache, the password cache, the
// LDAP DN cache are created here, before the connection pools.
void shared_structures_init() {
    ServerPool::Settings pool_settings{
        [] { return general_section ? general_section->poolsize_get() : 0; },
        [] { return general_section ? general_section->pooltimeout_get() : 0; }};
    serverpool_install(std::make_unique<ServerPool>(std::move(pool_settings)));
    workers_init();
    clientpool_install(std::make_unique<ClientPool>(
        [](std::unique_ptr<CONNECTION_T>& connection) { return process_new(connection) >= 0; },
        [](std::unique_ptr<CONNECTION_T> connection) { net_close(std::move(connection)); }));
    clientpool_get()->set_header_timeout(request_head_timeout);
    process_timers_install(timers_init());
    password_cache_init();
}

// Step 5: resource limits, queried for the record only.
void resource_limits_query() {
    const int resources[] = {RLIMIT_AS,    RLIMIT_CORE,    RLIMIT_CPU,    RLIMIT_DATA,
                             RLIMIT_FSIZE, RLIMIT_MEMLOCK, RLIMIT_NOFILE, RLIMIT_NPROC,
                             RLIMIT_RSS,   RLIMIT_STACK};
    for (int resource : resources) {
        struct rlimit limit {};
        if (getrlimit(resource, &limit) != 0)
            putlog(LOG_ERRORS, "[system: getrlimit:%d:%s], in %s, unable to get resource limit",
                   errno, strerror(errno), "config");
    }
}

// Step 6: the section file must parse; exits 1 when it does not.
void section_file_load() {
    // The configuration model takes over the parsed schema document.
    auto doc = std::make_unique<tinyxml2::XMLDocument>();
    if (doc->LoadFile(settings().sectionfile.c_str()) != tinyxml2::XML_SUCCESS) {
        const char* error = doc->ErrorStr();
        putlog(LOG_ERRORS, "Error when parsing section.xml: %s", error);
        putlog(LOG_WARNINGS, "Please correct errors in section.xml: %s", error);
        std::exit(1);
    }
    sectionxml = std::move(doc);
}

// The configuration sections, alive for the whole run. Areas without their
// own class yet read, validate and save their values through a schema-only
// section.
std::vector<std::unique_ptr<Section>> sections;

// A start stops at the first section whose schema is flawed; the
// configuration check goes on to report every such section.
bool schema_errors_fatal = true;
int schema_errors = 0;

template <typename T, typename... Args>
void section_add(Args&&... args) {
    try {
        sections.push_back(std::make_unique<T>(std::forward<Args>(args)...));
    } catch (const ConfigError&) {
        // The section logged the place of the schema error.
        ++schema_errors;
        if (schema_errors_fatal) fatal_assertion(__FILE__, __LINE__, __func__);
    }
}

// The pipeline's own parts that the areas' rules choose: the handshakes
// with upstream peers (used when a forwarding rule names a SOCKS or
// upstream proxy), the FTP gateway and the "proxytest" page.
void pipeline_parts_register() {
    upstream_peers.Set(proxy_negotiate, proxy_authenticate);
    gateway_protocols.Add(protocol_ftp, "ftp");
    url_command_pages.Add("proxytest", [](CONNECTION_T* conn, Filebuf*) { show_proxytest(conn); });
}

// The one list of the areas that join the request pipeline, in order. Each
// area registers everything it does at the pipeline's stages (stages.h),
// its processors and hooks (registries.h) and, for the cache, the object
// cache (object_cache.h). Processors and hooks of one stage run in the
// order they were registered, so this order decides: the access rules
// authenticate before an external program (auth before scan), the URL
// filter checks a request before the DNS and URL blacklists (policy before
// reputation), the keyword filter judges a response body before ClamAV
// (policy before scan), the LDAP start-up hook runs before ClamAV's. The
// buffer decisions (STAGE_BUFFCHECK) only say whether some area wants the
// body, whatever their order. Modules, loaded later, come after every area.
void areas_register() {
    pipeline_parts_register();
    auth_area_register();
    cache_area_register();
    policy_area_register();
    reputation_area_register();
    scan_area_register();
    inspect_area_register();
    forward_area_register();
    admin_area_register();
}

// Step 7: the areas join the pipeline (areas_register), then the
// configuration sections are created in their fixed order: Access, Filter,
// Prefetch, Cache, General, Dnsbl, Network, Header, Template, Cookie, Ldap,
// Sitecat, External, Ftp, Profile, Mime, Redirect, Keyword, Forward, Limit,
// ClamAV, URLBL, HTTPS inspection.
void sections_create() {
    areas_register();
    section_add<AccessSection>();
    section_add<FilterSection>();
    section_add<PrefetchSection>();
    section_add<CacheSection>();
    section_add<GeneralSection>();
    section_add<DnsblSection>();
    section_add<NetworkSection>();
    section_add<HeaderSection>();
    section_add<TemplateSection>();
    section_add<CookieSection>();
    section_add<LdapSection>();
    section_add<SITECAT_Section>();
    section_add<ExternalSection>();
    section_add<FtpSection>();
    section_add<ProfileSection>();
    section_add<MimeSection>();
    section_add<RedirectSection>();
    section_add<KeywordSection>();
    section_add<ForwardSection>();
    section_add<LimitSection>();
    section_add<ClamAVSection>();
    section_add<URLBLSection>();
    section_add<InspectSection>();
    // The category service's second look comes at the end of the profile
    // rules; the two areas meet here only.
    profiles_sitecat_second = sitecat_second;
}

// Step 8: modules (modules_load) and statistics (globalstats_init) come
// before the signal handlers; the listener table (net_init) after them.
void handlers_install() {
    modules_load(settings().moduledir);
    (void)global_stats();  // globalstats_init
    admin_init();
    if (signal_setup() != 0) putlog(LOG_ERRORS, "unable to install the signal handlers");
    net_init();
    // Descriptor-creating wrappers flush the pools through fd_failure when
    // the process runs out of descriptors.
    net_fd_failure_handler = fd_failure;
}

// Step 9: the Kerberos service credentials. Without a principal given by
// -K and without a key table there is nothing to accept with, so the
// acceptor is not set up and Negotiate is not offered.
void kerberos_init() {
    const bool keytab = std::getenv("KRB5_KTNAME") || access("/etc/krb5.keytab", R_OK) == 0;
    if (settings().krbSrvPrinc.empty() && !keytab) {
        putlog(LOG_SECURITY, "GSS setup: no key table; Negotiate is not offered");
        return;
    }
    (void)setup_gss_service_name();
}

// Step 10: the configuration file (config_load), then one synchronisation
// when the process is a slave (config_sync_startup, which waits at most the
// connect time-out).
void configuration_load() {
    config_url_loader = config_url_load;
    config_sync_credentials_load();
    // A configuration that does not parse or holds a flawed value (logged
    // by the loader) stops the start-up, with a failure status. A slave
    // whose master is down starts with its last synchronised file.
    if (settings().configfile.empty() || config_load(1, settings().configfile)) {
        config_sync_startup();
        return;
    }
    putlog(LOG_ADVICE, "System Unstable: Please Restart");
    putlog(LOG_ADVICE, "ASSERTION: %s:%d in function %s", "src/runtime/startup", __LINE__,
           __func__);
    std::printf("\nSystem Unstable: Please Restart");
    std::fflush(stdout);
    orderly_exit(1);
}

// Step 11: the hooks of the start-up event, once the configuration is
// loaded (the LDAP and antivirus areas set up their services here). Their
// results carry no meaning at this event.
void startup_hooks_run() {
    (void)hooks.Execute(EVENT_CONFIGURED, nullptr, nullptr);
}

// Step 12.
void hostname_report() {
    std::string name = settings().proxyhost;
    if (name.empty() && general_section) name = general_section->hostname_get();
    putlog(LOG_NETWORK, "proxy hostname: %s", name.c_str());
}

// Step 13: the -L listener, then the configured ones (NetworkSection::check).
// Returns the number of listeners open.
int listeners_open() {
    if (settings().listenport > 0) net_listen(settings().listenport, settings().listenip);
    if (network_section) network_section->check();
    return net_listening();
}

// Step 14: the URL blacklists (URLBLSection::load), on a thread of their
// own so that requests are answered while a large directory loads.
void blacklists_load() {
    if (urlbl_section != nullptr) urlbl_section->load_in_background();
}

namespace {

// The log flusher: takes the configured flush interval (a changed section
// counts from the next second on) and writes out the batches that are due.
void log_flush_job(void*) {
    log_flush_interval_set(general_section ? general_section->log_flush_interval_get() : 0);
    log_flush_due();
}

}  // namespace

// Step 15: periodic jobs, all repeating: limits_reset every second,
// dnscache_clean every 60 s, password_cache_clean every password_cachexpire
// seconds, config_sync every syncinterval seconds, and zip_files every 60 s
// when full logs are compressed. The jobs of other areas are added here as
// they exist, in that order; then, every second, heap_release_run hands the
// heap's free pages back to the system when an area freed much at once;
// last, every second, the log flusher. Log lines are gathered from here on.
void periodic_jobs_register() {
    timers_add(*process_timers(), 1, 1, limits_reset, nullptr);
    timers_add(*process_timers(), 60, 1, dnscache_clean, nullptr);
    if (!password_cache_off() && settings().password_cachexpire > 0)
        timers_add(*process_timers(), settings().password_cachexpire, 1, password_cache_clean,
                   nullptr);
    if (settings().slave != 0 && settings().syncinterval > 0)
        timers_add(*process_timers(), settings().syncinterval, 1, config_sync, nullptr);
    if (PROCESS_OLD_LOGS == OLD_LOGS_GZIP) timers_add(*process_timers(), 60, 1, zip_files, nullptr);
    timers_add(*process_timers(), 1, 1, heap_release_run, nullptr);
    log_flush_job(nullptr);
    timers_add(*process_timers(), 1, 1, log_flush_job, nullptr);
}

// Step 16: the prefetch workers, then the background threads in this order:
// serverpool_clean, icp_thread, unlink_thread, clientpool_thread,
// clientclose_thread, timer_thread, performance_check, sitecat_cachedump.
void background_threads_start() {
    if (prefetch_section) prefetch_section->init_threads();
    thread_create_internal([](void* pool) { serverpool_clean(static_cast<ServerPool*>(pool)); },
                           serverpool_get());
    thread_create_internal(icp_thread, nullptr);
    // unlink_thread starts here.
    thread_create_internal([](void* pool) { static_cast<ClientPool*>(pool)->Poll(); },
                           clientpool_get());
    thread_create_internal([](void* pool) { static_cast<ClientPool*>(pool)->client_close(); },
                           clientpool_get());
    thread_create_internal(timer_thread, nullptr);
    thread_create_internal(performance_check, nullptr);
    if (sitecat_section != nullptr) thread_create_internal(sitecat_cachedump, nullptr);
    reload_thread_start();
}

}  // namespace

int sections_create_checked() {
    schema_errors_fatal = false;
    schema_errors = 0;
    sections_create();
    return schema_errors;
}

int config() {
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
    int listening = listeners_open();
    blacklists_load();
    periodic_jobs_register();
    background_threads_start();
    putlog(LOG_DEBUG, "GMT offset is -%u seconds", static_cast<unsigned>(std::labs(gmtoffset)));
    return listening;
}
