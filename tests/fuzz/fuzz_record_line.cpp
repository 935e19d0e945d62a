// vernakd's record decoding and both line formats: undoing the text escapes
// gives the record's bytes back, and every JSON line parses (a strict parser
// of our own below) and its "text" or "bytes" give the bytes back.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <optional>
#include <vector>

#include "receiver/record_line.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using ByteString = std::basic_string<unsigned char>;

// --- UTF-8, decoded to its code point rather than by lead-byte ranges ---

// The length of the well-formed character at the start of `bytes`, or 0.
std::size_t ReferenceUtf8Length(Bytes bytes) {
    if (bytes.empty()) return 0;
    const unsigned lead = bytes[0];
    std::size_t length;
    std::uint32_t point;
    if (lead < 0x80) return 1;
    // The lead byte fixes the length and gives the top bits. For C3 A9, 0xc3 & 0x1f is 3, and 3 <<
    // 6 | 0x29 gives U+00E9.
    if ((lead & 0xe0) == 0xc0)
        length = 2, point = lead & 0x1f;
    else if ((lead & 0xf0) == 0xe0)
        length = 3, point = lead & 0x0f;
    else if ((lead & 0xf8) == 0xf0)
        length = 4, point = lead & 0x07;
    else
        return 0;
    // A character cut off by the end of the input counts as ill-formed, and this test keeps the
    // loop below inside the span.
    if (bytes.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((bytes[i] & 0xc0) != 0x80) return 0;
        point = point << 6 | (bytes[i] & 0x3fu);
    }
    // The table is indexed by length and holds the smallest code point that needs it, which
    // rejects overlong forms: C0 80 decodes to 0, below 0x80. The other tests reject ED A0 80 (the
    // surrogate U+D800) and F4 90 80 80 (0x110000).
    constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < kSmallest[length] || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff))
        return 0;
    return length;
}

// Steps from character to character and fails at the first ill-formed one; an empty span is valid.
bool IsValidUtf8(Bytes bytes) {
    while (!bytes.empty()) {
        const std::size_t length = ReferenceUtf8Length(bytes);
        if (length == 0) return false;
        bytes = bytes.subspan(length);
    }
    return true;
}

// No raw control character: below 0x20, 0x7f, or U+0080 to U+009F.
bool IsPrintable(Bytes character) {
    if (character.size() == 1) return character[0] >= 0x20 && character[0] != 0x7f;
    // C2 80 to C2 9F are the encodings of U+0080 to U+009F, so C2 A0 is the first two-byte
    // character after them that passes.
    return !(character.size() == 2 && character[0] == 0xc2 && character[1] < 0xa0);
}

// Encodes without checking the code point: the callers must keep out surrogates and values above
// 0x10ffff. U+FFFD takes the three-byte branch and becomes EF BF BD.
void AppendUtf8(ByteString& out, std::uint32_t point) {
    if (point < 0x80) {
        out.push_back(static_cast<unsigned char>(point));
    } else if (point < 0x800) {
        out.push_back(static_cast<unsigned char>(0xc0 | point >> 6));
        out.push_back(static_cast<unsigned char>(0x80 | (point & 0x3f)));
    } else if (point < 0x10000) {
        out.push_back(static_cast<unsigned char>(0xe0 | point >> 12));
        out.push_back(static_cast<unsigned char>(0x80 | (point >> 6 & 0x3f)));
        out.push_back(static_cast<unsigned char>(0x80 | (point & 0x3f)));
    } else {
        out.push_back(static_cast<unsigned char>(0xf0 | point >> 18));
        out.push_back(static_cast<unsigned char>(0x80 | (point >> 12 & 0x3f)));
        out.push_back(static_cast<unsigned char>(0x80 | (point >> 6 & 0x3f)));
        out.push_back(static_cast<unsigned char>(0x80 | (point & 0x3f)));
    }
}

