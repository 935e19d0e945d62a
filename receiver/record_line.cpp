/*
 * Turns the bytes of one record into one finished output line. DecodeRecord splits them into a tag
 * and a text, and FormatRecordLine writes arrival time, peer, tag and text, either separated by
 * spaces or as a JSON object. Both forms step through the text with Utf8CharacterLength and escape
 * control characters, so a line end inside a record cannot split its line. Output is appended to
 * the caller's LineBuffer.
 */
#include "receiver/record_line.h"

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHexByte(LineBuffer& line, std::string_view prefix, unsigned char byte) {
    line.Append(prefix);
    line.Push(kHex[byte >> 4]);
    line.Push(kHex[byte & 0x0f]);
}

// U+0080 to U+009F: C1 controls, which terminals take as escape sequences
// (U+009B is CSI) although they are valid UTF-8. Encoded as C2 80 to C2 9F.
bool IsC1(Bytes character) {
    // Expects one character that Utf8CharacterLength accepted, so the second byte is known to be
    // at least 0x80.
    return character.size() == 2 && character[0] == 0xc2 && character[1] <= 0x9f;
}

bool IsControl(unsigned char byte) { return byte < 0x20 || byte == 0x7f; }

// The two-character escapes that the text and the JSON forms share.
std::string_view CommonEscape(unsigned char byte) {
    // An empty result means that there is no short form. The double quote is missing because only
    // JSON escapes it.
    switch (byte) {
    case '\\':
        return "\\\\";
    case '\n':
        return "\\n";
    case '\r':
        return "\\r";
    case '\t':
        return "\\t";
    default:
        return {};
    }
}

}  // namespace

ReceivedRecord DecodeRecord(RecordBytes record) {
    // The low byte comes first: 01 02 gives 0x0201. The tag is signed in the result, so ff ff
    // reads as -1.
    const auto tag = static_cast<std::uint16_t>(record[0] | (record[1] << 8));
    const Bytes field = record.subspan(2);
    // The text ends at the first zero byte, or fills the whole field if there is none.
    std::size_t length = 0;
    while (length < field.size() && field[length] != 0) ++length;
    return {static_cast<std::int16_t>(tag), field.first(length)};
}

// Returns 0 when no complete, valid character starts here, also when the end of the text cuts one
// off. Callers then consume a single byte and try again.
std::size_t Utf8CharacterLength(Bytes bytes) {
    if (bytes.empty()) return 0;
    const unsigned char lead = bytes[0];
    if (lead < 0x80) return 1;
    std::size_t length;
    unsigned char low = 0x80, high = 0xbf;  // the range of the second byte
    // 0xc0 and 0xc1 are left out because they could only start overlong forms.
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0) low = 0xa0;   // no overlong forms
        if (lead == 0xed) high = 0x9f;  // no surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0) low = 0x90;   // no overlong forms
        if (lead == 0xf4) high = 0x8f;  // nothing beyond U+10FFFF
    } else {
        return 0;
    }
    // The size test must come first, as it guards the reads of the later bytes.
    if (bytes.size() < length || bytes[1] < low || bytes[1] > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (bytes[i] < 0x80 || bytes[i] > 0xbf) return 0;
    return length;
}

void AppendEscapedText(LineBuffer& line, Bytes text) {
    while (!text.empty()) {
        const unsigned char byte = text[0];
        const std::size_t length = Utf8CharacterLength(text);
        // U+009B, the bytes c2 9b, takes two rounds: the first writes \xc2, then 9b alone is
        // invalid and becomes \x9b.
        if (length == 0 || IsC1(text.first(length)) || IsControl(byte)) {
            // One byte at a time: a C1 character's two bytes each.
            const std::string_view escape = CommonEscape(byte);
            if (escape.empty())
                AppendHexByte(line, "\\x", byte);
            else
                line.Append(escape);
            text = text.subspan(1);
            continue;
        }
        // Doubling the backslash keeps a literal \n in the text distinct from an escaped line end.
        if (byte == '\\')
            line.Append(CommonEscape(byte));
        else
            line.Append({reinterpret_cast<const char*>(text.data()), length});
        text = text.subspan(length);
    }
}

