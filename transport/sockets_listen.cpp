// The listening and receiving side of the socket layer: one platform call
// each (accepting adds the address-to-text conversion, binding the byte-order
// conversion), results mapped to truth values or byte counts, no diagnostics
// and no state of their own.
#include "transport/platform.h"
#include "transport/sockets.h"

int SocketBind(std::uint16_t port, int socket) {
    // Every local address; no socket option such as address reuse is set.
    const SocketAddress address{kAddressFamilyInet, gPlatform.bswap(port), 0, {}};
    return gPlatform.bind(socket, &address, sizeof address) >= 0 ? 1 : 0;
}

int SocketListen(int socket, int backlog) { return gPlatform.listen(socket, backlog) == 0 ? 1 : 0; }

int SocketAccept(int socket, int* client, char* peerText) {
    // Refused before the platform is asked, so the connection stays queued.
    if (client == nullptr || peerText == nullptr) return 0;
    SocketAddress peer{};
    int length = sizeof peer;
    *client = gPlatform.accept(socket, &peer, &length);
    if (*client < 0) return 0;
    // The conversion's storage is ours for this call only; the caller gets
    // the text and its NUL, nothing behind it. A conversion that fails (it
    // cannot for an IPv4 address) leaves an empty text: the connection is
    // accepted all the same and its handle is the caller's.
    char text[kAddressTextSize] = {};
    if (!gPlatform.inet_ntoa(peer.address, text)) text[0] = '\0';
    text[kAddressTextSize - 1] = '\0';
    int i = 0;
    do {
        peerText[i] = text[i];
    } while (text[i++] != '\0');
    return 1;
}

namespace {

int Receive(int socket, void* buffer, int length, int flags) {
    if (buffer == nullptr) return -1;
    const int received = gPlatform.recv(socket, buffer, length, flags);
    return received < 0 ? -1 : received;
}

}  // namespace

int SocketRead(int socket, void* buffer, int length) { return Receive(socket, buffer, length, 0); }

int SocketPeek(int socket, void* buffer, int length) {
    return Receive(socket, buffer, length, kRecvPeek);
}

int SocketShutdown(int socket, int how) { return gPlatform.shutdown(socket, how) >= 0 ? 1 : 0; }
