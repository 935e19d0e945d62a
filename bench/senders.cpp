// vernak_bench: the cost of one record for each way of sending it, against
// the one minimal receiver, interleaved over rounds and both host spellings.
//
//   vernak_bench [--rounds R] [--scale F] [--python PATH] [--out FILE]
//
// Writes one line per way and host to FILE (default stdout), tab-separated:
//   way key label host kind n median_us min_us max_us ratio ratio_min
//   ratio_max sent lost malformed failed_runs
// The ratio is the way's cost over that of a run of the limit right beside
// it, one pair per round, then summarised: drifts of a noisy machine cancel.
// VERNAK through dlopen, the closest to the limit, runs in one process with
// it, in alternating batches of 50 records.
// Then one line per host and in-process way with the heap allocations per
// record in the steady state (N against 2N records):
//   allocations way host per_record retained_per_record
// and, when valgrind is there, the user-space instructions per record:
//   instructions way host per_record
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_util.h"

namespace {

// Paths of this build and of the scripts beside this file.
const std::string kSink = VERNAK_BENCH_SINK;
const std::string kLoop = VERNAK_BENCH_LOOP;
const std::string kTool = VERNAK_TOOL;
const std::string kLibrary = VERNAK_LIBRARY;
const std::string kLibraryDir = VERNAK_LIBRARY_DIR;
const std::string kScripts = VERNAK_BENCH_SCRIPTS;
const std::string kStartLibc = VERNAK_BENCH_START_LIBC;
const std::string kStartLibstdcxx = VERNAK_BENCH_START_LIBSTDCXX;

constexpr int kRunTimeoutMs = 120000;

enum class Kind {
    InProcess,   // the program times its own loop and prints "ns T"
    PerProcess,  // one process per record, spawned and timed from here
    Difference,  // a loop in an interpreter, run at two lengths; the
                 // difference per record leaves the start-up out
};

enum class Payload {
    Record,  // the 258-byte record
    Syslog,  // logger's own framing
    None,    // sends nothing
};

struct Way {
    const char* key;
    const char* label;
    Kind kind;
    long records;  // per run; the longer run of a Difference way
    Payload payload;
};

// The order here is the order of the report.
const Way kWays[] = {
    {"limit", "(1) raw system calls, C++ loop", Kind::InProcess, 3000, Payload::Record},
    {"dlopen", "(2) VERNAK via dlopen, C++ loop", Kind::InProcess, 3000, Payload::Record},
    {"rexx", "(3) VERNAK from a REXX loop (regina)", Kind::Difference, 3000, Payload::Record},
    {"tool", "(4) vernak tool, one process per record", Kind::PerProcess, 300, Payload::Record},
    {"logger", "(5a) logger --tcp, one process per record", Kind::PerProcess, 200, Payload::Syslog},
    {"rexx_logger", "(5b) REXX loop, address system logger", Kind::Difference, 90, Payload::Syslog},
    {"python", "(5c) Python loop, one socket per record", Kind::Difference, 3000, Payload::Record},
    // No record: what starting a process costs, with and without libstdc++.
    {"start_libc", "process start, C library only", Kind::PerProcess, 300, Payload::None},
    {"start_libstdcxx", "process start, also loading libstdc++", Kind::PerProcess, 300,
     Payload::None},
};
constexpr int kWayCount = sizeof kWays / sizeof kWays[0];
const char* const kHosts[] = {"127.0.0.1", "localhost"};

struct Sink {
    bench::Child child;
    std::uint16_t port = 0;
};

struct Counts {
    long records = -1;
    long whole = -1;
};

Sink StartSink() {
    Sink sink;
    bench::SpawnPipes pipes;
    pipes.input = pipes.output = pipes.error = true;
    sink.child = bench::Spawn({kSink, "--control", "--idle-timeout", "300"}, pipes);
    if (sink.child.pid > 0) sink.port = bench::ReadListeningPort(sink.child.error, 10000);
    return sink;
}

// Asks the sink for its counts: one line out, one line back.
Counts QuerySink(const Sink& sink) {
    Counts counts;
    if (::write(sink.child.input, "?\n", 2) != 2) return counts;
    std::string line;
    char c;
    while (line.size() < 200 && ::read(sink.child.output, &c, 1) == 1 && c != '\n') line += c;
    long other = 0, empty = 0;
    if (std::sscanf(line.c_str(), "records %ld whole %ld other %ld empty %ld", &counts.records,
                    &counts.whole, &other, &empty) != 4)
        counts = Counts{};
    return counts;
}

struct Run {
    double nsPerRecord = -1;  // -1: the run failed
    long sent = 0;            // records the run was to deliver
    long allocations = 0;
    double pairedLimitNsPerRecord = -1;  // the limit measured in the same run
};

std::vector<std::string> LoopCommand(const Way& way, const char* host, const std::string& port,
                                     long records, const std::string& python) {
    const std::string n = std::to_string(records);
    const std::string key = way.key;
    if (key == "limit") return {kLoop, "syscalls", host, port, n};
    if (key == "rexx") return {"regina", kScripts + "/vernak_loop.rexx", host, port, n};
    if (key == "rexx_logger") return {"regina", kScripts + "/logger_loop.rexx", host, port, n};
    if (key == "python") return {python, kScripts + "/socket_loop.py", host, port, n};
    if (key == "start_libc") return {kStartLibc};
    if (key == "start_libstdcxx") return {kStartLibstdcxx};
    if (key == "tool")
        return {kTool, std::string("-h") + host, "-p" + port, "-mbench record from the tool"};
    return {"logger", "--tcp", "-n", host, "-P", port, "bench record from logger"};
}

const std::vector<std::string> kEnvironment = {"LD_LIBRARY_PATH=" + kLibraryDir};

// The loop program's report: "ns T records N failed F allocations A ...".
bool ParseLoopReport(const std::string& text, long long* ns, long* allocations, long* frees) {
    long records = 0, failed = 0;
    return std::sscanf(text.c_str(), "ns %lld records %ld failed %ld allocations %ld frees %ld", ns,
                       &records, &failed, allocations, frees) == 5 &&
           failed == 0;
}

constexpr long kLoopWarmUp = 20;  // as in sender_loop.cpp

Run RunWay(const Way& way, const char* host, std::uint16_t port, double scale,
           const std::string& python) {
    Run run;
    const std::string portText = std::to_string(port);
    const long records = static_cast<long>(static_cast<double>(way.records) * scale) + 1;
    switch (way.kind) {
    case Kind::InProcess: {
        std::string report;
        long long ns = 0, limitNs = 0;
        long frees = 0, done = 0, failed = 0;
        if (std::strcmp(way.key, "dlopen") == 0) {
            // Beside the limit in one process, in alternating short batches.
            if (bench::Run({kLoop, "pair", kLibrary, host, portText, std::to_string(records)},
                           kRunTimeoutMs, &report) != 0 ||
                std::sscanf(report.c_str(), "limit_ns %lld dlopen_ns %lld records %ld failed %ld",
                            &limitNs, &ns, &done, &failed) != 4)
                return run;
            run.sent = 2 * (records + kLoopWarmUp);
            run.pairedLimitNsPerRecord =
                static_cast<double>(limitNs) / static_cast<double>(records);
        } else {
            if (bench::Run(LoopCommand(way, host, portText, records, python), kRunTimeoutMs,
                           &report) != 0 ||
                !ParseLoopReport(report, &ns, &run.allocations, &frees))
                return run;
            run.sent = records + kLoopWarmUp;
        }
        run.nsPerRecord = static_cast<double>(ns) / static_cast<double>(records);
        return run;
    }
    case Kind::PerProcess: {
        const std::vector<std::string> command = LoopCommand(way, host, portText, 0, python);
        const std::int64_t start = bench::NowNs();
        for (long i = 0; i < records; ++i)
            if (bench::Run(command, kRunTimeoutMs) != 0) return run;
        run.nsPerRecord =
            static_cast<double>(bench::NowNs() - start) / static_cast<double>(records);
        run.sent = way.payload == Payload::None ? 0 : records;
        return run;
    }
    case Kind::Difference: {
        const long shorter = records / 3 > 0 ? records / 3 : 1;
        std::int64_t elapsed[2] = {0, 0};
        const long lengths[2] = {shorter, records};
        for (int i = 0; i < 2; ++i) {
            const std::int64_t start = bench::NowNs();
            if (bench::Run(LoopCommand(way, host, portText, lengths[i], python), kRunTimeoutMs,
                           nullptr, kEnvironment) != 0)
                return run;
            elapsed[i] = bench::NowNs() - start;
        }
        run.nsPerRecord = static_cast<double>(elapsed[1] - elapsed[0]) /
                          static_cast<double>(lengths[1] - lengths[0]);
        run.sent = lengths[0] + lengths[1];
        return run;
    }
    }
    return run;
}

struct Tally {
    std::vector<double> costs;   // ns per record, one per round
    std::vector<double> ratios;  // over the limit of the same round
    long records = 0;
    long sent = 0;
    long lost = 0;
    long malformed = 0;
    long failedRuns = 0;
};

void Allocations(FILE* out, std::uint16_t port) {
    // N and 2N records in one process each: the difference is what the
    // steady state allocates, whatever start-up and warm-up did.
    constexpr long kShort = 500;
    const std::string portText = std::to_string(port);
    for (const char* host : kHosts) {
        for (const char* mode : {"syscalls", "dlopen"}) {
            long allocations[2] = {-1, -1}, frees[2] = {-1, -1};
            for (int i = 0; i < 2; ++i) {
                std::vector<std::string> command = {kLoop, mode};
                if (std::strcmp(mode, "dlopen") == 0) command.push_back(kLibrary);
                command.insert(command.end(), {host, portText, std::to_string(kShort * (i + 1))});
                std::string report;
                long long ns = 0;
                if (bench::Run(command, kRunTimeoutMs, &report) != 0 ||
                    !ParseLoopReport(report, &ns, &allocations[i], &frees[i]))
                    allocations[i] = frees[i] = -1;
            }
            const bool ok = allocations[0] >= 0 && allocations[1] >= 0;
            const double perRecord =
                ok ? static_cast<double>(allocations[1] - allocations[0]) / kShort : -1;
            const double retained = ok ? static_cast<double>((allocations[1] - frees[1]) -
                                                             (allocations[0] - frees[0])) /
                                             kShort
                                       : -1;
            std::fprintf(out, "allocations\t%s\t%s\t%.2f\t%.2f\n",
                         std::strcmp(mode, "dlopen") == 0 ? "dlopen" : "limit", host, perRecord,
                         retained);
        }
    }
}

// Instructions per record in user space, counted by callgrind: free of the
// machine's noise, and blind to the kernel, where the system calls' cost is.
void Instructions(FILE* out, std::uint16_t port, const std::string& python) {
    constexpr long kShort = 200;
    const std::string portText = std::to_string(port);
    const std::string log = "/tmp/vernak_bench_callgrind_" + std::to_string(::getpid());
    for (const char* host : kHosts) {
        for (const char* key : {"limit", "dlopen", "rexx"}) {
            long long collected[2] = {-1, -1};
            for (int i = 0; i < 2; ++i) {
                Way way = kWays[0];
                way.key = key;
                std::vector<std::string> command = {"valgrind", "--tool=callgrind",
                                                    "--callgrind-out-file=/dev/null",
                                                    "--log-file=" + log};
                const std::vector<std::string> loop =
                    std::strcmp(key, "dlopen") == 0
                        ? std::vector<std::string>{kLoop,    "dlopen",
                                                   kLibrary, host,
                                                   portText, std::to_string(kShort * (i + 1))}
                        : LoopCommand(way, host, portText, kShort * (i + 1), python);
                command.insert(command.end(), loop.begin(), loop.end());
                if (bench::Run(command, kRunTimeoutMs, nullptr, kEnvironment) != 0) break;
                FILE* file = std::fopen(log.c_str(), "r");
                if (file == nullptr) break;
                char line[512];
                while (std::fgets(line, sizeof line, file) != nullptr) {
                    const char* at = std::strstr(line, "Collected : ");
                    if (at != nullptr) collected[i] = std::atoll(at + 12);
                }
                std::fclose(file);
            }
            if (collected[0] < 0 || collected[1] < 0) continue;
            std::fprintf(out, "instructions\t%s\t%s\t%.0f\n", key, host,
                         static_cast<double>(collected[1] - collected[0]) / kShort);
        }
    }
    std::remove(log.c_str());
}

int Usage() {
    std::fprintf(stderr,
                 "usage: vernak_bench [--rounds R] [--scale F] [--python PATH] [--out FILE]\n");
    return 64;
}

}  // namespace

