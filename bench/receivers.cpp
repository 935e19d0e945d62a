// vernak_bench_receivers: vernakd against the minimal receiver.
//
//   vernak_bench_receivers rate --vernakd PATH [--sink PATH] [--senders 8]
//                          [--records N] [--rounds R] [--out FILE]
//   vernak_bench_receivers memory --vernakd PATH [--connections 1000]
//                          [--out FILE]
//
// rate: each round starts each receiver afresh with --max-records N (in
// alternating order), lets the senders loose on it at once and times from
// the start to the receiver's own exit. Each sender waits for the receiver
// to close a connection before it opens the next (a closed loop): an open
// loop would overflow the listen queue, and the dropped SYNs' one-second
// retries would measure the kernel's timer instead of the receiver. Lines,
// tab-separated:
//   rate receiver median_per_s min max sent lost failed_sends
//   rate_ratio vernakd/sink median min max
// memory: vernakd's resident memory idle and with the connections open,
// connected but silent:
//   memory vernakd rss_idle_kib rss_open_kib bytes_per_connection open_seen
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"

namespace {

constexpr int kStartMs = 10000;
constexpr int kDrainMs = 60000;  // a receiver that misses records ends here

// Defaults for what the command line leaves out. The vernakd path has none, and main refuses to
// run while it is empty.
struct Options {
    std::string vernakd;
    std::string sink = VERNAK_BENCH_SINK;
    long senders = 8;
    long records = 12000;
    long rounds = 5;
    long connections = 1000;
    const char* out = nullptr;
};

// perSecond stays at -1 unless the receiver exited with status 0, which lets Rate tell a failed
// run from a slow one. The counts are filled in even when the rate is not.
struct RateRun {
    double perSecond = -1;
    long sent = 0;
    long received = 0;
    long failedSends = 0;
};

// Counts newline characters, so an unfinished last line is left out; a file that cannot be opened
// counts as no lines.
long CountLines(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) return 0;
    long lines = 0;
    for (int c; (c = std::fgetc(file)) != EOF;)
        if (c == '\n') ++lines;
    std::fclose(file);
    return lines;
}

// Blocks until the writing end of the pipe is closed, which is why MeasureRate calls it only after
// the receiver has been reaped.
std::string ReadAll(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(got));
    return text;
}

RateRun MeasureRate(bool vernakd, const Options& options, const std::string& outputFile) {
    RateRun run;
    // The division drops the remainder, and the receiver is told the rounded total: 12000 records
    // over 7 senders are 1714 each, 11998 in all. Passing the requested 12000 would leave the
    // receiver waiting for two records that nobody sends.
    const long perSender = options.records / options.senders;
    const std::string total = std::to_string(perSender * options.senders);
    // The two receivers are counted differently: vernakd by the lines in its output file, the sink
    // by the count it prints on standard output.
    std::vector<std::string> command =
        vernakd ? std::vector<std::string>{options.vernakd,
                                           "-p",
                                           "0",
                                           "-o",
                                           outputFile,
                                           "--allow",
                                           "127.0.0.0/8",
                                           "--max-records",
                                           total}
                : std::vector<std::string>{options.sink, "--max-records", total, "--idle-timeout",
                                           "30"};
    // Lines left by an earlier round must not be counted for this one.
    std::remove(outputFile.c_str());
    bench::SpawnPipes pipes;
    // The error stream carries the port line, the output stream the sink's count.
    pipes.output = pipes.error = true;
    const bench::Child receiver = bench::Spawn(command, pipes);
    if (receiver.pid < 0) return run;
    const std::uint16_t port = bench::ReadListeningPort(receiver.error, kStartMs);
    if (port == 0) {
        ::kill(receiver.pid, SIGKILL);
        // A killed child stays a zombie until it is waited for.
        bench::WaitBounded(receiver.pid, kStartMs);
        return run;
    }

    // Holds the threads back until all of them exist, so that creating them is not part of the
    // measured time.
    std::atomic<bool> go{false};
    std::atomic<long> sent{0}, failed{0};
    std::vector<std::thread> threads;
    for (long s = 0; s < options.senders; ++s) {
        // The lambda works on this function's locals by reference; the joins below have to come
        // before any of them goes out of scope.
        threads.emplace_back([&] {
            unsigned char record[bench::kRecordSize];
            bench::FillRecord(record, "bench record from one of the concurrent senders");
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            // Each attempt lands in exactly one of the two counters. Relaxed order is enough,
            // since nothing else depends on them and join makes the totals visible to this thread.
            for (long i = 0; i < perSender; ++i)
                (bench::SendRawRecord("127.0.0.1", port, record, true) ? sent : failed)
                    .fetch_add(1, std::memory_order_relaxed);
        });
    }
    // The clock is read before the flag is released, so no record can be sent ahead of the start.
    const std::int64_t start = bench::NowNs();
    go.store(true, std::memory_order_release);
    for (std::thread& thread : threads) thread.join();
    // A receiver that lost records never reaches its count: the bound ends it.
    const int status = bench::WaitBounded(receiver.pid, kDrainMs);
    // Taken after the receiver has exited, so the time includes the work it still had to do after
    // the last sender finished.
    const std::int64_t elapsed = bench::NowNs() - start;
    const std::string report = ReadAll(receiver.output);
    ReadAll(receiver.error);
    for (int fd : {receiver.output, receiver.error}) ::close(fd);

    run.sent = sent.load();
    run.failedSends = failed.load();
    if (vernakd) {
        run.received = CountLines(outputFile);
    } else if (std::sscanf(report.c_str(), "records %ld", &run.received) != 1) {
        run.received = 0;
    }
    // 12000 records in 2,000,000,000 ns come to 6000 per second. A receiver that was killed or
    // exited with an error keeps the -1.
    if (status == 0)
        run.perSecond = static_cast<double>(run.received) * 1e9 / static_cast<double>(elapsed);
    return run;
}

