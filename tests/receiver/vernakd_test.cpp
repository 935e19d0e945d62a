// The built vernakd, end to end on 127.0.0.1: records from REXX, from the
// vernak tool and from raw senders arrive as lines; broken connections give
// warnings and no lines; signals, limits, the allow list and a busy port.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <set>
#include <thread>

#include "tests/receiver/vernakd_process.h"
#include "tests/support/loopback_server.h"
#include "tests/support/run_process.h"

namespace {

// The groups are time, peer, tag with an optional minus, and text. The text may be empty or
// contain spaces, as it takes the rest of the line.
const std::regex kTextLine(R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z) (\S+) (-?\d+) (.*))");

// "PEER TAG TEXT" of a text line, checked for its time stamp.
std::string WithoutTime(const std::string& line) {
    std::smatch parts;
    // A bad line comes back marked, so the caller's comparison fails and shows the line itself.
    if (!std::regex_match(line, parts, kTextLine)) return "malformed: " + line;
    return parts[2].str() + " " + parts[3].str() + " " + parts[4].str();
}

std::string TempPath(const std::string& name) {
    // The process number keeps test programs that run at the same time apart. A leftover file is
    // removed because tests wait for the path to appear or to have content, and an old file would
    // satisfy them at once.
    const std::string path =
        ::testing::TempDir() + "vernakd_" + std::to_string(::getpid()) + "_" + name;
    std::remove(path.c_str());
    return path;
}

TEST(Vernakd, RecordsFromARexxProgramArriveAsLines) {
    // Port 0 lets the system pick a free port, which is then read from the listening line. After
    // the second record vernakd ends by itself, so no signal is needed.
    VernakdProcess vernakd({"--port", "0", "--max-records", "2"});
    ASSERT_NE(vernakd.port(), 0) << vernakd.Err();
    // In REXX `'09'x` and `'0a'x` are the tab and newline characters themselves, so the second
    // message carries raw control bytes. Each `say` prints the result of one call, hence two lines
    // of `0`.
    const std::string program =
        "parse arg port\n"
        "call RxFuncAdd 'VERNAK', 'vavedeza', 'VERNAK'\n"
        "say VERNAK('127.0.0.1', port, 'hello from rexx')\n"
        "say VERNAK('127.0.0.1', port, 'tab' || '09'x || 'line' || '0a'x || 'end')\n";
    const ProcessResult rexx = RunProcess(
        {"regina", WriteTempFile("vernakd_hello.rexx", program), std::to_string(vernakd.port())},
        {std::string("LD_LIBRARY_PATH=") + VAVEDEZA_DIR});
    EXPECT_EQ(rexx.out, "0\n0\n") << rexx.err;
    EXPECT_EQ(vernakd.Wait(), 0) << "--max-records 2 ends it";
    const std::vector<std::string> lines = Lines(vernakd.Out());
    ASSERT_EQ(lines.size(), 2u) << vernakd.Out();
    EXPECT_EQ(WithoutTime(lines[0]), "127.0.0.1 0 hello from rexx");
    // The expected text holds a backslash and a letter, not the control characters: the newline
    // inside the message must not start a second output line.
    EXPECT_EQ(WithoutTime(lines[1]), "127.0.0.1 0 tab\\tline\\nend");
    EXPECT_EQ(vernakd.Err().find("warning"), std::string::npos);
    EXPECT_EQ(Lines(vernakd.Err()).size(), 1u) << "only the listening line: " << vernakd.Err();
}

#ifdef VERNAK_BINARY
TEST(Vernakd, ARecordFromTheVernakToolArrivesWithItsTag) {
    VernakdProcess vernakd({"-p0", "--max-records=1", "--format", "json"});
    ASSERT_NE(vernakd.port(), 0) << vernakd.Err();
    const ProcessResult tool =
        RunProcess({VERNAK_BINARY, "-h127.0.0.1", "-p" + std::to_string(vernakd.port()),
                    "-mfrom the \"tool\"", "-t-7"});
    EXPECT_EQ(tool.exitCode, 0) << tool.err;
    EXPECT_EQ(vernakd.Wait(), 0);
    const std::string out = vernakd.Out();
    // The match starts after the time, which varies, and includes the closing brace, which shows
    // that no `bytes` member follows for valid text.
    EXPECT_NE(out.find(R"("peer":"127.0.0.1","tag":-7,"text":"from the \"tool\""})"),
              std::string::npos)
        << out;
}
#endif

