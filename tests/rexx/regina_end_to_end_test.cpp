// REXX programs under the real regina interpreter load libvavedeza.so,
// register VERNAK and send records to a receiver on loopback.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/loopback_server.h"
#include "tests/support/run_process.h"

namespace {

using namespace std::literals;

// The dynamic loader reads this variable when a process starts, so it has to be in the child's
// environment before the interpreter runs. RxFuncAdd then finds the library by its bare name.
const std::string kLibraryPath = "LD_LIBRARY_PATH="s + VAVEDEZA_DIR;

// Runs a REXX program whose first line registers VERNAK.
ProcessResult RunRexx(const std::string& body, const std::vector<std::string>& args = {}) {
    // The registration ends with a newline, so the body starts on a line of its own.
    const std::string program = "call RxFuncAdd 'VERNAK', 'vavedeza', 'VERNAK'\n" + body;
    // RunProcess compares argv[0] with "regina" to choose the environment in a sanitizer build, so
    // this name has to match there.
    std::vector<std::string> argv{"regina", WriteTempFile("program.rexx", program)};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, {kLibraryPath});
}

// The 258-byte image of a record that carries `text`, tag 0.
std::string RecordImage(const std::string& text) {
    // The s suffix keeps the two zero bytes of the tag. A plain "\0\0" would convert to an empty
    // string and shift the text by two.
    std::string image = "\0\0"s + text;
    // 258 is 2 tag bytes plus a 256-byte text field: "abc" makes 5 bytes and gets 253 zeros. A
    // text over 255 bytes would leave no room for its terminator.
    image.resize(258, '\0');
    return image;
}

TEST(VernakUnderRegina, SendsExactRecords) {
    LoopbackServer server;
    // Each line sends one message and says its result and the result's length.
    const ProcessResult run = RunRexx(R"(
parse arg port
call send 'abc'
call send 'z'
call send ''
call send copies('A', 255)
call send copies('B', 300)
call send 'ab' || '00'x || 'cd'
call send xrange('80'x, 'ff'x) || '09 0a 0d'x || 'end'
exit 0
send: r = VERNAK('127.0.0.1', port, arg(1)); say r length(r); return
)",
                                      {std::to_string(server.port())});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // Seven calls give seven equal lines, also for the empty message, the one that is too long and
    // the one with a zero byte inside.
    EXPECT_EQ(run.out, "0 1\n0 1\n0 1\n0 1\n0 1\n0 1\n0 1\n");
    EXPECT_EQ(run.err, "");

    // The counter is an int because a char could not go past 0xff to end the loop. It yields 128
    // bytes, 0x80 to 0xff.
    std::string highBytes;
    for (int c = 0x80; c <= 0xff; ++c) highBytes += static_cast<char>(c);
    // Two records differ from what was sent: 300 B's are cut to 255, and 'ab', a zero byte and
    // 'cd' end at the zero byte.
    const std::vector<std::string> expected = {
        RecordImage("abc"),
        RecordImage("z"),
        RecordImage(""),
        RecordImage(std::string(255, 'A')),
        RecordImage(std::string(255, 'B')),
        RecordImage("ab"),
        RecordImage(highBytes + "\t\n\rend"),
    };
    // The program calls VERNAK one call after another, and the comparison by index relies on the
    // connections ending in that order.
    const auto received = server.WaitForConnections(expected.size());
    ASSERT_EQ(received.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(received[i], expected[i]) << i;
    // The first record, byte for byte: 00 00 'abc' 00 and 252 zero bytes.
    EXPECT_EQ(received[0].substr(0, 6), "\0\0abc\0"s);
    // The 255-byte message ends with its terminator in the record's last byte.
    EXPECT_EQ(received[3][256], 'A');
    EXPECT_EQ(received[3][257], '\0');
}

TEST(VernakUnderRegina, PortTexts) {
    LoopbackServer server;
    const std::string port = std::to_string(server.port());
    // Port 40000 gives 105536, whose low sixteen bits are 40000 again, so this text has to reach
    // the same server.
    const std::string wrapped = std::to_string(server.port() + 65536);
    // The interpreter joins its arguments with a blank and parse splits them again. A literal that
    // touches a variable is joined to it without a blank, so '+'port becomes +40000.
    const ProcessResult run = RunRexx(R"(
parse arg port wrapped
say VERNAK('127.0.0.1', port, 'plain')
say VERNAK('127.0.0.1', ' 'port, 'blank')
say VERNAK('127.0.0.1', '+'port, 'plus')
say VERNAK('127.0.0.1', port'abc', 'trailing')
say VERNAK('127.0.0.1', '0'port, 'zero')
say VERNAK('127.0.0.1', wrapped, 'wrapped')
)",
                                      {port, wrapped});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "0\n0\n0\n0\n0\n0\n");
    const auto received = server.WaitForConnections(6);
    ASSERT_EQ(received.size(), 6u);
    const char* texts[] = {"plain", "blank", "plus", "trailing", "zero", "wrapped"};
    // Each text names the port form it was sent with, so a mismatch shows which form went astray.
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(received[i], RecordImage(texts[i]));
}