// Every byte outside well-formed UTF-8 as U+FFFD: what JSON's "text" holds.
ByteString WithReplacements(Bytes bytes) {
    ByteString out;
    while (!bytes.empty()) {
        const std::size_t length = ReferenceUtf8Length(bytes);
        if (length == 0)
            AppendUtf8(out, 0xfffd);
        else
            out.append(bytes.data(), length);
        // An ill-formed spot advances by one byte, so each such byte gets its own U+FFFD: a
        // truncated E2 82 becomes two of them. The step of at least one also ends the loop.
        bytes = bytes.subspan(length == 0 ? 1 : length);
    }
    return out;
}

// Returns a view, not a copy, so the text must outlive the result.
Bytes AsBytes(std::string_view text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

ByteString ToBytes(std::string_view text) {
    const Bytes bytes = AsBytes(text);
    return {bytes.begin(), bytes.end()};
}

// Accepts both letter cases and gives -1 for anything else, which callers must test before using
// the value as a digit.
int HexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// --- the text form ---

// The bytes that an escaped text stands for; nothing when it is not one line
// of printable UTF-8 with the escapes \\, \n, \r, \t and \xHH alone.
std::optional<ByteString> Unescape(Bytes escaped) {
    ByteString out;
    while (!escaped.empty()) {
        const std::size_t length = ReferenceUtf8Length(escaped);
        // This runs before the backslash is looked for, so a raw line feed, another raw control
        // character or an ill-formed byte fails wherever it stands.
        if (length == 0 || !IsPrintable(escaped.first(length))) return std::nullopt;
        if (escaped[0] != '\\') {
            out.append(escaped.data(), length);
            escaped = escaped.subspan(length);
            continue;
        }
        // A backslash as the last byte has no escape letter to read.
        if (escaped.size() < 2) return std::nullopt;
        std::size_t used = 2;
        switch (escaped[1]) {
        case '\\':
            out.push_back('\\');
            break;
        case 'n':
            out.push_back('\n');
            break;
        case 'r':
            out.push_back('\r');
            break;
        case 't':
            out.push_back('\t');
            break;
        case 'x': {
            // The escape takes four bytes in all, backslash and x included. \xFf gives 15 * 16 +
            // 15 = 255, a lone byte that need not be valid UTF-8 in the result.
            if (escaped.size() < 4) return std::nullopt;
            const int high = HexValue(escaped[2]), low = HexValue(escaped[3]);
            if (high < 0 || low < 0) return std::nullopt;
            out.push_back(static_cast<unsigned char>(high * 16 + low));
            used = 4;
            break;
        }
        default:
            return std::nullopt;
        }
        escaped = escaped.subspan(used);
    }
    return out;
}

// --- a strict JSON parser: RFC 8259, UTF-8, nothing lenient ---

struct JsonValue {
    // A Boolean does not record which of the two words was read; the checks here need only the
    // kind.
    enum class Kind { Null, Boolean, Number, String, Array, Object } kind = Kind::Null;
    ByteString text;                  // a string's bytes, a number's spelling
    // keys[i] belongs to elements[i], so the two vectors grow together for an object; for an array
    // keys stays empty. Duplicate keys are all kept.
    std::vector<ByteString> keys;     // an object's, in order
    std::vector<JsonValue> elements;  // an array's, or an object's values
};

// A recursive descent parser over one view, rest_, which its methods shorten from the front as
// they accept input. A failure does not restore what was already taken, so a parser serves for one
// Document call. The input is not copied and must outlive the parser.
class JsonParser {
public:
    explicit JsonParser(Bytes input) : rest_(input) {}

    // The one value that the whole input holds, white space around it allowed.
    std::optional<JsonValue> Document() {
        SkipSpace();
        std::optional<JsonValue> value = Value(0);
        SkipSpace();
        // Anything left after the value is an error, which is how "[1] 2" fails although "[1]"
        // parses.
        if (!value || !rest_.empty()) return std::nullopt;
        return value;
    }

private:
    Bytes rest_;

    bool Peek(unsigned char c) const { return !rest_.empty() && rest_[0] == c; }
    bool Take(unsigned char c) {
        if (!Peek(c)) return false;
        rest_ = rest_.subspan(1);
        return true;
    }
    // Takes the whole word or nothing. It does not look at what follows: "truex" leaves the x,
    // which the caller then finds where a comma, a closing mark or the end should be.
    bool TakeWord(std::string_view word) {
        if (rest_.size() < word.size() || std::memcmp(rest_.data(), word.data(), word.size()) != 0)
            return false;
        rest_ = rest_.subspan(word.size());
        return true;
    }
    void SkipSpace() {
        while (Peek(' ') || Peek('\t') || Peek('\n') || Peek('\r')) rest_ = rest_.subspan(1);
    }

    // Picks the kind from the first byte, with Number as the fallback that rejects everything
    // else. The quote is only peeked at because String takes it itself, while Items starts after
    // the opening bracket. The depth limit bounds the recursion: the outermost value has depth 0,
    // and a value at depth 65 fails.
    std::optional<JsonValue> Value(int depth) {
        if (depth > 64 || rest_.empty()) return std::nullopt;
        JsonValue value;
        if (Peek('"')) {
            value.kind = JsonValue::Kind::String;
            if (!String(value.text)) return std::nullopt;
        } else if (Take('{')) {
            value.kind = JsonValue::Kind::Object;
            if (!Items(value, '}', depth)) return std::nullopt;
        } else if (Take('[')) {
            value.kind = JsonValue::Kind::Array;
            if (!Items(value, ']', depth)) return std::nullopt;
        } else if (TakeWord("true") || TakeWord("false")) {
            value.kind = JsonValue::Kind::Boolean;
        } else if (TakeWord("null")) {
            value.kind = JsonValue::Kind::Null;
        } else {
            value.kind = JsonValue::Kind::Number;
            if (!Number(value.text)) return std::nullopt;
        }
        return value;
    }

    // The members of an object or the elements of an array, up to `close`.
    bool Items(JsonValue& value, unsigned char close, int depth) {
        SkipSpace();
        // An empty container is accepted only here. After a comma the loop demands another item,
        // so {"a":1,} fails when String finds no quote at the brace.
        if (Take(close)) return true;
        do {
            SkipSpace();
            if (value.kind == JsonValue::Kind::Object) {
                ByteString key;
                if (!String(key)) return false;
                SkipSpace();
                if (!Take(':')) return false;
                SkipSpace();
                value.keys.push_back(std::move(key));
            }
            std::optional<JsonValue> item = Value(depth + 1);
            if (!item) return false;
            value.elements.push_back(std::move(*item));
            SkipSpace();
        } while (Take(','));
        return Take(close);
    }

    // The caller may already have put a sign or a point in out, so success means that out grew,
    // not that it is non-empty.
    bool Digits(ByteString& out) {
        const std::size_t before = out.size();
        while (!rest_.empty() && rest_[0] >= '0' && rest_[0] <= '9') {
            out.push_back(rest_[0]);
            rest_ = rest_.subspan(1);
        }
        return out.size() > before;
    }

    bool Number(ByteString& out) {
        if (Take('-')) out.push_back('-');
        // A leading zero stands alone: for 01 only the 0 is taken, and the remaining 1 makes the
        // caller fail.
        if (Take('0'))
            out.push_back('0');
        else if (Peek('0') || !Digits(out))
            return false;
        if (Take('.')) {
            out.push_back('.');
            if (!Digits(out)) return false;
        }
        if (Peek('e') || Peek('E')) {
            // The exponent letter is stored in lower case, so the spelling of 1E5 is kept as 1e5.
            out.push_back('e');
            rest_ = rest_.subspan(1);
            if (Peek('+') || Peek('-')) {
                out.push_back(rest_[0]);
                rest_ = rest_.subspan(1);
            }
            if (!Digits(out)) return false;
        }
        return true;
    }

    // Reads four hex digits, highest first, and moves rest_ only when all four are valid.
    std::optional<std::uint32_t> Hex4() {
        if (rest_.size() < 4) return std::nullopt;
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = HexValue(rest_[static_cast<std::size_t>(i)]);
            if (digit < 0) return std::nullopt;
            value = value << 4 | static_cast<std::uint32_t>(digit);
        }
        rest_ = rest_.subspan(4);
        return value;
    }

    // A string's bytes. Beyond the grammar, vernakd's promise: no raw 0x7f
    // or C1 character, and no lone surrogate escape.
    bool String(ByteString& out) {
        if (!Take('"')) return false;
        while (!Take('"')) {
            // At the end of the input the length is 0, so a string without its closing quote fails
            // here instead of looping on. Raw control characters fail here too.
            const std::size_t length = ReferenceUtf8Length(rest_);
            if (length == 0 || !IsPrintable(rest_.first(length))) return false;
            // A character that is not a backslash is copied whole, with all its bytes, and no
            // escape handling follows.
            if (!Take('\\')) {
                out.append(rest_.data(), length);
                rest_ = rest_.subspan(length);
                continue;
            }
            if (rest_.empty()) return false;
            const unsigned char escape = rest_[0];
            rest_ = rest_.subspan(1);
            switch (escape) {
            case '"':
            case '\\':
            case '/':
                out.push_back(escape);
                break;
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'u': {
                std::optional<std::uint32_t> point = Hex4();
                // A low surrogate is only valid as the second half of a pair, so meeting one first
                // is an error.
                if (!point || (*point >= 0xdc00 && *point <= 0xdfff)) return false;
                if (*point >= 0xd800 && *point <= 0xdbff) {
                    if (!TakeWord("\\u")) return false;
                    const std::optional<std::uint32_t> low = Hex4();
                    if (!low || *low < 0xdc00 || *low > 0xdfff) return false;
                    point = 0x10000 + ((*point - 0xd800) << 10) + (*low - 0xdc00);
                }
                AppendUtf8(out, *point);
                break;
            }
            default:
                return false;
            }
        }
        return true;
    }
};