TEST(Vernakd, InvalidUtf8KeepsItsExactBytesInJson) {
    VernakdProcess vernakd({"-p", "0", "--format=json", "--max-records", "1"});
    ASSERT_NE(vernakd.port(), 0);
    ASSERT_TRUE(SendAndClose(vernakd.port(), Record(3, "a\xff")));
    EXPECT_EQ(vernakd.Wait(), 0);
    // The bytes 61 and ff are `Yf8=` in base64, while the text shows `a` and one replacement
    // character. The fragment runs to the newline, so nothing may follow `bytes`.
    EXPECT_NE(vernakd.Out().find("\"tag\":3,\"text\":\"a\xef\xbf\xbd\",\"bytes\":\"Yf8=\"}\n"),
              std::string::npos)
        << vernakd.Out();
}

TEST(Vernakd, ShortOverlongAndIdleConnectionsGiveWarnings) {
    VernakdProcess vernakd({"-p", "0", "--idle-timeout", "1"});
    ASSERT_NE(vernakd.port(), 0);
    const std::uint16_t port = vernakd.port();

    // Only the first 100 of the 258 bytes are sent before the close, and the warning has to give
    // both numbers.
    ASSERT_TRUE(SendAndClose(port, Record(1, "short").substr(0, 100)));
    EXPECT_TRUE(vernakd.WaitForErr(
        "vernakd: 127.0.0.1: connection ended after 100 of 258 bytes, no record\n"))
        << vernakd.Err();

    // Five bytes too many bring a warning and a close, but the record before them was complete and
    // still becomes a line, as checked below.
    ASSERT_TRUE(SendAndClose(port, Record(2, "overlong") + "extra"));
    EXPECT_TRUE(
        vernakd.WaitForErr("vernakd: 127.0.0.1: bytes after the record, connection closed\n"))
        << vernakd.Err();

    const int idle = ConnectLoopback(port);
    ASSERT_GE(idle, 0);
    // Ten bytes and then silence: the limit is for completing a record, so having sent something
    // does not save the connection. The wait of 5 s leaves room above the 1 s limit.
    ASSERT_EQ(::send(idle, "0123456789", 10, 0), 10);
    EXPECT_TRUE(PeerCloses(idle, 5s)) << "vernakd closes an idle connection";
    ::close(idle);
    EXPECT_TRUE(vernakd.WaitForErr("vernakd: 127.0.0.1: idle, no record within 1 s, closed\n"))
        << vernakd.Err();

    // Sent last, to show that vernakd still serves after the three bad connections. Exactly two
    // lines, overlong and valid, also prove that the short and idle ones produced none.
    ASSERT_TRUE(SendAndClose(port, Record(4, "valid")));
    ASSERT_TRUE(vernakd.WaitForLines(2));
    const std::vector<std::string> lines = Lines(vernakd.Out());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(WithoutTime(lines[0]), "127.0.0.1 2 overlong");
    EXPECT_EQ(WithoutTime(lines[1]), "127.0.0.1 4 valid");
    vernakd.Signal(SIGTERM);
    EXPECT_EQ(vernakd.Wait(), 0);
}

