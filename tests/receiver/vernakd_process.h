// vernakd running in the background for a test: started with options, its
// standard output and error collected as they come, stopped by the test or,
// at the latest, killed when the object ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

class VernakdProcess {
public:
    // Starts VERNAKD_BINARY with `options` and waits (5 s at most) for its
    // "listening on port N" line.
    explicit VernakdProcess(const std::vector<std::string>& options);
    ~VernakdProcess();
    VernakdProcess(const VernakdProcess&) = delete;
    VernakdProcess& operator=(const VernakdProcess&) = delete;

    std::uint16_t port() const { return port_; }  // 0 if it never listened
    void Signal(int number);
    // The exit status, or -1 when it has not exited within `timeout` or was
    // ended by a signal. Once it has exited, all its output has been read.
    int Wait(std::chrono::milliseconds timeout = 10s);

    std::string Out();
    std::string Err();
    // True once standard error contains `text` / standard output has at
    // least `lines` lines, within `timeout`.
    bool WaitForErr(const std::string& text, std::chrono::milliseconds timeout = 10s);
    bool WaitForLines(std::size_t lines, std::chrono::milliseconds timeout = 10s);

private:
    void Collect(int outFd, int errFd);

    pid_t pid_ = -1;
    bool exited_ = false;
    bool drained_ = false;  // both pipes read to their end
    int status_ = -1;
    std::uint16_t port_ = 0;
    std::string out_, err_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::thread reader_;
};

// --- senders on 127.0.0.1, raw POSIX ---

// A record's 258 bytes: the tag least significant byte first, then the text
// and zero bytes.
std::string Record(std::int16_t tag, const std::string& text);
// A connected socket, or -1.
int ConnectLoopback(std::uint16_t port);
// Connects, sends `bytes`, closes. False if any step failed.
bool SendAndClose(std::uint16_t port, const std::string& bytes);
// True when the peer ends the connection (end of stream or reset) within
// `timeout`.
bool PeerCloses(int socket, std::chrono::milliseconds timeout);
// The lines of a file (empty when it does not exist).
std::vector<std::string> FileLines(const std::string& path);
std::vector<std::string> Lines(const std::string& text);
