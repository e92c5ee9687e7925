// Antivirus scanning (section "clamav"): complete response bodies go to a
// ClamAV daemon over pooled session connections, and a response in which
// clamd finds a signature is replaced by a template page.
#pragma once

#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/fields.h"
#include "config/section.h"
#include "scan/clamd.h"

struct CONNECTION_T;
class Filebuf;

// One scan rule, copied from its configured entry by position.
struct ClamAV {
    explicit ClamAV(const Item& item);

    bool enabled = false;
    std::string comment;
    StringList groups;
    StringList profiles;
    std::string template_name;  // field `template`
};

// Idle clamd session connections, oldest first. A connection belongs to
// exactly one request between Find and Add.
class ClamavPool {
  public:
    // An idle connection, or null. Connections clamd has ended meanwhile are
    // dropped on the way.
    std::unique_ptr<ClamdConnection> Find();
    // Returns a healthy connection; the oldest is closed when the pool is
    // full.
    void Add(std::unique_ptr<ClamdConnection> connection);
    // Closes every connection (`all`), else those added 60 seconds ago or
    // earlier. Returns how many were closed.
    unsigned Clean(bool all);
    std::size_t size();

    // Most connections kept: MAXTHREADS / 10, 0 meaning no limit. Set at
    // construction from the settings; tests change it.
    std::size_t limit = 0;
    std::function<time_t()> clock = [] { return time(nullptr); };

  private:
    std::mutex mutex_;
    std::deque<std::unique_ptr<ClamdConnection>> idle_;
};

extern ClamavPool clamavpool;

class ClamAVSection : public Section {
  public:
    // Registers the section (its processors and start-up hook join the
    // pipeline in scan_area_register).
    ClamAVSection();
    ~ClamAVSection() override;
    // Rebuilds the rules and empties the pool (the address may have changed).
    void update() override;

    // Whether the response must be buffered whole for a scan.
    bool check_match(CONNECTION_T* conn);
    // Scans the complete body; 1 when the response was blocked (the virus
    // page is sent and the verdict recorded), 0 when it passes, also when
    // clamd could not be asked (the scan fails open).
    int check_and_block(CONNECTION_T* conn, const Filebuf& body);

    // The section's `enabled` field.
    bool scanning_enabled();

    // The rule that applies to the request, or null. Caller holds the read
    // lock.
    const ClamAV* find(const CONNECTION_T* conn) const;

  private:
    bool enabled_ = false;
    std::string address_;
    int port_ = 0;
    std::string template_;
    std::vector<ClamAV> rules_;
};

extern ClamAVSection* clamav_section;

// Processors and hook registered by the section.
int clamav_buffcheck(CONNECTION_T* conn, Filebuf* body);
int clamav_respcheck(CONNECTION_T* conn, Filebuf* body);
int clamav_configure(void* unused_a, void* unused_b);
// Timer job every 60 s: closes idle connections older than a minute, or all
// of them when the section is disabled.
void clamav_pool_cleanup(void* unused);
