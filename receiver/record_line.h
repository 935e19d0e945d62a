// From a received record to its output line: decoding the 258 bytes, making
// the text safe for a terminal or a log file, and the two line formats.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "receiver/line_buffer.h"
#include "transport/log_record.h"

using RecordBytes = std::span<const unsigned char, kRecordSize>;
using Bytes = std::span<const unsigned char>;

struct ReceivedRecord {
    std::int16_t tag;
    Bytes text;  // up to the first zero byte; all 256 bytes when there is none
};

// The tag (least significant byte first) and the text, which points into
// `record`.
ReceivedRecord DecodeRecord(RecordBytes record);

// The number of bytes of the well-formed UTF-8 character that `bytes` starts
// with (1 to 4), or 0 when it starts with none: a stray continuation byte,
// an overlong form, a surrogate, a value beyond U+10FFFF or a cut sequence.
std::size_t Utf8CharacterLength(Bytes bytes);

// The text form: valid UTF-8 unchanged except for the backslash and the
// control characters (below 0x20, 0x7f and U+0080 to U+009F), which become
// \\, \n, \r, \t or \xHH per byte, as does every byte outside valid UTF-8.
// The result is one line of printable text that gives back the exact bytes.
void AppendEscapedText(LineBuffer& line, Bytes text);

// The contents of a JSON string (without its quotes): JSON escapes for the
// quote, the backslash and the control characters, 0x7f and U+0080 to U+009F
// included; U+FFFD for every byte that is not valid UTF-8. Returns true when
// there was such a byte, so that the exact bytes must travel separately.
bool AppendJsonString(LineBuffer& line, Bytes text);

// Standard base64, with padding.
void AppendBase64(LineBuffer& line, Bytes bytes);

// "2026-12-18T08:24:12.123Z" for milliseconds since 1970-01-01 UTC.
void AppendUtcTime(LineBuffer& line, std::int64_t milliseconds);

enum class LineFormat { Text, Json };

// The whole line for one record, with its line end:
//   text: TIME PEER TAG TEXT
//   json: {"time":"TIME","peer":"PEER","tag":TAG,"text":"TEXT"[,"bytes":"B64"]}
void FormatRecordLine(LineBuffer& line, LineFormat format, std::int64_t arrivalMs,
                      std::string_view peer, const ReceivedRecord& record);
