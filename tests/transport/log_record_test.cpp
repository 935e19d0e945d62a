/*
 * Checks the record's raw bytes: gLogRecord must still be untouched by the process when it is
 * compared, and a tag is stored low byte first.
 */
#include "transport/log_record.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(LogRecord, StartsAllZero) {
    const LogRecord zero{};
    EXPECT_EQ(std::memcmp(&gLogRecord, &zero, sizeof zero), 0);
}

TEST(LogRecord, TagGoesLeastSignificantByteFirst) {
    struct TagCase {
        std::int16_t tag;
        unsigned char first, second;
    };
    // 256 is 0x0100, so its image is 00 01; -32768 is 0x8000, giving 00 80.
    const TagCase cases[] = {
        {-1, 0xFF, 0xFF}, {256, 0x00, 0x01}, {-32768, 0x00, 0x80}, {1, 0x01, 0x00}, {0, 0, 0}};
    for (const TagCase& c : cases) {
        LogRecord record{};
        record.tag = c.tag;
        unsigned char image[kRecordSize];
        std::memcpy(image, &record, sizeof image);
        EXPECT_EQ(image[0], c.first) << c.tag;
        EXPECT_EQ(image[1], c.second) << c.tag;
    }
}

}  // namespace