// Writes the contents without the surrounding quotes. True means that bytes were lost to U+FFFD.
bool AppendJsonString(LineBuffer& line, Bytes text) {
    bool replaced = false;
    while (!text.empty()) {
        const unsigned char byte = text[0];
        const std::size_t length = Utf8CharacterLength(text);
        // One replacement per byte, not per broken sequence: e2 82 at the end gives two.
        if (length == 0) {
            line.Append("\xef\xbf\xbd");  // U+FFFD
            replaced = true;
            text = text.subspan(1);
            continue;
        }
        const Bytes character = text.first(length);
        text = text.subspan(length);
        if (IsC1(character)) {
            AppendHexByte(line, "\\u00", character[1]);
            continue;
        }
        if (byte == '"') {
            line.Append("\\\"");
        } else if (const std::string_view escape = CommonEscape(byte); !escape.empty()) {
            line.Append(escape);
        } else if (IsControl(byte)) {
            AppendHexByte(line, "\\u00", byte);
        } else {
            line.Append({reinterpret_cast<const char*>(character.data()), length});
        }
    }
    return replaced;
}

void AppendBase64(LineBuffer& line, Bytes bytes) {
    constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t left = bytes.size() - i;
        // Bytes past the end count as zero and their characters become '='. The single byte 4d
        // makes the group 0x4d0000, written as "TQ==".
        const unsigned group = (unsigned{bytes[i]} << 16) |
                               (left > 1 ? unsigned{bytes[i + 1]} << 8 : 0u) |
                               (left > 2 ? unsigned{bytes[i + 2]} : 0u);
        line.Push(kAlphabet[(group >> 18) & 63]);
        line.Push(kAlphabet[(group >> 12) & 63]);
        line.Push(left > 1 ? kAlphabet[(group >> 6) & 63] : '=');
        line.Push(left > 2 ? kAlphabet[group & 63] : '=');
    }
}

void AppendUtcTime(LineBuffer& line, std::int64_t milliseconds) {
    // Floor division, so that times before 1970 count back correctly.
    std::int64_t days = milliseconds / 86400000;
    std::int64_t rest = milliseconds % 86400000;
    // The remainder takes the sign of the dividend: -1 ms gives day 0 and rest -1, corrected to
    // day -1 and 86399999, which is 1969-12-31T23:59:59.999Z.
    if (rest < 0) {
        rest += 86400000;
        --days;
    }
    // Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's
    // civil_from_days).
    const std::int64_t z = days + 719468;
    // An era is 400 years or 146097 days. Years start in March here, which puts the leap day last.
    // Day 0 gives z 719468, era 4 and day of era 135080.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t dayOfEra = z - era * 146097;
    const std::int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Months count from March as 0. For day 0, year of era 369 and day of year 306 give mp 10, so
    // January 1; January and February belong to the next calendar year, hence 1970.
    const std::int64_t mp = (5 * dayOfYear + 2) / 153;
    const std::int64_t day = dayOfYear - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);

    // Only for values from 0 to 99; a larger one would push a character that is no digit.
    auto two = [&line](std::int64_t value) {
        line.Push(static_cast<char>('0' + value / 10));
        line.Push(static_cast<char>('0' + value % 10));
    };
    if (year >= 0 && year < 1000) line.Append(year < 10 ? "000" : year < 100 ? "00" : "0");
    line.AppendNumber(year);
    line.Push('-');
    two(month);
    line.Push('-');
    two(day);
    line.Push('T');
    two(rest / 3600000);
    line.Push(':');
    two(rest / 60000 % 60);
    line.Push(':');
    two(rest / 1000 % 60);
    line.Push('.');
    line.Push(static_cast<char>('0' + rest % 1000 / 100));
    two(rest % 100);
    line.Push('Z');
}

void FormatRecordLine(LineBuffer& line, LineFormat format, std::int64_t arrivalMs,
                      std::string_view peer, const ReceivedRecord& record) {
    const Bytes peerBytes{reinterpret_cast<const unsigned char*>(peer.data()), peer.size()};
    if (format == LineFormat::Text) {
        AppendUtcTime(line, arrivalMs);
        line.Push(' ');
        AppendEscapedText(line, peerBytes);
        line.Push(' ');
        line.AppendNumber(record.tag);
        line.Push(' ');
        AppendEscapedText(line, record.text);
    } else {
        line.Append("{\"time\":\"");
        AppendUtcTime(line, arrivalMs);
        line.Append("\",\"peer\":\"");
        AppendJsonString(line, peerBytes);
        line.Append("\",\"tag\":");
        line.AppendNumber(record.tag);
        line.Append(",\"text\":\"");
        const bool replaced = AppendJsonString(line, record.text);
        line.Push('"');
        // The exact bytes are added only when the text lost some, so a reader can still recover
        // them.
        if (replaced) {
            line.Append(",\"bytes\":\"");
            AppendBase64(line, record.text);
            line.Push('"');
        }
        line.Push('}');
    }
    // The line end is part of the line, so Deliver writes it as it is.
    line.Push('\n');
}
