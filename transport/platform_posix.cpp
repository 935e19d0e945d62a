// The platform seam on POSIX systems (Linux): BSD sockets, the reentrant
// resolver and writev on file descriptors 1 and 2.
#include "transport/platform.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

static_assert(sizeof(sockaddr_in) == sizeof(SocketAddress));
static_assert(AF_INET == kAddressFamilyInet);
static_assert(SOCK_STREAM == kSocketStream);
static_assert(MSG_PEEK == kRecvPeek);
static_assert(INET_ADDRSTRLEN == kAddressTextSize);
static_assert(sizeof(pollfd) == sizeof(PollEntry));
static_assert(offsetof(pollfd, revents) == offsetof(PollEntry, revents));
static_assert(POLLIN == kPollIn && POLLERR == kPollErr && POLLHUP == kPollHup &&
              POLLNVAL == kPollInvalid && POLLRDHUP == kPollPeerClosed);

namespace {

sockaddr_in ToSockaddr(const SocketAddress& address) {
    sockaddr_in native{};
    native.sin_family = static_cast<sa_family_t>(address.family);
    native.sin_port = address.port;
    native.sin_addr.s_addr = address.address;
    return native;
}

SocketAddress FromSockaddr(const sockaddr_in& native) {
    return SocketAddress{native.sin_family, native.sin_port, native.sin_addr.s_addr, {}};
}

int PosixSockInit() { return 0; }

int PosixSocket(int family, int type, int protocol) { return ::socket(family, type, protocol); }

// A name of digits and dots (not ending in a dot) is an address to the
// resolver, which then answers without a lookup; answering it here gives the
// same result without the resolver's per-call allocation.
bool IsNumericAddress(const char* name) {
    const std::size_t length = std::strlen(name);
    return length > 0 && name[length - 1] != '.' && std::strspn(name, "0123456789.") == length;
}

bool PosixGetHostByName(const char* name, std::uint32_t* firstAddress) {
    if (IsNumericAddress(name)) {
        in_addr parsed{};
        if (inet_aton(name, &parsed) == 0) return false;
        std::memcpy(firstAddress, &parsed.s_addr, 4);
        return true;
    }
    hostent entry{};
    hostent* result = nullptr;
    int lookupError = 0;
    // Room for the aliases and address list of any ordinary host; a lookup
    // that needs more fails, which reads as "does not resolve".
    char scratch[8192];
    if (gethostbyname_r(name, &entry, scratch, sizeof scratch, &result, &lookupError) != 0 ||
        result == nullptr || result->h_addrtype != AF_INET || result->h_length != 4 ||
        result->h_addr_list == nullptr || result->h_addr_list[0] == nullptr)
        return false;
    std::memcpy(firstAddress, result->h_addr_list[0], 4);
    return true;
}

std::uint16_t PosixBswap(std::uint16_t value) { return htons(value); }

int PosixConnect(int socket, const SocketAddress* address, int length) {
    const sockaddr_in native = ToSockaddr(*address);
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&native),
                  static_cast<socklen_t>(length)) == 0)
        return 0;
    if (errno != EINTR) return -1;
    // An interrupted connect goes on in the background and must not be
    // started again: wait for it to finish and take its outcome.
    pollfd waiting{socket, POLLOUT, 0};
    int ready;
    do {
        ready = ::poll(&waiting, 1, -1);
    } while (ready < 0 && errno == EINTR);
    int error = 0;
    socklen_t errorLength = sizeof error;
    if (ready < 0 || ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &errorLength) != 0)
        return -1;
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

bool PosixWriteFile(int descriptor, std::span<const std::string_view> parts) {
    constexpr std::size_t kMaxParts = 16;
    if (parts.size() > kMaxParts) return false;
    iovec vectors[kMaxParts];
    std::size_t count = 0;
    for (const std::string_view part : parts) {
        if (part.empty()) continue;
        vectors[count].iov_base = const_cast<char*>(part.data());
        vectors[count].iov_len = part.size();
        ++count;
    }
    // One writev, so that lines from several threads never interleave; a
    // short write (a full pipe, a signal) goes on from where it stopped.
    iovec* next = vectors;
    while (count > 0) {
        ssize_t written = ::writev(descriptor, next, static_cast<int>(count));
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        while (count > 0 && static_cast<std::size_t>(written) >= next->iov_len) {
            written -= static_cast<ssize_t>(next->iov_len);
            ++next;
            --count;
        }
        if (count > 0) {
            next->iov_base = static_cast<char*>(next->iov_base) + written;
            next->iov_len -= static_cast<std::size_t>(written);
        }
    }
    return true;
}

bool PosixWriteStream(Stream stream, std::span<const std::string_view> parts) {
    return PosixWriteFile(static_cast<int>(stream), parts);
}

const char* PosixLastError(char* text, int size) {
    const int error = errno;
    // The GNU strerror_r returns its text, in `text` or in static storage.
    const char* description = strerror_r(error, text, static_cast<std::size_t>(size));
    if (description != text) {
        std::strncpy(text, description, static_cast<std::size_t>(size) - 1);
        text[size - 1] = '\0';
    }
    errno = error;
    return text;
}

void PosixPsockErrno(const char* prefix) {
    const int error = errno;
    char text[256];
    const std::string_view parts[] = {prefix, " ", PosixLastError(text, sizeof text), "\n"};
    gPlatform.write_stream(Stream::Error, std::span<const std::string_view>(parts));
    errno = error;
}

