// The socket layer: loopback-only listening, and accept, receive and send that never wait.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <vector>

#include "common/platform.h"
#include "remote/socket.h"
#include "remote/support/http_client.h"

namespace {

TEST(Socket, ListensOnTheLoopbackAddressOnly) {
    // Port 0 lets the system pick a free port, so getsockname and boundPort below read back what
    // was really bound.
    const Listener listener = listenOnLoopback(0, 5);
    ASSERT_TRUE(listener.socket.valid());
    EXPECT_EQ(listener.error, 0);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(listener.socket.fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    EXPECT_EQ(address.sin_family, AF_INET);
    EXPECT_EQ(ntohl(address.sin_addr.s_addr), uint32_t(INADDR_LOOPBACK));
    EXPECT_NE(boundPort(listener.socket), 0);
}

TEST(Socket, TakenPortIsReportedAsInUse) {
    const Listener first = listenOnLoopback(0, 5);
    ASSERT_TRUE(first.socket.valid());
    // The first listener must still be open here, as it is what keeps the port taken.
    const Listener second = listenOnLoopback(boundPort(first.socket), 5);
    EXPECT_FALSE(second.socket.valid());
    EXPECT_EQ(second.error, EADDRINUSE);
}

// A listener with one accepted connection and its peer.
struct Pair {
    // Members are built in the order declared, so the listener has its port before the peer
    // connects to it. If no connection shows up within a second, connection stays invalid, which
    // is why the tests assert valid() first.
    Listener listener = listenOnLoopback(0, 5);
    SocketHandle peer = connectClient(boundPort(listener.socket));
    SocketHandle connection;
    Pair() {
        if (waitReadable(listener.socket, 1000)) connection = acceptConnection(listener.socket);
    }
};

// No client ever connects here, so an accept that waits for one would hold the test up.
TEST(Socket, AcceptWithoutAClientReturnsAtOnce) {
    const Listener listener = listenOnLoopback(0, 5);
    const uint32_t start = clockMs();
    EXPECT_FALSE(acceptConnection(listener.socket).valid());
    EXPECT_LT(clockMs() - start, 1000u);
}

TEST(Socket, SendTakesWhatFitsWhenThePeerStopsReading) {
    Pair pair;
    ASSERT_TRUE(pair.connection.valid());
    // Far more than the two socket buffers hold; the peer never reads.
    const std::vector<char> data(64u << 20, 'x');
    const uint32_t start = clockMs();
    size_t total = 0;
    // Each call offers only the bytes not yet taken. Once the buffers are full a call must still
    // return a value, a count of zero, because an empty optional means failure and ends the test.
    for (int i = 0; i < 100; ++i) {
        const std::optional<size_t> taken = sendAvailable(pair.connection, std::span(data).subspan(total));
        ASSERT_TRUE(taken);
        total += *taken;
    }
    EXPECT_GT(total, 0u);
    EXPECT_LT(total, data.size());
    EXPECT_LT(clockMs() - start, 1000u);
}

TEST(Socket, SendToAVanishedPeerFailsWithoutASignal) {
    Pair pair;
    ASSERT_TRUE(pair.connection.valid());
    pair.peer.close();
    const std::vector<char> data(1u << 20, 'x');
    // Writing to a reset connection must fail as a value, never raise SIGPIPE.
    bool ok = true;
    // The first sends can succeed, since the reset comes back only after data has reached the
    // closed peer. Hence up to 50 tries, stopping at the first failure.
    for (int i = 0; i < 50 && ok; ++i) ok = sendAvailable(pair.connection, data).has_value();
    EXPECT_FALSE(ok);
}

TEST(Socket, ReceiveTakesWhatArrivedAndSeesTheEnd) {
    Pair pair;
    ASSERT_TRUE(pair.connection.valid());
    char buffer[64];
    // Zero bytes has two meanings: nothing has arrived yet, as here, or the peer has closed, as at
    // the end. Only the ended flag tells them apart.
    Received got = receiveAvailable(pair.connection, buffer);
    EXPECT_EQ(got.bytes, 0u);
    EXPECT_FALSE(got.ended);
    sendText(pair.peer, "hello");
    ASSERT_TRUE(waitReadable(pair.connection, 1000));
    got = receiveAvailable(pair.connection, buffer);
    EXPECT_EQ(std::string(buffer, got.bytes), "hello");
    pair.peer.close();
    // A close also makes the socket readable, so this wait returns without new data.
    ASSERT_TRUE(waitReadable(pair.connection, 1000));
    got = receiveAvailable(pair.connection, buffer);
    EXPECT_EQ(got.bytes, 0u);
    EXPECT_TRUE(got.ended);
}

}  // namespace