// Decodes four characters at a time into a 24-bit group and accepts only the canonical padded
// form; empty text gives empty bytes. In "YWI=" the values 24, 22, 8 and 0 make 0x616200, which
// yields 0x61 and 0x62, the text "ab".
std::optional<ByteString> DecodeBase64(const ByteString& text) {
    constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (text.size() % 4 != 0) return std::nullopt;
    ByteString out;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        std::uint32_t group = 0;
        int padding = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            const unsigned char c = text[i + j];
            std::size_t value = 0;
            // Padding is allowed only in the last group, as its fourth character or as its third
            // and fourth together. Any other '=' falls through to the alphabet search, which does
            // not find it, so "YW=I" is rejected.
            if (c == '=' && last && j >= 2 && (j == 3 || text[i + 3] == '=')) {
                ++padding;
            } else {
                value = kAlphabet.find(static_cast<char>(c));
                if (value == std::string_view::npos || padding > 0) return std::nullopt;
            }
            group = group << 6 | static_cast<std::uint32_t>(value);
        }
        // The casts keep the low eight bits, so each shift picks one byte of the group. One
        // padding character drops the third byte and two drop the second as well.
        out.push_back(static_cast<unsigned char>(group >> 16));
        if (padding < 2) out.push_back(static_cast<unsigned char>(group >> 8));
        if (padding < 1) out.push_back(static_cast<unsigned char>(group));
        // The unused bits of a padded group are zero in the canonical form.
        if ((padding == 1 && (group & 0xff) != 0) || (padding == 2 && (group & 0xffff) != 0))
            return std::nullopt;
    }
    return out;
}

