// The socket layer: plain functions, one platform call each (through the
// seam in platform.h), no state of their own. Truth values are 1 or 0; byte
// counts are 0 or more, or -1. Handles are the caller's from the moment an
// operation stores them until the caller passes them to SocketClose: no
// operation closes a handle by itself.
#pragma once

#include <cstdint>
#include <string_view>

// --- client side ---

// 1 when the socket library is ready for use.
int SocketInit();
// Makes a TCP stream socket; stores the platform's value in *socket (also a
// failure's negative value) and returns 1 when it is 0 or more.
int SocketCreate(int* socket);
// Resolves `hostname` and connects `socket` to its first address on `port`
// (host byte order). On failure writes one line to standard error
// ("unknown host : NAME" or the socket error behind "SocketOpen:") and
// returns 0; the socket stays open.
int SocketOpen(int socket, const char* hostname, std::uint16_t port);
// One send of `length` bytes: the count taken, maybe fewer, or -1.
int SocketWrite(int socket, const void* bytes, int length);
// The platform's close: 0, or -1.
int SocketClose(int socket);

// Writes "unknown host : NAME\n" to standard error as one line. SocketOpen's
// diagnostic, shared with callers that refuse a name before any lookup.
void ReportUnknownHost(std::string_view hostname);

// --- listening and receiving side ---

// Binds to `port` on every local IPv4 address. Note the order: port first.
int SocketBind(std::uint16_t port, int socket);
// 1 only when the platform's listen returns exactly 0.
int SocketListen(int socket, int backlog);
// Accepts the next connection: stores the new handle (or the platform's
// negative value) in *client and the peer's dotted address, NUL-terminated,
// in `peerText` (16 bytes suffice). Null places return 0 and leave the
// connection queued.
int SocketAccept(int socket, int* client, char* peerText);
// One receive of at most `length` bytes: the count (0 at end of stream) or -1.
int SocketRead(int socket, void* buffer, int length);
// As SocketRead, leaving the bytes queued.
int SocketPeek(int socket, void* buffer, int length);
// Ends receiving (0), sending (1) or both (2); the handle stays open.
int SocketShutdown(int socket, int how);
