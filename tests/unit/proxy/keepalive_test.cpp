#include "proxy/keepalive.h"

#include <gtest/gtest.h>

#include "http/header.h"

namespace {

HeaderPtr request(const char* text) {
    HeaderPtr h = http_header_parse_request(text);
    EXPECT_TRUE(h) << text;
    return h;
}

HeaderPtr response(const char* text) {
    HeaderPtr h = http_header_parse_response(text);
    EXPECT_TRUE(h) << text;
    return h;
}

struct ClientCase {
    const char* name;
    const char* request;
    const char* response;  // null: no response yet
    int flags;
    KeepaliveState expected;
};

class ClientKeepalive : public ::testing::TestWithParam<ClientCase> {};

TEST_P(ClientKeepalive, Decides) {
    const ClientCase& c = GetParam();
    HeaderPtr req = request(c.request);
    HeaderPtr resp = c.response ? response(c.response) : nullptr;
    EXPECT_EQ(keepalive_client_decide(c.flags, *req, resp.get(), {-1, 7}), c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ClientKeepalive,
    ::testing::Values(
        ClientCase{"http/1.1 proxy form", "GET http://a/ HTTP/1.1\r\n\r\n", nullptr, 0, {1, 7}},
        ClientCase{"http/1.1 origin form", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", nullptr, 0, {1, 7}},
        ClientCase{"http/1.0 plain", "GET http://a/ HTTP/1.0\r\n\r\n", nullptr, 0, {0, 7}},
        ClientCase{"http/1.0 proxy keep-alive",
                   "GET http://a/ HTTP/1.0\r\nProxy-Connection: keep-alive\r\n\r\n",
                   nullptr,
                   0,
                   {1, 7}},
        ClientCase{"http/1.0 keep-alive",
                   "GET http://a/ HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
                   nullptr,
                   0,
                   {1, 7}},
        ClientCase{
            "close wins over keep-alive",
            "GET http://a/ HTTP/1.1\r\nConnection: close\r\nProxy-Connection: keep-alive\r\n\r\n",
            nullptr,
            0,
            {0, 7}},
        ClientCase{"proxy close",
                   "GET http://a/ HTTP/1.1\r\nProxy-Connection: close\r\n\r\n",
                   nullptr,
                   0,
                   {0, 7}},
        ClientCase{"connect never kept", "CONNECT a:443 HTTP/1.1\r\n\r\n", nullptr, 0, {0, 7}},
        ClientCase{"transfer failed closes both",
                   "GET http://a/ HTTP/1.1\r\n\r\n",
                   nullptr,
                   FLAG_TRANSFER_FAILED,
                   {0, 0}},
        // HTTP/1.0 request line without keep-alive but parsed as version 1:
        // a keep-alive response does not help.
        ClientCase{"http/1.0 with keep-alive response",
                   "GET http://a/ HTTP/1.0\r\n\r\n",
                   "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\n",
                   0,
                   {0, 7}}));

struct ServerCase {
    const char* name;
    const char* response;
    int flags;
    bool closed;
    KeepaliveState expected;
};

class ServerKeepalive : public ::testing::TestWithParam<ServerCase> {};

TEST_P(ServerKeepalive, Decides) {
    const ServerCase& c = GetParam();
    HeaderPtr resp = response(c.response);
    EXPECT_EQ(keepalive_server_decide(c.flags, c.closed, *resp, {1, -1}), c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ServerKeepalive,
    ::testing::Values(
        ServerCase{"404 with length kept",
                   "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\n",
                   0,
                   false,
                   {1, 1}},
        ServerCase{"500 closes the server",
                   "HTTP/1.1 500 Oops\r\nContent-Length: 3\r\n\r\n",
                   0,
                   false,
                   {1, 0}},
        ServerCase{"no length closes both", "HTTP/1.1 200 OK\r\n\r\n", 0, false, {0, 0}},
        ServerCase{"chunked kept",
                   "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
                   0,
                   false,
                   {1, 1}},
        ServerCase{"http/1.0 with length",
                   "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n",
                   0,
                   false,
                   {1, 0}},
        ServerCase{"http/1.0 keep-alive",
                   "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\n",
                   0,
                   false,
                   {1, 1}},
        ServerCase{"connection close",
                   "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\n",
                   0,
                   false,
                   {1, 0}},
        ServerCase{
            "socket closed", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n", 0, true, {1, 0}},
        ServerCase{"transfer failed",
                   "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n",
                   FLAG_TRANSFER_FAILED,
                   false,
                   {0, 0}}));

TEST(RespCodeCheck, RefusesOnlyTheListedStatuses) {
    for (int status = 100; status < 600; ++status) {
        bool refused = status == 400 || status == 403 || status == 405 || status == 406 ||
                       (status >= 408 && status <= 416) || (status >= 500 && status <= 505);
        EXPECT_EQ(resp_code_check(status), !refused) << status;
    }
}

struct WaitCase {
    int maxthreads, index, timeout, factor, expected;
};

class KeepaliveWait : public ::testing::TestWithParam<WaitCase> {};

TEST_P(KeepaliveWait, ShrinksWithTheSlot) {
    const WaitCase& c = GetParam();
    EXPECT_EQ(keepalive_wait(c.maxthreads, c.index, c.timeout, c.factor), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, KeepaliveWait,
                         ::testing::Values(WaitCase{16384, 0, 1, 1, 1}, WaitCase{16384, 1, 1, 1, 0},
                                           WaitCase{100, 0, 10, 1, 10}, WaitCase{100, 10, 10, 1, 8},
                                           WaitCase{100, 10, 10, 0, 8}, WaitCase{100, 10, 10, 3, 6},
                                           WaitCase{100, 100, 10, 1, 0},
                                           WaitCase{100, 50, 10, -2, 3}));

}  // namespace
