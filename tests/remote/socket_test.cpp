// The socket layer: loopback-only listening and sends that give up in time.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "common/platform.h"
#include "remote/socket.h"
#include "remote/support/http_client.h"

namespace {

TEST(Socket, ListensOnTheLoopbackAddressOnly) {
    std::optional<SocketHandle> listener = listenOnLoopback(0, 5);
    ASSERT_TRUE(listener);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(listener->fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    EXPECT_EQ(address.sin_family, AF_INET);
    EXPECT_EQ(ntohl(address.sin_addr.s_addr), uint32_t(INADDR_LOOPBACK));
    EXPECT_NE(boundPort(*listener), 0);
}

TEST(Socket, SendGivesUpWhenThePeerStopsReading) {
    std::optional<SocketHandle> listener = listenOnLoopback(0, 5);
    ASSERT_TRUE(listener);
    SocketHandle peer = connectClient(boundPort(*listener));
    ASSERT_TRUE(waitReadable(*listener, 1000));
    SocketHandle connection = acceptConnection(*listener);
    ASSERT_TRUE(connection.valid());

    // Far more than the two socket buffers hold; the peer never reads.
    const std::vector<char> data(64u << 20, 'x');
    const uint32_t start = clockMs();
    EXPECT_FALSE(sendUntil(connection, data, start + 100));
    EXPECT_LT(clockMs() - start, 2000u);

    // A deadline already passed sends what fits without waiting, then gives up.
    EXPECT_FALSE(sendUntil(connection, data, clockMs() - 5));
}

TEST(Socket, SendToAVanishedPeerFailsWithoutASignal) {
    std::optional<SocketHandle> listener = listenOnLoopback(0, 5);
    ASSERT_TRUE(listener);
    SocketHandle peer = connectClient(boundPort(*listener));
    ASSERT_TRUE(waitReadable(*listener, 1000));
    SocketHandle connection = acceptConnection(*listener);
    peer.close();
    const std::vector<char> data(1u << 20, 'x');
    // Writing to a reset connection must fail as a value, never raise SIGPIPE.
    bool ok = true;
    for (int i = 0; i < 4 && ok; ++i) ok = sendUntil(connection, data, clockMs() + 200);
    EXPECT_FALSE(ok);
}

TEST(Socket, ReceiveWaitsOnlyAsLongAsAsked) {
    std::optional<SocketHandle> listener = listenOnLoopback(0, 5);
    ASSERT_TRUE(listener);
    SocketHandle peer = connectClient(boundPort(*listener));
    ASSERT_TRUE(waitReadable(*listener, 1000));
    SocketHandle connection = acceptConnection(*listener);
    char buffer[64];
    const uint32_t start = clockMs();
    EXPECT_EQ(receiveOnce(connection, buffer, 50), 0u);
    EXPECT_LT(clockMs() - start, 1000u);
    sendText(peer, "hello");
    EXPECT_EQ(receiveOnce(connection, buffer, 1000), 5u);
}

}  // namespace
