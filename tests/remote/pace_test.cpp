// The server's pace: one connection per poll, and clients that cannot hold up the viewer.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "app/shell_state.h"
#include "common/platform.h"
#include "remote/control_server.h"
#include "remote/support/http_client.h"

namespace {

const std::string VERSION_REQUEST = "GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

class ServerPace : public ::testing::Test {
protected:
    void SetUp() override { port = startServerOnFreePort(); }
    void TearDown() override { stopControlServer(); }
    uint16_t port = 0;
};

int answered(const std::vector<SocketHandle>& clients) {
    int count = 0;
    for (const SocketHandle& c : clients) count += hasAnswer(c) ? 1 : 0;
    return count;
}

TEST_F(ServerPace, ThreeClientsAreAnsweredOnePerPoll) {
    std::vector<SocketHandle> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(connectClient(port));
        ASSERT_TRUE(clients.back().valid());
        sendText(clients.back(), VERSION_REQUEST);
    }
    for (int poll = 1; poll <= 3; ++poll) {
        pollControlServer();
        // The answered connection is closed by the poll, so its answer is complete by now.
        EXPECT_EQ(answered(clients), poll) << "after poll " << poll;
    }
    pollControlServer();   // nobody is left: the poll returns after its short wait
    for (const SocketHandle& c : clients) {
        const std::optional<HttpAnswer> reply = parseAnswer(readAll(c, 1000));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->body, "4929");
    }
}

TEST_F(ServerPace, PollWithoutClientReturnsAtOnce) {
    const uint32_t start = clockMs();
    for (int i = 0; i < 10; ++i) pollControlServer();
    EXPECT_LT(clockMs() - start, 1000u);
}

TEST_F(ServerPace, SilentClientIsDroppedAndTheNextOneAnswered) {
    SocketHandle silent = connectClient(port);
    SocketHandle talker = connectClient(port);
    sendText(talker, VERSION_REQUEST);

    const uint32_t start = clockMs();
    pollControlServer();   // accepts the silent client, gives it a short while, drops it
    const uint32_t spent = clockMs() - start;
    EXPECT_LT(spent, 2000u) << "a silent client held the poll";
    EXPECT_EQ(readAll(silent, 1000), "");   // closed without an answer
    EXPECT_FALSE(hasAnswer(talker));

    pollControlServer();
    const std::optional<HttpAnswer> reply = parseAnswer(readAll(talker, 1000));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "4929");
}

TEST_F(ServerPace, ClientThatClosesAtOnceIsIgnored) {
    {
        SocketHandle gone = connectClient(port);
    }
    pollControlServer();
    const std::optional<HttpAnswer> reply = parseAnswer(roundTrip(port, VERSION_REQUEST));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->code, 200);
}

TEST_F(ServerPace, SlowClientIsAnsweredFromItsFirstPiece) {
    // The request line arrives alone; the rest would come later and is never waited for.
    SocketHandle slow = connectClient(port);
    sendText(slow, "GET /version HTTP/1.1\r\n");
    pollControlServer();
    const std::optional<HttpAnswer> reply = parseAnswer(readAll(slow, 1000));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "4929");
}

TEST_F(ServerPace, OversizedRequestStillGetsItsAnswer) {
    // Only the first 4095 bytes are read; the unread rest must not reset the connection
    // before the client has the answer.
    const std::string request = "GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: " + std::string(20000, 'x') + "\r\n\r\n";
    SocketHandle client = connectClient(port);
    std::thread writer([&] { sendText(client, request); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pollControlServer();
    writer.join();
    const std::optional<HttpAnswer> reply = parseAnswer(readAll(client, 1000));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "4929");
}

TEST(ControlServerLifecycle, AbsentServerPollsQuietlyAndPortClashFails) {
    stopControlServer();
    pollControlServer();   // absent: nothing happens

    const uint16_t port = startServerOnFreePort();
    EXPECT_EQ(controlServer.listenPort, port);
    EXPECT_LT(clockMs() - controlServer.serverStartMs, 1000u);

    // A second listener on the same port is refused even with address reuse.
    std::optional<SocketHandle> clash = listenOnLoopback(port, 5);
    EXPECT_FALSE(clash.has_value());

    // After a stop the port can be taken again at once, although it was just used.
    const std::optional<HttpAnswer> reply = parseAnswer(roundTrip(port, VERSION_REQUEST));
    ASSERT_TRUE(reply);
    stopControlServer();
    EXPECT_FALSE(controlServer.listenSocket.valid());
    EXPECT_TRUE(startControlServer(port));
    stopControlServer();
}

}  // namespace
