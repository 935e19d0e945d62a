// vernakd's command line: GNU-style options into a fixed-size structure.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "receiver/line_buffer.h"
#include "receiver/record_line.h"

inline constexpr int kMaxAllowRanges = 64;
// The connection table is static; this is its size.
inline constexpr int kMaxConnectionsLimit = 8192;
inline constexpr int kMaxIdleTimeoutSeconds = 86400;

// An IPv4 range, host byte order.
struct AllowRange {
    std::uint32_t network;
    std::uint32_t mask;
};

struct ReceiverOptions {
    std::uint16_t port = 5140;
    const char* output = nullptr;  // null: standard output
    LineFormat format = LineFormat::Text;
    AllowRange allow[kMaxAllowRanges] = {};
    int allowCount = 0;  // 0: every peer
    int idleTimeoutSeconds = 10;
    int maxConnections = 1024;
    std::int64_t maxRecords = 0;  // 0: no limit
};

enum class OptionsOutcome { Run, Help, Version, Bad };

// Parses arguments[1...] (arguments[0] is the program's name). For Bad,
// `message` holds one line saying what is wrong, without its line end.
OptionsOutcome ParseOptions(std::span<const char* const> arguments, ReceiverOptions* options,
                            LineBuffer* message);

// "a.b.c.d" with four decimal numbers of 0 to 255, nothing else.
bool ParseIpv4(std::string_view text, std::uint32_t* address);
// "a.b.c.d/n" with n from 0 to 32, or "a.b.c.d" for that one address. Bits
// of the address below the prefix are ignored.
bool ParseCidr(std::string_view text, AllowRange* range);
// True when the list is empty or the dotted peer lies in one of the ranges.
bool PeerAllowed(const ReceiverOptions& options, std::string_view peer);

// The usage text, for --help (standard output) and errors (standard error).
extern const std::string_view kUsage;
