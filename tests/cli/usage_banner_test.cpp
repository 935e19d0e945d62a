// The usage banner: eight framed lines of 63 characters on standard output.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli/usage_banner.h"
#include "tests/support/fake_platform.h"

namespace {

// Splits what UsagePrint wrote during the current PlatformScope into lines, which the tests then
// check for frame, project line and build stamp. Each test opens its own scope and prints first,
// because the helper reads the shared capture and prints nothing itself. The line ends are dropped
// on the way, so the total size and the last newline are checked on the raw text.
std::vector<std::string> CapturedLines() {
    std::vector<std::string> lines;
    std::istringstream in(CapturedStreams::out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(UsageBanner, EightFramedLinesOnStandardOutput) {
    PlatformScope scope;
    UsagePrint();

    // 63 characters and a newline make 64 bytes a line, 512 in all.
    ASSERT_EQ(CapturedStreams::out.size(), 8u * 64u);
    EXPECT_TRUE(CapturedStreams::out.ends_with('\n'));
    EXPECT_EQ(CapturedStreams::err, "");
    const std::vector<std::string> lines = CapturedLines();
    // Stops the test here on a wrong count, since the lines are indexed below.
    ASSERT_EQ(lines.size(), 8u);
    const std::string rule(63, '-');
    // Built in place: GCC 12 warns falsely (-Wrestrict) on "|" + string at -O2.
    std::string blank(63, ' ');
    blank.front() = blank.back() = '|';
    EXPECT_EQ(lines[0], rule);
    EXPECT_EQ(lines[1], "|  Vernak V1.0                                                |");
    EXPECT_EQ(lines[3], blank);
    EXPECT_EQ(lines[5], blank);
    EXPECT_EQ(lines[6], "|  usage: vernak.exe -h<hostname> -p<portnr> [-m\"message\"]    |");
    EXPECT_EQ(lines[7], rule);
    for (const std::string& line : lines) EXPECT_EQ(line.size(), 63u) << line;
}

TEST(UsageBanner, ProjectLineNamesTheToolAndWhereToReadOn) {
    PlatformScope scope;
    UsagePrint();
    const std::string line = CapturedLines().at(2);
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\|  vernak\b.*README\.md *\|)"))) << line;
}

TEST(UsageBanner, BuildDateAndTimeInTheCompilersForm) {
    PlatformScope scope;
    UsagePrint();
    const std::string line = CapturedLines().at(4);
    // "Mmm dd yyyy" with a blank before a single-digit day, then "hh:mm:ss".
    const std::regex shape(
        R"(\|  Compiled on (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) )"
        R"(( [1-9]|[12][0-9]|3[01]) [0-9]{4} at ([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9])"
        R"( {24}\|)");
    // The whole line must match. Its parts add up to the frame's width: 15 characters up to the
    // month, 11 of date, 4 for the word between, 8 of time, 24 blanks and the bar give 63.
    EXPECT_TRUE(std::regex_match(line, shape)) << line;
}

}  // namespace
