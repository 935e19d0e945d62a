/*
 * Pins down the two text helpers by example: DecimalLow16 reads a leading decimal number and keeps
 * its low 16 bits, and StoreText fills a fixed field that must end in a zero byte.
 */
#include "transport/text.h"

#include <gtest/gtest.h>

#include <cstring>

#include <string>

namespace {

struct DecimalCase {
    std::string_view text;
    std::uint16_t low16;
};

TEST(DecimalLow16, FollowsTheConversionRules) {
    using namespace std::literals;
    // Values wrap modulo 65536: 65616 - 65536 is 80, and -1 becomes 65535. The twenty nines are
    // 10^20 - 1, whose low 16 bits are all ones.
    const DecimalCase cases[] = {
        {"80", 80},
        {" 80", 80},
        {"\t\n\v\f\r 80", 80},
        {"+80", 80},
        {"80abc", 80},
        {"080", 80},
        {"-1", 65535},
        {"65535", 65535},
        {"65536", 0},
        {"65616", 80},
        {"65537", 1},
        {"-32768", 32768},
        {"32768", 32768},
        {"256", 256},
        {"0x50", 0},
        {"abc", 0},
        {"", 0},
        {"+", 0},
        {"-", 0},
        {"+-5", 0},
        {"- 5", 0},
        {"8 0", 8},
        {"\xa0"
         "80",
         0},
        {"99999999999999999999", 65535},
        {"80\0"
         "9"sv,
         80},
    };
    for (const DecimalCase& c : cases)
        EXPECT_EQ(DecimalLow16(c.text), c.low16) << "text \"" << c.text << "\"";
}

TEST(DecimalLow16, KeepsTheLowBitsOfAnyLength) {
    // 10^20 = 0x56BC75E2D63100000, whose low 16 bits are 0.
    EXPECT_EQ(DecimalLow16("100000000000000000000"), 0);
    // 2^64 + 80 = 18446744073709551696.
    EXPECT_EQ(DecimalLow16("18446744073709551696"), 80);
}

TEST(StoreText, CopiesUpToTheFirstZeroAndClearsTheRest) {
    char field[8];
    // The filler makes any byte that StoreText fails to clear visible.
    std::memset(field, 'x', sizeof field);
    using namespace std::literals;
    EXPECT_TRUE(StoreText(field, "ab\0cd"sv));
    EXPECT_EQ(std::string(field, sizeof field), "ab\0\0\0\0\0\0"s);

    EXPECT_TRUE(StoreText(field, "1234567"));
    // Seven characters and the zero fill the field exactly, so this still counts as fitting.
    EXPECT_EQ(std::string(field, sizeof field), "1234567\0"s);

    EXPECT_TRUE(StoreText(field, ""));
    EXPECT_EQ(std::string(field, sizeof field), std::string(8, '\0'));
}

TEST(StoreText, CutsATextThatDoesNotFit) {
    char guarded[12];
    std::memset(guarded, '#', sizeof guarded);
    // The field is the middle 8 of 12 bytes; the two marks on each side reveal a write outside it.
    EXPECT_FALSE(StoreText(std::span<char>(guarded + 2, 8), "123456789"));
    using namespace std::literals;
    EXPECT_EQ(std::string(guarded, sizeof guarded), "##1234567\0##"s);
}

}  // namespace