TEST(Vernakd, FiftyIdleConnectionsDoNotHoldUpARecord) {
    // The idle limit of 120 s is far above the 20 s wait for the record, so a timeout cannot free
    // the connections and hide a blocked server.
    VernakdProcess vernakd({"-p", "0", "--idle-timeout", "120"});
    ASSERT_NE(vernakd.port(), 0);
    std::vector<int> idle;
    for (int i = 0; i < 50; ++i) {
        idle.push_back(ConnectLoopback(vernakd.port()));
        ASSERT_GE(idle.back(), 0);
        // Every other connection sends 7 bytes, so the record has to get past 25 silent
        // connections and 25 with a record begun.
        if (i % 2 == 0) {
            ASSERT_EQ(::send(idle.back(), "partial", 7, 0), 7);
        }
    }
    ASSERT_TRUE(SendAndClose(vernakd.port(), Record(9, "not held up")));
    ASSERT_TRUE(vernakd.WaitForLines(1, 20s));
    EXPECT_EQ(WithoutTime(Lines(vernakd.Out())[0]), "127.0.0.1 9 not held up");
    // Still open: none of them has been closed to make room.
    for (const int fd : idle) EXPECT_FALSE(PeerCloses(fd, 0ms));
    // The idle sockets are still open here, so the stop has to work with 50 unfinished
    // connections.
    vernakd.Signal(SIGTERM);
    EXPECT_EQ(vernakd.Wait(), 0);
    for (const int fd : idle) ::close(fd);
}

TEST(Vernakd, AFullTableLeavesNewConnectionsInTheBacklog) {
    VernakdProcess vernakd({"-p", "0", "--max-connections", "2", "--idle-timeout", "120"});
    ASSERT_NE(vernakd.port(), 0);
    // These two send nothing and take up both places allowed by `--max-connections 2`.
    const int first = ConnectLoopback(vernakd.port());
    const int second = ConnectLoopback(vernakd.port());
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    // Succeeds although vernakd has not accepted it: the kernel completes the connection and holds
    // the bytes until it is accepted.
    ASSERT_TRUE(SendAndClose(vernakd.port(), Record(5, "waited")));
    // This wait has to run out: a line within the half second would mean that a third connection
    // was accepted.
    EXPECT_FALSE(vernakd.WaitForLines(1, 500ms)) << "accepted beyond --max-connections";
    ::close(first);
    // Closing `first` frees a place, so the waiting connection is taken and its record written.
    // `first` never sent a byte, hence the warning about 0 of 258.
    EXPECT_TRUE(vernakd.WaitForLines(1)) << vernakd.Err();
    EXPECT_TRUE(vernakd.WaitForErr("connection ended after 0 of 258 bytes"));
    vernakd.Signal(SIGTERM);
    EXPECT_EQ(vernakd.Wait(), 0);
    ::close(second);
}

TEST(Vernakd, EightConcurrentSendersAllArriveExactlyOnce) {
    constexpr int kSenders = 8, kEach = 500;
    const std::string output = TempPath("concurrent.log");
    // The limit is 8 * 500 = 4000 records, so vernakd exits by itself only when that many have
    // arrived. If some were lost, the wait below would run into its 60 s and return -1.
    VernakdProcess vernakd(
        {"-p", "0", "-o", output, "--max-records", std::to_string(kSenders * kEach)});
    ASSERT_NE(vernakd.port(), 0);
    std::vector<std::thread> senders;
    // Each thread writes only its own element, so no lock is needed, and the values are read after
    // the joins.
    std::vector<int> failures(kSenders, 0);
    for (int s = 0; s < kSenders; ++s) {
        // `s` is captured by value because the loop goes on changing it while the threads run.
        senders.emplace_back([&, s] {
            for (int r = 0; r < kEach; ++r) {
                const std::string text =
                    "sender " + std::to_string(s) + " record " + std::to_string(r);
                if (!SendAndClose(vernakd.port(), Record(static_cast<std::int16_t>(s), text)))
                    ++failures[static_cast<std::size_t>(s)];
            }
        });
    }
    for (auto& t : senders) t.join();
    EXPECT_EQ(failures, std::vector<int>(kSenders, 0));
    ASSERT_EQ(vernakd.Wait(60s), 0) << vernakd.Err();
    // The senders' records may mix in any order, so order is ignored. A multiset still counts
    // repeats: a record written twice would go unnoticed in a plain set.
    std::multiset<std::string> got;
    for (const std::string& line : FileLines(output)) got.insert(WithoutTime(line));
    std::multiset<std::string> expected;
    for (int s = 0; s < kSenders; ++s) {
        for (int r = 0; r < kEach; ++r)
            expected.insert("127.0.0.1 " + std::to_string(s) + " sender " + std::to_string(s) +
                            " record " + std::to_string(r));
    }
    EXPECT_EQ(got, expected);
    // With `-o` the lines go to the file alone.
    EXPECT_EQ(vernakd.Out(), "");
}

