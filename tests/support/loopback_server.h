// A test receiver on 127.0.0.1: listens on a free port and, on a thread of
// its own, collects the bytes of every connection until its peer closes.
// It uses the raw POSIX calls, not the project's socket layer, so that it is
// an independent witness of what went over the wire.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class LoopbackServer {
public:
    enum class Mode {
        Collect,        // read each connection to its end
        ResetOnAccept,  // close each connection at once with a reset (RST)
    };

    explicit LoopbackServer(Mode mode = Mode::Collect);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t port() const { return port_; }

    // Waits until `count` connections have ended or `timeout` has passed,
    // and returns the bytes of those that ended, in the order they ended.
    std::vector<std::string> WaitForConnections(
        std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // Number of connections accepted so far.
    std::size_t Accepted();

private:
    void Run();

    Mode mode_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    bool stop_ = false;
    std::size_t accepted_ = 0;
    std::vector<std::string> finished_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::thread thread_;
};

// A port on 127.0.0.1 where nothing listens (bound once, then released).
std::uint16_t UnusedLoopbackPort();

// Number of open file descriptors of this process.
int OpenDescriptorCount();
