// The server's pace: every waiting client is served in one poll, no client can make a poll
// wait, and the port comes from the environment.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/shell_state.h"
#include "app/tick.h"
#include "common/platform.h"
#include "remote/control_server.h"
#include "remote/support/http_client.h"

namespace {

// Opens real loopback clients, calls pollControlServer by hand and checks which clients have their
// answer and how long the poll took. Clients are served only inside a poll, so a test decides
// exactly which bytes arrive before which poll. Server and connection table live in the
// process-wide controlServer: ServerPace starts and stops it around each of its tests, while the
// lifecycle tests do so themselves. The request text takes its port from there, so the server must
// be listening before it is built.
std::string versionRequest() {
    return "GET /version HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(controlServer.listenPort) + "\r\n\r\n";
}

// Each test gets a fresh server on a free port, so neither connections nor a fixed port number
// carry over from one test to the next.
class ServerPace : public ::testing::Test {
protected:
    void SetUp() override { port = startServerOnFreePort(); }
    void TearDown() override { stopControlServer(); }
    uint16_t port = 0;
};

// Looking for an answer does not use it up: expectVersion can still read it from the same client
// afterwards.
int answered(const std::vector<SocketHandle>& clients) {
    int count = 0;
    for (const SocketHandle& c : clients) count += hasAnswer(c) ? 1 : 0;
    return count;
}

// A failed ASSERT leaves only this function, so the calling test goes on with its next step.
void expectVersion(const SocketHandle& client) {
    const std::optional<HttpAnswer> reply = parseAnswer(readAll(client, 1000));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "4929");
}

TEST_F(ServerPace, EveryWaitingClientIsAnsweredInOnePoll) {
    std::vector<SocketHandle> clients;
    for (int i = 0; i < 3; ++i) {
        // The kernel completes the connection and queues it on the listening socket, so connecting
        // works before the server has polled.
        clients.push_back(connectClient(port));
        ASSERT_TRUE(clients.back().valid());
        sendText(clients.back(), versionRequest());
    }
    // A single poll, on purpose: it has to accept, read and answer all three clients.
    pollControlServer();
    EXPECT_EQ(answered(clients), 3);
    for (const SocketHandle& c : clients) expectVersion(c);
}

TEST_F(ServerPace, PollWithoutClientReturnsAtOnce) {
    const uint32_t start = clockMs();
    for (int i = 0; i < 10; ++i) pollControlServer();
    // The unsigned difference stays right even if the millisecond counter wraps between the two
    // readings.
    EXPECT_LT(clockMs() - start, 1000u);
}

TEST_F(ServerPace, SilentClientsAreDroppedAfterTheirTimeWithoutDelayingOthers) {
    std::vector<SocketHandle> silent;
    for (int i = 0; i < 20; ++i) silent.push_back(connectClient(port));
    // The talker connects last, behind twenty clients that send nothing, so a server that waited
    // on any of them would reach it late.
    SocketHandle talker = connectClient(port);
    sendText(talker, versionRequest());

    const uint32_t start = clockMs();
    pollControlServer();
    EXPECT_LT(clockMs() - start, 100u) << "silent clients held the poll";
    expectVersion(talker);
    EXPECT_EQ(answered(silent), 0);
    // Connections that still wait for their request stay in the reading stage. Only the silent
    // ones may be left there, as the talker has been answered.
    const auto waiting = std::count_if(controlServer.connections.begin(), controlServer.connections.end(),
                                       [](const Connection& c) { return c.stage == ConnectionStage::reading; });
    EXPECT_EQ(size_t(waiting), silent.size());

    // The 50 ms are a margin past the limit. Time alone drops nobody; the poll that follows does
    // it.
    std::this_thread::sleep_for(std::chrono::milliseconds(REQUEST_TIME_MS + 50));
    pollControlServer();
    EXPECT_TRUE(controlServer.connections.empty());
    for (const SocketHandle& c : silent) EXPECT_EQ(readAll(c, 1000), "");   // closed without an answer
}

