// Every platform call that the project makes, made to fail through the seam,
// and the project's answer to it: the result or exit status, what is written,
// no socket left open, no record lost. One row per failure.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "cli/client.h"
#include "receiver/options.h"
#include "receiver/receiver.h"
#include "rexx/vernak_function.h"
#include "tests/support/fake_platform.h"
#include "tests/support/loopback_server.h"
#include "transport/sockets.h"

namespace {

using namespace std::literals;

// --- the calls underneath, which a row replaces; the seam itself counts ---

PlatformCalls gUnder;
// Atomic because the receiver's run and the sender thread meet here: the port is stored by one and
// polled by the other. Zero means that no port is known yet.
std::atomic<int> gOpened{0}, gClosed{0}, gBoundPort{0};

// Counts successes only, as a failed call leaves nothing to close.
int CountedSocket(int family, int type, int protocol) {
    const int s = gUnder.socket(family, type, protocol);
    if (s >= 0) ++gOpened;
    return s;
}
// An accepted connection is a descriptor of its own, so it has to be matched by a close just like
// a created socket.
int CountedAccept(int socket, SocketAddress* address, int* length) {
    const int s = gUnder.accept(socket, address, length);
    if (s >= 0) ++gOpened;
    return s;
}
// Counts the attempt whatever the call returns, so the row whose close reports an error still
// balances.
int CountedClose(int socket) {
    const int rc = gUnder.soclose(socket);
    ++gClosed;
    return rc;
}
// The receiver is started on port 0 and learns its real port through this call; noting it here is
// how the sender finds out where to connect. When the call fails the port stays 0 and the sender
// never connects.
int ReportingGetsockname(int socket, SocketAddress* address, int* length) {
    const int rc = gUnder.getsockname(socket, address, length);
    if (rc >= 0) gBoundPort = ntohs(address->port);
    return rc;
}
std::string gOutput;  // what the receiver wrote to standard output
// Takes standard output for the comparison and passes other descriptors on. Output for descriptor
// 1 therefore never reaches gUnder.
bool CapturedOutput(int descriptor, std::span<const std::string_view> parts) {
    if (descriptor != 1) return gUnder.write_file(descriptor, parts);
    for (const std::string_view part : parts) gOutput.append(part);
    return true;
}

// --- the failures ---

template <int Error>
int Fails() {
    // The error number is a template argument because the table of calls holds plain function
    // pointers, which cannot carry a captured value.
    errno = Error;
    return -1;
}
template <int Error, typename... Args>
int FailsWith(Args...) {
    errno = Error;
    return -1;
}
// Lets a row fail the first call only and pass the later ones on; set to zero before each row.
std::atomic<int> gCalls{0};

// --- who meets the failure, and what it answers ---

enum class Front { Vernak, Tool, Receiver, Layer };

struct Answer {
    std::string result;  // VERNAK's result string, or the exit status
    std::string out;     // the receiver's output lines
    std::string err;
};

// VERNAK to a loopback receiver (real unless a row fails a call).
Answer RunVernak() {
    // The server is there even for rows that fail before connecting, so the injected failure is
    // the only thing that goes wrong.
    LoopbackServer server;
    const std::string port = std::to_string(server.port());
    // The lengths are counted without a terminator: 9 for the address, 5 for the message. The port
    // string has to live until the call returns, since its argument only points to it.
    RXSTRING args[] = {{9, const_cast<char*>("127.0.0.1")},
                       {port.size(), const_cast<char*>(port.data())},
                       {5, const_cast<char*>("hello")}};
    // Large enough for the longest result, 20 characters and a zero, so VERNAK writes into this
    // buffer and does not allocate another.
    char buffer[256];
    RXSTRING result{sizeof buffer, buffer};
    const APIRET rc = VERNAK("VERNAK", 3, args, nullptr, &result);
    // Return code first, then the result string: "0 0" is a call that was accepted and answered 0.
    return {std::to_string(rc) + " " + std::string(result.strptr, result.strlength), "",
            CapturedStreams::err};
}

Answer RunTool() {
    LoopbackServer server;
    const std::string port = "-p" + std::to_string(server.port());
    const char* argv[] = {"vernak", "-h127.0.0.1", port.c_str(), "-mhello"};
    const int status = ClientMain(4, argv);
    return {std::to_string(status), "", CapturedStreams::err};
}

// vernakd in this process until one record is written; a sender thread
// (raw sockets, beside the seam) sends records until vernakd stops.
Answer RunReceiverOnce() {
    static ReceiverOptions options;
    // The object is static and keeps the values of the row before, so it goes back to its defaults
    // first.
    options = ReceiverOptions{};
    // Port 0 lets the system choose a free one, which keeps runs from colliding; it is also the
    // number that the expected messages for a failed start show.
    options.port = 0;
    options.maxRecords = 1;
    options.idleTimeoutSeconds = 5;
    std::atomic<bool> done{false};
    std::thread sender([&] {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // Three ways out: the receiver has ended, 20 records have been sent, or ten seconds have
        // passed. The last two keep a receiver that never stops from holding this thread for ever.
        for (int n = 1; !done && n <= 20 && std::chrono::steady_clock::now() < deadline;) {
            if (gBoundPort == 0) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            // Called directly and not through gPlatform, so the sender is neither counted nor hit
            // by the row's failure.
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<std::uint16_t>(gBoundPort.load()));
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
                char record[258] = {};
                // Leaves the first two bytes zero, which is tag 0. The number goes up only for a
                // connection that was made, so the name in the output tells which connection
                // delivered the record.
                std::snprintf(record + 2, 256, "record%d", n++);
                ::send(fd, record, sizeof record, MSG_NOSIGNAL);
                ::shutdown(fd, SHUT_WR);
                char scratch[16];
                // Waits until the receiver closes its side or the connection breaks. Without this
                // the next record could be on its way before the first is dealt with, and the
                // record numbers in the rows would no longer be certain.
                while (::recv(fd, scratch, sizeof scratch, 0) > 0) {
                }
            }
            ::close(fd);
        }
    });
    const int status = RunReceiver(options);
    // Has to come before the join: when the receiver did not start, the sender is still waiting
    // for a port and ends early only through this flag.
    done = true;
    sender.join();
    // Time stamps differ from run to run: keep the lines from the peer on.
    std::string lines;
    for (std::size_t at = 0; at < gOutput.size();) {
        const std::size_t end = gOutput.find('\n', at);
        const std::string line = gOutput.substr(at, end - at);
        // Drops everything up to the first blank. A peer without an address leaves two blanks in a
        // row, and the second one stays, which is why the inet_ntoa row expects a line that begins
        // with a blank.
        lines += line.substr(line.find(' ') + 1) + "\n";
        at = end + 1;
    }
    return {std::to_string(status), lines, CapturedStreams::err};
}

