// The platform seam: every call that the socket layer and the front ends make
// into the operating system goes through this one table, so that another
// platform is one new file (platform_posix.cpp is Linux's) and a test can make
// any single call fail, fall short or record its arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// The IPv4 address record as the socket interface lays it out: 16 bytes.
struct SocketAddress {
    std::uint16_t family;    // host byte order
    std::uint16_t port;      // network byte order
    std::uint32_t address;   // network byte order
    std::uint8_t filler[8];  // all zero
};
static_assert(sizeof(SocketAddress) == 16);

inline constexpr std::uint16_t kAddressFamilyInet = 2;
inline constexpr int kSocketStream = 1;
inline constexpr int kRecvPeek = 2;
inline constexpr int kAddressTextSize = 16;  // "255.255.255.255" and a NUL

enum class Stream { Output = 1, Error = 2 };

// One descriptor watched by poll, laid out as the system's pollfd.
struct PollEntry {
    int socket;
    short events;
    short revents;
};
inline constexpr short kPollIn = 0x001;
inline constexpr short kPollErr = 0x008;
inline constexpr short kPollHup = 0x010;
inline constexpr short kPollInvalid = 0x020;
inline constexpr short kPollPeerClosed = 0x2000;  // the peer has shut down its sending side

// What a signal asks of a long-running receiver.
enum class SignalRequest { None, Reopen, Stop };

struct PlatformCalls {
    // 0 when the socket library is ready.
    int (*sock_init)();
    // A new handle of 0 or more, or a negative value.
    int (*socket)(int family, int type, int protocol);
    // True and the first IPv4 address (network byte order) when `name`
    // resolves; safe to call from several threads at once.
    bool (*gethostbyname)(const char* name, std::uint32_t* firstAddress);
    // Host to network byte order.
    std::uint16_t (*bswap)(std::uint16_t value);
    // 0 or more when connected, negative on failure.
    int (*connect)(int socket, const SocketAddress* address, int length);
    // Writes `prefix`, a blank and the text of the last socket error as one
    // line to standard error.
    void (*psock_errno)(const char* prefix);
    // Bytes taken, or -1. Never raises a signal on a broken connection.
    int (*send)(int socket, const void* bytes, int length, int flags);
    // 0 when closed, -1 on failure.
    int (*soclose)(int socket);

    int (*bind)(int socket, const SocketAddress* address, int length);
    int (*listen)(int socket, int backlog);
    // The new handle or a negative value; fills `address` and `*length`.
    int (*accept)(int socket, SocketAddress* address, int* length);
    // Dotted-decimal text of `address` (network byte order) into `text`,
    // which holds kAddressTextSize bytes; false if it cannot be converted.
    bool (*inet_ntoa)(std::uint32_t address, char* text);
    int (*recv)(int socket, void* buffer, int length, int flags);
    int (*shutdown)(int socket, int how);

    // Writes the parts to the stream as one write, so that lines from
    // several threads never interleave. Returns false if not all was written.
    bool (*write_stream)(Stream stream, std::span<const std::string_view> parts);

    // --- for the receiver, vernakd ---

    // Waits at most `milliseconds` (-1: no limit) for one of the entries to
    // be ready; the number ready, 0 on time-out or interruption, -1 on error.
    int (*poll)(PollEntry* entries, int count, int milliseconds);
    // Makes accept on a listening socket fail instead of waiting when the
    // connection that poll announced has gone meanwhile. 0, or -1.
    int (*set_nonblocking)(int socket);
    // The local address a socket is bound to (the real port after port 0).
    int (*getsockname)(int socket, SocketAddress* address, int* length);
    // Milliseconds since 1970-01-01 UTC, for time stamps.
    std::int64_t (*realtime_ms)();
    // Milliseconds of a clock that never jumps, for time-outs.
    std::int64_t (*monotonic_ms)();
    // Opens `path` for appending, creating it if need be: a descriptor or -1.
    int (*open_append)(const char* path);
    // Writes all the parts to the descriptor (1 is standard output), in one
    // write where the system allows. Returns false if not all was written.
    bool (*write_file)(int descriptor, std::span<const std::string_view> parts);
    // 0, or -1.
    int (*close_file)(int descriptor);
    // Turns SIGHUP, SIGTERM and SIGINT into requests that take_signal hands
    // out, and returns a descriptor that poll reports readable while one is
    // pending; ignores SIGPIPE. -1 on failure.
    int (*watch_signals)();
    // The oldest pending request, or None.
    SignalRequest (*take_signal)();
    // The system's text for the last failed call, such as "Address already
    // in use", in `text` (`size` bytes); returns `text`.
    const char* (*last_error)(char* text, int size);
};

// The table in force. Production code only reads it; tests swap entries and
// restore them (see PlatformDefaults()).
extern PlatformCalls gPlatform;

// The real calls of this platform.
const PlatformCalls& PlatformDefaults();
