#include "receiver/receiver.h"

#include "transport/platform.h"
#include "transport/sockets.h"

namespace {

constexpr int kBacklog = 1024;
// How long accepting rests after an accept that poll announced has failed:
// out of descriptors, the listener would otherwise be ready all the time.
constexpr std::int64_t kAcceptPauseMs = 50;
// At most this many accepts per wake-up, so open connections get their turn.
constexpr int kAcceptsPerRound = 64;

struct Connection {
    int socket;
    char peer[kAddressTextSize];
    int received;           // bytes of the record so far
    bool complete;          // its line is written; waiting for the sender's end
    std::int64_t deadline;  // monotonic milliseconds
    unsigned char bytes[kRecordSize];
};

// Fixed storage, sized for the largest --max-connections: nothing is
// allocated while receiving. Slots [0, gOpen) are in use.
Connection gConnections[kMaxConnectionsLimit];
int gOpen = 0;
// The signal descriptor, the listener, then one entry per connection.
PollEntry gPoll[kMaxConnectionsLimit + 2];
constexpr int kSignalEntry = 0;
constexpr int kListenerEntry = 1;
constexpr int kFirstConnectionEntry = 2;

// "vernakd: PEER: WHAT COUNT MORE\n" as one write; no count when negative.
void Warn(std::string_view peer, std::string_view what, std::int64_t count = -1,
          std::string_view more = {}) {
    LineBuffer line;
    line.Append("vernakd: ");
    if (!peer.empty()) {
        line.Append(peer);
        line.Append(": ");
    }
    line.Append(what);
    if (count >= 0) line.AppendNumber(count);
    line.Append(more);
    line.Push('\n');
    const std::string_view parts[] = {line.View()};
    gPlatform.write_stream(Stream::Error, std::span<const std::string_view>(parts));
}

std::string_view LastError() {
    static char text[128];
    return gPlatform.last_error(text, sizeof text);
}

// "vernakd: cannot listen on port 5140: Address already in use".
int StartFailure(std::string_view what, std::int64_t number, std::string_view reason) {
    LineBuffer more;
    more.Append(": ");
    more.Append(reason);
    Warn({}, what, number, more.View());
    return 1;
}

struct Receiver {
    const ReceiverOptions& options;
    int output;  // descriptor; 1 for standard output
    int listener;
    std::int64_t records = 0;
    std::int64_t acceptPausedUntil = 0;
    bool stopping = false;
    int status = 0;

