// Decoding a record and turning its text into a safe line: a table of
// hostile and ordinary texts, each checked for safety and for giving its
// exact bytes back, in the text form and (through python3's json) in JSON.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "receiver/record_line.h"
#include "tests/support/run_process.h"

namespace {

// Bytes is a view, so the text passed in has to outlive every use of the result.
Bytes AsBytes(std::string_view text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// The check for a cut line is an EXPECT because ASSERT macros can only be used in functions that
// return void.
std::string Escaped(std::string_view text) {
    LineBuffer line;
    AppendEscapedText(line, AsBytes(text));
    EXPECT_FALSE(line.cut);
    return std::string(line.View());
}

// Undoes the text form's escapes: the reader's side, written independently.
std::string Unescape(std::string_view escaped) {
    std::string bytes;
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] != '\\') {
            bytes += escaped[i];
            continue;
        }
        const char kind = escaped[++i];
        if (kind == 'n')
            bytes += '\n';
        else if (kind == 'r')
            bytes += '\r';
        else if (kind == 't')
            bytes += '\t';
        else if (kind == '\\')
            bytes += '\\';
        else if (kind == 'x') {
            // For `\x1b`, `i` stands on the `x`, the two characters after it are read as
            // hexadecimal 1b, and the 27 becomes one byte. Adding 2 then leaves `i` on the last
            // digit, and the loop's own step moves past it.
            bytes +=
                static_cast<char>(std::stoi(std::string(escaped.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else
            ADD_FAILURE() << "unknown escape " << kind;
    }
    return bytes;
}

// Nothing a terminal could take as a control: no C0, DEL or C1 character.
bool PrintableOnly(std::string_view line) {
    for (std::size_t i = 0; i < line.size(); ++i) {
        const auto byte = static_cast<unsigned char>(line[i]);
        if (byte < 0x20 || byte == 0x7f) return false;
        // In UTF-8 the C1 characters U+0080 to U+009F are the pairs c2 80 to c2 9f. The upper
        // bound matters: c2 a0 is a no-break space, which one row expects to pass unchanged.
        if (byte == 0xc2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) <= 0x9f)
            return false;
    }
    return true;
}

// One sample shared by the text and JSON tests. `validUtf8` decides whether the JSON line may do
// without its `bytes` member.
struct Row {
    const char* name;
    std::string bytes;
    std::string text;  // its text form
    bool validUtf8;
};

const std::vector<Row>& Rows() {
    // Built once, on the first call, and shared by both tests. Some literals are split in two
    // because a hex escape in C++ takes in every hex digit that follows: `\x9b31m` would be read
    // as one oversized number instead of the byte 9b and the text `31m`.
    static const std::vector<Row> rows = {
        {"forged line", "ok\n2026-01-01T00:00:00.000Z 10.0.0.1 0 forged",
         "ok\\n2026-01-01T00:00:00.000Z 10.0.0.1 0 forged", true},
        {"carriage return and tab", "a\rb\tc", "a\\rb\\tc", true},
        {"terminal escape", "\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07", true},
        {"DEL", "rub\x7fout", "rub\\x7fout", true},
        {"C1 CSI",
         "\xc2\x9b"
         "31m",
         "\\xc2\\x9b31m", true},
        {"C1 NEL", "a\xc2\x85z", "a\\xc2\\x85z", true},
        {"invalid bytes", "\xff\xfe", "\\xff\\xfe", false},
        {"cut sequence", "\xe2\x82", "\\xe2\\x82", false},
        {"lone C1 byte",
         "\x9b"
         "2J",
         "\\x9b2J", false},
        {"overlong slash", "\xc0\xaf", "\\xc0\\xaf", false},
        {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80", false},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", false},
        {"backslash", "C:\\x41\\n", "C:\\\\x41\\\\n", true},
        {"quotes", "say \"hi\"", "say \"hi\"", true},
        {"multi-byte",
         "gr\xc3\xbc\xc3\x9f"
         "e \xe2\x82\xac \xf0\x9d\x84\x9e \xc2\xa0",
         "gr\xc3\xbc\xc3\x9f"
         "e \xe2\x82\xac \xf0\x9d\x84\x9e \xc2\xa0",
         true},
        {"empty", "", "", true},
        {"256 bytes", std::string(256, 'x'), std::string(256, 'x'), true},
        {"256 invalid bytes", std::string(256, '\x80'),
         [] {
             // Each invalid byte takes four characters in the text form, so 256 bytes become 1024
             // characters.
             std::string s;
             for (int i = 0; i < 256; ++i) s += "\\x80";
             return s;
         }(),
         false},
    };
    return rows;
}

TEST(TextForm, EscapesEveryHostileByteAndGivesTheBytesBack) {
    for (const Row& row : Rows()) {
        const std::string escaped = Escaped(row.bytes);
        EXPECT_EQ(escaped, row.text) << row.name;
        // Giving the bytes back depends on the backslash being escaped too. The sample `C:\x41\n`
        // contains real backslashes; if they were left alone, reading the line back would produce
        // an `A` and a newline.
        EXPECT_EQ(Unescape(escaped), row.bytes) << row.name;
        EXPECT_TRUE(PrintableOnly(escaped)) << row.name;
    }
}

std::string Hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    // The casts keep the index in range: where char is signed, a byte such as 0xff is negative,
    // and shifting it would index before the digits. As unsigned it gives 15 and 15, hence `ff`.
    for (const char c : bytes) {
        hex += kDigits[static_cast<unsigned char>(c) >> 4];
        hex += kDigits[static_cast<unsigned char>(c) & 15];
    }
    return hex;
}

TEST(JsonForm, ParsesAndGivesTheBytesBack) {
    // Each line goes to python3 with the hex of the bytes it must give back.
    std::string input;
    for (const Row& row : Rows()) {
        LineBuffer line;
        ReceivedRecord record{-2, AsBytes(row.bytes)};
        FormatRecordLine(line, LineFormat::Json, 1797582252123, "127.0.0.1", record);
        ASSERT_FALSE(line.cut);
        // The line's closing newline is left out, as PrintableOnly would reject it as a control
        // character.
        EXPECT_TRUE(PrintableOnly(line.View().substr(0, line.length - 1))) << row.name;
        // Checks both directions: valid text must have no `bytes` member, and invalid text must
        // have one.
        EXPECT_EQ(line.View().find("\"bytes\"") == std::string_view::npos, row.validUtf8)
            << row.name;
        // The formatted line brings its own newline, so each row makes exactly one input entry.
        // The empty sample gives an entry that starts with the space.
        input += Hex(row.bytes) + " " + std::string(line.View());
    }
    // Splits each entry at the first space only, since the JSON text may contain spaces, and drops
    // the empty piece after the last newline. The bytes come from `bytes` if present and otherwise
    // from `text`; a failed assert makes python3 exit with a non-zero status.
    const char* script =
        "import base64, json, sys\n"
        "for entry in sys.stdin.buffer.read().split(b'\\n')[:-1]:\n"
        "    hexed, line = entry.split(b' ', 1)\n"
        "    o = json.loads(line)\n"
        "    assert set(o) <= {'time', 'peer', 'tag', 'text', 'bytes'}, o\n"
        "    assert (o['time'], o['peer'], o['tag']) == ('2026-12-18T08:24:12.123Z', '127.0.0.1', "
        "-2)\n"
        "    got = base64.b64decode(o['bytes']) if 'bytes' in o else o['text'].encode()\n"
        "    if 'bytes' in o: assert '\\ufffd' in o['text']\n"
        "    print('same' if got.hex() == hexed.decode() else 'differs ' + got.hex())\n";
    const ProcessResult python = RunProcess({"/usr/bin/env", "python3", "-c", script}, {}, input);
    // env exits with 127 when it cannot find the program, so a machine without python3 skips the
    // test instead of failing it.
    if (python.exitCode == 127) GTEST_SKIP() << "python3 is not installed";
    ASSERT_EQ(python.exitCode, 0) << python.err;
    // One `same` is expected per row, so a missing line fails the comparison just as a differing
    // one does.
    std::string expected;
    for (std::size_t i = 0; i < Rows().size(); ++i) expected += "same\n";
    EXPECT_EQ(python.out, expected);
}

TEST(JsonForm, InvalidBytesBecomeReplacementCharacters) {
    LineBuffer line;
    // The literal is split because `b` is itself a hex digit. The one bad byte becomes U+FFFD,
    // which is ef bf bd in UTF-8, and its neighbours stay as they are.
    AppendJsonString(line, AsBytes("a\xff"
                                   "b"));
    EXPECT_EQ(line.View(),
              "a\xef\xbf\xbd"
              "b");
}

TEST(Base64, PadsTheLastGroup) {
    // Three bytes make four characters. One byte left over gives two characters and `==`, two give
    // three and `=`. The last row has both: ff fe fd becomes `//79`, and the remaining fc becomes
    // `/A==`.
    const struct {
        const char* bytes;
        const char* encoded;
    } rows[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xff\xfe\xfd\xfc", "//79/A=="}};
    for (const auto& row : rows) {
        LineBuffer line;
        AppendBase64(line, AsBytes(row.bytes));
        EXPECT_EQ(line.View(), row.encoded);
    }
}

TEST(Decode, TagIsLittleEndianSignedAndTextEndsAtTheFirstZero) {
    unsigned char bytes[kRecordSize] = {};
    // The value is low + 256 * high, read as a signed 16-bit number: 0 and 1 give 256, ff and ff
    // give -1, and 0 and 0x80 give -32768.
    const struct {
        unsigned char low, high;
        std::int16_t tag;
    } tags[] = {{0, 0, 0}, {7, 0, 7}, {0xff, 0xff, -1}, {0, 1, 256}, {0, 0x80, -32768}};
    // All 14 bytes are copied, including the zero in the middle and the text after it. A decoder
    // that only trimmed zeros from the end would return the stale tail as well.
    std::memcpy(bytes + 2, "abc\0stale tail", 14);
    for (const auto& t : tags) {
        bytes[0] = t.low;
        bytes[1] = t.high;
        const ReceivedRecord record = DecodeRecord(RecordBytes(bytes));
        EXPECT_EQ(record.tag, t.tag);
        EXPECT_EQ(std::string(record.text.begin(), record.text.end()), "abc");
    }
    // With no zero byte in the field, the text takes up all 256 bytes and must end there.
    std::memset(bytes + 2, 'y', kTextFieldSize);
    const ReceivedRecord full = DecodeRecord(RecordBytes(bytes));
    EXPECT_EQ(full.text.size(), 256u);
    // The decoded text points into the record's own bytes, so the buffer has to stay alive and
    // unchanged while the record is in use.
    EXPECT_EQ(full.text.data(), bytes + 2);
}

TEST(Time, UtcWithMilliseconds) {
    // -1 needs rounding down: dividing towards zero would give second 0 with -1 ms, not
    // 23:59:59.999 of the day before. The other rows cover the epoch itself, the last millisecond
    // of a leap day and the last moment with a four-digit year.
    const struct {
        std::int64_t ms;
        const char* text;
    } rows[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {1797582252123, "2026-12-18T08:24:12.123Z"},
        {951868799999, "2000-02-29T23:59:59.999Z"},
        {-1, "1969-12-31T23:59:59.999Z"},
        {253402300799999, "9999-12-31T23:59:59.999Z"},
    };
    for (const auto& row : rows) {
        LineBuffer line;
        AppendUtcTime(line, row.ms);
        EXPECT_EQ(line.View(), row.text);
    }
}

TEST(TextLine, TimePeerTagText) {
    LineBuffer line;
    const ReceivedRecord record{7, AsBytes("message text")};
    FormatRecordLine(line, LineFormat::Text, 1797582252123, "127.0.0.1", record);
    EXPECT_EQ(line.View(), "2026-12-18T08:24:12.123Z 127.0.0.1 7 message text\n");
    LineBuffer negative;
    // An empty text still leaves the space after the tag, so the line keeps its four fields.
    // -32768 is the lowest tag.
    FormatRecordLine(negative, LineFormat::Text, 0, "10.0.0.1", {-32768, {}});
    EXPECT_EQ(negative.View(), "1970-01-01T00:00:00.000Z 10.0.0.1 -32768 \n");
}

TEST(Lines, TheLargestRecordFitsTheLineBuffer) {
    // Worst cases: every byte escaped in text; every byte \u00XX in JSON,
    // and every byte invalid (replacement characters and base64).
    for (const char fill : {'\x01', '\x80'}) {
        // 0x01 takes four characters in text and six in JSON, 1536 in all. 0x80 in JSON takes
        // three bytes for each replacement character, 768, plus 344 of base64. Time, peer and tag
        // are given at their longest as well.
        const std::string text(256, fill);
        for (const LineFormat format : {LineFormat::Text, LineFormat::Json}) {
            LineBuffer line;
            FormatRecordLine(line, format, 253402300799999, "255.255.255.255",
                             {-32768, AsBytes(text)});
            EXPECT_FALSE(line.cut);
        }
    }
}

}  // namespace
