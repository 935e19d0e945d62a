// SocketBind, SocketListen, SocketAccept, SocketRead, SocketPeek and
// SocketShutdown: their result mappings through the seam, then what they do
// on real loopback connections (whose client side is raw POSIX).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "tests/support/fake_platform.h"
#include "transport/log_record.h"
#include "transport/sockets.h"

namespace {

// What the fakes saw, and what they answer.
struct Seen {
    int calls = 0;
    int socket = 0;
    int value = 0;  // backlog, length, flags or how
    int length = 0;
    const void* buffer = nullptr;
    SocketAddress address{};
};
Seen gSeen;
// Returned by the bind, listen, shutdown, recv and accept fakes alike; a test sets it before the
// call whose mapping it checks.
int gAnswer = 0;

int FakeBind(int socket, const SocketAddress* address, int length) {
    ++gSeen.calls;
    gSeen.socket = socket;
    gSeen.address = *address;
    gSeen.length = length;
    return gAnswer;
}
int FakeListen(int socket, int backlog) {
    ++gSeen.calls;
    gSeen.socket = socket;
    gSeen.value = backlog;
    return gAnswer;
}
int FakeShutdown(int socket, int how) {
    ++gSeen.calls;
    gSeen.socket = socket;
    gSeen.value = how;
    return gAnswer;
}
int FakeRecv(int socket, void* buffer, int length, int flags) {
    ++gSeen.calls;
    gSeen.socket = socket;
    gSeen.buffer = buffer;
    gSeen.length = length;
    gSeen.value = flags;
    return gAnswer;
}
int FakeAccept(int socket, SocketAddress* address, int* length) {
    ++gSeen.calls;
    gSeen.socket = socket;
    gSeen.length = *length;
    // The peer record is filled in even when gAnswer is negative, so the failed-accept test shows
    // that the text depends on the returned value and not on the record.
    address->family = kAddressFamilyInet;
    address->port = htons(4242);
    address->address = htonl(0xC0A8FFFE);  // 192.168.255.254
    return gAnswer;
}
int gNtoaCalls = 0;
std::uint32_t gNtoaAddress = 0;
bool FakeNtoa(std::uint32_t address, char* text) {
    ++gNtoaCalls;
    gNtoaAddress = address;
    // Ignores the address and writes the longest dotted text, 15 characters and a zero, so text
    // must have room for 16 bytes.
    std::strcpy(text, "192.168.255.254");
    return true;
}
int gCloseCalls = 0;
int FakeClose(int) {
    ++gCloseCalls;
    return 0;
}

class SeamTest : public ::testing::Test {
protected:
    void SetUp() override {
        gSeen = {};
        gAnswer = 0;
        gNtoaCalls = 0;
        gCloseCalls = 0;
        gPlatform.bind = FakeBind;
        gPlatform.listen = FakeListen;
        gPlatform.shutdown = FakeShutdown;
        gPlatform.recv = FakeRecv;
        gPlatform.accept = FakeAccept;
        gPlatform.inet_ntoa = FakeNtoa;
        gPlatform.soclose = FakeClose;
    }
    void TearDown() override {
        // Nothing of this layer writes a diagnostic or closes a handle.
        EXPECT_EQ(CapturedStreams::writes, 0);
        EXPECT_EQ(gCloseCalls, 0);
    }
    PlatformScope scope_;
};

// 515 is 0x0203, and its two bytes differ, so a port in the wrong byte order would show up as 03
// 02. The family 2 is expected low byte first, and the address bytes stay zero, which means any
// local address.
TEST_F(SeamTest, BindTakesThePortFirstAndFillsTheAnyAddressRecord) {
    EXPECT_EQ(SocketBind(515, 9), 1);
    ASSERT_EQ(gSeen.calls, 1);
    EXPECT_EQ(gSeen.socket, 9);
    EXPECT_EQ(gSeen.length, 16);
    const std::array<std::uint8_t, 16> expected = {2, 0, 0x02, 0x03, 0, 0, 0, 0,
                                                   0, 0, 0,    0,    0, 0, 0, 0};
    std::array<std::uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), &gSeen.address, 16);
    EXPECT_EQ(bytes, expected);
}

