/*
 * Exercises the client side of the socket layer in two ways: with fakes placed in gPlatform, and
 * with real connections over loopback. The fakes are plain function pointers and cannot capture
 * anything, so they take their answers from globals and leave what they saw in gSeen. Each test
 * installs its fakes before the first call that needs them. Beside the return values, the tests
 * check what reached standard error, since a failed open is reported there, while the other calls
 * checked for output stay silent.
 */
#include "transport/sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/fake_platform.h"
#include "tests/support/loopback_server.h"

namespace {

// What the fakes below saw.
struct Recorded {
    int connects = 0;
    int connectLength = 0;
    SocketAddress connectAddress{};
    std::string lookedUp;
    std::vector<std::string> errnoPrefixes;
};
Recorded gSeen;

int gStartValue = 0;
int StartReturning() { return gStartValue; }
// Returns -7 and not the usual -1, so that a test can tell the platform's own value from a fixed
// failure code.
int SocketFails(int, int, int) { return -7; }

std::uint32_t gLookupAddress = 0;
bool LookupFinds(const char* name, std::uint32_t* first) {
    gSeen.lookedUp = name;
    *first = gLookupAddress;
    return true;
}
bool LookupFails(const char* name, std::uint32_t*) {
    gSeen.lookedUp = name;
    return false;
}
int ConnectRecords(int, const SocketAddress* address, int length) {
    ++gSeen.connects;
    gSeen.connectAddress = *address;
    gSeen.connectLength = length;
    return 0;
}
int ConnectFails(int socket, const SocketAddress* address, int length) {
    // Recording first lets a test see that the connect was attempted although it failed.
    ConnectRecords(socket, address, length);
    errno = ECONNREFUSED;
    return -1;
}
void PsockRecords(const char* prefix) { gSeen.errnoPrefixes.emplace_back(prefix); }

class SocketClient : public ::testing::Test {
protected:
    // gSeen outlives a test, so counts and prefixes left by the previous one are dropped here.
    void SetUp() override { gSeen = {}; }
    PlatformScope platform;
};

TEST_F(SocketClient, InitReportsReadyOnlyForZero) {
    gPlatform.sock_init = StartReturning;
    // The result is turned round: 0 from the platform becomes 1, and a positive or negative value
    // becomes 0.
    for (const auto& [value, expected] : {std::pair{0, 1}, {1, 0}, {-1, 0}, {10093, 0}}) {
        gStartValue = value;
        EXPECT_EQ(SocketInit(), expected) << value;
    }
    EXPECT_EQ(CapturedStreams::writes, 0);
}

TEST_F(SocketClient, CreateStoresThePlatformValueEitherWay) {
    int handle = 12345;
    ASSERT_EQ(SocketCreate(&handle), 1);
    EXPECT_GE(handle, 0);
    EXPECT_EQ(SocketClose(handle), 0);

    // The variable still holds the number of the closed socket; a failed create must overwrite it
    // with the negative value, not leave it.
    gPlatform.socket = SocketFails;
    EXPECT_EQ(SocketCreate(&handle), 0);
    EXPECT_EQ(handle, -7);
    EXPECT_EQ(CapturedStreams::writes, 0);
}

TEST_F(SocketClient, OpenFillsTheAddressRecord) {
    gPlatform.gethostbyname = LookupFinds;
    gPlatform.connect = ConnectRecords;
    struct PortCase {
        std::uint16_t port;
        unsigned char high, low;
    };
    // 515 is 2 * 256 + 3, so its bytes are 02 03 with the high byte first; 80 gives 00 50.
    for (const PortCase& c : {PortCase{515, 0x02, 0x03}, {80, 0x00, 0x50}, {65535, 0xFF, 0xFF}}) {
        gLookupAddress = htonl(0x0A000102);  // 10.0.1.2, only recorded
        // Handle 3 need not be an open socket, because both the lookup and the connect are faked.
        ASSERT_EQ(SocketOpen(3, "loghost", c.port), 1);
        EXPECT_EQ(gSeen.lookedUp, "loghost");
        EXPECT_EQ(gSeen.connectLength, 16);
        unsigned char image[16];
        std::memcpy(image, &gSeen.connectAddress, sizeof image);
        // The family is in host byte order and is compared as a number; port and address are in
        // network order and are compared byte by byte.
        EXPECT_EQ(gSeen.connectAddress.family, 2);
        EXPECT_EQ(image[2], c.high);
        EXPECT_EQ(image[3], c.low);
        const unsigned char address[4] = {10, 0, 1, 2};
        EXPECT_EQ(std::memcmp(image + 4, address, 4), 0);
        const unsigned char zeros[8] = {};
        EXPECT_EQ(std::memcmp(image + 8, zeros, 8), 0);
    }
    EXPECT_EQ(CapturedStreams::writes, 0);
}

TEST_F(SocketClient, OpenOfAnUnknownHostWritesOneLineAndLeavesTheSocketOpen) {
    gPlatform.gethostbyname = LookupFails;
    gPlatform.connect = ConnectRecords;
    int handle = -1;
    ASSERT_EQ(SocketCreate(&handle), 1);
    EXPECT_EQ(SocketOpen(handle, "  no such host ", 515), 0);
    EXPECT_EQ(gSeen.lookedUp, "  no such host ");
    EXPECT_EQ(gSeen.connects, 0);
    // The name is neither trimmed nor altered: one blank belongs to the message, the next two and
    // the one before the line end to the name.
    EXPECT_EQ(CapturedStreams::err, "unknown host :   no such host \n");
    EXPECT_EQ(CapturedStreams::writes, 1);
    EXPECT_EQ(CapturedStreams::out, "");
    // A close that succeeds shows that the failed open has not closed the handle; that stays the
    // caller's task.
    EXPECT_EQ(SocketClose(handle), 0);
}

TEST_F(SocketClient, OpenReportsAFailedConnectThroughTheSocketError) {
    gPlatform.gethostbyname = LookupFinds;
    gPlatform.connect = ConnectFails;
    gPlatform.psock_errno = PsockRecords;
    EXPECT_EQ(SocketOpen(3, "loghost", 515), 0);
    EXPECT_EQ(gSeen.connects, 1);
    // The prefix ends at the colon, as psock_errno itself adds the blank before the error text.
    EXPECT_EQ(gSeen.errnoPrefixes, std::vector<std::string>{"SocketOpen:"});
}

TEST_F(SocketClient, RefusedConnectOnLoopbackWritesTheSystemsReason) {
    int handle = -1;
    ASSERT_EQ(SocketCreate(&handle), 1);
    EXPECT_EQ(SocketOpen(handle, "127.0.0.1", UnusedLoopbackPort()), 0);
    EXPECT_EQ(CapturedStreams::err, "SocketOpen: Connection refused\n");
    EXPECT_EQ(CapturedStreams::writes, 1);
    EXPECT_EQ(CapturedStreams::out, "");
    EXPECT_EQ(SocketClose(handle), 0);
}

TEST_F(SocketClient, WriteAndCloseOnLoopback) {
    LoopbackServer server;
    int handle = -1;
    ASSERT_EQ(SocketCreate(&handle), 1);
    ASSERT_EQ(SocketOpen(handle, "127.0.0.1", server.port()), 1);
    char bytes[258];
    // The index runs to 257, so every byte value occurs, zero included: the data must go by length
    // and not stop at a zero byte.
    for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<char>(i);
    EXPECT_EQ(SocketWrite(handle, bytes, 258), 258);
    EXPECT_EQ(SocketClose(handle), 0);
    const auto received = server.WaitForConnections(1);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], std::string(bytes, sizeof bytes));

    // The handle is gone now: both calls fail and say nothing.
    EXPECT_EQ(SocketWrite(handle, bytes, 258), -1);
    EXPECT_EQ(SocketClose(handle), -1);
    EXPECT_EQ(CapturedStreams::writes, 0);
}

