#include "cli/usage_banner.h"

#include <span>
#include <string_view>

#include "transport/platform.h"

namespace {

// __DATE__ ("Mmm dd yyyy", 11 chars) and __TIME__ ("hh:mm:ss", 8 chars) fill
// line 5 exactly; GCC takes both from SOURCE_DATE_EPOCH when it is set, which
// keeps the build reproducible.
constexpr std::string_view kBanner[] = {
    "---------------------------------------------------------------\n",
    "|  Vernak V1.0                                                |\n",
    "|  vernak, a network logging client for REXX: see README.md   |\n",
    "|                                                             |\n",
    "|  Compiled on " __DATE__ " at " __TIME__ "                        |\n",
    "|                                                             |\n",
    "|  usage: vernak.exe -h<hostname> -p<portnr> [-m\"message\"]    |\n",
    "---------------------------------------------------------------\n",
};

constexpr bool IsRule(std::string_view line) { return line.find_first_not_of('-') == kBannerWidth; }

constexpr bool IsFramed(std::string_view line) {
    return line.starts_with("|  ") && line[kBannerWidth - 1] == '|';
}

constexpr bool BannerIsWellFormed() {
    for (std::size_t i = 0; i < kBannerLineCount; ++i) {
        const std::string_view line = kBanner[i];
        if (line.size() != kBannerWidth + 1 || !line.ends_with('\n')) return false;
        const bool edge = i == 0 || i == kBannerLineCount - 1;
        if (edge ? !IsRule(line) : !IsFramed(line)) return false;
    }
    return true;
}

static_assert(std::size(kBanner) == kBannerLineCount);
static_assert(BannerIsWellFormed(), "every banner line is 63 characters in its frame");

}  // namespace

void UsagePrint() {
    // One write for the whole banner: fewer system calls, and it cannot be
    // torn apart by another writer on the same stream.
    gPlatform.write_stream(Stream::Output, std::span<const std::string_view>(kBanner));
}
