/*
 * Sends fixed-size records over TCP, starts and reaps child processes, and reduces samples to a
 * median and a range. Spawn hands back a pid and the parent's pipe ends; Run builds on it,
 * collects standard output and finishes in WaitBounded, which does the reaping. ReadListeningPort
 * reads the error end of such a child, so its caller must have asked Spawn for that pipe.
 * Deadlines rest on NowNs. No state is kept between calls; whoever calls Spawn directly has to
 * close the descriptors and reap the pid.
 */
#include "bench/bench_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace bench {

// The monotonic clock does not jump when the wall clock is set, so differences between two calls
// are usable as durations; a single value means nothing by itself.
std::int64_t NowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Bytes 0 and 1 stay zero and the text starts at byte 2. At most 255 bytes are copied, into 2 to
// 256, so byte 257 remains a terminating zero and longer text is cut.
void FillRecord(unsigned char (&record)[kRecordSize], const char* text) {
    std::memset(record, 0, sizeof record);
    std::strncpy(reinterpret_cast<char*>(record) + 2, text, kRecordSize - 3);
}

bool SendRawRecord(const char* host, std::uint16_t port, const unsigned char (&record)[kRecordSize],
                   bool awaitClose) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // The least a lookup can cost: an address in dotted form needs no
    // resolver; a name goes through the reentrant one.
    bool found = inet_aton(host, &address.sin_addr) != 0;
    if (!found) {
        hostent entry{};
        hostent* result = nullptr;
        int lookupError = 0;
        char scratch[8192];
        found =
            gethostbyname_r(host, &entry, scratch, sizeof scratch, &result, &lookupError) == 0 &&
            result != nullptr && result->h_addr_list[0] != nullptr;
        // The result points into entry and scratch, so the address has to be copied out before
        // this block ends. Only the first address of a name is tried.
        if (found) std::memcpy(&address.sin_addr, result->h_addr_list[0], 4);
    }
    bool sent = false;
    // A short count is a failure, not a reason to send the rest. MSG_NOSIGNAL makes a closed peer
    // an error return instead of a SIGPIPE that would end the process.
    if (found && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        sent = ::send(fd, record, kRecordSize, MSG_NOSIGNAL) == static_cast<ssize_t>(kRecordSize);
    if (sent && awaitClose) {
        // Our end first, then the receiver's: bounded by a receive time-out.
        const timeval bound{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        ::shutdown(fd, SHUT_WR);
        char ignored[64];
        ssize_t got;
        while ((got = ::recv(fd, ignored, sizeof ignored, 0)) > 0) {
        }
        // Zero is the receiver's orderly close; a time-out or a reset gives -1 and turns the
        // result false although the bytes were sent.
        sent = got == 0;
    }
    ::close(fd);
    return sent;
}

long ParseLong(const char* text, long fallback) {
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // The whole text has to be consumed: "12" gives 12, "12x" gives the fallback.
    return *end == '\0' ? value : fallback;
}

namespace {

// Both ends close-on-exec; the child's end is dup2'ed into place.
bool MakePipe(int (&ends)[2]) { return ::pipe2(ends, O_CLOEXEC) == 0; }

}  // namespace

Child Spawn(const std::vector<std::string>& argv, SpawnPipes pipes,
            const std::vector<std::string>& extraEnv) {
    Child child;
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    if ((pipes.input && !MakePipe(in)) || (pipes.output && !MakePipe(out)) ||
        (pipes.error && !MakePipe(err)))
        return child;

    // These actions run in the child. A descriptor made by dup2 does not inherit close-on-exec, so
    // the copies on 0, 1 and 2 survive the exec while the original pipe ends vanish.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (pipes.input)
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (pipes.output)
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (pipes.error) posix_spawn_file_actions_adddup2(&actions, err[1], 2);

    // Both arrays borrow their strings from the arguments and from environ, which outlast the
    // spawn call; each needs a closing null pointer.
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    for (char** entry = environ; *entry != nullptr; ++entry) env.push_back(*entry);
    for (const std::string& extra : extraEnv) env.push_back(const_cast<char*>(extra.c_str()));
    env.push_back(nullptr);

    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends are closed here on success and failure alike. A write end left open in the
    // parent would keep its reads from ever seeing end of file.
    for (int fd : {in[0], out[1], err[1]})
        if (fd >= 0) ::close(fd);
    if (rc != 0) {
        for (int fd : {in[1], out[0], err[0]})
            if (fd >= 0) ::close(fd);
        return child;
    }
    // Ends that were not asked for are still -1 from their initialisers.
    child.pid = pid;
    child.input = in[1];
    child.output = out[0];
    child.error = err[0];
    return child;
}

int WaitBounded(pid_t pid, int timeoutMs) {
    // A pidfd turns the wait into a poll with a time-out, without the delay
    // that polling waitpid in a sleep loop would add to every child.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        pollfd entry{pidfd, POLLIN, 0};
        int ready;
        do {
            ready = ::poll(&entry, 1, timeoutMs);
        } while (ready < 0 && errno == EINTR);
        ::close(pidfd);
        // Zero means the time ran out. The waitpid below then collects the killed child, which
        // counts as not exited and so yields -1.
        if (ready == 0) ::kill(pid, SIGKILL);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int Run(const std::vector<std::string>& argv, int timeoutMs, std::string* output,
        const std::vector<std::string>& extraEnv) {
    SpawnPipes pipes;
    pipes.output = output != nullptr;
    const Child child = Spawn(argv, pipes, extraEnv);
    if (child.pid < 0) return -1;
    if (output != nullptr) {
        // The children that print write a line or two: read to the end, then
        // reap within the bound.
        const std::int64_t deadline = NowNs() + std::int64_t{timeoutMs} * 1000000;
        char buffer[4096];
        for (;;) {
            // The time left is worked out afresh on each pass, so many small writes cannot stretch
            // the reading past the deadline.
            const std::int64_t left = (deadline - NowNs()) / 1000000;
            pollfd entry{child.output, POLLIN, 0};
            if (left <= 0 || ::poll(&entry, 1, static_cast<int>(left)) <= 0) break;
            const ssize_t got = ::read(child.output, buffer, sizeof buffer);
            if (got <= 0) break;
            output->append(buffer, static_cast<std::size_t>(got));
        }
        ::close(child.output);
    }
    return WaitBounded(child.pid, timeoutMs);
}

std::uint16_t ReadListeningPort(int errorStream, int timeoutMs) {
    const std::int64_t deadline = NowNs() + std::int64_t{timeoutMs} * 1000000;
    std::string seen;
    char buffer[512];
    // The size cap ends the loop for a child that keeps writing without naming a port.
    while (seen.size() < 65536) {
        const std::int64_t left = (deadline - NowNs()) / 1000000;
        pollfd entry{errorStream, POLLIN, 0};
        if (left <= 0 || ::poll(&entry, 1, static_cast<int>(left)) <= 0) return 0;
        const ssize_t got = ::read(errorStream, buffer, sizeof buffer);
        if (got <= 0) return 0;
        seen.append(buffer, static_cast<std::size_t>(got));
        // The search covers everything read so far, because a line may arrive split over several
        // reads.
        const std::size_t at = seen.find("listening on port ");
        if (at == std::string::npos) continue;
        const std::size_t end = seen.find('\n', at);
        // Without its newline the number may be incomplete: 80 could be the start of 8080.
        if (end == std::string::npos) continue;
        // The phrase is 18 characters long. For "listening on port 4711" at the start of the text,
        // at is 0 and end is 22, so four characters from 18 are parsed.
        const long port = ParseLong(seen.substr(at + 18, end - at - 18).c_str(), 0);
        return port > 0 && port < 65536 ? static_cast<std::uint16_t>(port) : 0;
    }
    return 0;
}

Spread Summarise(std::vector<double> samples) {
    Spread spread;
    if (samples.empty()) return spread;
    std::sort(samples.begin(), samples.end());
    const std::size_t n = samples.size();
    // Sorted samples 1, 2, 3, 4 give (2 + 3) / 2 = 2.5; with three samples it is the one at index
    // 1. No samples leave all three fields at zero.
    spread.median = n % 2 == 1 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
    spread.min = samples.front();
    spread.max = samples.back();
    return spread;
}

}  // namespace bench