struct Mapping {
    int platform;
    int result;
};

TEST_F(SeamTest, BindSucceedsForZeroOrMore) {
    for (const Mapping m : {Mapping{0, 1}, {3, 1}, {-1, 0}, {-100, 0}}) {
        gAnswer = m.platform;
        EXPECT_EQ(SocketBind(80, 4), m.result) << m.platform;
    }
}

// Unlike bind and shutdown, a positive answer from listen counts as failure here: 1 maps to 0.
TEST_F(SeamTest, ListenSucceedsOnlyForExactlyZeroAndPassesTheBacklog) {
    for (const Mapping m : {Mapping{0, 1}, {1, 0}, {-1, 0}}) {
        gAnswer = m.platform;
        EXPECT_EQ(SocketListen(5, 77), m.result) << m.platform;
        EXPECT_EQ(gSeen.socket, 5);
        EXPECT_EQ(gSeen.value, 77);
    }
}

TEST_F(SeamTest, ShutdownPassesHowAndSucceedsForZeroOrMore) {
    for (const Mapping m : {Mapping{0, 1}, {2, 1}, {-1, 0}}) {
        gAnswer = m.platform;
        for (const int how : {0, 1, 2, 7}) {
            EXPECT_EQ(SocketShutdown(6, how), m.result);
            EXPECT_EQ(gSeen.value, how);
        }
    }
}

// Negative answers collapse to -1, so -9 gives -1, while 0 stays 0 because it means end of stream
// and is not an error. The two operations share one signature and differ here only in the flags
// they must pass to recv.
TEST_F(SeamTest, ReadAndPeekMapNegativeCountsToMinusOneAndUseTheirFlags) {
    char buffer[8];
    using Operation = int (*)(int, void*, int);
    const struct {
        Operation operation;
        int flags;
    } operations[] = {{SocketRead, 0}, {SocketPeek, kRecvPeek}};
    for (const auto& op : operations) {
        for (const Mapping m : {Mapping{5, 5}, {0, 0}, {-1, -1}, {-9, -1}}) {
            gAnswer = m.platform;
            EXPECT_EQ(op.operation(3, buffer, 8), m.result);
            EXPECT_EQ(gSeen.value, op.flags);
            EXPECT_EQ(gSeen.buffer, buffer);
            EXPECT_EQ(gSeen.length, 8);
        }
    }
}

TEST_F(SeamTest, ReadAndPeekRefuseANullBufferWithoutAPlatformCall) {
    EXPECT_EQ(SocketRead(3, nullptr, 8), -1);
    EXPECT_EQ(SocketPeek(3, nullptr, 8), -1);
    EXPECT_EQ(gSeen.calls, 0);
}

// Both pointers must be checked before the platform accept; otherwise a client would be taken from
// the queue with nowhere to report its handle or address.
TEST_F(SeamTest, AcceptRefusesNullPlacesWithoutAPlatformCall) {
    int client = 12345;
    char text[16] = "untouched";
    EXPECT_EQ(SocketAccept(3, nullptr, text), 0);
    EXPECT_EQ(SocketAccept(3, &client, nullptr), 0);
    EXPECT_EQ(gSeen.calls, 0);
    EXPECT_EQ(gNtoaCalls, 0);
    EXPECT_EQ(client, 12345);
    EXPECT_STREQ(text, "untouched");
}

// The return value alone tells success: after a failure the client variable holds -7, which must
// not be used as a handle.
TEST_F(SeamTest, FailedAcceptStoresThePlatformValueAndLeavesTheText) {
    gAnswer = -7;
    int client = 0;
    char text[16] = "untouched";
    EXPECT_EQ(SocketAccept(3, &client, text), 0);
    EXPECT_EQ(client, -7);
    EXPECT_STREQ(text, "untouched");
    EXPECT_EQ(gNtoaCalls, 0);
}

