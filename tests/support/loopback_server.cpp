/*
 * Runs a receiver whose worker thread polls the listener and the open connections, gathers the
 * bytes of each and moves them to a shared list when the connection ends. One mutex guards that
 * list, the accept count and the stop flag, while the map of open connections belongs to the
 * worker alone. The constructor listens before it starts the thread, so clients can connect as
 * soon as the object exists. Setup failures abort the test program.
 */
#include "tests/support/loopback_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

namespace {

int ListenOnLoopback(std::uint16_t* port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) std::abort();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The zeroed address asks for port 0, so the kernel picks a free port and getsockname tells
    // which.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 512) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        std::abort();
    *port = ntohs(address.sin_port);
    return fd;
}

}  // namespace

LoopbackServer::LoopbackServer(Mode mode) : mode_(mode) {
    listener_ = ListenOnLoopback(&port_);
    thread_ = std::thread([this] { Run(); });
}

LoopbackServer::~LoopbackServer() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        stop_ = true;
    }
    // The worker notices the flag after a poll of at most 20 ms. The listener is closed only after
    // the join, because the worker still polls it until then.
    thread_.join();
    ::close(listener_);
}

std::size_t LoopbackServer::Accepted() {
    std::lock_guard<std::mutex> hold(mutex_);
    return accepted_;
}

std::vector<std::string> LoopbackServer::WaitForConnections(std::size_t count,
                                                            std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(mutex_);
    // The condition also covers connections that ended before the wait began. After a timeout the
    // list is shorter than asked for, so callers check its size.
    changed_.wait_for(hold, timeout, [&] { return finished_.size() >= count; });
    return finished_;
}

void LoopbackServer::Run() {
    std::map<int, std::string> open;
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (stop_) break;
        }
        // Entry 0 is the listener. A connection accepted in this round is not in the list yet and
        // is first read in the next one.
        std::vector<pollfd> watched{{listener_, POLLIN, 0}};
        for (const auto& [fd, bytes] : open) watched.push_back({fd, POLLIN, 0});
        if (::poll(watched.data(), watched.size(), 20) <= 0) continue;
        if (watched[0].revents & POLLIN) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                std::lock_guard<std::mutex> hold(mutex_);
                ++accepted_;
                if (mode_ == Mode::ResetOnAccept) {
                    // Lingering with a time of zero makes close send a reset instead of an orderly
                    // end. Such connections are counted but do not reach finished_.
                    const linger reset{1, 0};
                    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                    ::close(fd);
                } else {
                    open.emplace(fd, std::string{});
                }
            }
        }
        for (std::size_t i = 1; i < watched.size(); ++i) {
            if (!(watched[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[4096];
            const ssize_t got = ::recv(watched[i].fd, buffer, sizeof buffer, 0);
            if (got > 0) {
                open[watched[i].fd].append(buffer, static_cast<std::size_t>(got));
                continue;
            }
            // A result of 0 is the peer's close and a negative one an error; both end the
            // connection and keep the bytes received so far.
            std::lock_guard<std::mutex> hold(mutex_);
            finished_.push_back(std::move(open[watched[i].fd]));
            open.erase(watched[i].fd);
            ::close(watched[i].fd);
            changed_.notify_all();
        }
    }
    for (const auto& [fd, bytes] : open) ::close(fd);
}

std::uint16_t UnusedLoopbackPort() {
    std::uint16_t port = 0;
    const int fd = ListenOnLoopback(&port);
    ::close(fd);
    return port;
}

int OpenDescriptorCount() {
    int count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
    return count - 1;  // the directory's own descriptor
}
