#include <gtest/gtest.h>

#include <string>

#include "http/header.h"
#include "http/header_io.h"
#include "net/connection.h"

namespace {

// Every variable as "name=value" lines, in map order.
std::string all_variables(CONNECTION_T& conn) {
    std::string out;
    for (const auto& [name, value] : conn.variables) out += name + "=" + value + "\n";
    return out;
}

}  // namespace

TEST(HeaderVariables, KeysAreLowerCaseNamesAndTheLastValueWins) {
    CONNECTION_T conn;
    conn.variables["IP"] = "127.0.0.1";
    std::string long_name = "X-" + std::string(1100, 'N');
    HeaderList request = {
        {0, "User-Agent", "ua/1"}, {1, "X-\xC4Mixed", "v1"}, {1, "x-\xc4mixed", ""},
        {1, "ACCEPT", "*/*"},      {1, long_name, "long"},   {1, "Accept", "text/html"},
    };
    HeaderList response = {{0, "Content-Type", "text/html"}, {1, "Server", "s"}};
    header_variables(&conn, "CLIENT", request);
    header_variables(&conn, "SERVER", response);
    std::string cut = "x-" + std::string(1021, 'n');
    EXPECT_EQ(all_variables(conn),
              "CLIENT[accept]=text/html\n"
              "CLIENT[user-agent]=ua/1\n"
              "CLIENT[" +
                  cut +
                  "]=long\n"
                  "CLIENT[x-\xc4mixed]=\n"
                  "IP=127.0.0.1\n"
                  "SERVER[content-type]=text/html\n"
                  "SERVER[server]=s\n");
}

TEST(HeaderVariables, LaterCallsReplaceAndKeepEarlierKeys) {
    CONNECTION_T conn;
    header_variables(&conn, "SERVER", {{1, "Status", "100"}, {1, "A", "1"}});
    header_variables(&conn, "SERVER", {{1, "Status", "200"}});
    EXPECT_EQ(conn.variables["SERVER[status]"], "200");
    EXPECT_EQ(conn.variables["SERVER[a]"], "1");
    conn.variables["SERVER[a]"] = "set later";
    header_variables(&conn, "CLIENT", {{1, "B", "2"}});
    EXPECT_EQ(all_variables(conn), "CLIENT[b]=2\nSERVER[a]=set later\nSERVER[status]=200\n");
    conn.variables.clear();
    EXPECT_EQ(all_variables(conn), "");
}
