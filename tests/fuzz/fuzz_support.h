// What the fuzz targets share: a check that stops the run with a message,
// the decimal conversion worked out another way, exact-size heap copies
// (so that AddressSanitizer sees every read past the end), and a capture of
// the output streams.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "transport/platform.h"

#define FUZZ_CHECK(condition)                                                                  \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (false)

namespace fuzz {

__extension__ using Unsigned128 = unsigned __int128;

// The decimal conversion's low 16 bits, from the exact value while it fits
// 128 bits, else digit by digit from the last one with powers of ten modulo
// 65536: a different route from the production code's.
inline std::uint16_t ReferenceDecimalLow16(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || (text[at] >= 9 && text[at] <= 13))) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
    std::size_t end = at;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;

    std::uint32_t low = 0;
    if (end - at <= 38) {
        Unsigned128 exact = 0;
        for (std::size_t i = at; i < end; ++i)
            exact = exact * 10 + static_cast<unsigned>(text[i] - '0');
        low = static_cast<std::uint32_t>(exact % 65536);
    } else {
        std::uint32_t power = 1;
        for (std::size_t i = end; i-- > at;) {
            low = (low + static_cast<std::uint32_t>(text[i] - '0') * power) % 65536;
            power = power * 10 % 65536;
        }
    }
    if (negative) low = (65536 - low) % 65536;
    return static_cast<std::uint16_t>(low);
}

// The bytes at the very end of a heap block of exactly their size.
inline std::unique_ptr<char[]> ExactCopy(std::string_view bytes) {
    std::unique_ptr<char[]> copy(new char[bytes.size()]);
    if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
    return copy;
}

inline std::string_view UpToZero(std::string_view text) {
    return text.substr(0,
                       text.find('\0') == std::string_view::npos ? text.size() : text.find('\0'));
}

// What went through write_stream since the last Reset().
struct Captured {
    std::string out, err;
    int outWrites = 0, errWrites = 0;

    void Reset() { *this = Captured{}; }
};

inline Captured gCaptured;

inline bool CaptureWrite(Stream stream, std::span<const std::string_view> parts) {
    const bool output = stream == Stream::Output;
    ++(output ? gCaptured.outWrites : gCaptured.errWrites);
    for (const std::string_view part : parts) (output ? gCaptured.out : gCaptured.err).append(part);
    return true;
}

}  // namespace fuzz
