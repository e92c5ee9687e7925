/*
 * Tests the network section against the project's own section.xml schema. Listen entries are
 * opened by check(), and interface entries pick an outgoing address by groups and profiles. Each
 * test loads a network section as document 1 through config_load_document. It then asks the
 * section object how many listeners opened or which address fits a caller. The fixture closes
 * every listener before destroying the section, so sockets do not carry over between tests.
 */
#include "net/network_section.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "config/xml.h"
#include "logging/log.h"
#include "net/network.h"

namespace {

// On a parse error this records the message as a failure but still returns, handing back a null
// document.
std::unique_ptr<tinyxml2::XMLDocument> parse(const std::string& text) {
    std::string error;
    auto doc = xml_parse(text, error);
    EXPECT_NE(doc, nullptr) << error;
    return doc;
}

std::string listen_entry(bool enabled, int port, const std::string& address) {
    return "<listen><enabled>" + std::string(enabled ? "true" : "false") +
           "</enabled><comment/><port>" + std::to_string(port) + "</port><address>" + address +
           "</address></listen>";
}

std::string interface_entry(bool enabled, const std::string& groups, const std::string& profiles,
                            const std::string& address) {
    return "<interface><enabled>" + std::string(enabled ? "true" : "false") +
           "</enabled><comment/><groups>" + groups + "</groups><profiles>" + profiles +
           "</profiles><address>" + address + "</address></interface>";
}

class NetworkConfig : public ::testing::Test {
  protected:
    // The schema comes from the source tree's etc/section.xml; net_init runs before any test opens
    // listeners.
    void SetUp() override {
        std::ifstream in(std::string(QV_SOURCE_DIR) + "/etc/section.xml");
        std::stringstream text;
        text << in.rdbuf();
        sectionxml = parse(text.str());
        section = std::make_unique<NetworkSection>();
        net_init();
    }
    void TearDown() override {
        net_listen_closeall();
        section.reset();
        sectionxml.reset();
        std::lock_guard<std::mutex> lock(documentlock);
        document.reset();
    }
    bool load(const std::string& entries) {
        return config_load_document(
            1, parse("<quarvelin><network>" + entries + "</network></quarvelin>"));
    }
    // interface_select returns an address in network order; a zero address means any address and
    // is shown as "".
    std::string selected(const StringList& groups, const StringList& profiles) {
        in_addr a{section->interface_select(groups, profiles)};
        return a.s_addr ? inet_ntoa(a) : "";
    }
    std::unique_ptr<NetworkSection> section;
};

// Of four entries, the disabled one and the one with port -1 open nothing, so check() and
// net_listening() both count 2. Port 0 lets the system pick free ports, so two listeners share
// 127.0.0.1.
TEST_F(NetworkConfig, CheckOpensEnabledListenersWithAPort) {
    ASSERT_TRUE(load(listen_entry(true, 0, "127.0.0.1") + listen_entry(false, 0, "127.0.0.1") +
                     listen_entry(true, -1, "127.0.0.1") + listen_entry(true, 0, "127.0.0.1")));
    EXPECT_EQ(section->check(), 2);
    EXPECT_EQ(net_listening(), 2);
}

// Traces: no names skip the disabled entry, fail "vip" and fail "staff", so they get .4. A "vip"
// profile fits the second entry (.2). "staff" with the profile "web" fits the third (.3), because
// "!vip" admits a non-empty list without vip. The connection form reads the profiles from the
// connection.
TEST_F(NetworkConfig, InterfaceSelectTakesFirstFittingEntry) {
    ASSERT_TRUE(load(interface_entry(false, "", "", "127.0.0.9") +
                     interface_entry(true, "", "vip", "127.0.0.2") +
                     interface_entry(true, "staff", "!vip", "127.0.0.3") +
                     interface_entry(true, "", "", "127.0.0.4")));
    EXPECT_EQ(selected({}, {}), "127.0.0.4");
    EXPECT_EQ(selected({}, StringList("vip")), "127.0.0.2");
    EXPECT_EQ(selected(StringList("staff"), StringList("web")), "127.0.0.3");
    logbuffer_clear(&log_buffer);
    CONNECTION_T c;
    c.profiles = StringList("vip");
    EXPECT_EQ(section->interface_select(&c), inet_addr("127.0.0.2"));
}

// With no entries, a null connection, empty names and check() all give zero: any address and no
// listener.
TEST_F(NetworkConfig, NoEntryGivesAnyAddress) {
    ASSERT_TRUE(load(""));
    EXPECT_EQ(section->interface_select(nullptr), 0u);
    EXPECT_EQ(selected({}, {}), "");
    EXPECT_EQ(section->check(), 0);
}

}  // namespace