    std::int64_t IdleMs() const { return std::int64_t{options.idleTimeoutSeconds} * 1000; }
};

// Closes a connection; its slot is freed by the next Compact().
void Close(int index) {
    SocketClose(gConnections[index].socket);
    gConnections[index].socket = -1;
}

// Drops closed slots, keeping the others in the order they were accepted,
// so that records that arrive together are written in that order.
void Compact() {
    int kept = 0;
    for (int i = 0; i < gOpen; ++i) {
        if (gConnections[i].socket < 0) continue;
        if (kept != i) gConnections[kept] = gConnections[i];
        ++kept;
    }
    gOpen = kept;
}

void Deliver(Receiver& receiver, const Connection& connection) {
    const ReceivedRecord record = DecodeRecord(RecordBytes(connection.bytes));
    LineBuffer line;
    FormatRecordLine(line, receiver.options.format, gPlatform.realtime_ms(), connection.peer,
                     record);
    const std::string_view parts[] = {line.View()};
    // A line that cannot be written goes to standard error instead, so that
    // the record is not lost with it.
    if (!gPlatform.write_file(receiver.output, std::span<const std::string_view>(parts))) {
        LineBuffer warning;
        warning.Append("vernakd: ");
        warning.Append(connection.peer);
        warning.Append(": its record could not be written (");
        warning.Append(LastError());
        warning.Append("): ");
        const std::string_view both[] = {warning.View(), line.View()};
        gPlatform.write_stream(Stream::Error, std::span<const std::string_view>(both));
    }
    ++receiver.records;
    if (receiver.options.maxRecords > 0 && receiver.records >= receiver.options.maxRecords)
        receiver.stopping = true;
}

// One readable connection: more of its record, or, after the record, the
// sender's end of stream (or bytes that do not belong).
void FinishAfterRecord(int index) {
    Connection& c = gConnections[index];
    unsigned char scratch[512];
    const int got = SocketRead(c.socket, scratch, sizeof scratch);
    if (got > 0) Warn(c.peer, "bytes after the record, connection closed");
    Close(index);
}

void Service(Receiver& receiver, int index, short events, std::int64_t now) {
    Connection& c = gConnections[index];
    if (c.complete) {
        FinishAfterRecord(index);
        return;
    }
    const int got = SocketRead(c.socket, c.bytes + c.received, kRecordSize - c.received);
    if (got > 0) {
        c.received += got;
        if (c.received < kRecordSize) return;
        Deliver(receiver, c);
        c.complete = true;
        c.deadline = now + receiver.IdleMs();
        // The sender closes first, so that TIME_WAIT stays on its side. When
        // it already has, its end of stream is queued and the read below
        // cannot wait: close now rather than after another poll.
        if (events & kPollPeerClosed) FinishAfterRecord(index);
        return;
    }
    if (got == 0)
        Warn(c.peer, "connection ended after ", c.received, " of 258 bytes, no record");
    else {
        LineBuffer more;
        more.Append(" of 258 bytes, no record: ");
        more.Append(LastError());
        Warn(c.peer, "connection failed after ", c.received, more.View());
    }
    Close(index);
}

void AcceptConnections(Receiver& receiver, std::int64_t now) {
    for (int round = 0; round < kAcceptsPerRound && gOpen < receiver.options.maxConnections;
         ++round) {
        Connection& c = gConnections[gOpen];
        if (SocketAccept(receiver.listener, &c.socket, c.peer) == 0) {
            // The first failure after poll said ready is a real one (or the
            // connection went away): rest a moment. A later one only means
            // the queue is empty.
            if (round == 0) receiver.acceptPausedUntil = now + kAcceptPauseMs;
            return;
        }
        if (!PeerAllowed(receiver.options, c.peer)) {
            Warn(c.peer, "not in the allowed ranges, closed unread");
            SocketClose(c.socket);
            continue;
        }
        c.received = 0;
        c.complete = false;
        c.deadline = now + receiver.IdleMs();
        ++gOpen;
    }
}

void ExpireConnections(Receiver& receiver, std::int64_t now) {
    for (int i = 0; i < gOpen; ++i) {
        const Connection& c = gConnections[i];
        if (c.socket < 0 || now < c.deadline) continue;
        if (c.complete)
            Warn(c.peer, "no end of stream within ", receiver.options.idleTimeoutSeconds,
                 " s after the record, closed");
        else
            Warn(c.peer, "idle, no record within ", receiver.options.idleTimeoutSeconds,
                 " s, closed");
        Close(i);
    }
}

void Reopen(Receiver& receiver) {
    if (receiver.options.output == nullptr) return;
    const int fresh = gPlatform.open_append(receiver.options.output);
    if (fresh < 0) {
        LineBuffer what;
        what.Append("cannot reopen ");
        what.Append(receiver.options.output);
        what.Append(", writing on to the old file: ");
        Warn({}, what.View(), -1, LastError());
        return;
    }
    gPlatform.close_file(receiver.output);
    receiver.output = fresh;
}

// Milliseconds until the next deadline, -1 for none.
int PollTimeout(const Receiver& receiver, std::int64_t now, bool accepting) {
    std::int64_t next = -1;
    auto consider = [&](std::int64_t deadline) {
        const std::int64_t wait = deadline > now ? deadline - now : 0;
        if (next < 0 || wait < next) next = wait;
    };
    for (int i = 0; i < gOpen; ++i) consider(gConnections[i].deadline);
    if (!accepting && gOpen < receiver.options.maxConnections) consider(receiver.acceptPausedUntil);
    return static_cast<int>(next);
}

void Loop(Receiver& receiver, int signals) {
    while (!receiver.stopping) {
        std::int64_t now = gPlatform.monotonic_ms();
        const bool accepting =
            gOpen < receiver.options.maxConnections && now >= receiver.acceptPausedUntil;
        gPoll[kSignalEntry] = {signals, kPollIn, 0};
        // A negative descriptor is skipped by poll: connections stay in the
        // kernel's backlog while the table is full.
        gPoll[kListenerEntry] = {accepting ? receiver.listener : -1, kPollIn, 0};
        for (int i = 0; i < gOpen; ++i)
            gPoll[kFirstConnectionEntry + i] = {gConnections[i].socket,
                                                static_cast<short>(kPollIn | kPollPeerClosed), 0};
        const int polled = gOpen;
        const int ready = gPlatform.poll(gPoll, kFirstConnectionEntry + polled,
                                         PollTimeout(receiver, now, accepting));
        if (ready < 0) {
            Warn({}, "poll failed: ", -1, LastError());
            receiver.status = 1;
            return;
        }
        now = gPlatform.monotonic_ms();
        if (gPoll[kSignalEntry].revents != 0) {
            for (SignalRequest request;
                 (request = gPlatform.take_signal()) != SignalRequest::None;) {
                if (request == SignalRequest::Stop)
                    receiver.stopping = true;
                else
                    Reopen(receiver);
            }
            if (receiver.stopping) return;
        }
        for (int i = 0; i < polled && ready > 0; ++i) {
            const short events = gPoll[kFirstConnectionEntry + i].revents;
            if (events == 0) continue;
            Service(receiver, i, events, now);
            if (receiver.stopping) break;
        }
        ExpireConnections(receiver, now);
        Compact();
        if (receiver.stopping) return;
        if (gPoll[kListenerEntry].revents != 0) AcceptConnections(receiver, now);
    }
}

}  // namespace

