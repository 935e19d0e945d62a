// The built vernak binary, run as a user runs it, against a receiver on
// 127.0.0.1: the bytes on the wire and the exit statuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/cli/cli_test_support.h"
#include "tests/support/loopback_server.h"
#include "tests/support/run_process.h"

namespace {

// Starts the binary as a separate process and hands back its exit code and both streams. A test
// that sends needs its LoopbackServer first, because the port option is built from the running
// server, and asks for the received connections after the processes have ended. The settings of
// the child are out of reach, so results are judged by the wire, the streams and the exit status
// alone.
ProcessResult RunVernak(std::vector<std::string> options) {
    options.insert(options.begin(), VERNAK_BINARY);
    return RunProcess(options, {}, {}, std::chrono::seconds(20));
}

std::string Port(const LoopbackServer& server) { return "-p" + std::to_string(server.port()); }

TEST(VernakBinary, TagBytesOnTheWire) {
    // The tag travels as its low 16 bits, least significant byte first: 256 is 0x0100 and goes out
    // as 00 01, 65537 keeps only 1 and goes out as 01 00, and 32768 and -32768 share the pattern
    // 0x8000.
    const struct {
        const char* option;
        unsigned char low, high;
    } tags[] = {
        {"-t-1", 0xFF, 0xFF},    {"-t256", 0x00, 0x01},   {"-t-32768", 0x00, 0x80},
        {"-t32768", 0x00, 0x80}, {"-t65537", 0x01, 0x00}, {"-tx", 0x00, 0x00},
    };
    LoopbackServer server;
    for (const auto& t : tags) {
        const ProcessResult run = RunVernak({"-h127.0.0.1", Port(server), "-mtagged", t.option});
        EXPECT_EQ(run.exitCode, 0) << t.option << run.err;
    }
    const auto received = server.WaitForConnections(std::size(tags));
    // The loop below uses the same index for both lists, so a missing connection has to end the
    // test here.
    ASSERT_EQ(received.size(), std::size(tags));
    // One process after the other, so the connections ended in this order.
    for (std::size_t i = 0; i < received.size(); ++i) {
        ASSERT_EQ(received[i].size(), 258u) << tags[i].option;
        // The cast is needed because plain char may be signed, and 0xFF would then compare as -1
        // with 255.
        EXPECT_EQ(static_cast<unsigned char>(received[i][0]), tags[i].low) << tags[i].option;
        EXPECT_EQ(static_cast<unsigned char>(received[i][1]), tags[i].high) << tags[i].option;
        // The explicit length keeps the two zeros, which show that the text is followed by zero
        // bytes.
        EXPECT_EQ(received[i].substr(2, 8), std::string("tagged\0\0", 8));
    }
}

TEST(VernakBinary, SentQuietlyWithNullTextWithoutMessage) {
    LoopbackServer server;
    const ProcessResult run = RunVernak({"-h127.0.0.1", Port(server)});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    const auto received = server.WaitForConnections(1);
    ASSERT_EQ(received.size(), 1u);
    // Two tag bytes, four letters and 252 zeros make up the 258 bytes of a record.
    EXPECT_EQ(received[0], std::string("\0\0null", 6) + std::string(252, '\0'));
}

TEST(VernakBinary, ExitStatuses) {
    const std::uint16_t nobody = UnusedLoopbackPort();
    const struct {
        std::vector<std::string> options;
        int status;
        bool banner;
        const char* err;
    } runs[] = {
        {{"-h127.0.0.1", "-?"}, 0, true, ""},
        {{"-h127.0.0.1"}, 2, true, "not enough arguments!\n"},
        {{"-h127.0.0.1", "-p0"}, 2, true, "argl, no well portnumber!\n"},
        {{"-h127.0.0.1", "-p" + std::to_string(nobody)},
         1,
         false,
         "SocketOpen: Connection refused\n"},
    };
    // Status 0 covers a help request, 2 a refused command line and 1 a failure on the network;
    // only the last comes without the banner.
    for (const auto& r : runs) {
        const ProcessResult run = RunVernak(r.options);
        EXPECT_EQ(run.exitCode, r.status) << r.err;
        EXPECT_EQ(run.out, r.banner ? BannerText() : "");
        EXPECT_EQ(run.err, r.err);
    }
}

TEST(VernakBinary, MoreArgumentsThanTheParserTakesAreRefused) {
    // With the program name this makes 40001 entries, more than a signed 16-bit count can hold:
    // cut to 16 bits it would read as -25535.
    std::vector<std::string> options(40000, "-t1");
    const ProcessResult run = RunVernak(options);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err, "argl, more than 254 arguments!\n");
}

TEST(VernakBinary, NeedsNoCxxRuntimeLibrary) {
#ifdef VERNAK_SANITIZED_BUILD
    GTEST_SKIP() << "an instrumented binary loads the sanitizer's runtime";
#endif
    const ProcessResult ldd = RunProcess({"ldd", VERNAK_BINARY});
    if (ldd.exitCode != 0) GTEST_SKIP() << "ldd not available: " << ldd.err;
    EXPECT_EQ(ldd.out.find("libstdc++"), std::string::npos) << ldd.out;
    EXPECT_EQ(ldd.out.find("libgcc_s"), std::string::npos) << ldd.out;
}

}  // namespace
