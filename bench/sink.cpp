// vernak_bench_sink: the minimal receiver. Accepts on 127.0.0.1, reads each
// connection to its end, closes it and counts; nothing else. It is the one
// receiver of every sender measurement and the baseline for vernakd's rate.
//
//   vernak_bench_sink [--port P] [--max-records N] [--control] [--idle-timeout S]
//
// Prints "vernak_bench_sink: listening on port N" on stderr. Exits 0 after N
// records (connections that carried data), 2 after S seconds (default 60)
// without a connection. With --control each line on stdin is answered with
// the counts on stdout, and stdin's end ends the program.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bench/bench_util.h"

namespace {

struct Counts {
    long records = 0;  // connections that carried data
    long whole = 0;    // of those, exactly one 258-byte record
    long empty = 0;    // connections closed without data
};

void PrintCounts(const Counts& counts) {
    std::printf("records %ld whole %ld other %ld empty %ld\n", counts.records, counts.whole,
                counts.records - counts.whole, counts.empty);
    std::fflush(stdout);
}

void Drain(int connection, Counts& counts) {
    char buffer[4096];
    long total = 0;
    ssize_t got;
    while ((got = ::recv(connection, buffer, sizeof buffer, 0)) > 0) total += got;
    ::close(connection);
    if (total == 0) {
        ++counts.empty;
        return;
    }
    ++counts.records;
    if (total == static_cast<long>(bench::kRecordSize)) ++counts.whole;
}

int Listen(std::uint16_t port, int idleSeconds) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Bounds accept, and every read through the accepted sockets, which
    // inherit it: a stuck client cannot hold the receiver.
    timeval bound{idleSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, SOMAXCONN) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("vernak_bench_sink");
        ::close(fd);
        return -1;
    }
    std::fprintf(stderr, "vernak_bench_sink: listening on port %u\n", ntohs(address.sin_port));
    return fd;
}

// The baseline loop: accept, read, close, and nothing in between.
int RunPlain(int listener, long maxRecords) {
    Counts counts;
    for (;;) {
        const int connection = ::accept(listener, nullptr, nullptr);
        if (connection < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            PrintCounts(counts);
            return 2;
        }
        Drain(connection, counts);
        if (maxRecords > 0 && counts.records >= maxRecords) {
            PrintCounts(counts);
            return 0;
        }
    }
}

int RunControlled(int listener, long maxRecords, int idleSeconds) {
    // Non-blocking only for taking in the waiting connections; the accepted
    // sockets do not inherit it.
    ::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK);
    Counts counts;
    pollfd entries[2] = {{listener, POLLIN, 0}, {0, POLLIN, 0}};
    for (;;) {
        const int ready = ::poll(entries, 2, idleSeconds * 1000);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            PrintCounts(counts);
            return 2;
        }
        if (entries[1].revents != 0) {
            // Connections already waiting belong to what came before the
            // question: take them all in before answering it.
            int connection;
            while ((connection = ::accept(listener, nullptr, nullptr)) >= 0)
                Drain(connection, counts);
            char line[64];
            if (::read(0, line, sizeof line) <= 0) {
                PrintCounts(counts);
                return 0;
            }
            PrintCounts(counts);
            continue;
        }
        if ((entries[0].revents & POLLIN) != 0) {
            const int connection = ::accept(listener, nullptr, nullptr);
            if (connection >= 0) Drain(connection, counts);
            if (maxRecords > 0 && counts.records >= maxRecords) {
                PrintCounts(counts);
                return 0;
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    long port = 0, maxRecords = 0, idleSeconds = 60;
    bool control = false;
    for (int i = 1; i < argc; ++i) {
        const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
        if (std::strcmp(argv[i], "--control") == 0) {
            control = true;
        } else if (std::strcmp(argv[i], "--port") == 0 && next != nullptr) {
            port = bench::ParseLong(argv[++i], -1);
        } else if (std::strcmp(argv[i], "--max-records") == 0 && next != nullptr) {
            maxRecords = bench::ParseLong(argv[++i], -1);
        } else if (std::strcmp(argv[i], "--idle-timeout") == 0 && next != nullptr) {
            idleSeconds = bench::ParseLong(argv[++i], -1);
        } else {
            port = -1;
        }
        if (port < 0 || port > 65535 || maxRecords < 0 || idleSeconds <= 0 || idleSeconds > 3600) {
            std::fprintf(stderr,
                         "usage: vernak_bench_sink [--port P] [--max-records N] "
                         "[--control] [--idle-timeout S]\n");
            return 64;
        }
    }
    const int listener = Listen(static_cast<std::uint16_t>(port), static_cast<int>(idleSeconds));
    if (listener < 0) return 1;
    return control ? RunControlled(listener, maxRecords, static_cast<int>(idleSeconds))
                   : RunPlain(listener, maxRecords);
}
