/*
 * Runs vernakd as a child process with its output on two pipes, and supplies the plain socket and
 * line helpers that the tests use with it. The constructor spawns the child, starts a reader
 * thread and waits for the listening line to learn the port. The reader appends to `out_` and
 * `err_` under `mutex_` and notifies `changed_`, on which the waiting calls sleep. `exited_` and
 * `status_` are not covered by the mutex, so Signal and Wait belong to one thread.
 */
#include "tests/receiver/vernakd_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

VernakdProcess::VernakdProcess(const std::vector<std::string>& options) {
    int outPipe[2], errPipe[2];
    // Close-on-exec keeps the original pipe ends out of the child. The copies that dup2 makes on 1
    // and 2 do not inherit the flag and stay open.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    std::vector<std::string> argv{VERNAKD_BINARY};
    argv.insert(argv.end(), options.begin(), options.end());
    std::vector<char*> args;
    // The pointers lead into the strings of `argv`, which must not change until the spawn is done.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    // The parent's write ends are closed before the reader starts. If one stayed open, the pipes
    // would never reach their end and the join in the destructor would hang.
    reader_ = std::thread([this, out = outPipe[0], err = errPipe[0]] { Collect(out, err); });

    const std::string marker = "vernakd: listening on port ";
    if (!WaitForErr(marker, 5s)) return;
    std::lock_guard<std::mutex> hold(mutex_);
    const std::size_t at = err_.find(marker) + marker.size();
    port_ = static_cast<std::uint16_t>(std::atoi(err_.c_str() + at));
}

VernakdProcess::~VernakdProcess() {
    // Wait(0ms) looks once and reaps a child that has already ended. It also returns -1 for a
    // child ended by a signal, so `exited_` is checked too before anything is killed.
    if (pid_ > 0 && Wait(0ms) == -1 && !exited_) {
        ::kill(pid_, SIGKILL);
        Wait(5s);
    }
    reader_.join();
}

void VernakdProcess::Collect(int outFd, int errFd) {
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    int open = 2;
    // Ends when both pipes close, that is when vernakd has ended.
    while (open > 0) {
        // A timeout or an interrupted poll just starts another round.
        if (::poll(fds, 2, 1000) <= 0) continue;
        for (pollfd& fd : fds) {
            if (fd.fd < 0 || fd.revents == 0) continue;
            char buffer[4096];
            const ssize_t got = ::read(fd.fd, buffer, sizeof buffer);
            std::lock_guard<std::mutex> hold(mutex_);
            if (got <= 0) {
                ::close(fd.fd);
                // poll skips negative descriptors, so the closed pipe is ignored while the other
                // is still read.
                fd.fd = -1;
                if (--open == 0) drained_ = true;
            } else {
                (fd.fd == outFd ? out_ : err_).append(buffer, static_cast<std::size_t>(got));
            }
            changed_.notify_all();
        }
    }
}

void VernakdProcess::Signal(int number) {
    // Once the child has been reaped its process number may belong to another process, so nothing
    // is sent any more.
    if (pid_ > 0 && !exited_) ::kill(pid_, number);
}

int VernakdProcess::Wait(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!exited_ && pid_ > 0) {
        int status = 0;
        // Tried before the deadline is checked, so even a zero timeout looks once.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            std::unique_lock<std::mutex> hold(mutex_);
            // The exit can be noticed before the reader has taken the last bytes from the pipes,
            // so it gets up to 5 s to finish.
            changed_.wait_for(hold, 5s, [this] { return drained_; });
            break;
        }
        if (std::chrono::steady_clock::now() >= end) return -1;
        std::this_thread::sleep_for(5ms);
    }
    return status_;
}

std::string VernakdProcess::Out() {
    std::lock_guard<std::mutex> hold(mutex_);
    return out_;
}

std::string VernakdProcess::Err() {
    std::lock_guard<std::mutex> hold(mutex_);
    return err_;
}

bool VernakdProcess::WaitForErr(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, timeout, [&] { return err_.find(text) != std::string::npos; });
}

bool VernakdProcess::WaitForLines(std::size_t lines, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, timeout, [&] { return Lines(out_).size() >= lines; });
}

std::string Record(std::int16_t tag, const std::string& text) {
    std::string bytes(258, '\0');
    const auto value = static_cast<std::uint16_t>(tag);
    bytes[0] = static_cast<char>(value & 0xff);
    bytes[1] = static_cast<char>(value >> 8);
    // As many bytes are replaced as are put in, so the length stays 258. A text of 256 bytes or
    // more fills the field and leaves no zero byte at the end.
    bytes.replace(2, text.size() < 256 ? text.size() : 256, text.substr(0, 256));
    return bytes;
}

int ConnectLoopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool SendAndClose(std::uint16_t port, const std::string& bytes) {
    const int fd = ConnectLoopback(port);
    if (fd < 0) return false;
    // MSG_NOSIGNAL turns a send on a closed connection into an error; otherwise SIGPIPE could end
    // the test program. A partial send counts as a failure.
    const bool sent =
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    return sent;
}

bool PeerCloses(int socket, std::chrono::milliseconds timeout) {
    pollfd entry{socket, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(timeout.count())) != 1) return false;
    char byte;
    // 0 is the end of the stream and -1 an error such as a reset. A byte of data means the peer is
    // still there.
    return ::recv(socket, &byte, 1, 0) <= 0;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    // A last piece without a newline counts as a line, and a final newline adds no empty one:
    // `a\nb` and `a\nb\n` both give two.
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> FileLines(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return Lines(text.str());
}
