// The log record: the one unit a sender delivers, whose memory image is its
// wire image. 258 bytes: a 16-bit tag (least significant byte first) and a
// zero-terminated 256-byte text.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

inline constexpr int kRecordSize = 258;
inline constexpr std::size_t kTextFieldSize = 256;
inline constexpr std::size_t kTextMaxLength = kTextFieldSize - 1;

struct LogRecord {
    std::int16_t tag;
    char text[kTextFieldSize];
};

static_assert(sizeof(LogRecord) == kRecordSize, "the record has no padding");
static_assert(offsetof(LogRecord, tag) == 0);
static_assert(offsetof(LogRecord, text) == 2);
// The tag travels least significant byte first and the record is sent from
// where it lies, so the sending host must be little-endian.
static_assert(std::endian::native == std::endian::little,
              "the record's memory image must be its wire image");

// The process-wide record, all zero at load. Senders that may run at the same
// time serialise around it (see rexx/vernak_function.cpp).
extern LogRecord gLogRecord;