int PosixSend(int socket, const void* bytes, int length, int flags) {
    ssize_t sent;
    do {
        // MSG_NOSIGNAL: a reset connection must not raise SIGPIPE and kill
        // the host process (the REXX interpreter); it fails with EPIPE.
        sent = ::send(socket, bytes, static_cast<std::size_t>(length), flags | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent < 0 ? -1 : static_cast<int>(sent);
}

int PosixSoclose(int socket) {
    // Linux releases the descriptor even when close reports EINTR, so it is
    // never retried.
    return ::close(socket) == 0 ? 0 : -1;
}

int PosixBind(int socket, const SocketAddress* address, int length) {
    const sockaddr_in native = ToSockaddr(*address);
    return ::bind(socket, reinterpret_cast<const sockaddr*>(&native),
                  static_cast<socklen_t>(length));
}

int PosixListen(int socket, int backlog) { return ::listen(socket, backlog); }

int PosixAccept(int socket, SocketAddress* address, int* length) {
    sockaddr_in native{};
    socklen_t nativeLength = sizeof native;
    int rc;
    do {
        rc = ::accept(socket, reinterpret_cast<sockaddr*>(&native), &nativeLength);
    } while (rc < 0 && errno == EINTR);
    if (rc >= 0) {
        *address = FromSockaddr(native);
        *length = static_cast<int>(nativeLength);
    }
    return rc;
}

bool PosixInetNtoa(std::uint32_t address, char* text) {
    in_addr native{};
    native.s_addr = address;
    return inet_ntop(AF_INET, &native, text, kAddressTextSize) != nullptr;
}

int PosixRecv(int socket, void* buffer, int length, int flags) {
    ssize_t received;
    do {
        received = ::recv(socket, buffer, static_cast<std::size_t>(length), flags);
    } while (received < 0 && errno == EINTR);
    return received < 0 ? -1 : static_cast<int>(received);
}

int PosixShutdown(int socket, int how) { return ::shutdown(socket, how); }

int PosixPoll(PollEntry* entries, int count, int milliseconds) {
    // An interruption (a signal) reads as a time-out: the caller looks at its
    // clocks and its signal descriptor again either way.
    const int ready =
        ::poll(reinterpret_cast<pollfd*>(entries), static_cast<nfds_t>(count), milliseconds);
    return ready < 0 && errno == EINTR ? 0 : ready;
}

int PosixSetNonblocking(int socket) {
    const int flags = ::fcntl(socket, F_GETFL);
    return flags < 0 || ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) < 0 ? -1 : 0;
}

int PosixGetsockname(int socket, SocketAddress* address, int* length) {
    sockaddr_in native{};
    socklen_t nativeLength = sizeof native;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&native), &nativeLength) != 0) return -1;
    *address = FromSockaddr(native);
    *length = static_cast<int>(nativeLength);
    return 0;
}

std::int64_t Milliseconds(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::int64_t PosixRealtimeMs() { return Milliseconds(CLOCK_REALTIME); }
std::int64_t PosixMonotonicMs() { return Milliseconds(CLOCK_MONOTONIC); }

int PosixOpenAppend(const char* path) {
    int fd;
    do {
        fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int PosixCloseFile(int descriptor) { return ::close(descriptor) == 0 ? 0 : -1; }

// The self-pipe: the handler writes one byte per signal, the receiver's poll
// watches the reading end. Both ends are non-blocking, so a flood of signals
// can neither block the handler nor the reader.
int gSignalPipe[2] = {-1, -1};

void OnSignal(int number) {
    const int saved = errno;
    const char request =
        static_cast<char>(number == SIGHUP ? SignalRequest::Reopen : SignalRequest::Stop);
    [[maybe_unused]] const ssize_t ignored = ::write(gSignalPipe[1], &request, 1);
    errno = saved;
}

int PosixWatchSignals() {
    if (gSignalPipe[0] < 0 && ::pipe2(gSignalPipe, O_NONBLOCK | O_CLOEXEC) != 0) return -1;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // A closed output pipe must show as a failed write, not end the process.
    if (::sigaction(SIGHUP, &action, nullptr) != 0 || ::sigaction(SIGTERM, &action, nullptr) != 0 ||
        ::sigaction(SIGINT, &action, nullptr) != 0 || ::sigaction(SIGPIPE, &ignore, nullptr) != 0)
        return -1;
    return gSignalPipe[0];
}

SignalRequest PosixTakeSignal() {
    char request = 0;
    if (gSignalPipe[0] < 0 || ::read(gSignalPipe[0], &request, 1) != 1) return SignalRequest::None;
    return static_cast<SignalRequest>(request);
}

constexpr PlatformCalls kPosixCalls = {
    PosixSockInit,   PosixSocket,         PosixGetHostByName, PosixBswap,        PosixConnect,
    PosixPsockErrno, PosixSend,           PosixSoclose,       PosixBind,         PosixListen,
    PosixAccept,     PosixInetNtoa,       PosixRecv,          PosixShutdown,     PosixWriteStream,
    PosixPoll,       PosixSetNonblocking, PosixGetsockname,   PosixRealtimeMs,   PosixMonotonicMs,
    PosixOpenAppend, PosixWriteFile,      PosixCloseFile,     PosixWatchSignals, PosixTakeSignal,
    PosixLastError,
};

}  // namespace

PlatformCalls gPlatform = kPosixCalls;

const PlatformCalls& PlatformDefaults() { return kPosixCalls; }