// Runs both receivers in every round and writes one summary line for each, then the ratio. In all
// the two-element arrays index 0 is the sink and index 1 is vernakd.
int Rate(const Options& options, FILE* out) {
    // The process id keeps the files of benchmarks running at the same time apart.
    const std::string outputFile = "/tmp/vernak_bench_" + std::to_string(::getpid()) + ".log";
    std::vector<double> rates[2], ratios;
    long sent[2] = {0, 0}, lost[2] = {0, 0}, failedSends[2] = {0, 0};
    for (long round = 0; round < options.rounds; ++round) {
        double perSecond[2] = {-1, -1};
        for (int step = 0; step < 2; ++step) {
            // Round 0 runs sink then vernakd, round 1 vernakd then sink, so neither gets the
            // benefit of always going first or second.
            const int which = static_cast<int>((round + step) % 2);  // 0 sink, 1 vernakd
            const RateRun run = MeasureRate(which == 1, options, outputFile);
            sent[which] += run.sent;
            // Failed sends are not in run.sent, so they are reported in their own column and not
            // as lost.
            lost[which] += run.sent - run.received;
            failedSends[which] += run.failedSends;
            perSecond[which] = run.perSecond;
            if (run.perSecond > 0) rates[which].push_back(run.perSecond);
            std::fprintf(stderr, "round %ld %-8s %10.0f records/s, %ld sent, %ld received\n",
                         round + 1, which == 1 ? "vernakd" : "sink", run.perSecond, run.sent,
                         run.received);
        }
        // The ratio is formed within a round, where both runs saw much the same machine: 4500
        // against 6000 gives 0.75. A round in which either run failed adds none.
        if (perSecond[0] > 0 && perSecond[1] > 0) ratios.push_back(perSecond[1] / perSecond[0]);
    }
    std::remove(outputFile.c_str());
    const char* const names[2] = {"sink", "vernakd"};
    for (int which = 0; which < 2; ++which) {
        const bench::Spread spread = bench::Summarise(rates[which]);
        std::fprintf(out, "rate\t%s\t%.0f\t%.0f\t%.0f\t%ld\t%ld\t%ld\n", names[which],
                     spread.median, spread.min, spread.max, sent[which], lost[which],
                     failedSends[which]);
    }
    const bench::Spread ratio = bench::Summarise(ratios);
    std::fprintf(out, "rate_ratio\tvernakd/sink\t%.3f\t%.3f\t%.3f\n", ratio.median, ratio.min,
                 ratio.max);
    // Success requires a rate from vernakd in every round; a failed sink run shows in the figures
    // but does not change the exit status.
    return rates[1].size() == static_cast<std::size_t>(options.rounds) ? 0 : 1;
}

// Takes the VmRSS line from the process's status file in /proc. The result is -1 when the file
// cannot be opened or has no such line.
long ResidentKib(pid_t pid) {
    FILE* status = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (status == nullptr) return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, status) != nullptr)
        if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
    std::fclose(status);
    return kib;
}

// The fd directory has one entry per open descriptor, besides the two dot entries skipped here. -1
// means it could not be opened, for instance because the process is gone.
long OpenDescriptors(pid_t pid) {
    DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr) return -1;
    long count = 0;
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
    return count;
}

// Waits, bounded, until the process holds `wanted` descriptors or more.
long WaitForDescriptors(pid_t pid, long wanted) {
    long open = OpenDescriptors(pid);
    // At most 200 pauses of 50 ms, about 10 seconds in all. The last count is returned even if it
    // falls short, so the caller has to compare it.
    for (int i = 0; i < 200 && open >= 0 && open < wanted; ++i) {
        ::usleep(50000);
        open = OpenDescriptors(pid);
    }
    return open;
}

