/*
 * Turns the "network" section's entries into listener and outgoing-interface lists, opens the
 * listeners and picks source addresses for outgoing connects. update() maps the first subsection's
 * items to Listen and the second's to Interface. check() and interface_select() read those lists
 * under the section's read guard and bind or log only after releasing it.
 */
#include "net/network_section.h"

#include <arpa/inet.h>

#include <optional>

#include "config/entry_fields.h"
#include "logging/log.h"
#include "net/connection.h"
#include "net/general.h"
#include "net/network.h"

// Set by the constructor; the destructor clears it only while it still points to that instance, so
// destroying an older section leaves a newer one registered.
NetworkSection* network_section = nullptr;

namespace ef = entry_fields;

namespace {

// Field positions of the two entry kinds.
constexpr size_t LISTEN_ENABLED = 0, LISTEN_COMMENT = 1, LISTEN_PORT = 2, LISTEN_ADDRESS = 3;
constexpr size_t IFACE_ENABLED = 0, IFACE_COMMENT = 1, IFACE_GROUPS = 2, IFACE_PROFILES = 3,
                 IFACE_ADDRESS = 4;

// A field absent from the item keeps the Listen default, so an entry without a port stays at -1
// and check() skips it.
Listen listen_from(const Item& item) {
    Listen l;
    if (auto f = ef::at(item.fields, LISTEN_ENABLED)) l.enabled = f->value != 0;
    if (auto f = ef::at(item.fields, LISTEN_COMMENT)) l.comment = f->text;
    if (auto f = ef::at(item.fields, LISTEN_PORT)) l.port = f->value;
    if (auto f = ef::at(item.fields, LISTEN_ADDRESS)) l.address = f->text;
    return l;
}

Interface interface_from(const Item& item) {
    Interface i;
    if (auto f = ef::at(item.fields, IFACE_ENABLED)) i.enabled = f->value != 0;
    if (auto f = ef::at(item.fields, IFACE_COMMENT)) i.comment = f->text;
    if (auto f = ef::at(item.fields, IFACE_GROUPS)) i.groups = f->strings;
    if (auto f = ef::at(item.fields, IFACE_PROFILES)) i.profiles = f->strings;
    if (auto f = ef::at(item.fields, IFACE_ADDRESS)) i.address = f->text;
    in_addr a;
    // Only an IPv4 dotted quad gives a source, stored in network byte order; a name or IPv6 text
    // leaves 0, which net_connect takes as any address.
    if (inet_pton(AF_INET, i.address.c_str(), &a) == 1) i.source = a.s_addr;
    return i;
}

}  // namespace

NetworkSection::NetworkSection() : Section("network") {
    network_section = this;
}

NetworkSection::~NetworkSection() {
    if (network_section == this) network_section = nullptr;
}

void NetworkSection::update() {
    std::vector<Listen> listens;
    std::vector<Interface> interfaces;
    if (subsections.size() > 0)
        for (const auto& item : subsections[0].items) listens.push_back(listen_from(item));
    if (subsections.size() > 1)
        for (const auto& item : subsections[1].items) interfaces.push_back(interface_from(item));
    // A missing subsection gives an empty list; the members change only by these two swaps, after
    // both lists are complete.
    listens_.swap(listens);
    interfaces_.swap(interfaces);
}

int NetworkSection::check() {
    std::vector<Listen> wanted;
    {
        SectionReadGuard guard(*this);
        wanted = listens_;
    }
    // Listeners are opened without the section lock: binding may log and
    // touch the system, and nothing here needs the section any more.
    int opened = 0;
    // net_listen returns a table index or -1, so a failed bind is logged there and simply not
    // counted.
    for (const auto& l : wanted)
        if (l.enabled && l.port != -1 && net_listen(l.port, l.address) >= 0) opened++;
    return opened;
}

in_addr_t NetworkSection::interface_select(const StringList& user_groups,
                                           const StringList& profiles) {
    std::optional<std::string> address;  // of the entry that applies
    in_addr_t source = 0;
    {
        // The log line is written after the section's lock is released.
        SectionReadGuard guard(*this);
        // Entry order decides: the first enabled entry whose groups and profiles both fit wins,
        // and a matching entry whose address is not a dotted quad is still logged but yields 0.
        for (const auto& i : interfaces_) {
            if (!i.enabled || !profile_find(user_groups, i.groups) ||
                !profile_find(profiles, i.profiles))
                continue;
            address = i.address;
            source = i.source;
            break;
        }
    }
    if (address) putlog(LOG_NETWORK, "binding outgoing connection to %s", address->c_str());
    return source;
}

in_addr_t NetworkSection::interface_select(const CONNECTION_T* connection) {
    if (!connection) return 0;
    return interface_select(connection->user_groups, connection->profiles);
}
