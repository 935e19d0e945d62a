// The boxed usage banner of the vernak tool.
#pragma once

#include <cstddef>

// Every banner line is this wide, without its line end.
inline constexpr std::size_t kBannerWidth = 63;
inline constexpr std::size_t kBannerLineCount = 8;

// Writes the eight banner lines to standard output.
void UsagePrint();