// --- the fields both formats share ---

// The time stamp as the C library's calendar gives it, for years 0 to 9999.
std::optional<std::string> ReferenceTime(std::int64_t milliseconds) {
    std::int64_t seconds = milliseconds / 1000, rest = milliseconds % 1000;
    // Division rounds toward zero, so a negative remainder is turned into a floor: -1 ms becomes
    // second -1 and 999 ms, that is 1969-12-31T23:59:59.999Z. The comma operator keeps both
    // changes under the if.
    if (rest < 0) rest += 1000, --seconds;
    const auto clock = static_cast<std::time_t>(seconds);
    std::tm parts{};
    // tm_year counts from 1900, hence the shifted bounds for years 0 and 9999. Outside them there
    // is no reference text, and the caller compares nothing.
    if (gmtime_r(&clock, &parts) == nullptr || parts.tm_year < -1900 || parts.tm_year > 9999 - 1900)
        return std::nullopt;
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  static_cast<int>(rest));
    return text;
}

void CheckTime(std::string_view time, std::int64_t milliseconds) {
    const std::optional<std::string> expected = ReferenceTime(milliseconds);
    if (expected) FUZZ_CHECK(time == *expected);
    // This holds for years without a reference too. A blank would shift the fields of the text
    // line, and a quote or backslash would need escaping in JSON.
    FUZZ_CHECK(time.ends_with('Z') && time.find_first_of(" \"\\\n") == std::string_view::npos);
}

