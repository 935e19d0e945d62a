/*
 * Starts a program with its three standard streams on pipes, feeds it the input, collects both
 * outputs and reports how it ended. A single poll loop serves all three pipes, so a child that
 * fills one output while the other is idle does not block. The loop ends when both outputs are
 * closed or the deadline passes, and the child is reaped after that. Temporary files for such
 * programs get a folder each, which a static object removes at exit.
 */
#include "tests/support/run_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

extern char** environ;

ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::vector<std::string>& extraEnvironment, const std::string& input,
                         std::chrono::milliseconds timeout) {
    ProcessResult result;
    int inPipe[2], outPipe[2], errPipe[2];
    // The close-on-exec flag keeps the pipes' original descriptors out of the child. The copies
    // made by dup2 lack the flag and survive; with its own write end of the input open, the child
    // would not see the input end.
    if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 ||
        pipe2(errPipe, O_CLOEXEC) != 0)
        std::abort();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envStore;
    for (char** e = environ; *e != nullptr; ++e) envStore.emplace_back(*e);
#ifdef VERNAK_SANITIZER_RUNTIME
    // The interpreter loads our instrumented library: the sanitizer's runtime
    // must come first. Leaks of the interpreter's own are not ours to report.
    if (argv[0] == "regina") {
        envStore.emplace_back("LD_PRELOAD=" VERNAK_SANITIZER_RUNTIME);
        envStore.emplace_back("ASAN_OPTIONS=detect_leaks=0");
    }
#endif
    for (const auto& e : extraEnvironment) envStore.push_back(e);
    // The pointers are taken only once envStore is complete, because adding a string can move the
    // others.
    std::vector<char*> env;
    for (auto& e : envStore) env.push_back(e.data());
    env.push_back(nullptr);

    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
    // The parent's copies of the child's ends are closed next. An output's write end left open
    // here would keep that stream from ending.
    posix_spawn_file_actions_destroy(&actions);
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (spawned != 0) {
        ::close(inPipe[1]);
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        // posix_spawnp returns the error number itself, so errno is not used.
        result.err = std::string("spawn failed: ") + std::strerror(spawned);
        return result;
    }

    // Feed the input, then read both streams until they close or time runs out.
    signal(SIGPIPE, SIG_IGN);
    std::size_t fed = 0;
    int inFd = inPipe[1];
    // With nothing to feed, the child sees the end of its input at once.
    if (input.empty()) {
        ::close(inFd);
        inFd = -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int outFd = outPipe[0], errFd = errPipe[0];
    while (outFd >= 0 || errFd >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            ::kill(pid, SIGKILL);
            break;
        }
        // A closed stream is -1 here, and poll skips negative descriptors and reports no events
        // for them.
        pollfd fds[3] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {inFd, POLLOUT, 0}};
        // An interrupted poll is repeated with the time left. A timeout returns 0, and the next
        // turn then finds the deadline passed.
        if (::poll(fds, 3, static_cast<int>(left.count())) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[4096];
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(got));
            } else {
                ::close(fds[i].fd);
                (i == 0 ? outFd : errFd) = -1;
            }
        }
        if (inFd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t put = ::write(inFd, input.data() + fed, input.size() - fed);
            if (put > 0) fed += static_cast<std::size_t>(put);
            // A partial write continues from fed in a later turn. A failed one, such as when the
            // child has closed its input, only ends the feeding.
            if (put <= 0 || fed == input.size()) {
                ::close(inFd);
                inFd = -1;
            }
        }
    }
    if (inFd >= 0) ::close(inFd);
    if (outFd >= 0) ::close(outFd);
    if (errFd >= 0) ::close(errFd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed at the deadline is reported through signal, not exitCode.
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

namespace {

// The folders WriteTempFile made, removed when the test program ends.
struct TempFolders {
    std::vector<std::string> paths;
    ~TempFolders() {
        for (const std::string& path : paths) {
            // The overload with an error code does not throw on a failed removal; an exception
            // leaving a destructor would end the program.
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    }
};
TempFolders gTempFolders;

}  // namespace

std::string WriteTempFile(const std::string& name, const std::string& text) {
    const char* base = std::getenv("TMPDIR");
    const std::string dir = base != nullptr && *base != '\0' ? base : "/tmp";
    std::string folder = dir + "/vernak-test-XXXXXX";
    // mkdtemp replaces the six X's in place, so folder has to be a writable string. A new folder
    // for each call lets the same file name be used again.
    if (mkdtemp(folder.data()) == nullptr) std::abort();
    gTempFolders.paths.push_back(folder);
    const std::string path = folder + "/" + name;
    // The temporary stream is closed at the end of this statement, so the text is written out
    // before the path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
}
