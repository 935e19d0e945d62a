// A line under construction in fixed storage: no allocation on the path that
// turns a record into output. Anything beyond the capacity is dropped and
// marks the line as cut, which the largest record cannot cause.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string_view>

struct LineBuffer {
    // The longest JSON line: every one of 256 text bytes as "\u00XX" (1536),
    // its base64 (344), and fields, time and peer.
    static constexpr std::size_t kCapacity = 4096;

    char data[kCapacity];
    std::size_t length = 0;
    bool cut = false;

    void Push(char c) {
        if (length < kCapacity)
            data[length++] = c;
        else
            cut = true;
    }
    void Append(std::string_view text) {
        for (const char c : text) Push(c);
    }
    void AppendNumber(std::int64_t value) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        Append({digits, static_cast<std::size_t>(end - digits)});
    }
    std::string_view View() const { return {data, length}; }
};
