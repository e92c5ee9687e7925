// The "general" section (process-wide settings and per-request General
// entries) and the "ftp" section (FTP gateway settings).
#pragma once

#include <string>
#include <vector>

#include "config/section.h"

struct CONNECTION_T;

// One per-request settings entry, chosen by the user's groups and the
// request's profiles. Copied from an entry's fields by position.
class General {
  public:
    explicit General(const Item& item);

    bool enabled = false;
    std::string comment;
    StringList groups;
    StringList profiles;
    int ctimeout = 60;            // connect time-out, s
    int timeout = 60;             // read time-out, s
    int keeptimeout = 60;         // keep-alive time-out, s
    unsigned maxdbuffer = 0;      // largest response held in memory
    unsigned maxubuffer = 0;      // largest request body read before forwarding
    int bufferwait = 0;           // s a client may wait for buffering; 0 none
    PortRangeList cportrange;     // CONNECT ports; empty allows all
    std::string encodemime;       // Content-Type pattern for compression
    bool has_encodemime = false;  // pattern compiled
    int compressout = 0;
    int compressin = 0;
    int xforwardedfor = 0;
    int via = 0;
    int tunnel_timeout = 0;  // s a tunnel may stay idle; 0: the read time-out

    // True when the Content-Type matches `encodemime` (case-insensitive).
    bool encodemime_match(const std::string& type) const;

  private:
    struct Pattern;
    std::shared_ptr<Pattern> pattern_;  // compiled encodemime; shared by copies
};

// The user's directory groups and the request's profiles: what decides
// which General entry applies.
struct GeneralMatch {
    const std::vector<std::string>& user_groups;
    const std::vector<std::string>& profiles;
};

class GeneralSection : public Section {
  public:
    GeneralSection();
    ~GeneralSection() override;
    void update() override;

    // The first enabled entry whose groups and profiles fit, or null. Takes
    // no lock: the caller holds the read lock.
    const General* find(const GeneralMatch& m) const;
    const General* find(const CONNECTION_T* conn) const;

    // Stores the entry's three time-outs into the connection (60 each
    // without an entry) and returns the connect time-out.
    int set_general_properties(CONNECTION_T* conn);
    int ctimeout_get(CONNECTION_T* conn);
    int timeout_get(CONNECTION_T* conn);
    int keeptimeout_get(CONNECTION_T* conn);
    unsigned maxdbuffer_get(CONNECTION_T* conn);
    unsigned maxubuffer_get(CONNECTION_T* conn);
    int bufferwait_get(CONNECTION_T* conn);
    bool cportrange_check(CONNECTION_T* conn, int port);
    bool encodemime_check(CONNECTION_T* conn, const std::string& type);
    int compressout_get(CONNECTION_T* conn);
    int compressin_get(CONNECTION_T* conn);
    int xforwardedfor_get(CONNECTION_T* conn);
    int via_get(CONNECTION_T* conn);
    int tunnel_timeout_get(CONNECTION_T* conn);

    // The same getters on a group/profile view, for callers and tests that
    // have no connection.
    unsigned maxdbuffer_get(const GeneralMatch& m);
    unsigned maxubuffer_get(const GeneralMatch& m);
    int bufferwait_get(const GeneralMatch& m);
    bool cportrange_check(const GeneralMatch& m, int port);
    bool encodemime_check(const GeneralMatch& m, const std::string& type);
    int compressout_get(const GeneralMatch& m);
    int compressin_get(const GeneralMatch& m);
    int xforwardedfor_get(const GeneralMatch& m);
    int via_get(const GeneralMatch& m);
    int tunnel_timeout_get(const GeneralMatch& m);
    // ctimeout, timeout, keeptimeout of the entry (60 each without one).
    void timeouts_get(const GeneralMatch& m, int& ctimeout, int& timeout, int& keeptimeout);

    // Global settings.
    std::string hostname_get();  // the proxy's host name
    std::string tempdir_get();   // working directory of external processors
    int linelength_get();
    int poolsize_get();
    int pooltimeout_get();
    int log_flush_interval_get();  // s a log line may wait; 0: written at once

  private:
    std::vector<General> generals_;
};

class FtpSection : public Section {
  public:
    FtpSection();
    ~FtpSection() override;
    void update() override {}  // values are read from the fields when used

    bool passive_get();
    int timeout_get();
    std::string username_get();
    std::string password_get();
    int sortorder_get();
    int sortfield_get();
};

// The sections of the process (null until start-up constructs them).
extern GeneralSection* general_section;
extern FtpSection* ftp_section;
