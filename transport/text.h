// Text helpers that both front ends share: the decimal conversion of port and
// tag values, and the bounded store of a text into a fixed character field.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

// Leading white space (codes 9 to 13 and 32), one optional sign, decimal
// digits up to the first other character. No digits give 0; there is no error.
// The result is the value modulo 65536, whatever the number of digits.
std::uint16_t DecimalLow16(std::string_view text);

// The text up to, not including, its first zero byte.
std::string_view UpToFirstZero(std::string_view text);

// Copies `source` up to its first zero byte into `field`, terminated, and
// zero-fills the rest of the field. At most field.size() - 1 bytes are taken;
// returns false when the source was longer and has been cut.
bool StoreText(std::span<char> field, std::string_view source);
