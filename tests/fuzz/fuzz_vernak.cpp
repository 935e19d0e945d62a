// VERNAK over any argument count (0 to 5), null pointers, lengths and
// contents, with the whole platform seam faked: no network is touched, and
// the input also decides how each platform call answers. Every argument
// (and the argument array) ends its own heap block, so a read past its
// length is an AddressSanitizer report.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <optional>
#include <vector>

#include "rexx/vernak_function.h"
#include "tests/fuzz/fuzz_support.h"
#include "transport/log_record.h"

namespace {

// Drives one VERNAK call per input and compares what it did with what the script allows.
// LLVMFuzzerTestOneInput fills gScript and the arguments from the input, installs the table from
// FakePlatform, makes the call and puts the default table back. The fakes read their answers from
// gScript and record sockets, lookups, connects and sends there, stopping at once on a call out of
// order. The final checks then read gScript and the captured streams, so both must be reset before
// each call.
constexpr int kMaxSockets = 4;

// How the fake platform answers, and what it saw.
struct Script {
    int socketValue = 3;  // negative: creation fails
    bool resolves = true;
    std::uint32_t address = 0;
    int connectResult = 0;
    int sendResult = kRecordSize;
    int closeResult = 0;

    int created = 0;
    // handles and closes run in parallel: closes[i] counts the soclose calls for handles[i], and
    // only the first created entries are in use.
    std::array<int, kMaxSockets> handles{};
    std::array<int, kMaxSockets> closes{};
    std::optional<std::string> lookedUp;
    std::optional<SocketAddress> connectedTo;
    int connects = 0, sends = 0, errorLines = 0;
    std::array<unsigned char, kRecordSize> sent{};
};

Script gScript;

// Closed handles are still found, since entries are never removed; -1 means the number was not
// handed out in this run.
int Find(int socket) {
    for (int i = 0; i < gScript.created; ++i)
        if (gScript.handles[static_cast<std::size_t>(i)] == socket) return i;
    return -1;
}

// A live handle: created here and not closed yet.
bool IsOpen(int socket) {
    const int at = Find(socket);
    return at >= 0 && gScript.closes[static_cast<std::size_t>(at)] == 0;
}

int FakeSocket(int family, int type, int protocol) {
    FUZZ_CHECK(family == kAddressFamilyInet && type == kSocketStream && protocol == 0);
    FUZZ_CHECK(gScript.created < kMaxSockets);
    if (gScript.socketValue < 0) return gScript.socketValue;
    // Successive sockets get different numbers, such as 3 and then 4, so closes can be counted per
    // socket. The script may start at 0, which is a valid handle too.
    const int handle = gScript.socketValue + gScript.created;
    gScript.handles[static_cast<std::size_t>(gScript.created++)] = handle;
    return handle;
}

bool FakeGetHostByName(const char* name, std::uint32_t* firstAddress) {
    FUZZ_CHECK(name != nullptr && !gScript.lookedUp);
    gScript.lookedUp = name;
    if (gScript.resolves) *firstAddress = gScript.address;
    return gScript.resolves;
}

int FakeConnect(int socket, const SocketAddress* address, int length) {
    FUZZ_CHECK(IsOpen(socket) && length == static_cast<int>(sizeof(SocketAddress)));
    ++gScript.connects;
    gScript.connectedTo = *address;
    return gScript.connectResult;
}

void FakePsockErrno(const char* prefix) {
    ++gScript.errorLines;
    // Both parts go out in one CaptureWrite call, so this diagnostic counts as a single error
    // write.
    const std::string_view parts[] = {prefix, " Connection refused\n"};
    fuzz::CaptureWrite(Stream::Error, parts);
}

int FakeSend(int socket, const void* bytes, int length, int /*flags*/) {
    FUZZ_CHECK(IsOpen(socket) && gScript.connects == 1 && gScript.connectResult >= 0);
    // The increment sits inside the check, which evaluates its condition once; a second send in
    // one run makes it 2 and aborts.
    FUZZ_CHECK(length == kRecordSize && ++gScript.sends == 1);
    std::memcpy(gScript.sent.data(), bytes, kRecordSize);
    return gScript.sendResult;
}

int FakeSoclose(int socket) {
    // A repeated close is only counted here; the check for exactly one close per handle after the
    // call catches it.
    const int at = Find(socket);
    FUZZ_CHECK(at >= 0);
    ++gScript.closes[static_cast<std::size_t>(at)];
    return gScript.closeResult;
}

// Every call that VERNAK may not make stops the run.
template <typename Result, typename... Arguments>
Result Forbidden(Arguments...) {
    FUZZ_CHECK(false);
    return Result{};
}

PlatformCalls FakePlatform() {
    // Starting from the defaults keeps the entries not replaced below, such as bswap, as they are.
    PlatformCalls calls = PlatformDefaults();
    calls.sock_init = Forbidden<int>;
    calls.socket = FakeSocket;
    calls.gethostbyname = FakeGetHostByName;
    calls.connect = FakeConnect;
    calls.psock_errno = FakePsockErrno;
    calls.send = FakeSend;
    calls.soclose = FakeSoclose;
    calls.bind = Forbidden<int, int, const SocketAddress*, int>;
    calls.listen = Forbidden<int, int, int>;
    calls.accept = Forbidden<int, int, SocketAddress*, int*>;
    calls.recv = Forbidden<int, int, void*, int, int>;
    calls.shutdown = Forbidden<int, int, int>;
    calls.inet_ntoa = Forbidden<bool, std::uint32_t, char*>;
    calls.poll = Forbidden<int, PollEntry*, int, int>;
    calls.set_nonblocking = Forbidden<int, int>;
    calls.getsockname = Forbidden<int, int, SocketAddress*, int*>;
    calls.open_append = Forbidden<int, const char*>;
    calls.write_file = Forbidden<bool, int, std::span<const std::string_view>>;
    calls.close_file = Forbidden<int, int>;
    calls.watch_signals = Forbidden<int>;
    calls.write_stream = fuzz::CaptureWrite;
    return calls;
}

struct Argument {
    bool omitted;
    std::string bytes;
};

void CheckSent(std::string_view message) {
    // Message "ab\0cd" gives the text "ab", expected in sent[2] and sent[3] with the zero in
    // sent[4]. Bytes after that zero are not compared.
    const std::string_view text = fuzz::UpToZero(message).substr(0, kTextMaxLength);
    FUZZ_CHECK(gScript.sent[0] == 0 && gScript.sent[1] == 0);  // VERNAK writes no tag
    FUZZ_CHECK(std::memcmp(gScript.sent.data() + 2, text.data(), text.size()) == 0);
    FUZZ_CHECK(gScript.sent[2 + text.size()] == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider provider(data, size);
    // The fuzzer calls this function many times in one process, so the counters of the previous
    // input must go first.
    gScript = Script{};
    gScript.socketValue = provider.ConsumeBool() ? -provider.ConsumeIntegralInRange<int>(1, 3)
                                                 : provider.ConsumeIntegralInRange<int>(0, 1000);
    gScript.resolves = provider.ConsumeBool();
    gScript.address = provider.ConsumeIntegral<std::uint32_t>();
    gScript.connectResult = provider.ConsumeIntegralInRange<int>(-2, 1);
    // Short and failed sends are included, yet the checks below expect the answer "0" whatever
    // send or soclose returned.
    gScript.sendResult = provider.ConsumeIntegralInRange<int>(-1, kRecordSize);
    gScript.closeResult = provider.ConsumeBool() ? -1 : 0;
    // Only the byte value 0xff selects the null case, one value in 256, so that null pointers do
    // not crowd out the other cases.
    const bool nullArray = provider.ConsumeIntegral<std::uint8_t>() == 0xff;
    const bool nullResult = provider.ConsumeIntegral<std::uint8_t>() == 0xff;
    // 256 bytes is what Regina supplies; a smaller or missing buffer is replaced.
    const auto resultSize = provider.ConsumeIntegralInRange<std::size_t>(0, 256);
    const auto argc = provider.ConsumeIntegralInRange<ULONG>(0, 5);
    std::vector<Argument> arguments;
    for (ULONG i = 0; i < argc; ++i) {
        const bool omitted = provider.ConsumeIntegral<std::uint8_t>() >= 0xf0;
        const auto length = provider.ConsumeIntegralInRange<std::size_t>(0, 400);
        // May yield fewer than length bytes when the input runs out, so later code goes by
        // bytes.size().
        arguments.push_back({omitted, provider.ConsumeBytesAsString(length)});
    }

    std::vector<std::unique_ptr<char[]>> storage;
    std::unique_ptr<RXSTRING[]> argv(new RXSTRING[argc]);
    for (ULONG i = 0; i < argc; ++i) {
        const Argument& argument = arguments[i];
        // An omitted argument has a null pointer, while a given but empty one has a non-null
        // pointer and length 0.
        storage.push_back(argument.omitted ? nullptr : fuzz::ExactCopy(argument.bytes));
        // Growing storage moves the owning pointers but not the character blocks, so the addresses
        // kept in argv remain valid.
        argv[i].strptr = storage.back().get();
        argv[i].strlength = argument.omitted ? 0 : argument.bytes.size();
    }
    std::unique_ptr<char[]> resultBuffer(new char[resultSize == 0 ? 1 : resultSize]);
    // The fill lets the checks show that a refused call left the buffer alone.
    std::memset(resultBuffer.get(), '#', resultSize == 0 ? 1 : resultSize);
    RXSTRING result{resultSize, resultSize == 0 ? nullptr : resultBuffer.get()};
    const RXSTRING before = result;

    gPlatform = FakePlatform();
    fuzz::gCaptured.Reset();
    const APIRET rc = VERNAK("VERNAK", argc, nullArray ? nullptr : argv.get(), "SESSION",
                             nullResult ? nullptr : &result);
    gPlatform = PlatformDefaults();
    const fuzz::Captured& seen = fuzz::gCaptured;

    const auto present = [&](ULONG i) { return argc > i && !arguments[i].omitted; };
    const bool mustRefuse = argc < 1 || argc > 3 || nullArray || nullResult || !present(0) ||
                            arguments[0].bytes.empty();
    FUZZ_CHECK(rc == 0 || rc == kIncorrectCall);
    // Checked in one direction only: a call outside mustRefuse may also be refused, but must then
    // pass the untouched checks below.
    FUZZ_CHECK(!(mustRefuse && rc == 0));
    FUZZ_CHECK(seen.outWrites == 0);
    for (int i = 0; i < gScript.created; ++i)
        FUZZ_CHECK(gScript.closes[static_cast<std::size_t>(i)] == 1);

    if (rc == kIncorrectCall) {
        // Refused: nothing touched.
        FUZZ_CHECK(gScript.created == 0 && !gScript.lookedUp && seen.errWrites == 0);
        FUZZ_CHECK(result.strptr == before.strptr && result.strlength == before.strlength);
        for (std::size_t i = 0; i < resultSize; ++i) FUZZ_CHECK(resultBuffer[i] == '#');
        return 0;
    }

    const std::string_view answer{result.strptr, result.strlength};
    FUZZ_CHECK(result.strptr != nullptr && result.strptr[result.strlength] == '\0');
    FUZZ_CHECK(answer == "0" || answer == "VERNAK_SO_CREATE_ERR" || answer == "VERNAK_SO_OPEN_ERR");
    if (gScript.socketValue < 0) {
        FUZZ_CHECK(answer == "VERNAK_SO_CREATE_ERR" && gScript.created == 0);
        FUZZ_CHECK(!gScript.lookedUp && seen.errWrites == 0);
    } else {
        FUZZ_CHECK(gScript.created == 1);
        const std::string_view host = fuzz::UpToZero(arguments[0].bytes);
        if (gScript.lookedUp) FUZZ_CHECK(*gScript.lookedUp == host);
        const bool opened = gScript.lookedUp && gScript.resolves && gScript.connectResult >= 0;
        if (!opened) {
            // One diagnostic line: the unknown host or the socket error.
            FUZZ_CHECK(answer == "VERNAK_SO_OPEN_ERR" && gScript.sends == 0 && seen.errWrites == 1);
            if (gScript.errorLines == 0)
                FUZZ_CHECK(seen.err == "unknown host : " + std::string(host) + "\n");
        } else {
            FUZZ_CHECK(answer == "0" && gScript.sends == 1 && seen.errWrites == 0);
            FUZZ_CHECK(gScript.connectedTo->address == gScript.address);
            const std::string_view port = present(1) ? std::string_view(arguments[1].bytes) : "";
            // The text "65551" leaves 65551 - 65536 = 15 before bswap; an omitted port is treated
            // as empty text, whose value is 0.
            FUZZ_CHECK(gScript.connectedTo->port ==
                       PlatformDefaults().bswap(fuzz::ReferenceDecimalLow16(fuzz::UpToZero(port))));
            CheckSent(present(2) ? std::string_view(arguments[2].bytes) : "");
        }
    }
    // A replaced result buffer belongs to the caller and goes back through RexxFreeMemory; the
    // original one is owned by resultBuffer.
    if (result.strptr != resultBuffer.get()) RexxFreeMemory(result.strptr);
    return 0;
}