int RunReceiver(const ReceiverOptions& options) {
    int output = 1;
    if (options.output != nullptr) {
        output = gPlatform.open_append(options.output);
        if (output < 0) {
            LineBuffer what;
            what.Append("cannot open ");
            what.Append(options.output);
            return StartFailure(what.View(), -1, LastError());
        }
    }
    int listener = -1;
    if (SocketCreate(&listener) == 0)
        return StartFailure("cannot create a socket", -1, LastError());
    // The reason must be read before any other platform call.
    if (SocketBind(options.port, listener) == 0 || SocketListen(listener, kBacklog) == 0 ||
        gPlatform.set_nonblocking(listener) < 0) {
        const std::string_view reason = LastError();
        SocketClose(listener);
        return StartFailure("cannot listen on port ", options.port, reason);
    }
    SocketAddress bound{};
    int length = sizeof bound;
    const int signals = gPlatform.watch_signals();
    if (signals < 0 || gPlatform.getsockname(listener, &bound, &length) < 0) {
        const std::string_view reason = LastError();
        SocketClose(listener);
        return StartFailure("cannot start", -1, reason);
    }
    // bswap turns network order back as well: it swaps or it does nothing.
    Warn({}, "listening on port ", gPlatform.bswap(bound.port));

    Receiver receiver{options, output, listener};
    gOpen = 0;
    Loop(receiver, signals);

    for (int i = 0; i < gOpen; ++i) {
        if (gConnections[i].socket < 0) continue;
        if (!gConnections[i].complete)
            Warn(gConnections[i].peer, "dropped at shutdown after ", gConnections[i].received,
                 " of 258 bytes");
        Close(i);
    }
    SocketClose(listener);
    if (receiver.output != 1) gPlatform.close_file(receiver.output);
    return receiver.status;
}
