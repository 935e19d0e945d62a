#include "rexx/vernak_function.h"

#include <pthread.h>

#include <cstring>
#include <string_view>

#include "transport/log_record.h"
#include "transport/sockets.h"
#include "transport/text.h"

namespace {

// Longest host name handed to the lookup; DNS names are at most 253.
constexpr std::size_t kHostNameMax = 255;

// Held from the store of the text to the end of the send, so that calls on
// several threads each send their own message from the one record.
// A plain pthread mutex: statically initialised, so nothing runs at load.
pthread_mutex_t gRecordLock = PTHREAD_MUTEX_INITIALIZER;

// An argument's text: never read beyond its length, and cut at its first
// zero byte. An omitted argument reads as empty.
std::string_view ArgumentText(const RXSTRING& argument) {
    if (argument.strptr == nullptr) return {};
    return UpToFirstZero({argument.strptr, argument.strlength});
}

void SetResult(PRXSTRING result, std::string_view text) {
    // The interpreter supplies the buffer (Regina: 256 bytes). One that is
    // missing or too small is replaced the way the SAA interface allows.
    if (result->strptr == nullptr || result->strlength < text.size() + 1) {
        void* buffer = RexxAllocateMemory(text.size() + 1);
        if (buffer == nullptr) {
            result->strlength = 0;
            return;
        }
        result->strptr = static_cast<char*>(buffer);
    }
    std::memcpy(result->strptr, text.data(), text.size());
    result->strptr[text.size()] = '\0';
    result->strlength = text.size();
}

// Looks the host up and connects; writes the same diagnostic as SocketOpen
// for a name too long to be a host name.
bool ConnectToHost(int socket, std::string_view host, std::uint16_t port) {
    if (host.size() > kHostNameMax) {
        ReportUnknownHost(host);
        return false;
    }
    char hostname[kHostNameMax + 1];
    std::memcpy(hostname, host.data(), host.size());
    hostname[host.size()] = '\0';
    return SocketOpen(socket, hostname, port) == 1;
}

}  // namespace

extern "C" APIRET APIENTRY VERNAK(PCSZ /*name*/, ULONG argc, PRXSTRING argv, PCSZ /*queuename*/,
                                  PRXSTRING result) {
    // A call without a port could never reach a server: refused as well.
    if (argc < 2 || argc > 3 || argv == nullptr || result == nullptr || argv[0].strptr == nullptr ||
        argv[0].strlength == 0 || argv[1].strptr == nullptr)
        return kIncorrectCall;

    int socket = -1;
    if (SocketCreate(&socket) != 1) {
        SetResult(result, "VERNAK_SO_CREATE_ERR");
        return 0;
    }
    const std::uint16_t port = DecimalLow16(ArgumentText(argv[1]));
    if (!ConnectToHost(socket, ArgumentText(argv[0]), port)) {
        SocketClose(socket);
        SetResult(result, "VERNAK_SO_OPEN_ERR");
        return 0;
    }
    const std::string_view message = argc == 3 ? ArgumentText(argv[2]) : std::string_view{};
    pthread_mutex_lock(&gRecordLock);
    // A message over 255 bytes is cut; the record still goes out whole.
    StoreText(gLogRecord.text, message);
    SocketWrite(socket, &gLogRecord, kRecordSize);
    pthread_mutex_unlock(&gRecordLock);
    SocketClose(socket);
    SetResult(result, "0");
    return 0;
}