int Memory(const Options& options, FILE* out) {
    // Our side holds the connections too: lift the soft limit if need be.
    rlimit limit{};
    // This has to happen before the spawn, because a child inherits the limits and the receiver
    // needs as many descriptors as this side. The 64 leave room for descriptors other than the
    // connections.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
        limit.rlim_cur < static_cast<rlim_t>(options.connections + 64)) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    const std::string maxConnections = std::to_string(options.connections + 64);
    bench::SpawnPipes pipes;
    pipes.error = true;
    const bench::Child receiver =
        bench::Spawn({options.vernakd, "-p", "0", "-o", "/dev/null", "--allow", "127.0.0.0/8",
                      "--idle-timeout", "300", "--max-connections", maxConnections},
                     pipes);
    if (receiver.pid < 0) return 1;
    const std::uint16_t port = bench::ReadListeningPort(receiver.error, kStartMs);
    // Failure is assumed until the full number of connections has been seen.
    int status = 1;
    if (port != 0) {
        ::usleep(200000);
        // Both baselines are taken before the first connection, since the later figures are
        // differences from them.
        const long idleKib = ResidentKib(receiver.pid);
        const long baseDescriptors = OpenDescriptors(receiver.pid);
        std::vector<int> sockets;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (long i = 0; i < options.connections; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            // A failure here or in connect ends the opening but not the measurement: the figures
            // are still written for the connections that exist, and the status reports the
            // shortfall.
            if (fd < 0) break;
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                ::close(fd);
                break;
            }
            sockets.push_back(fd);
        }
        // connect can return once the kernel has finished the handshake, before the receiver has
        // accepted. The receiver's own descriptors show how many connections it really holds, and
        // subtracting the baseline removes those it had before.
        const long open = WaitForDescriptors(receiver.pid, baseDescriptors + options.connections) -
                          baseDescriptors;
        const long openKib = ResidentKib(receiver.pid);
        // Growth from 4000 to 8000 KiB over 1000 connections is 4000 * 1024 / 1000 = 4096 bytes
        // each. With no connection seen the figure is -1, which avoids dividing by zero.
        const double perConnection =
            open > 0 ? static_cast<double>(openKib - idleKib) * 1024.0 / static_cast<double>(open)
                     : -1;
        std::fprintf(out, "memory\tvernakd\t%ld\t%ld\t%.0f\t%ld\n", idleKib, openKib, perConnection,
                     open);
        // The sockets must stay open until the resident size has been read above.
        for (int fd : sockets) ::close(fd);
        status = open == options.connections ? 0 : 1;
    }
    ::kill(receiver.pid, SIGTERM);
    // Gives the receiver time to end on SIGTERM; if it does not, WaitBounded kills it.
    bench::WaitBounded(receiver.pid, kStartMs);
    ::close(receiver.error);
    return status;
}

int Usage() {
    std::fprintf(
        stderr,
        "usage: vernak_bench_receivers rate|memory --vernakd PATH [--sink PATH] [--senders N] "
        "[--records N] [--rounds R] [--connections N] [--out FILE]\n");
    return 64;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    const std::string mode = argv[1];
    Options options;
    for (int i = 2; i < argc; ++i) {
        // Every option takes a value, so a name in last place is a usage error.
        if (i + 1 >= argc) return Usage();
        const std::string name = argv[i];
        const char* value = argv[++i];
        if (name == "--vernakd")
            options.vernakd = value;
        else if (name == "--sink")
            options.sink = value;
        else if (name == "--senders")
            options.senders = bench::ParseLong(value, -1);
        else if (name == "--records")
            options.records = bench::ParseLong(value, -1);
        else if (name == "--rounds")
            options.rounds = bench::ParseLong(value, -1);
        else if (name == "--connections")
            options.connections = bench::ParseLong(value, -1);
        else if (name == "--out")
            options.out = value;
        else
            return Usage();
    }
    // Text that is not a number became -1 and is caught by these ranges. At least one record per
    // sender is required, as the division in MeasureRate would otherwise give zero. All the limits
    // apply in both modes.
    if ((mode != "rate" && mode != "memory") || options.vernakd.empty() || options.senders < 1 ||
        options.senders > 64 || options.records < options.senders || options.rounds < 1 ||
        options.rounds > 100 || options.connections < 1 || options.connections > 8000)
        return Usage();
    // Opened only once the arguments have passed, so a mistyped command does not empty an existing
    // result file.
    FILE* out = options.out != nullptr ? std::fopen(options.out, "w") : stdout;
    if (out == nullptr) {
        // Reached only when a path was given, so options.out is not null here.
        std::perror(options.out);
        return 1;
    }
    const int status = mode == "rate" ? Rate(options, out) : Memory(options, out);
    if (out != stdout) std::fclose(out);
    return status;
}
