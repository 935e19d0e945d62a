// The client side of the socket layer.
#include "transport/sockets.h"

#include "transport/platform.h"

// The platform's 0 for success becomes 1 here; any other result, positive or negative, becomes 0.
int SocketInit() { return gPlatform.sock_init() == 0 ? 1 : 0; }

int SocketCreate(int* socket) {
    *socket = gPlatform.socket(kAddressFamilyInet, kSocketStream, 0);
    // Handle 0 is valid, so only a negative value means failure.
    return *socket >= 0 ? 1 : 0;
}

void ReportUnknownHost(std::string_view hostname) {
    const std::string_view parts[] = {"unknown host : ", hostname, "\n"};
    gPlatform.write_stream(Stream::Error, std::span<const std::string_view>(parts));
}

int SocketOpen(int socket, const char* hostname, std::uint16_t port) {
    std::uint32_t firstAddress = 0;
    if (!gPlatform.gethostbyname(hostname, &firstAddress)) {
        ReportUnknownHost(hostname);
        return 0;
    }
    // Only the port is swapped, 80 (0x0050) becoming 0x5000; the address stays as the lookup
    // stored it.
    const SocketAddress address{kAddressFamilyInet, gPlatform.bswap(port), firstAddress, {}};
    if (gPlatform.connect(socket, &address, sizeof address) < 0) {
        gPlatform.psock_errno("SocketOpen:");
        return 0;
    }
    return 1;
}

// Nothing is retried: if 60 of 100 bytes are taken, the caller sends the other 40.
int SocketWrite(int socket, const void* bytes, int length) {
    return gPlatform.send(socket, bytes, length, 0);
}

int SocketClose(int socket) { return gPlatform.soclose(socket); }