TEST(VernakUnderRegina, FailuresGiveTheirResultStrings) {
    // The port has been bound and released, so a connect is refused as long as no other process
    // takes it meanwhile.
    const std::string refused = std::to_string(UnusedLoopbackPort());
    const ProcessResult run = RunRexx(R"(
parse arg port
r = VERNAK('127.0.0.1', port, 'nobody listens'); say r length(r)
r = VERNAK('   ', port, 'blank host'); say r length(r)
)",
                                      {refused});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "VERNAK_SO_OPEN_ERR 18\nVERNAK_SO_OPEN_ERR 18\n");
    // Both calls return the same string; only standard error tells them apart. The blank host
    // keeps its three blanks after the blank that follows the colon.
    EXPECT_EQ(run.err, "SocketOpen: Connection refused\nunknown host :    \n");
}

TEST(VernakUnderRegina, BadCallsRaiseError40) {
    const char* calls[] = {
        "VERNAK()",
        "VERNAK('127.0.0.1', 1, 'm', 'extra')",
        "VERNAK('', 1, 'm')",
        "VERNAK(, 1, 'm')",
        "VERNAK('127.0.0.1')",
        "VERNAK('127.0.0.1', , 'm')",
    };
    for (const char* call : calls) {
        // On a syntax condition REXX jumps to the label syntax with the error number in rc, so
        // 'returned' appears only if the call came back.
        const ProcessResult trapped = RunRexx("signal on syntax\nr = "s + call +
                                              "\nsay 'returned' r\nexit\nsyntax: say 'error' rc\n");
        EXPECT_EQ(trapped.out, "error 40\n") << call << trapped.err;
        // Untrapped, the interpreter reports it and ends the program.
        const ProcessResult untrapped = RunRexx("r = "s + call + "\nsay 'returned'\n");
        EXPECT_NE(untrapped.err.find("Error 40"), std::string::npos) << call;
        EXPECT_NE(untrapped.err.find("Incorrect call to routine"), std::string::npos) << call;
        EXPECT_EQ(untrapped.out, "") << call;
    }
}

TEST(VernakUnderRegina, AResettingPeerNeverKillsTheProgram) {
    // The race between the reset and connect decides the outcome of a call, so the program accepts
    // both '0' and the open error and counts anything else.
    LoopbackServer server(LoopbackServer::Mode::ResetOnAccept);
    const ProcessResult run = RunRexx(R"(
parse arg port
bad = 0
do i = 1 to 200
  r = VERNAK('127.0.0.1', port, 'message' i)
  if r \= '0' & r \= 'VERNAK_SO_OPEN_ERR' then bad = bad + 1
end
say 'done' bad
)",
                                      {std::to_string(server.port())});
    // RunProcess sets this field only when a signal ended the child.
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "done 0\n");
    // A reset that arrives before connect has returned fails the connect.
    std::string err = run.err;
    // Each turn removes one such line, 37 bytes with its newline, until none is left. What remains
    // is output the test does not expect.
    for (std::size_t at;
         (at = err.find("SocketOpen: Connection reset by peer\n")) != std::string::npos;)
        err.erase(at, 37);
    EXPECT_EQ(err, "");
}

TEST(SharedObject, ExportsVernakAlone) {
    // The posix format puts the symbol's name first on each line, and --defined-only leaves out
    // the symbols the library imports.
    const ProcessResult symbols =
        RunProcess({"nm", "-D", "--defined-only", "--format=posix", VAVEDEZA_FILE});
    ASSERT_EQ(symbols.exitCode, 0) << symbols.err;
    std::vector<std::string> names;
    for (std::size_t at = 0; at < symbols.out.size();) {
        // A last line without a newline makes find return npos; substr then takes the rest, and
        // the same npos ends the loop.
        const std::size_t end = symbols.out.find('\n', at);
        const std::string line = symbols.out.substr(at, end - at);
        names.push_back(line.substr(0, line.find(' ')));
        at = end == std::string::npos ? end : end + 1;
    }
    // The toolchain's startup files can add these two, so they say nothing about the library's own
    // exports.
    std::erase_if(names, [](const std::string& n) { return n == "_init" || n == "_fini"; });
    EXPECT_EQ(names, std::vector<std::string>{"VERNAK"});
}

}  // namespace
