// The "network" configuration section: the listeners to open and the source
// addresses of outgoing connections.
#pragma once

#include <netinet/in.h>

#include <string>
#include <vector>

#include "config/section.h"

struct CONNECTION_T;

// A configured listener (entry of the first subsection).
struct Listen {
    bool enabled = false;
    std::string comment;
    int port = -1;
    std::string address;
};

// A configured outgoing address (entry of the second subsection).
struct Interface {
    bool enabled = false;
    std::string comment;
    StringList groups;
    StringList profiles;
    std::string address;
    in_addr_t source = 0;  // address parsed; 0 when not a dotted quad
};

class NetworkSection : public Section {
  public:
    // Registers itself as `network_section`.
    NetworkSection();
    ~NetworkSection() override;
    // Rebuilds the listener and interface lists from the entries.
    void update() override;
    // Opens every enabled listener with a port other than -1. Returns the
    // number opened.
    int check();
    // Source address for the connection's outgoing connects: the first
    // enabled interface whose groups and profiles fit; 0 when none does.
    in_addr_t interface_select(const CONNECTION_T* connection);
    // Same on a group/profile view (no connection needed).
    in_addr_t interface_select(const StringList& user_groups, const StringList& profiles);

  private:
    std::vector<Listen> listens_;
    std::vector<Interface> interfaces_;
};

extern NetworkSection* network_section;