Answer RunShutdown() {
    int s = -1;
    SocketCreate(&s);
    // No connection is needed, as the injected call fails anyway. The close follows regardless of
    // the result, so that the count of sockets balances.
    const int shut = SocketShutdown(s, 1);
    const int closed = SocketClose(s);
    return {std::to_string(shut) + " " + std::to_string(closed), "", CapturedStreams::err};
}

struct FaultRow {
    const char* call;
    Front front;
    // Changes gUnder in the usual case, so that the counting wrappers stay in front of the failing
    // call. It runs after they are installed.
    void (*inject)();
    std::string_view result;
    std::string_view out;
    std::string_view err;  // exact, or a prefix when it ends in "..."
};

const FaultRow kFaults[] = {
    // The REXX function: a result string for each, the socket always closed.
    {"socket", Front::Vernak, [] { gUnder.socket = FailsWith<EMFILE, int, int, int>; },
     "0 VERNAK_SO_CREATE_ERR", "", ""},
    {"gethostbyname", Front::Vernak,
     [] { gUnder.gethostbyname = [](const char*, std::uint32_t*) { return false; }; },
     "0 VERNAK_SO_OPEN_ERR", "", "unknown host : 127.0.0.1\n"},
    {"connect", Front::Vernak,
     [] { gUnder.connect = FailsWith<ENETUNREACH, int, const SocketAddress*, int>; },
     "0 VERNAK_SO_OPEN_ERR", "", "SocketOpen: Network is unreachable\n"},
    {"send", Front::Vernak, [] { gUnder.send = FailsWith<EPIPE, int, const void*, int, int>; },
     "0 0", "", ""},
    {"soclose", Front::Vernak,
     [] {
         // Really closes the descriptor before reporting the error; otherwise the test itself
         // would leak one.
         gUnder.soclose = [](int s) {
             PlatformDefaults().soclose(s);
             errno = EIO;
             return -1;
         };
     },
     "0 0", "", ""},
    {"write_stream", Front::Vernak,
     [] {
         // The connection must fail as well, or there would be no message to write.
         gUnder.connect = FailsWith<ECONNREFUSED, int, const SocketAddress*, int>;
         // Set in gPlatform itself, because the test installs no wrapper for this entry that would
         // lead to gUnder.
         gPlatform.write_stream = [](Stream, std::span<const std::string_view>) { return false; };
     },
     "0 VERNAK_SO_OPEN_ERR", "", ""},
    // The tool: an exit status and one line (its other failures: cli tests).
    {"sock_init", Front::Tool, [] { gUnder.sock_init = [] { return 1; }; }, "1", "",
     "SocketInit() == FALSE"},
    {"send (short)", Front::Tool,
     [] { gUnder.send = [](int, const void*, int, int) { return 100; }; }, "1", "",
     "vernak: the record went out short: 100 of 258 bytes sent\n"},
    // The receiver: it does not start, or it goes on and loses no record.
    {"socket", Front::Receiver, [] { gUnder.socket = FailsWith<EMFILE, int, int, int>; }, "1", "",
     "vernakd: cannot create a socket: Too many open files\n"},
    {"bind", Front::Receiver,
     [] { gUnder.bind = FailsWith<EADDRINUSE, int, const SocketAddress*, int>; }, "1", "",
     "vernakd: cannot listen on port 0: Address already in use\n"},
    {"listen", Front::Receiver, [] { gUnder.listen = FailsWith<EACCES, int, int>; }, "1", "",
     "vernakd: cannot listen on port 0: Permission denied\n"},
    {"set_nonblocking", Front::Receiver, [] { gUnder.set_nonblocking = FailsWith<EINVAL, int>; },
     "1", "", "vernakd: cannot listen on port 0: Invalid argument\n"},
    {"getsockname", Front::Receiver,
     [] { gUnder.getsockname = FailsWith<ENOBUFS, int, SocketAddress*, int*>; }, "1", "",
     "vernakd: cannot start: No buffer space available\n"},
    {"watch_signals", Front::Receiver, [] { gUnder.watch_signals = Fails<EMFILE>; }, "1", "",
     "vernakd: cannot start: Too many open files\n"},
    {"poll", Front::Receiver, [] { gUnder.poll = FailsWith<ENOMEM, PollEntry*, int, int>; }, "1",
     "", "vernakd: listening on port ...vernakd: poll failed: Cannot allocate memory\n"},
    {"accept (once)", Front::Receiver,
     [] {
         gUnder.accept = [](int s, SocketAddress* a, int* l) {
             // The connection that met the failure stays in the listener's queue, so the next
             // accept takes it and the output still shows record1.
             if (gCalls++ == 0) {
                 errno = EMFILE;
                 return -1;
             }
             // Goes to the defaults and not to gUnder.accept, which is this very function by now
             // and would call itself without end.
             return PlatformDefaults().accept(s, a, l);
         };
     },
     "0", "127.0.0.1 0 record1\n", "vernakd: listening on port ..."},
    {"inet_ntoa", Front::Receiver,
     [] { gUnder.inet_ntoa = [](std::uint32_t, char*) { return false; }; }, "0", " 0 record1\n",
     "vernakd: listening on port ..."},
    {"recv (once)", Front::Receiver,
     [] {
         gUnder.recv = [](int s, void* b, int n, int f) {
             // Here the first connection is lost with its record and is reported; the sender's
             // next one delivers record2, the line that the row expects.
             if (gCalls++ == 0) {
                 errno = ECONNRESET;
                 return -1;
             }
             return PlatformDefaults().recv(s, b, n, f);
         };
     },
     "0", "127.0.0.1 0 record2\n",
     "vernakd: listening on port ...vernakd: 127.0.0.1: connection failed after 0 of 258 "
     "bytes, no record: Connection reset by peer\n"},
    {"write_file", Front::Receiver,
     [] {
         gUnder.write_file = [](int, std::span<const std::string_view>) {
             errno = ENOSPC;
             return false;
         };
         // Replaces CapturedOutput too, since that would take the record's line itself and the
         // failure would never be met. The record is then expected inside the error message.
         gPlatform.write_file = gUnder.write_file;
     },
     "0", "",
     "vernakd: listening on port ...vernakd: 127.0.0.1: its record could not be written "
     "(No space left on device): ...Z 127.0.0.1 0 record1\n"},
    // The layer's own: no front end shuts a connection down.
    {"shutdown", Front::Layer, [] { gUnder.shutdown = FailsWith<ENOTCONN, int, int>; }, "0 0", "",
     ""},
};