TEST(Vernakd, StopSignalsDropUnfinishedConnectionsAndExitZero) {
    for (const int number : {SIGTERM, SIGINT}) {
        // A fresh vernakd for each signal, since the first one ends it.
        VernakdProcess vernakd({"-p", "0"});
        ASSERT_NE(vernakd.port(), 0);
        // The ten bytes are sent before the complete record, and the signal waits for that
        // record's line. A signal sent sooner could find fewer than ten bytes read, and the
        // warning expected below would differ.
        const int unfinished = ConnectLoopback(vernakd.port());
        ASSERT_EQ(::send(unfinished, "0123456789", 10, 0), 10);
        ASSERT_TRUE(SendAndClose(vernakd.port(), Record(1, "before the stop")));
        ASSERT_TRUE(vernakd.WaitForLines(1));
        vernakd.Signal(number);
        EXPECT_EQ(vernakd.Wait(), 0) << number;
        EXPECT_NE(
            vernakd.Err().find("vernakd: 127.0.0.1: dropped at shutdown after 10 of 258 bytes\n"),
            std::string::npos)
            << vernakd.Err();
        EXPECT_TRUE(PeerCloses(unfinished, 2s));
        ::close(unfinished);
        // The port number is still known after the exit, and a new connection to it must be
        // refused.
        EXPECT_EQ(ConnectLoopback(vernakd.port()), -1) << "no longer listening";
    }
}

