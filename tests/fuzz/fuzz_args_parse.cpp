// ArgsParse over an argument vector made from the input: two bytes give the
// count (0 to 300), the rest split at line feeds gives the entries (cycled
// when there are fewer), each a NUL-terminated heap copy of exact size.
#include <fuzzer/FuzzedDataProvider.h>

#include <vector>

#include "cli/client_options.h"
#include "cli/usage_banner.h"
#include "tests/fuzz/fuzz_support.h"
#include "transport/log_record.h"

namespace {

// Diagnostics are compared with these as prefixes, so whatever follows the two entries ending in a
// colon and blank is not compared.
constexpr std::string_view kErrorLines[] = {
    "not enough arguments!\n",    "argl, more than 254 arguments!\n", "argl, error in argument : ",
    "argl, hostname too long!\n", "uuhh, unknown argument : ",        "argl, no well portnumber!\n",
    "argl, no well hostname!\n",
};

// Checks the banner by shape: the exact size, a line feed closing each row, a dash rule as first
// and last row, and the usage row. That row must first occur at offset 6 * (kBannerWidth + 1),
// which makes it the seventh row.
bool IsBanner(std::string_view out) {
    if (out.size() != kBannerLineCount * (kBannerWidth + 1)) return false;
    for (std::size_t i = 0; i < kBannerLineCount; ++i)
        if (out[i * (kBannerWidth + 1) + kBannerWidth] != '\n') return false;
    const std::string rule(kBannerWidth, '-');
    return out.starts_with(rule) &&
           out.substr(out.size() - kBannerWidth - 1, kBannerWidth) == rule &&
           out.find("|  usage: vernak.exe -h<hostname> -p<portnr> [-m\"message\"]    |\n") ==
               6 * (kBannerWidth + 1);
}

// An accepted line has every entry applied: the settings are the last value
// of each option.
void CheckAccepted(const std::vector<std::string_view>& entries) {
    // Both bounds count entry 0, the program name, so an accepted line has 2 to 254 arguments
    // after it.
    FUZZ_CHECK(entries.size() >= 3 && entries.size() <= 255);
    // A line without -m must leave the text "null" in the record, while a bare "-m" replaces it
    // with an empty message.
    std::string_view host, port, tag, message = "null";
    for (std::size_t i = 1; i < entries.size(); ++i) {
        const std::string_view entry = entries[i];
        // The size test has to come first: entry[1] and substr(2) below need two characters.
        FUZZ_CHECK(entry.size() >= 2 && (entry[0] == '-' || entry[0] == '/'));
        const std::string_view value = entry.substr(2);
        switch (entry[1]) {
        case 'h':
            host = value;
            break;
        case 'p':
            port = value;
            break;
        case 't':
            tag = value;
            break;
        case 'm':
            message = value;
            break;
        default:
            FUZZ_CHECK(false);
        }
    }
    // The view spans the whole array, so the next check proves that a terminator lies inside it
    // before the contents are compared.
    const std::string_view stored{hostname, sizeof hostname};
    FUZZ_CHECK(stored.find('\0') != std::string_view::npos);
    FUZZ_CHECK(fuzz::UpToZero(stored) == host);
    FUZZ_CHECK(!host.empty());
    FUZZ_CHECK(portnr != 0 && portnr == fuzz::ReferenceDecimalLow16(port));
    // The cast makes the comparison signed: a reference value of 65535 has to be stored as -1.
    FUZZ_CHECK(gLogRecord.tag == static_cast<std::int16_t>(fuzz::ReferenceDecimalLow16(tag)));
    const std::string_view text{gLogRecord.text, sizeof gLogRecord.text};
    FUZZ_CHECK(text.find('\0') != std::string_view::npos);
    // A long message is expected to be cut to kTextMaxLength, whereas the host above must be
    // stored in full.
    FUZZ_CHECK(fuzz::UpToZero(text) == message.substr(0, kTextMaxLength));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider provider(data, size);
    // The range runs past both ends of the accepted 3 to 255, so too few and too many arguments
    // are both tried.
    const int count = provider.ConsumeIntegralInRange<int>(0, 300);
    const std::string rest = provider.ConsumeRemainingBytesAsString();
    std::vector<std::string_view> pieces;
    for (std::size_t from = 0; from < rest.size();) {
        // Without a further line feed, find gives npos and min turns it into the end of the input.
        // "a\n\nb" gives "a", "" and "b", and a final line feed adds no empty piece.
        const std::size_t end = std::min(rest.find('\n', from), rest.size());
        pieces.push_back(std::string_view(rest).substr(from, end - from));
        from = end + 1;
    }

    // storage owns the copies that argv points to. Moving a unique_ptr leaves its heap block in
    // place, so the pointers survive growth of the vector.
    std::vector<std::unique_ptr<char[]>> storage;
    std::vector<const char*> argv;
    std::vector<std::string_view> entries;  // as ArgsParse sees them
    for (int i = 0; i < count; ++i) {
        // With two pieces and a count of 6, entries 1 to 5 take pieces 0, 1, 0, 1, 0. The empty
        // test also keeps the modulo from dividing by zero.
        const std::string_view piece =
            i == 0           ? "vernak"
            : pieces.empty() ? ""
                             : pieces[static_cast<std::size_t>(i - 1) % pieces.size()];
        std::unique_ptr<char[]> entry(new char[piece.size() + 1]);
        std::memcpy(entry.get(), piece.data(), piece.size());
        entry[piece.size()] = '\0';
        // A piece may hold zero bytes, and a C string ends at the first one, so the expected entry
        // is cut there as well.
        entries.push_back(fuzz::UpToZero(piece));
        argv.push_back(entry.get());
        storage.push_back(std::move(entry));
    }
    argv.push_back(nullptr);

    // The captured output is global and outlives one input, so it is reset before the call. The
    // platform table is put back before any check runs.
    gPlatform.write_stream = fuzz::CaptureWrite;
    fuzz::gCaptured.Reset();
    const int result = ArgsParse(static_cast<std::int16_t>(count), argv.data());
    gPlatform = PlatformDefaults();
    const fuzz::Captured& seen = fuzz::gCaptured;

    FUZZ_CHECK(result == 0 || result == 1);
    // The entries hold no line feed, so a diagnostic is one line.
    FUZZ_CHECK(seen.errWrites <= 1);
    FUZZ_CHECK(std::count(seen.err.begin(), seen.err.end(), '\n') == (seen.errWrites == 1 ? 1 : 0));
    if (result == 1) {
        FUZZ_CHECK(LastParseOutcome() == ParseOutcome::Accepted);
        FUZZ_CHECK(seen.outWrites == 0 && seen.errWrites == 0);
        CheckAccepted(entries);
        return 0;
    }
    // Both outcomes other than acceptance print the banner exactly once; only a rejection adds a
    // diagnostic.
    FUZZ_CHECK(seen.outWrites == 1 && IsBanner(seen.out));
    if (LastParseOutcome() == ParseOutcome::BannerAsked) {
        FUZZ_CHECK(seen.errWrites == 0);
        return 0;
    }
    FUZZ_CHECK(LastParseOutcome() == ParseOutcome::Rejected);
    FUZZ_CHECK(seen.errWrites == 1 && seen.err.ends_with('\n'));
    bool known = false;
    for (const std::string_view line : kErrorLines) known = known || seen.err.starts_with(line);
    FUZZ_CHECK(known);
    return 0;
}