// "..." in a pattern stands for any text.
bool MatchesPattern(std::string_view text, std::string_view pattern) {
    // Matches the piece before the first gap at the start of the text, then tries each possible
    // length for the gap and recurses for the rest. With text "a12b" and pattern "a...b", the
    // tails "12b" and "2b" fail and "b" matches.
    const std::size_t gap = pattern.find("...");
    if (gap == std::string_view::npos) return text == pattern;
    if (!text.starts_with(pattern.substr(0, gap))) return false;
    text.remove_prefix(gap);
    const std::string_view rest = pattern.substr(gap + 3);
    // The end of the text is tried as well: a pattern that closes with a gap leaves an empty rest,
    // and only the empty tail equals that.
    for (std::size_t skip = 0; skip <= text.size(); ++skip)
        if (MatchesPattern(text.substr(skip), rest)) return true;
    return false;
}

void PrintTo(const FaultRow& row, std::ostream* out) { *out << row.call; }

class FaultTable : public ::testing::TestWithParam<FaultRow> {};

TEST_P(FaultTable, EachFailureHasItsAnswer) {
    const FaultRow& row = GetParam();
    PlatformScope scope;
    // Starts again from the real calls, so a failure injected by an earlier row does not carry
    // over.
    gUnder = PlatformDefaults();
    gOpened = gClosed = gBoundPort = gCalls = 0;
    gOutput.clear();
    gPlatform.socket = CountedSocket;
    gPlatform.accept = CountedAccept;
    gPlatform.soclose = CountedClose;
    gPlatform.getsockname = ReportingGetsockname;
    gPlatform.write_file = CapturedOutput;
    // The entries that pass straight on go to gUnder as well.
    gPlatform.sock_init = [] { return gUnder.sock_init(); };
    // Each wrapper looks gUnder up when it is called, not now, so a replacement made later by the
    // row still takes effect.
    gPlatform.gethostbyname = [](const char* n, std::uint32_t* a) {
        return gUnder.gethostbyname(n, a);
    };
    gPlatform.connect = [](int s, const SocketAddress* a, int l) {
        return gUnder.connect(s, a, l);
    };
    gPlatform.send = [](int s, const void* b, int n, int f) { return gUnder.send(s, b, n, f); };
    gPlatform.bind = [](int s, const SocketAddress* a, int l) { return gUnder.bind(s, a, l); };
    gPlatform.listen = [](int s, int b) { return gUnder.listen(s, b); };
    gPlatform.inet_ntoa = [](std::uint32_t a, char* t) { return gUnder.inet_ntoa(a, t); };
    gPlatform.recv = [](int s, void* b, int n, int f) { return gUnder.recv(s, b, n, f); };
    gPlatform.shutdown = [](int s, int h) { return gUnder.shutdown(s, h); };
    gPlatform.poll = [](PollEntry* e, int n, int ms) { return gUnder.poll(e, n, ms); };
    gPlatform.set_nonblocking = [](int s) { return gUnder.set_nonblocking(s); };
    gPlatform.watch_signals = [] { return gUnder.watch_signals(); };
    // Last of the set-up: earlier, the assignments above would undo what a row puts into gUnder or
    // directly into gPlatform.
    row.inject();

    Answer answer;
    switch (row.front) {
    case Front::Vernak:
        answer = RunVernak();
        break;
    case Front::Tool:
        answer = RunTool();
        break;
    case Front::Receiver:
        answer = RunReceiverOnce();
        break;
    case Front::Layer:
        answer = RunShutdown();
        break;
    }
    EXPECT_EQ(answer.result, row.result);
    EXPECT_EQ(answer.out, row.out);
    EXPECT_TRUE(MatchesPattern(answer.err, row.err)) << answer.err;
    // Compared after the front end has returned, when each socket it opened or accepted must have
    // been closed. A row whose socket call fails passes with zero on both sides.
    EXPECT_EQ(gOpened.load(), gClosed.load()) << "sockets left open";
}

// The front end is part of the name because calls such as socket and send occur under more than
// one, and GoogleTest needs unique names. It also takes only letters, digits and underscores, so
// "send (short)" for the tool becomes send__short__Tool.
std::string RowName(const ::testing::TestParamInfo<FaultRow>& info) {
    std::string name = std::string(info.param.call) + "_" +
                       (info.param.front == Front::Vernak  ? "Vernak"
                        : info.param.front == Front::Tool  ? "Tool"
                        : info.param.front == Front::Layer ? "Layer"
                                                           : "Receiver");
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Calls, FaultTable, ::testing::ValuesIn(kFaults), RowName);

}  // namespace