// A full table must not lock out newcomers. The oldest connections give way, so silent clients
// cannot hold every place.
TEST_F(ServerPace, ACrowdBeyondTheTablePushesOutTheOldestAndTheNewcomerIsAnswered) {
    std::vector<SocketHandle> silent;
    for (size_t i = 0; i < MAX_CONNECTIONS + 8; ++i) silent.push_back(connectClient(port));
    pollControlServer();
    // Eight more clients than places have connected, so the table must be exactly full and not
    // grow beyond its limit.
    EXPECT_EQ(controlServer.connections.size(), MAX_CONNECTIONS);
    SocketHandle talker = connectClient(port);
    sendText(talker, versionRequest());
    pollControlServer();
    expectVersion(talker);
    EXPECT_LE(controlServer.connections.size(), MAX_CONNECTIONS);
}

TEST_F(ServerPace, ClientThatClosesAtOnceIsIgnored) {
    {
        // The handle closes its socket at the end of this block, so the poll finds a connection
        // that has already ended.
        SocketHandle gone = connectClient(port);
    }
    pollControlServer();
    EXPECT_TRUE(controlServer.connections.empty());
    // A normal request afterwards shows that the vanished client left the server working.
    const std::optional<HttpAnswer> reply = parseAnswer(roundTrip(port, versionRequest()));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->code, 200);
}

TEST_F(ServerPace, SlowClientIsAnsweredOnceItsHeadersHaveArrived) {
    // The request line arrives alone: the Host line is still to come, so no answer yet, while
    // a client with a whole request is answered at once.
    SocketHandle slow = connectClient(port);
    sendText(slow, "GET /version HTTP/1.1\r\n");
    pollControlServer();
    EXPECT_FALSE(hasAnswer(slow));
    SocketHandle quick = connectClient(port);
    sendText(quick, versionRequest());
    // The Host line is now there, but the blank line that ends the headers is not, so the next
    // poll must still hold back the answer.
    sendText(slow, "Host: 127.0.0.1:" + std::to_string(port) + "\r\n");
    pollControlServer();
    expectVersion(quick);
    EXPECT_FALSE(hasAnswer(slow));
    sendText(slow, "\r\n");
    pollControlServer();
    expectVersion(slow);
}

TEST_F(ServerPace, ClientThatStopsSendingIsAnsweredFromWhatItSent) {
    SocketHandle client = connectClient(port);
    sendText(client, "GET /version HTTP/1.0\r\n");
    // Ends only the sending direction: the server sees the end of the data, while the client can
    // still receive. The request has no blank line, so this end is what tells the server to stop
    // waiting.
    shutdown(client.fd, SHUT_WR);
    pollControlServer();
    expectVersion(client);
}