// The text needs exactly 16 bytes, so the 20-byte buffer filled with x shows in its last four
// bytes whether anything was written beyond the zero.
TEST_F(SeamTest, AcceptCopiesTheLongestTextWithItsNulAndNothingAfter) {
    gAnswer = 11;
    int client = -1;
    char text[20];
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(SocketAccept(3, &client, text), 1);
    EXPECT_EQ(gSeen.socket, 3);
    EXPECT_EQ(gSeen.length, 16);
    EXPECT_EQ(client, 11);
    EXPECT_EQ(gNtoaAddress, htonl(0xC0A8FFFE));
    EXPECT_EQ(std::string(text, 16), std::string("192.168.255.254\0", 16));
    EXPECT_EQ(std::string(text + 16, 4), "xxxx");
}

// --- on loopback ---

// A listener made with the layer, on a port the system picked.
class LoopbackTest : public ::testing::Test {
protected:
    // Port 0 lets the system pick a free port, which getsockname then reads back in network order.
    // If a step here fails, GoogleTest skips the test body but still runs TearDown.
    void SetUp() override {
        ASSERT_EQ(SocketCreate(&listener_), 1);
        ASSERT_EQ(SocketBind(0, listener_), 1);
        ASSERT_EQ(SocketListen(listener_, 8), 1);
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        ASSERT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &length), 0);
        port_ = ntohs(bound.sin_port);
    }
    void TearDown() override {
        // Handles start at -1, so those never opened are skipped; a test that closes one itself
        // has to set it back to -1.
        for (const int fd : {client_, server_, listener_})
            if (fd >= 0) SocketClose(fd);
    }
    // A raw client on 127.0.0.1, connected (queued at the listener).
    void Connect() {
        client_ = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(client_, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port_);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The kernel completes the connection into the listen queue, so this returns before
        // SocketAccept is called and one thread can play both sides.
        ASSERT_EQ(::connect(client_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    void Accept() {
        char text[16];
        // Waiting first keeps a missing client from blocking SocketAccept forever; after 2000 ms
        // the helper fails instead. ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE(ListenerReady(2000));
        ASSERT_EQ(SocketAccept(listener_, &server_, text), 1);
    }
    bool ListenerReady(int milliseconds) {
        pollfd entry{listener_, POLLIN, 0};
        // A timeout (0) and an error (-1) both give false; with 0 milliseconds this only looks and
        // does not wait.
        return ::poll(&entry, 1, milliseconds) == 1;
    }
    void Send(const void* bytes, std::size_t length) {
        ASSERT_EQ(::send(client_, bytes, length, 0), static_cast<ssize_t>(length));
    }
    // Waits until at least `count` bytes are queued at the server side.
    void WaitQueued(std::size_t count) {
        char scratch[kRecordSize + 1];
        for (int i = 0; i < 200; ++i) {
            // Peeking leaves the bytes for the test to read. With nothing queued recv returns -1,
            // so count is cast to the signed type; an unsigned comparison would take -1 for a huge
            // number and return at once. The 200 tries with 10 ms pauses add up to about 2
            // seconds.
            if (::recv(server_, scratch, count, MSG_PEEK | MSG_DONTWAIT) >=
                static_cast<ssize_t>(count))
                return;
            ::usleep(10000);
        }
        FAIL() << "bytes did not arrive";
    }

    int listener_ = -1;
    int client_ = -1;
    int server_ = -1;
    std::uint16_t port_ = 0;
};

TEST_F(LoopbackTest, NullPlacesLeaveTheClientForTheNextAccept) {
    Connect();
    ASSERT_TRUE(ListenerReady(2000));
    int handle = -1;
    char text[16];
    EXPECT_EQ(SocketAccept(listener_, nullptr, text), 0);
    EXPECT_EQ(SocketAccept(listener_, &handle, nullptr), 0);
    EXPECT_TRUE(ListenerReady(0)) << "the client must still be queued";
    EXPECT_EQ(SocketAccept(listener_, &server_, text), 1);
    EXPECT_GE(server_, 0);
}

TEST_F(LoopbackTest, PeerTextIsTheLoopbackAddressAndItsNul) {
    Connect();
    ASSERT_TRUE(ListenerReady(2000));
    char text[16];
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(SocketAccept(listener_, &server_, text), 1);
    EXPECT_GE(server_, 0);
    EXPECT_EQ(std::string(text, 10), std::string("127.0.0.1\0", 10));
    EXPECT_EQ(std::string(text + 10, 6), "xxxxxx");
}

TEST_F(LoopbackTest, PeekThenReadReturnTheSameBytes) {
    Connect();
    Accept();
    Send("abcdef", 6);
    WaitQueued(6);
    char peeked[6], read[6];
    ASSERT_EQ(SocketPeek(server_, peeked, 6), 6);
    ASSERT_EQ(SocketRead(server_, read, 6), 6);
    EXPECT_EQ(std::string(peeked, 6), "abcdef");
    EXPECT_EQ(std::string(read, 6), "abcdef");
}

TEST_F(LoopbackTest, NullBufferLeavesTheBytesQueued) {
    Connect();
    Accept();
    Send("xyz", 3);
    WaitQueued(3);
    EXPECT_EQ(SocketRead(server_, nullptr, 3), -1);
    char read[3];
    ASSERT_EQ(SocketRead(server_, read, 3), 3);
    EXPECT_EQ(std::string(read, 3), "xyz");
}

TEST_F(LoopbackTest, ARecordInTwoPiecesComesBackFromTwoReads) {
    Connect();
    Accept();
    unsigned char record[kRecordSize];
    // Multiplying by 7 and keeping the low byte gives different values within any 256 neighbouring
    // bytes; byte 100 is 700 - 512 = 188. A second piece stored at the wrong offset would
    // therefore show in the comparison.
    for (int i = 0; i < kRecordSize; ++i) record[i] = static_cast<unsigned char>(i * 7);
    Send(record, 100);
    WaitQueued(100);
    unsigned char got[kRecordSize] = {};
    // Asks for a whole record but gets the 100 bytes queued: SocketRead does not wait to fill the
    // buffer, so callers have to add up the counts, as the second read does.
    const int first = SocketRead(server_, got, kRecordSize);
    EXPECT_EQ(first, 100);
    Send(record + 100, kRecordSize - 100);
    WaitQueued(kRecordSize - 100);
    const int second = SocketRead(server_, got + first, kRecordSize - first);
    EXPECT_EQ(first + second, kRecordSize);
    EXPECT_EQ(std::memcmp(got, record, kRecordSize), 0);
}

TEST_F(LoopbackTest, ReadAfterThePeerClosedReturnsZero) {
    Connect();
    Accept();
    Send("ab", 2);
    ::close(client_);
    client_ = -1;
    char read[8];
    pollfd entry{server_, POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, 2000), 1);
    EXPECT_EQ(SocketRead(server_, read, 8), 2);
    // After the 2 data bytes, only the end of the stream can make the socket readable again, and
    // it reads as 0.
    ASSERT_EQ(::poll(&entry, 1, 2000), 1);
    EXPECT_EQ(SocketRead(server_, read, 8), 0);
}

TEST_F(LoopbackTest, ShutdownOfSendingGivesThePeerEndOfStreamAndKeepsTheHandle) {
    Connect();
    Accept();
    ASSERT_EQ(SocketWrite(server_, "hi", 2), 2);
    // A how of 1 ends sending only (SHUT_WR); the two bytes already written still reach the client
    // ahead of the end of stream.
    EXPECT_EQ(SocketShutdown(server_, 1), 1);
    char read[8];
    pollfd entry{client_, POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, 2000), 1);
    EXPECT_EQ(::recv(client_, read, 8, 0), 2);
    ASSERT_EQ(::poll(&entry, 1, 2000), 1);
    EXPECT_EQ(::recv(client_, read, 8, 0), 0);
    // Still open, and still receiving: the client can go on sending.
    Send("back", 4);
    WaitQueued(4);
    EXPECT_EQ(SocketRead(server_, read, 8), 4);
}

TEST_F(LoopbackTest, BindToAPortInUseFailsAndLeavesTheSocketOpen) {
    int second = -1;
    ASSERT_EQ(SocketCreate(&second), 1);
    EXPECT_EQ(SocketBind(port_, second), 0);
    // Unbound and open: it can still bind elsewhere.
    EXPECT_EQ(SocketBind(0, second), 1);
    // TearDown does not know this handle, so the test closes it itself.
    SocketClose(second);
}

}  // namespace
