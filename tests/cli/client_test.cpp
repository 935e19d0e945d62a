// The start-up check and the main sequence in process, with single platform
// calls made to fail through the seam: exit status, streams, and no socket
// left open on any path.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "cli/client.h"
#include "tests/cli/cli_test_support.h"
#include "tests/support/fake_platform.h"
#include "tests/support/loopback_server.h"
#include "transport/log_record.h"

namespace {

using SockInit = int (*)();
constexpr SockInit kFailingStarts[] = {[] { return 1; }, [] { return -1; }};

TEST(ClientInit, SocketLibraryThatDoesNotStartWritesOnlyItsMarker) {
    const ArgumentVector args({"-h127.0.0.1", "-p514"});
    for (const SockInit start : kFailingStarts) {
        PlatformScope scope;
        gPlatform.sock_init = start;
        EXPECT_EQ(ClientInit(static_cast<std::int16_t>(args.count()), args.argv()), 0);
        EXPECT_EQ(CapturedStreams::out, "");
        EXPECT_EQ(CapturedStreams::err, "SocketInit() == FALSE");
    }
}

struct RunCase {
    const char* name;
    void (*tamper)();  // swaps platform calls, or nullptr
    const char* host;  // nullptr: 127.0.0.1 on a port where nothing listens
    int status;
    const char* err;
    bool banner;
};

const RunCase kRuns[] = {
    {"Sent", nullptr, "127.0.0.1", kExitSent, "", false},
    {"SocketLibraryDoesNotStart", [] { gPlatform.sock_init = kFailingStarts[0]; }, "127.0.0.1",
     kExitFailed, "SocketInit() == FALSE", false},
    {"NoSocket",
     [] {
         gPlatform.socket = [](int, int, int) {
             errno = EMFILE;
             return -1;
         };
     },
     "127.0.0.1", kExitFailed, "vernak: cannot create a socket: Too many open files\n", false},
    {"HostDoesNotResolve",
     [] { gPlatform.gethostbyname = [](const char*, std::uint32_t*) { return false; }; },
     "logs.invalid", kExitFailed, "unknown host : logs.invalid\n", false},
    {"ConnectRefused", nullptr, nullptr, kExitFailed, "SocketOpen: Connection refused\n", false},
    {"SendFails",
     [] {
         gPlatform.send = [](int, const void*, int, int) {
             errno = EPIPE;
             return -1;
         };
     },
     "127.0.0.1", kExitFailed, "vernak: cannot send the record: Broken pipe\n", false},
    {"SendFallsShort", [] { gPlatform.send = [](int, const void*, int, int) { return 100; }; },
     "127.0.0.1", kExitFailed, "vernak: the record went out short: 100 of 258 bytes sent\n", false},
};

// Names the row in test output.
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class ClientMainRuns : public ::testing::TestWithParam<RunCase> {};

TEST_P(ClientMainRuns, ExitStatusStreamsAndNoSocketLeft) {
    const RunCase& c = GetParam();
    auto server = std::make_unique<LoopbackServer>();
    const std::uint16_t port = c.host != nullptr ? server->port() : UnusedLoopbackPort();
    const ArgumentVector args({std::string("-h") + (c.host != nullptr ? c.host : "127.0.0.1"),
                               "-p" + std::to_string(port), "-mfrom the test"});
    const int descriptorsBefore = OpenDescriptorCount();
    PlatformScope scope;
    if (c.tamper != nullptr) c.tamper();

    EXPECT_EQ(ClientMain(args.count(), args.argv()), c.status);
    EXPECT_EQ(CapturedStreams::out, "");
    EXPECT_EQ(CapturedStreams::err, c.err);
    if (c.status == kExitSent) {
        const auto received = server->WaitForConnections(1);
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0],
                  std::string(reinterpret_cast<const char*>(&gLogRecord), kRecordSize));
    }
    server.reset();                                           // its thread's descriptors go with it
    EXPECT_EQ(OpenDescriptorCount(), descriptorsBefore - 1);  // less the listener
}

INSTANTIATE_TEST_SUITE_P(Cases, ClientMainRuns, ::testing::ValuesIn(kRuns), CaseName<RunCase>);

TEST(ClientMain, CommandLineOutcomesGiveTheirStatus) {
    const struct {
        std::vector<std::string> options;
        int status;
        const char* err;
    } outcomes[] = {
        {{"-h127.0.0.1", "-?"}, kExitSent, ""},
        {{"-h127.0.0.1", "-p0"}, kExitBadCommand, "argl, no well portnumber!\n"},
    };
    for (const auto& o : outcomes) {
        const ArgumentVector args(o.options);
        const std::string banner = BannerText();
        PlatformScope scope;
        // The socket library is not started for a line that is not accepted.
        gPlatform.sock_init = kFailingStarts[1];
        EXPECT_EQ(ClientMain(args.count(), args.argv()), o.status);
        EXPECT_EQ(CapturedStreams::out, banner);
        EXPECT_EQ(CapturedStreams::err, o.err);
    }
}

TEST(ClientMain, CountBeyondSixteenBitsIsRefusedUnread) {
    // Only the program name is there: a count that wrapped to a small value
    // or that was trusted would read beyond the vector.
    const char* const argv[] = {"vernak", nullptr};
    for (const int count : {256, 32767, 32768, 65538, 1 << 20}) {
        const std::string banner = BannerText();
        PlatformScope scope;
        EXPECT_EQ(ClientMain(count, argv), kExitBadCommand) << count;
        EXPECT_EQ(CapturedStreams::out, banner);
        EXPECT_EQ(CapturedStreams::err, "argl, more than 254 arguments!\n") << count;
    }
}

}  // namespace