// The Host line stands before the padding and so falls within the bytes that are read, which lets
// the request pass the Host check.
TEST_F(ServerPace, OversizedRequestStillGetsItsAnswer) {
    // Only the first 4095 bytes are read; the unread rest must not reset the connection
    // before the client has the answer.
    const std::string request = "GET /version HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nX-Padding: " + std::string(20000, 'x') + "\r\n\r\n";
    SocketHandle client = connectClient(port);
    // Sending so much may block until the server takes some of it, so it runs in its own thread
    // while this one polls.
    std::thread writer([&] { sendText(client, request); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Several polls with pauses give the server time to deal with the bytes that arrive after its
    // answer.
    for (int i = 0; i < 5; ++i) {
        pollControlServer();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Joined before the reply is read, so two threads never use the client at once.
    writer.join();
    expectVersion(client);
}

// These two hooks do no work, so the measured time belongs to the polls and to the tick itself.
int countStep(PointerState&, uint32_t) { return 0; }
void noRedisplay() {}

// Only this thread polls the server; the other two act as clients. The stop flag and the counters
// are atomic because the threads share them.
TEST_F(ServerPace, TicksKeepTheirPaceWhileSlowClientsCrowdTheServer) {
    // Silent clients, and clients that trickle a request one byte at a time and reconnect when
    // dropped, against the real paced tick; meanwhile a client like the remote page asks for
    // the version again and again and must always be answered.
    std::atomic<bool> stop{false};
    std::vector<SocketHandle> silent;
    for (int i = 0; i < 50; ++i) silent.push_back(connectClient(port));
    std::thread trickler([&] {
        // The handles start out invalid, so the first round connects them all.
        std::vector<SocketHandle> slow(10);
        const std::string request = versionRequest();
        // The index is shared by all ten clients and wraps at the end of the request. A client
        // that reconnects midway starts at whatever byte is due, so its text need not begin with
        // GET.
        for (size_t at = 0; !stop; at = (at + 1) % request.size()) {
            for (SocketHandle& s : slow) {
                if (!s.valid() || hasAnswer(s)) s = connectClient(port);
                // The server may already have closed this connection. MSG_NOSIGNAL turns the
                // resulting signal, which would end the process, into an error that is ignored
                // here.
                send(s.fd, request.data() + at, 1, MSG_NOSIGNAL);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    // A request is counted before its reply is read, so answers can lag behind asked by one while
    // a request is under way.
    std::atomic<int> asked{0}, answers{0};
    std::thread page([&] {
        while (!stop) {
            SocketHandle client = connectClient(port);
            sendText(client, versionRequest());
            ++asked;
            const std::optional<HttpAnswer> reply = parseAnswer(readAll(client, 3000));
            if (reply && reply->body == "4929") ++answers;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });

    ShellState state;
    state.clock.lastTickMs = clockMs();
    uint32_t longestPoll = 0;
    // The hook below is a lambda without captures, so it cannot refer to the local variable and
    // reaches it through this static pointer. The pointer is set anew on each run, since the
    // variable it points to is gone once the test ends.
    static uint32_t* longest = nullptr;
    longest = &longestPoll;
    const TickHooks hooks{[] {
                              const uint32_t start = clockMs();
                              pollControlServer();
                              *longest = std::max(*longest, clockMs() - start);
                          },
                          countStep, noRedisplay};
    const uint32_t runMs = 3000;
    const uint32_t start = clockMs();
    while (clockMs() - start < runMs) {
        // Called about once a millisecond; the tick decides from the time passed in whether a step
        // is due.
        runTick(state, clockMs(), hooks);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop = true;
    // The page's last request may still be waiting for a poll.
    for (int i = 0; i < 400 && answers < asked; ++i) {
        // The page thread may be blocked on its last read, and nobody else would serve it. Up to
        // 400 rounds of 10 ms outlast its limit of 3000 ms.
        pollControlServer();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Both threads must have ended before the counters are compared and the variables they use go
    // out of scope.
    page.join();
    trickler.join();

    EXPECT_LT(longestPoll, 100u) << "a poll waited on a client";
    // At least 60 percent of the ideal number of ticks must have run, which leaves room for a busy
    // machine.
    EXPECT_GE(state.clock.tickCount, int(runMs / TICK_MS) * 6 / 10) << "the ticks lost their pace";
    // Without this, the comparison below would also pass with no request made at all.
    EXPECT_GE(asked.load(), 3);
    EXPECT_EQ(answers.load(), asked.load()) << "the page's requests went unanswered";
}

TEST(ControlServerLifecycle, AbsentServerPollsQuietlyAndPortClashFails) {
    // The server may already be stopped at this point, so stopping it once more must do no harm.
    stopControlServer();
    pollControlServer();   // absent: nothing happens

    const uint16_t port = startServerOnFreePort();
    EXPECT_EQ(controlServer.listenPort, port);
    EXPECT_LT(clockMs() - controlServer.serverStartMs, 1000u);

    // A second listener on the same port is refused even with address reuse.
    EXPECT_FALSE(listenOnLoopback(port, 5).socket.valid());

    // After a stop the port can be taken again at once, although it was just used.
    const std::optional<HttpAnswer> reply = parseAnswer(roundTrip(port, versionRequest()));
    ASSERT_TRUE(reply);
    // The connection just served can linger in the system after it is closed, which would normally
    // block a new listener on the same port for a while.
    stopControlServer();
    EXPECT_FALSE(controlServer.listenSocket.valid());
    EXPECT_TRUE(startControlServer(port));
    stopControlServer();
}

// What a function wrote to its report stream.
template <typename Run>
std::string reportOf(Run run) {
    // Runs the function with a temporary file as its stream and returns the text written to it.
    // The file disappears when it is closed.
    FILE* report = std::tmpfile();
    run(report);
    // Goes back to the start, which C also requires before a stream that was written can be read.
    std::rewind(report);
    std::string text;
    char chunk[256];
    while (size_t got = std::fread(chunk, 1, sizeof chunk, report)) text.append(chunk, got);
    std::fclose(report);
    return text;
}

// Unset and empty both mean the default 8080 and are not reported. Zero, 65536, negative numbers
// and trailing letters also give 8080, but with a report; a leading blank is accepted, so " 81" is
// port 81.
TEST(ControlServerLifecycle, PortComesFromTheEnvironment) {
    const struct {
        const char* value;
        uint16_t port;
        bool reported;
    } cases[] = {
        {nullptr, 8080, false}, {"", 8080, false},   {"9123", 9123, false}, {"65535", 65535, false},
        {"0", 8080, true},      {"65536", 8080, true}, {"-1", 8080, true},   {"80x", 8080, true},
        {"port", 8080, true},   {" 81", 81, false},
    };
    for (const auto& c : cases) {
        // The first row has a null pointer, which must not be used as text.
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value)
            setenv("ORVALIS_CONTROL_PORT", c.value, 1);
        else
            unsetenv("ORVALIS_CONTROL_PORT");
        // Starts at a value that no row expects, so a result that was never assigned shows up.
        uint16_t port = 0;
        const std::string report = reportOf([&](FILE* f) { port = controlPortSetting(f); });
        EXPECT_EQ(port, c.port);
        EXPECT_EQ(!report.empty(), c.reported) << report;
    }
    unsetenv("ORVALIS_CONTROL_PORT");
}

TEST(ControlServerLifecycle, TakenPortIsReportedOnce) {
    // Port 0 lets the system choose a free port. The listener lives until the end of the test and
    // so keeps that port taken.
    const Listener other = listenOnLoopback(0, 5);
    ASSERT_TRUE(other.socket.valid());
    const std::string port = std::to_string(boundPort(other.socket));
    setenv("ORVALIS_CONTROL_PORT", port.c_str(), 1);
    // Starts as true, so the false expected below can only come from the call.
    bool started = true;
    const std::string report = reportOf([&](FILE* f) {
        started = startConfiguredControlServer(f);
        // The polls run while the report is still being collected, so a message repeated on each
        // poll would appear in it.
        for (int i = 0; i < 5; ++i) pollControlServer();
    });
    unsetenv("ORVALIS_CONTROL_PORT");
    EXPECT_FALSE(started);
    // The cause is kept as an errno value even though the report puts it in words.
    EXPECT_EQ(controlServer.startError, EADDRINUSE);
    EXPECT_EQ(report, "Control server not started: port " + port +
                          " is already in use; the player runs without it.\n");

    // A free port starts quietly.
    const uint16_t free = freeLoopbackPort();
    setenv("ORVALIS_CONTROL_PORT", std::to_string(free).c_str(), 1);
    EXPECT_EQ(reportOf([&](FILE* f) { started = startConfiguredControlServer(f); }), "");
    unsetenv("ORVALIS_CONTROL_PORT");
    EXPECT_TRUE(started);
    stopControlServer();
}

// An unusable page setting does not stop the server; it is reported once at the start, and
// /interface falls back to /remote. A proper https address gives no report.
TEST(ControlServerLifecycle, ARemotePageThatIsNotAWebAddressIsReportedAtStart) {
    setenv("ORVALIS_CONTROL_PORT", std::to_string(freeLoopbackPort()).c_str(), 1);
    setenv("ORVALIS_REMOTE_PAGE", "javascript:alert(1)", 1);
    EXPECT_EQ(reportOf([](FILE* f) { startConfiguredControlServer(f); }),
              "ORVALIS_REMOTE_PAGE is not an http or https address or a /path; /interface shows /remote.\n");
    setenv("ORVALIS_REMOTE_PAGE", "https://example.test/remote.php", 1);
    EXPECT_EQ(reportOf([](FILE* f) { startConfiguredControlServer(f); }), "");
    unsetenv("ORVALIS_REMOTE_PAGE");
    unsetenv("ORVALIS_CONTROL_PORT");
    stopControlServer();
}

}  // namespace
