#include "cli/client.h"

#include <charconv>
#include <cstdint>
#include <span>
#include <string_view>

#include "cli/client_options.h"
#include "transport/log_record.h"
#include "transport/platform.h"
#include "transport/sockets.h"

namespace {

void WriteErrorLine(std::span<const std::string_view> parts) {
    gPlatform.write_stream(Stream::Error, parts);
}

// A blocking send that takes only part of the record has no system error
// text of its own, so the line says how much went.
void ReportShortSend(int sent) {
    char digits[12];
    const auto converted = std::to_chars(digits, digits + sizeof digits, sent);
    const std::string_view parts[] = {
        "vernak: the record went out short: ",
        std::string_view(digits, static_cast<std::size_t>(converted.ptr - digits)),
        " of 258 bytes sent\n"};
    WriteErrorLine(parts);
}

static_assert(kRecordSize == 258, "ReportShortSend names the record size");

}  // namespace

int ClientInit(std::int16_t count, const char* const* argv) {
    if (ArgsParse(count, argv) == 0) return 0;
    if (SocketInit() == 1) return 1;
    const std::string_view parts[] = {"SocketInit() == FALSE"};
    WriteErrorLine(parts);
    return 0;
}

int ClientSendRecord() {
    int socket = -1;
    if (SocketCreate(&socket) != 1) {
        gPlatform.psock_errno("vernak: cannot create a socket:");
        return kExitFailed;
    }
    int status = kExitFailed;
    // SocketOpen writes its own line when the host or the connect fails.
    if (SocketOpen(socket, hostname, portnr) == 1) {
        const int sent = SocketWrite(socket, &gLogRecord, kRecordSize);
        if (sent == kRecordSize)
            status = kExitSent;
        else if (sent < 0)
            gPlatform.psock_errno("vernak: cannot send the record:");
        else
            ReportShortSend(sent);
    }
    SocketClose(socket);
    return status;
}

int ClientMain(int argc, const char* const* argv) {
    // The count is taken as signed 16 bits. A larger one is held at the
    // largest such value, never wrapped, and the parser refuses it unread.
    const auto count = static_cast<std::int16_t>(argc > INT16_MAX ? INT16_MAX : argc);
    if (ClientInit(count, argv) == 1) return ClientSendRecord();
    switch (LastParseOutcome()) {
    case ParseOutcome::BannerAsked:
        return kExitSent;
    case ParseOutcome::Rejected:
        return kExitBadCommand;
    case ParseOutcome::Accepted:
        break;  // the socket library did not start
    }
    return kExitFailed;
}