int ShortSend(int, const void*, int length, int) { return length / 2; }

TEST_F(SocketClient, WritePassesAShortCountThrough) {
    gPlatform.send = ShortSend;
    char bytes[258] = {};
    // Half of 258 is 129. The rest is not sent by a second call, so a caller has to compare the
    // count with the length.
    EXPECT_EQ(SocketWrite(3, bytes, 258), 129);
}

TEST_F(SocketClient, WriteToAResetConnectionFailsWithoutASignal) {
    // A listener of the test's own, so that the reset comes only once the
    // connect has returned.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    // The bind used port 0, which lets the system choose; only after this call does the address
    // hold the real port.
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

    int handle = -1;
    ASSERT_EQ(SocketCreate(&handle), 1);
    // The listen backlog completes the connection before accept is called, so one thread can play
    // both sides.
    ASSERT_EQ(SocketOpen(handle, "127.0.0.1", ntohs(address.sin_port)), 1);
    const int peer = ::accept(listener, nullptr, nullptr);
    // Lingering switched on with a time of zero makes close send a reset instead of an orderly
    // end.
    const linger reset{1, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(peer);
    ::close(listener);
    // Wait until the reset has arrived, so that the send meets a dead peer.
    pollfd waiting{handle, 0, 0};
    // No events are requested because errors and hang-ups are reported regardless; the ten-second
    // limit turns a missing reset into a failure, not a hang.
    ASSERT_EQ(poll(&waiting, 1, 10000), 1);
    char bytes[258] = {};
    // The first send meets the reset; the later ones a broken pipe, which
    // must not raise SIGPIPE: this process is still alive to check them.
    for (int attempt = 0; attempt < 3; ++attempt)
        EXPECT_EQ(SocketWrite(handle, bytes, 258), -1) << attempt;
    EXPECT_EQ(SocketClose(handle), 0);
}

}  // namespace