int main(int argc, char** argv) {
    long rounds = 5;
    double scale = 1.0;
    std::string python = "python3";
    const char* outPath = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (i + 1 >= argc) return Usage();
        if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = bench::ParseLong(argv[++i], -1);
        else if (std::strcmp(argv[i], "--scale") == 0)
            scale = std::atof(argv[++i]);
        else if (std::strcmp(argv[i], "--python") == 0)
            python = argv[++i];
        else if (std::strcmp(argv[i], "--out") == 0)
            outPath = argv[++i];
        else
            return Usage();
    }
    if (rounds < 1 || rounds > 100 || !(scale > 0 && scale <= 100)) return Usage();
    FILE* out = outPath != nullptr ? std::fopen(outPath, "w") : stdout;
    if (out == nullptr) {
        std::perror(outPath);
        return 1;
    }

    const Sink sink = StartSink();
    if (sink.port == 0) {
        std::fprintf(stderr, "vernak_bench: the receiver did not start\n");
        return 1;
    }

    Tally tallies[2][kWayCount];
    auto measure = [&](long round, int h, int w) {
        const Way& way = kWays[w];
        const Counts before = QuerySink(sink);
        const Run run = RunWay(way, kHosts[h], sink.port, scale, python);
        const Counts after = QuerySink(sink);
        Tally& tally = tallies[h][w];
        if (run.nsPerRecord <= 0) {
            ++tally.failedRuns;
            std::fprintf(stderr, "vernak_bench: %s to %s failed\n", way.key, kHosts[h]);
            return run;
        }
        const long received = after.records - before.records;
        tally.costs.push_back(run.nsPerRecord);
        tally.sent += run.sent;
        tally.lost += run.sent - received;
        if (way.payload == Payload::Record)
            tally.malformed += received - (after.whole - before.whole);
        std::fprintf(stderr, "round %ld %-9s %-12s %10.1f us\n", round + 1, kHosts[h], way.key,
                     run.nsPerRecord / 1000);
        return run;
    };
    for (long round = 0; round < rounds; ++round) {
        for (int h = 0; h < 2; ++h) {
            // Every way runs right beside a run of the limit, and its ratio is
            // taken against that run: the machine's drift cancels out. The
            // pair's order alternates, and each round starts at another way.
            for (int step = 0; step < kWayCount - 1; ++step) {
                const int w = 1 + static_cast<int>((round + step) % (kWayCount - 1));
                // Starting a process does not depend on the host.
                if (kWays[w].payload == Payload::None && h == 1) continue;
                double limit = -1, cost = -1;
                if (kWays[w].kind == Kind::InProcess) {
                    const Run run = measure(round, h, w);
                    cost = run.nsPerRecord;
                    limit = run.pairedLimitNsPerRecord;
                } else if ((round + step) % 2 == 0) {
                    limit = measure(round, h, 0).nsPerRecord;
                    cost = measure(round, h, w).nsPerRecord;
                } else {
                    cost = measure(round, h, w).nsPerRecord;
                    limit = measure(round, h, 0).nsPerRecord;
                }
                if (limit > 0 && cost > 0) tallies[h][w].ratios.push_back(cost / limit);
                if (limit > 0) tallies[h][0].ratios.push_back(1.0);
            }
        }
    }

    for (int w = 0; w < kWayCount; ++w) {
        for (int h = 0; h < 2; ++h) {
            const Tally& tally = tallies[h][w];
            if (tally.costs.empty() && tally.failedRuns == 0) continue;
            const bench::Spread cost = bench::Summarise(tally.costs);
            const bench::Spread ratio = bench::Summarise(tally.ratios);
            std::fprintf(out,
                         "way\t%s\t%s\t%s\t%s\t%ld\t%.1f\t%.1f\t%.1f\t%.3f\t%.3f\t%.3f\t%ld\t%ld\t%"
                         "ld\t%ld\n",
                         kWays[w].key, kWays[w].label, kHosts[h],
                         kWays[w].kind == Kind::InProcess    ? "in-process"
                         : kWays[w].kind == Kind::PerProcess ? "per-process"
                                                             : "difference",
                         static_cast<long>(static_cast<double>(kWays[w].records) * scale) + 1,
                         cost.median / 1000, cost.min / 1000, cost.max / 1000, ratio.median,
                         ratio.min, ratio.max, tally.sent, tally.lost, tally.malformed,
                         tally.failedRuns);
        }
    }
    Allocations(out, sink.port);
    Instructions(out, sink.port, python);
    if (out != stdout) std::fclose(out);

    ::close(sink.child.input);  // the sink's end of input ends it
    bench::WaitBounded(sink.child.pid, 10000);
    return 0;
}
