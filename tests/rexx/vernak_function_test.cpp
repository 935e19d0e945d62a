// VERNAK called directly, as the interpreter calls it, with the platform
// faked where a failure or a record of the arguments is needed.
#include "rexx/vernak_function.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_platform.h"
#include "tests/support/loopback_server.h"
#include "transport/log_record.h"

namespace {

using namespace std::literals;

// --- the fakes' record of what happened ---
struct Seen {
    // Also supplies the next fake descriptor number.
    int sockets = 0;
    int closes = 0;
    int lookups = 0;
    int connects = 0;
    std::uint16_t connectPort = 0;  // network byte order
    // One entry for each call of RecordingSend.
    std::vector<std::string> sent;
};
// The fakes are plain functions that cannot carry state, so they share this object. SetUp clears
// it before each test of the fixture.
Seen gSeen;

// Hands out 100, 101 and so on without opening anything.
int FakeSocket(int, int, int) { return 100 + gSeen.sockets++; }
int FailingSocket(int, int, int) {
    ++gSeen.sockets;
    return -1;
}
// Only counts. The numbers come from FakeSocket, so there is no real descriptor to close.
int CountingClose(int) {
    ++gSeen.closes;
    return 0;
}
bool FakeLookup(const char*, std::uint32_t* first) {
    ++gSeen.lookups;
    *first = 0x0100007F;
    return true;
}
bool FailingLookup(const char*, std::uint32_t*) {
    ++gSeen.lookups;
    return false;
}
// Keeps the port as it stands in the address, so a test has to compare it with htons of the
// expected number.
int FakeConnect(int, const SocketAddress* address, int) {
    ++gSeen.connects;
    gSeen.connectPort = address->port;
    return 0;
}
// Records the attempt through FakeConnect and sets errno last, because the text of the error line
// is derived from it.
int FailingConnect(int socket, const SocketAddress* address, int length) {
    FakeConnect(socket, address, length);
    errno = ETIMEDOUT;
    return -1;
}
// Copies the bytes, because the next call reuses the global record. Returning the full length
// reports a complete send.
int RecordingSend(int, const void* bytes, int length, int) {
    gSeen.sent.emplace_back(static_cast<const char*>(bytes), static_cast<std::size_t>(length));
    return length;
}
int FailingSend(int, const void*, int, int) { return -1; }

// A call of VERNAK with its arguments as the interpreter hands them.
struct Call {
    APIRET rc = 0;
    std::string result;  // result text within its length
    bool terminated;     // a zero byte follows it in the buffer
    bool untouched;      // the result descriptor is as it was handed in
};

// Makes one call with a result buffer of its own on the stack, so several threads can use it at
// once.
Call CallVernak(std::vector<RXSTRING> args) {
    char buffer[256];
    // The filler makes a write to the start of the buffer visible.
    std::memset(buffer, '#', sizeof buffer);
    RXSTRING result{sizeof buffer, buffer};
    Call call;
    call.rc =
        VERNAK("VERNAK", args.size(), args.empty() ? nullptr : args.data(), "SESSION", &result);
    // A refused call must leave the pointer, the length and the first byte alone. No result text
    // starts with '#', so the byte tells a written buffer from an unwritten one.
    call.untouched =
        result.strptr == buffer && result.strlength == sizeof buffer && buffer[0] == '#';
    // An untouched descriptor still has the length 256, and reading the byte after that would run
    // past the buffer.
    if (!call.untouched) {
        call.result.assign(result.strptr, result.strlength);
        call.terminated = result.strptr[result.strlength] == '\0';
    }
    return call;
}

// Copies nothing: the text must outlive the call. The cast is needed because RXSTRING holds a
// pointer to non-const characters.
RXSTRING Arg(std::string_view text) {
    return RXSTRING{text.size(), const_cast<char*>(text.data())};
}
// A null pointer marks an argument left out between commas, while Arg("") has length 0 and a valid
// pointer. The tests expect both to be refused as a host and both to send an empty message.
const RXSTRING kOmitted{0, nullptr};

class VernakFunction : public ::testing::Test {
protected:
    // Runs after the member platform has been constructed, so the fakes go into a freshly reset
    // table. The streams stay captured, since write_stream is not replaced here.
    void SetUp() override {
        gSeen = {};
        gPlatform.socket = FakeSocket;
        gPlatform.soclose = CountingClose;
        gPlatform.gethostbyname = FakeLookup;
        gPlatform.connect = FakeConnect;
        gPlatform.send = RecordingSend;
    }
    // Its destructor puts the real calls back after each test, also after a failed one.
    PlatformScope platform;
};

TEST_F(VernakFunction, RefusesBadCallsWithFortyAndTouchesNothing) {
    const std::vector<RXSTRING> refused[] = {
        {},
        {Arg("h"), Arg("1"), Arg("m"), Arg("x")},
        {Arg("h")},
        {kOmitted, Arg("1"), Arg("m")},
        {Arg(""), Arg("1"), Arg("m")},
        {Arg("h"), kOmitted, Arg("m")},
    };
    // Seven bytes are "before" and its terminator. The marker shows whether a refused call wrote
    // to the record.
    std::memcpy(gLogRecord.text, "before", 7);
    for (const auto& args : refused) {
        const Call call = CallVernak(args);
        // The interpreter turns this nonzero return code into its error 40.
        EXPECT_EQ(call.rc, 40u) << args.size();
        EXPECT_TRUE(call.untouched) << args.size();
    }
    EXPECT_EQ(gSeen.sockets, 0);
    EXPECT_EQ(CapturedStreams::writes, 0);
    EXPECT_STREQ(gLogRecord.text, "before");
}

TEST_F(VernakFunction, ResultStringsAndTheSocketClosedOnEveryPath) {
    // One row gives the four functions to install and what the call must then return, close and
    // print.
    struct PathCase {
        const char* name;
        int (*socket)(int, int, int);
        bool (*lookup)(const char*, std::uint32_t*);
        int (*connect)(int, const SocketAddress*, int);
        int (*send)(int, const void*, int, int);
        std::string_view result;
        int closes;
        std::string_view err;
    };
    // Only the row without a socket expects no close. A failed send still returns "0", so the
    // program does not learn of it.
    const PathCase cases[] = {
        {"sent", FakeSocket, FakeLookup, FakeConnect, RecordingSend, "0", 1, ""},
        {"send fails", FakeSocket, FakeLookup, FakeConnect, FailingSend, "0", 1, ""},
        {"no socket", FailingSocket, FakeLookup, FakeConnect, RecordingSend, "VERNAK_SO_CREATE_ERR",
         0, ""},
        {"unknown host", FakeSocket, FailingLookup, FakeConnect, RecordingSend,
         "VERNAK_SO_OPEN_ERR", 1, "unknown host : loghost\n"},
        {"connect fails", FakeSocket, FakeLookup, FailingConnect, RecordingSend,
         "VERNAK_SO_OPEN_ERR", 1, "SocketOpen: Connection timed out\n"},
    };
    for (const PathCase& c : cases) {
        // SetUp runs once for the whole test, so each row has to clear the counts and the captured
        // text itself.
        gSeen = {};
        CapturedStreams::err.clear();
        gPlatform.socket = c.socket;
        gPlatform.gethostbyname = c.lookup;
        gPlatform.connect = c.connect;
        gPlatform.send = c.send;
        const Call call = CallVernak({Arg("loghost"), Arg("515"), Arg("text")});
        EXPECT_EQ(call.rc, 0u) << c.name;
        EXPECT_EQ(call.result, c.result) << c.name;
        EXPECT_TRUE(call.terminated) << c.name;
        EXPECT_EQ(gSeen.closes, c.closes) << c.name;
        EXPECT_EQ(CapturedStreams::err, c.err) << c.name;
    }
}

// Fixes the order of the steps: the socket is created before the host is looked up and before the
// message is copied.
TEST_F(VernakFunction, NoSocketMeansNoLookupAndAnUntouchedRecord) {
    gPlatform.socket = FailingSocket;
    std::memcpy(gLogRecord.text, "before", 7);
    CallVernak({Arg("loghost"), Arg("515"), Arg("text")});
    EXPECT_EQ(gSeen.lookups, 0);
    EXPECT_STREQ(gLogRecord.text, "before");
}

// The second call fails in connect, before its message is copied, so the record still holds
// "first" and only one send was made.
TEST_F(VernakFunction, AFailedOpenLeavesThePreviousMessage) {
    CallVernak({Arg("loghost"), Arg("515"), Arg("first")});
    gPlatform.connect = FailingConnect;
    CallVernak({Arg("loghost"), Arg("515"), Arg("second")});
    EXPECT_STREQ(gLogRecord.text, "first");
    EXPECT_EQ(gSeen.sent.size(), 1u);
}

TEST_F(VernakFunction, PortTextsGiveTheLowSixteenBits) {
    // Reading skips a leading blank, accepts a sign and stops at the first character that is no
    // decimal digit: "80abc" gives 80 and "0x50" gives 0. Of the value the low sixteen bits count,
    // so 65616 - 65536 = 80 and -1 becomes 65535.
    const std::pair<std::string_view, std::uint16_t> cases[] = {
        {"80", 80},    {" 80", 80},  {"+80", 80},   {"80abc", 80}, {"080", 80},
        {"-1", 65535}, {"65536", 0}, {"65616", 80}, {"0x50", 0},   {"abc", 0},
    };
    for (const auto& [text, port] : cases) {
        CallVernak({Arg("loghost"), Arg(text), Arg("m")});
        EXPECT_EQ(gSeen.connectPort, htons(port)) << text;
    }
}

TEST_F(VernakFunction, SendsTheWholeRecordWithTheMessage) {
    struct MessageCase {
        const char* name;
        std::vector<RXSTRING> args;
        std::string text;  // what the record's text field must start with
    };
    // The longest text that fits: 255 bytes and a terminator fill the 256-byte field.
    const std::string longest(255, 'L');
    const std::string tooLong = std::string(255, 'L') + "overflow";
    // Bytes beyond an argument's length must not be read, terminator or not.
    static const char unterminated[] = {'a', 'b', 'c', 'X', 'Y'};
    // The sv suffix hands over all five bytes of "ab\0cd", so the cut at the zero byte is VERNAK's
    // doing and not the literal's. The order matters too: a short text after a 255-byte one shows
    // whether the old bytes were cleared.
    const MessageCase cases[] = {
        {"abc", {Arg("h"), Arg("1"), Arg("abc")}, "abc"},
        {"empty", {Arg("h"), Arg("1"), Arg("")}, ""},
        {"omitted", {Arg("h"), Arg("1"), kOmitted}, ""},
        {"two arguments", {Arg("h"), Arg("1")}, ""},
        {"zero inside", {Arg("h"), Arg("1"), Arg("ab\0cd"sv)}, "ab"},
        {"255 bytes", {Arg("h"), Arg("1"), Arg(longest)}, longest},
        {"over 255", {Arg("h"), Arg("1"), Arg(tooLong)}, longest},
        {"length bound", {Arg("h"), Arg("1"), RXSTRING{3, const_cast<char*>(unterminated)}}, "abc"},
    };
    for (const MessageCase& c : cases) {
        // Without this the count below would include the sends of earlier rows.
        gSeen.sent.clear();
        EXPECT_EQ(CallVernak(c.args).result, "0") << c.name;
        ASSERT_EQ(gSeen.sent.size(), 1u) << c.name;
        const std::string& record = gSeen.sent[0];
        ASSERT_EQ(record.size(), 258u) << c.name;
        EXPECT_EQ(record.substr(0, 2), "\0\0"s) << c.name;
        // The text, its terminator, and zero bytes up to the end of the field.
        std::string expected = c.text;
        // For "abc" this is 3 bytes and 253 zeros. Comparing the whole field also finds bytes left
        // over from a longer message before it.
        expected.resize(256, '\0');
        EXPECT_EQ(record.substr(2), expected) << c.name;
    }
}

// The name is rejected before the lookup but after the socket was created, so one close is
// expected. The error line still carries all 300 characters.
TEST_F(VernakFunction, AHostNameTooLongIsAnUnknownHost) {
    const std::string host(300, 'h');
    const Call call = CallVernak({Arg(host), Arg("515"), Arg("m")});
    EXPECT_EQ(call.result, "VERNAK_SO_OPEN_ERR");
    EXPECT_EQ(gSeen.lookups, 0);
    EXPECT_EQ(gSeen.closes, 1);
    EXPECT_EQ(CapturedStreams::err, "unknown host : " + host + "\n");
}

TEST_F(VernakFunction, AHostNameIsReadWithinItsLength) {
    static const char host[] = {'1', '2', '7', '.', '0', '.', '0', '.', '1', '9', '9'};
    // Succeeds only for the correctly cut and terminated name, so the result "0" proves what the
    // lookup was given. The address itself does not matter, as FakeConnect ignores it.
    gPlatform.gethostbyname = [](const char* name, std::uint32_t* first) {
        *first = 0;
        return std::strcmp(name, "127.0.0.1") == 0;
    };
    EXPECT_EQ(CallVernak({RXSTRING{9, const_cast<char*>(host)}, Arg("1"), Arg("m")}).result, "0");
}

TEST_F(VernakFunction, ACallerBufferTooSmallIsReplaced) {
    char tiny[4] = {'#', '#', '#', '#'};
    RXSTRING result{sizeof tiny, tiny};
    RXSTRING args[] = {Arg("h"), Arg("1"), Arg("m")};
    // Forces the result VERNAK_SO_CREATE_ERR, whose 20 characters cannot fit into four bytes.
    gPlatform.socket = FailingSocket;
    ASSERT_EQ(VERNAK("VERNAK", 3, args, nullptr, &result), 0u);
    // The result must come in a new buffer, with the small one left as it was.
    EXPECT_NE(result.strptr, tiny);
    EXPECT_EQ(std::string(result.strptr, result.strlength), "VERNAK_SO_CREATE_ERR");
    EXPECT_EQ(tiny[0], '#');
    // A replaced buffer belongs to the caller, who has to release it with this function.
    RexxFreeMemory(result.strptr);
}

TEST(LibraryInitTerm, ReportsSuccessAtLoadAndUnload) {
    EXPECT_EQ(LibraryInitTerm(0x1000, 0), 1u);
    EXPECT_EQ(LibraryInitTerm(0x1000, 1), 1u);
}

// --- real sockets on loopback ---

TEST(VernakOnLoopback, RefusedCallsLeakNoDescriptors) {
    const std::string port = std::to_string(UnusedLoopbackPort());
    // Taken after the helper has closed its own socket, so only the calls below can change the
    // count.
    const int before = OpenDescriptorCount();
    // The sockets stay real, since only write_stream is replaced.
    PlatformScope quiet;  // the 2,000 refusal lines go to the capture
    for (int i = 0; i < 2000; ++i)
        ASSERT_EQ(CallVernak({Arg("127.0.0.1"), Arg(port), Arg("m")}).result, "VERNAK_SO_OPEN_ERR");
    // One descriptor lost in each call would raise the count by 2000.
    EXPECT_EQ(OpenDescriptorCount(), before);
}

TEST(VernakOnLoopback, ConcurrentCallsEachSendTheirOwnMessage) {
    constexpr int kThreads = 16, kCalls = 200;
    LoopbackServer server;
    const std::string port = std::to_string(server.port());
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // Thread t adds 7 * t dots, so thread 0 adds none and thread 15 adds 105.
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                // Messages of different lengths, so that a torn record shows.
                const std::string message = "thread " + std::to_string(t) + " call " +
                                            std::to_string(i) +
                                            std::string(static_cast<std::size_t>(t * 7), '.');
                if (CallVernak({Arg("127.0.0.1"), Arg(port), Arg(message)}).result != "0")
                    ++failures;
            }
        });
    }
    // The lambdas refer to locals of this test, so the threads have to end before it goes on.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    const auto records = server.WaitForConnections(kThreads * kCalls);
    ASSERT_EQ(records.size(), static_cast<std::size_t>(kThreads * kCalls));
    std::set<std::string> messages;
    for (const std::string& record : records) {
        ASSERT_EQ(record.size(), 258u);
        // c_str() ends the copy at the first zero byte after the tag.
        const std::string text = record.substr(2).c_str();
        // The rest of the field must be zero: a text of 20 bytes is followed by 236 zeros. The
        // tail of another thread's longer message would show here.
        EXPECT_EQ(record.substr(2 + text.size()), std::string(256 - text.size(), '\0'));
        messages.insert(text);
    }
    // All 16 * 200 = 3200 expected texts differ and exactly 3200 records came in, so finding each
    // text in the set means that none was lost or sent twice.
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kCalls; ++i)
            EXPECT_EQ(messages.count("thread " + std::to_string(t) + " call " + std::to_string(i) +
                                     std::string(static_cast<std::size_t>(t * 7), '.')),
                      1u);
}

}  // namespace
