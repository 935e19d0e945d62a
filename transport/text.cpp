#include "transport/text.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr bool IsDecimalSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::uint16_t DecimalLow16(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size() && IsDecimalSpace(text[at])) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    // Unsigned arithmetic wraps, and its low 16 bits are those of the exact
    // value however long the digit string is.
    std::uint32_t value = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at)
        value = value * 10u + static_cast<std::uint32_t>(text[at] - '0');
    if (negative) value = 0u - value;
    return static_cast<std::uint16_t>(value);
}

std::string_view UpToFirstZero(std::string_view text) {
    return text.substr(0, std::min(text.find('\0'), text.size()));
}

bool StoreText(std::span<char> field, std::string_view source) {
    const std::string_view text = UpToFirstZero(source);
    if (field.empty()) return text.empty();
    const std::size_t kept = std::min(text.size(), field.size() - 1);
    if (kept > 0) std::memcpy(field.data(), text.data(), kept);  // an empty view may be null
    std::memset(field.data() + kept, 0, field.size() - kept);
    return kept == text.size();
}
