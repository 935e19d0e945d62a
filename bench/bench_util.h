// Helpers shared by the benchmark programs: clocks, the raw record send that
// is the cost limit, child processes, and small statistics.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

inline constexpr std::size_t kRecordSize = 258;

// Monotonic nanoseconds.
std::int64_t NowNs();

// A 258-byte record with tag 0 and `text`, as every sender puts on the wire.
void FillRecord(unsigned char (&record)[kRecordSize], const char* text);

// One record the cheapest way the system calls allow: socket, lookup (none
// for a dotted address, else the reentrant resolver), connect, send, close.
// True when all 258 bytes were taken. With `awaitClose` it then closes its
// sending side and waits for the receiver to close, so that a sender never
// runs ahead of the receiver (the load generator's closed loop), and is true
// only when the receiver did close.
bool SendRawRecord(const char* host, std::uint16_t port, const unsigned char (&record)[kRecordSize],
                   bool awaitClose = false);

// Decimal text to a number; `fallback` when it is not one.
long ParseLong(const char* text, long fallback);

struct Child {
    pid_t pid = -1;
    int input = -1;   // its standard input, when asked for
    int output = -1;  // its standard output, when asked for
    int error = -1;   // its standard error, when asked for
};

struct SpawnPipes {
    bool input = false;
    bool output = false;
    bool error = false;
};

// Starts argv[0] (looked up on PATH) with `extraEnv` ("NAME=value") added to
// the environment. Standard streams not piped go to /dev/null, except the
// error stream, which stays ours unless piped. pid -1 on failure.
Child Spawn(const std::vector<std::string>& argv, SpawnPipes pipes,
            const std::vector<std::string>& extraEnv = {});

// Waits for the child for at most `timeoutMs`, then kills it (SIGKILL) and
// reaps it. Its exit status, or -1 when it had to be killed or died by a
// signal.
int WaitBounded(pid_t pid, int timeoutMs);

// Runs argv to its end (bounded by `timeoutMs`) and returns its exit status
// (-1 as WaitBounded), with its standard output in `*output` when given.
int Run(const std::vector<std::string>& argv, int timeoutMs, std::string* output = nullptr,
        const std::vector<std::string>& extraEnv = {});

// Reads the child's error stream until a line containing "listening on port"
// and returns the port, or 0 when none came within `timeoutMs`.
std::uint16_t ReadListeningPort(int errorStream, int timeoutMs);

struct Spread {
    double median = 0;
    double min = 0;
    double max = 0;
};
Spread Summarise(std::vector<double> samples);

}  // namespace bench
