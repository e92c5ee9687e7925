// The performance log: one comma separated record every two seconds with
// the proxy's load (connections, transactions, threads, outbound
// connections, traffic, cache mappings, DNS, memory, load average, CPU
// time), each counter as a running total and as the change since the
// previous record.
//
// Other layers feed the counters through the global `performance_log`;
// the performance thread builds and writes the records; SIGUSR1 rotates
// the file together with the other logs.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

// Seconds between two records.
constexpr int performance_log_write_invl = 2;

// The first line of a new file.
extern const char* const performance_legend;

class PerformanceLog {
  public:
    PerformanceLog();

    // Raised to `v` when larger (the accept loop passes each new client id).
    void set_connections_handled(uint64_t v);
    // Added.
    void set_bytes_in(uint64_t v) { bytes_in_ += v; }
    void set_bytes_out(uint64_t v) { bytes_out_ += v; }
    void set_connections_closed(uint64_t v) { connections_closed_ += v; }
    void set_requests_completed(uint64_t v) { requests_completed_ += v; }
    void set_cache_mmaps_created(uint64_t v) { cache_mmaps_created_ += v; }
    void set_cache_mmaps_deleted(uint64_t v) { cache_mmaps_deleted_ += v; }
    void set_dns_fail(uint64_t v) { dns_fail_ += v; }
    void set_dns_hit(uint64_t v) { dns_hit_ += v; }
    void set_dns_miss(uint64_t v) { dns_miss_ += v; }
    void set_connection_pool_hit(uint64_t v) { connection_pool_hit_ += v; }
    void set_connection_fail(uint64_t v) { connection_fail_ += v; }
    void set_new_connection(uint64_t v) { new_connection_ += v; }
    void set_threading_error(uint64_t v) { threading_error_ += v; }
    // Set.
    void set_clients_in_pool(uint64_t v) { clients_in_pool_ = v; }
    void set_clients_active(uint64_t v) { clients_active_ = v; }
    void set_connection_pool_size(uint64_t v) { connection_pool_size_ = v; }

    uint64_t get_connections_handled() const { return connections_handled_; }
    uint64_t get_bytes_in() const { return bytes_in_; }
    uint64_t get_bytes_out() const { return bytes_out_; }
    uint64_t get_clients_in_pool() const { return clients_in_pool_; }
    uint64_t get_connections_closed() const { return connections_closed_; }
    uint64_t get_requests_completed() const { return requests_completed_; }
    uint64_t get_clients_active() const { return clients_active_; }
    uint64_t get_cache_mmaps_created() const { return cache_mmaps_created_; }
    uint64_t get_cache_mmaps_deleted() const { return cache_mmaps_deleted_; }
    uint64_t get_dns_fail() const { return dns_fail_; }
    uint64_t get_dns_hit() const { return dns_hit_; }
    uint64_t get_dns_miss() const { return dns_miss_; }
    uint64_t get_connection_pool_hit() const { return connection_pool_hit_; }
    uint64_t get_connection_fail() const { return connection_fail_; }
    uint64_t get_new_connection() const { return new_connection_; }
    uint64_t get_connection_pool_size() const { return connection_pool_size_; }
    uint64_t get_threading_error() const { return threading_error_; }

    // The next record (without its leading line feed). `file_open` selects
    // whether the elapsed-time column counts (0 while no file is open).
    // Remembers the printed values for the next deltas; only the
    // performance thread calls it.
    std::string Build(bool file_open);
    // Appends the next record to `plogfile` (nothing when the path is empty).
    void Write();

  private:
    timeval start_{};
    // Each counter is one atomic word: an update never waits for a reader.
    std::atomic<uint64_t> connections_handled_{0}, bytes_in_{0}, bytes_out_{0}, clients_in_pool_{0},
        connections_closed_{0}, requests_completed_{0}, clients_active_{0}, cache_mmaps_created_{0},
        cache_mmaps_deleted_{0}, dns_fail_{0}, dns_hit_{0}, dns_miss_{0}, connection_pool_hit_{0},
        connection_fail_{0}, new_connection_{0}, connection_pool_size_{0}, threading_error_{0};

    // Previous printed values: the 16 counter columns 3-6 and 12-23, the
    // five thread counts, the three CPU times.
    uint64_t prev_counters_[16] = {};
    long prev_threads_[5] = {};
    double prev_cpu_[3] = {};
};

extern PerformanceLog performance_log;

// Body of the performance thread: forever Write, then sleep two seconds.
void performance_check(void* unused);
// Gives the file its time-stamped name; the next record starts a new file
// with the legend. Called after the other logs rotate (SIGUSR1).
void performance_log_rotate();
// Closes the file (orderly exit, tests).
void performance_log_close();