TEST(Vernakd, HangupReopensAnOutputFileThatWasMovedAway) {
    const std::string output = TempPath("rotated.log");
    const std::string moved = output + ".1";
    // TempPath clears only the name it returns, so the moved file's name is cleared separately.
    std::remove(moved.c_str());
    VernakdProcess vernakd({"-p", "0", "--output", output});
    ASSERT_NE(vernakd.port(), 0);
    ASSERT_TRUE(SendAndClose(vernakd.port(), Record(1, "before rotation")));
    // WaitForLines watches standard output only, so the file is polled, at most 500 times 10 ms,
    // or 5 s.
    for (int i = 0; i < 500 && FileLines(output).empty(); ++i) std::this_thread::sleep_for(10ms);
    // Renaming does not affect the file vernakd has open: until it reopens the path, its output
    // still goes to the moved file.
    ASSERT_EQ(std::rename(output.c_str(), moved.c_str()), 0);
    vernakd.Signal(SIGHUP);
    // The path appearing again is the sign that the signal has been handled. If the second record
    // were sent before that, it could still land in the moved file.
    for (int i = 0; i < 500 && ::access(output.c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(::access(output.c_str(), F_OK), 0) << "SIGHUP did not reopen " << output;
    ASSERT_TRUE(SendAndClose(vernakd.port(), Record(2, "after rotation")));
    for (int i = 0; i < 500 && FileLines(output).empty(); ++i) std::this_thread::sleep_for(10ms);
    vernakd.Signal(SIGTERM);
    EXPECT_EQ(vernakd.Wait(), 0);
    // Both files are read after the exit, when no more can be written. One line in each shows that
    // nothing was lost, repeated or put in the wrong file.
    const auto before = FileLines(moved), after = FileLines(output);
    ASSERT_EQ(before.size(), 1u);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(WithoutTime(before[0]), "127.0.0.1 1 before rotation");
    EXPECT_EQ(WithoutTime(after[0]), "127.0.0.1 2 after rotation");
}

TEST(Vernakd, AllowListRefusesLoopbackUnread) {
    VernakdProcess vernakd({"-p", "0", "--allow", "10.0.0.0/8", "--allow", "192.168.0.0/16"});
    ASSERT_NE(vernakd.port(), 0);
    // This client sends nothing, so the close can only come from its address, which is in neither
    // range. The idle limit, 10 s by default, is longer than the 5 s waited here.
    const int refused = ConnectLoopback(vernakd.port());
    ASSERT_GE(refused, 0);
    EXPECT_TRUE(PeerCloses(refused, 5s));
    ::close(refused);
    EXPECT_TRUE(
        vernakd.WaitForErr("vernakd: 127.0.0.1: not in the allowed ranges, closed unread\n"));
    ASSERT_TRUE(SendAndClose(vernakd.port(), Record(1, "refused")));
    // This wait has to run out, as a complete record from a refused address must not become a
    // line.
    EXPECT_FALSE(vernakd.WaitForLines(1, 300ms));
    vernakd.Signal(SIGTERM);
    EXPECT_EQ(vernakd.Wait(), 0);
    EXPECT_EQ(vernakd.Out(), "");
}

TEST(Vernakd, APortInUseExitsOneNamingThePortAndTheReason) {
    // Holds its port until the test ends, so vernakd cannot listen there.
    LoopbackServer occupant;
    const std::string port = std::to_string(occupant.port());
    const ProcessResult run = RunProcess({VERNAKD_BINARY, "-p", port}, {}, {}, 10s);
    EXPECT_EQ(run.exitCode, 1);
    // The whole of standard error is compared, so no usage text may follow: that belongs to
    // command line errors, which exit with 2 rather than 1.
    EXPECT_EQ(run.err, "vernakd: cannot listen on port " + port + ": Address already in use\n");
    EXPECT_EQ(run.out, "");
}

TEST(Vernakd, CommandLineErrorsHelpAndVersion) {
    // `out` and `err` are compared only as the start of each stream, so an empty string there
    // matches anything.
    const struct {
        std::vector<std::string> arguments;
        int exitCode;
        const char* out;  // the start of standard output
        const char* err;  // the start of standard error
    } rows[] = {
        {{"--bogus"}, 2, "", "vernakd: unknown option '--bogus'\nusage: vernakd [options]\n"},
        {{"--port", "70000"}, 2, "", "vernakd: invalid value '70000' for --port"},
        {{"--idle-timeout"}, 2, "", "vernakd: option '--idle-timeout' needs a value\nusage:"},
        {{"--help"}, 0, "usage: vernakd [options]\n", ""},
        {{"-h"}, 0, "usage: vernakd [options]\n", ""},
        {{"--version"}, 0, "vernakd 1", ""},
    };
    for (const auto& row : rows) {
        std::vector<std::string> argv{VERNAKD_BINARY};
        argv.insert(argv.end(), row.arguments.begin(), row.arguments.end());
        const ProcessResult run = RunProcess(argv, {}, {}, 10s);
        EXPECT_EQ(run.exitCode, row.exitCode) << row.arguments[0];
        EXPECT_EQ(run.out.substr(0, std::string_view(row.out).size()), row.out);
        EXPECT_EQ(run.err.substr(0, std::string_view(row.err).size()), row.err);
        // Settles what the empty strings leave open: on success standard error must be empty, and
        // on failure it must include the usage text, recognised by one of its option lines.
        if (row.exitCode == 0)
            EXPECT_EQ(run.err, "");
        else
            EXPECT_NE(run.err.find("--max-connections N"), std::string::npos);
    }
}

TEST(Vernakd, AnOutputThatCannotBeOpenedExitsOne) {
    const ProcessResult run =
        RunProcess({VERNAKD_BINARY, "-p", "0", "-o", "/nonexistent/dir/x.log"}, {}, {}, 10s);
    EXPECT_EQ(run.exitCode, 1);
    // The exact comparison also shows that no listening line came first: vernakd gives up on the
    // output before it announces a port.
    EXPECT_EQ(run.err, "vernakd: cannot open /nonexistent/dir/x.log: No such file or directory\n");
}

}  // namespace