void CheckTextLine(std::string_view line, std::int64_t milliseconds, std::string_view peer,
                   const ReceivedRecord& record) {
    FUZZ_CHECK(line.ends_with('\n'));
    line.remove_suffix(1);
    // TIME PEER TAG TEXT: the first three hold no blank.
    std::array<std::string_view, 3> fields;
    // Each round cuts one field and its blank off the front. What remains is the text, which may
    // hold blanks itself. An empty text still needs the blank after the tag.
    for (std::string_view& field : fields) {
        const std::size_t blank = line.find(' ');
        FUZZ_CHECK(blank != std::string_view::npos);
        field = line.substr(0, blank);
        line.remove_prefix(blank + 1);
    }
    CheckTime(fields[0], milliseconds);
    FUZZ_CHECK(fields[1] == peer);
    FUZZ_CHECK(fields[2] == std::to_string(record.tag));
    const std::optional<ByteString> text = Unescape(AsBytes(line));
    FUZZ_CHECK(text && *text == ByteString(record.text.begin(), record.text.end()));
}

std::string_view AsText(const ByteString& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Returns the first member with that key, or null. The pointer goes into the object and is valid
// only as long as that is.
const JsonValue* Member(const JsonValue& object, std::string_view key) {
    for (std::size_t i = 0; i < object.keys.size(); ++i)
        if (AsText(object.keys[i]) == key) return &object.elements[i];
    return nullptr;
}

void CheckJsonLine(std::string_view line, std::int64_t milliseconds, std::string_view peer,
                   const ReceivedRecord& record) {
    // The first line feed must also be the last byte, so a line feed in the record's text has to
    // appear escaped and one record stays one line.
    FUZZ_CHECK(line.ends_with('\n') && line.find('\n') == line.size() - 1);
    const std::optional<JsonValue> document =
        JsonParser(AsBytes(line.substr(0, line.size() - 1))).Document();
    FUZZ_CHECK(document && document->kind == JsonValue::Kind::Object);

    const ByteString bytes(record.text.begin(), record.text.end());
    const bool valid = IsValidUtf8(record.text);
    // The key order is fixed, and "bytes" may appear only when the text is not valid UTF-8.
    const std::vector<std::string_view> keys =
        valid ? std::vector<std::string_view>{"time", "peer", "tag", "text"}
              : std::vector<std::string_view>{"time", "peer", "tag", "text", "bytes"};
    // The sizes must agree before the loop indexes both lists.
    FUZZ_CHECK(document->keys.size() == keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) FUZZ_CHECK(AsText(document->keys[i]) == keys[i]);

    // The key check above has proved that the member exists, so the pointer is dereferenced
    // without a null test, here and for the members below.
    const JsonValue& time = *Member(*document, "time");
    FUZZ_CHECK(time.kind == JsonValue::Kind::String);
    CheckTime(AsText(time.text), milliseconds);
    const JsonValue& peerValue = *Member(*document, "peer");
    FUZZ_CHECK(peerValue.kind == JsonValue::Kind::String && AsText(peerValue.text) == peer);
    const JsonValue& tag = *Member(*document, "tag");
    // The spelling is compared, not the value, so a tag of 5 written as 5.0 would fail.
    FUZZ_CHECK(tag.kind == JsonValue::Kind::Number &&
               AsText(tag.text) == std::to_string(record.tag));
    const JsonValue& text = *Member(*document, "text");
    FUZZ_CHECK(text.kind == JsonValue::Kind::String);
    if (valid) {
        FUZZ_CHECK(text.text == bytes);
    } else {
        // Replacement loses the original bytes, so the exact content is checked through "bytes"
        // below.
        FUZZ_CHECK(text.text == WithReplacements(record.text));
        const JsonValue& base64 = *Member(*document, "bytes");
        FUZZ_CHECK(base64.kind == JsonValue::Kind::String);
        const std::optional<ByteString> decoded = DecodeBase64(base64.text);
        FUZZ_CHECK(decoded && *decoded == bytes);
    }
}

// The escapers alone, on any bytes (zero bytes too, which a record's text
// never holds).
void CheckEscapers(Bytes bytes) {
    LineBuffer escaped;
    AppendEscapedText(escaped, bytes);
    FUZZ_CHECK(!escaped.cut);
    const std::optional<ByteString> back = Unescape(AsBytes(escaped.View()));
    FUZZ_CHECK(back && *back == ByteString(bytes.begin(), bytes.end()));

    LineBuffer json;
    // The quotes are added here so that what AppendJsonString writes becomes a complete JSON
    // document for the parser.
    json.Push('"');
    const bool replaced = AppendJsonString(json, bytes);
    json.Push('"');
    // The return value must be true exactly when the input was not valid UTF-8.
    FUZZ_CHECK(!json.cut && replaced == !IsValidUtf8(bytes));
    const std::optional<JsonValue> value = JsonParser(AsBytes(json.View())).Document();
    FUZZ_CHECK(value && value->kind == JsonValue::Kind::String);
    // WithReplacements leaves valid input unchanged, so one comparison covers both cases.
    FUZZ_CHECK(value->text == WithReplacements(bytes));

    // Starting at every offset also covers the middle of a character, where a continuation byte
    // must give length 0.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        FUZZ_CHECK(Utf8CharacterLength(bytes.subspan(i)) == ReferenceUtf8Length(bytes.subspan(i)));

    LineBuffer base64;
    AppendBase64(base64, bytes);
    const std::optional<ByteString> decoded = DecodeBase64(ToBytes(base64.View()));
    FUZZ_CHECK(decoded && *decoded == ByteString(bytes.begin(), bytes.end()));
}

// The checkers themselves, once at start: a parser that took anything would
// prove nothing.
void CheckTheCheckers() {
    const auto parses = [](std::string_view json) {
        return JsonParser(AsBytes(json)).Document().has_value();
    };
    FUZZ_CHECK(parses(R"({"a":[1,-0.5e+3,true,null],"b":"\u00e9\ud83d\ude00"})"));
    // Each sample breaks one rule, among them a trailing comma, a leading zero, a lone surrogate,
    // a missing colon and an open string. Raw literals hand the parser the escape as written;
    // ordinary ones put the actual tab, 0xff or C1 byte in the string.
    for (const std::string_view bad :
         {R"({"a":1,})", R"({"a":01})", R"("\x41")", "\"tab\there\"", R"("\ud800")", "\"\xff\"",
          "\"\xc2\x9b\"", R"({"a" 1})", R"([1] 2)", R"("open)"})
        FUZZ_CHECK(!parses(bad));
    using namespace std::string_view_literals;
    // The sv suffix keeps the length of the literal; as a plain C string the expected text would
    // end at its zero byte.
    FUZZ_CHECK(Unescape(AsBytes(R"(a\\b\n\x00\xFf)")) == ToBytes("a\\b\n\0\xff"sv));
    for (const std::string_view bad : {R"(\q)", R"(\x4)", "a\tb", "\x7f", "\xc2\x85"})
        FUZZ_CHECK(!Unescape(AsBytes(bad)));
    FUZZ_CHECK(DecodeBase64(ToBytes("YWI=")) == ToBytes("ab"));
    // The second sample fails on its unused bits: J is 9, and 9 << 6 is 0x240, which leaves 0x40
    // in the low byte.
    FUZZ_CHECK(!DecodeBase64(ToBytes("YW=I")) && !DecodeBase64(ToBytes("YWJ=")));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    CheckTheCheckers();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider provider(data, size);
    // The integers are taken from the end of the input and the byte blocks from its front, so a
    // saved input starts with the record image. Reordering these calls changes what saved inputs
    // mean. The full 64-bit range includes times before 1970 and years beyond 9999.
    const auto milliseconds = provider.ConsumeIntegral<std::int64_t>();
    const auto address = provider.ConsumeIntegral<std::uint32_t>();
    std::array<unsigned char, kRecordSize> image{};
    const std::vector<unsigned char> given = provider.ConsumeBytes<unsigned char>(kRecordSize);
    // An input shorter than a record leaves the rest of the image zero, which ends the text early.
    std::copy(given.begin(), given.end(), image.begin());
    const std::vector<unsigned char> extra = provider.ConsumeBytes<unsigned char>(600);

    const ReceivedRecord record = DecodeRecord(RecordBytes(image));
    // The tag is little-endian and signed: the bytes 01 80 make 0x8001, which is -32767.
    FUZZ_CHECK(record.tag == static_cast<std::int16_t>(image[0] | image[1] << 8));
    // The text has to be a view into the image, not a copy, so image must stay alive and unchanged
    // while record is in use.
    FUZZ_CHECK(record.text.data() == image.data() + 2);
    const Bytes field = RecordBytes(image).subspan(2);
    // Without a zero byte, find returns the end and the text is the whole field; no terminator is
    // required.
    const std::size_t length = std::min<std::size_t>(
        static_cast<std::size_t>(std::find(field.begin(), field.end(), 0) - field.begin()),
        kTextFieldSize);
    FUZZ_CHECK(record.text.size() == length);

    // The peer as the receiver has it: dotted text of the address.
    char peer[kAddressTextSize];
    // The highest byte comes first: 0x7f000001 gives 127.0.0.1.
    std::snprintf(peer, sizeof peer, "%u.%u.%u.%u", address >> 24, address >> 16 & 0xff,
                  address >> 8 & 0xff, address & 0xff);

    LineBuffer text;
    FormatRecordLine(text, LineFormat::Text, milliseconds, peer, record);
    // A cut line would have lost its end, so the buffer must have held all of it before the
    // contents are checked.
    FUZZ_CHECK(!text.cut);
    CheckTextLine(text.View(), milliseconds, peer, record);

    LineBuffer json;
    FormatRecordLine(json, LineFormat::Json, milliseconds, peer, record);
    FUZZ_CHECK(!json.cut);
    CheckJsonLine(json.View(), milliseconds, peer, record);

    // These bytes are separate from the record, so the escapers also meet zero bytes and lengths
    // that do not depend on the record's text field.
    CheckEscapers(Bytes(extra.data(), extra.size()));
    return 0;
}
