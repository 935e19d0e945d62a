// The decimal conversion against a reference, and the bounded text store:
// nothing written outside its field, the content the source up to its first
// zero byte, cut at the field's size - 1.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <vector>

#include "tests/fuzz/fuzz_support.h"
#include "transport/text.h"

namespace {

// Runs each fuzz input through two independent checks. The raw bytes go whole to CheckDecimal, and
// then the same bytes are split again into a field size, a filler byte and a source string for
// CheckStore. Both hand the tested functions a heap copy with no terminator added, and a failed
// check aborts the process.
constexpr std::size_t kGuard = 16;
constexpr char kGuardByte = '\xa5';

void CheckDecimal(std::string_view input) {
    const std::unique_ptr<char[]> copy = fuzz::ExactCopy(input);
    const std::string_view text{copy.get(), input.size()};
    FUZZ_CHECK(DecimalLow16(text) == fuzz::ReferenceDecimalLow16(text));
}

void CheckStore(std::size_t fieldSize, char filler, std::string_view input) {
    std::vector<char> block(kGuard + fieldSize + kGuard, kGuardByte);
    std::fill_n(block.begin() + kGuard, fieldSize, filler);
    const std::unique_ptr<char[]> copy = fuzz::ExactCopy(input);
    const std::string_view source{copy.get(), input.size()};

    const bool whole = StoreText(std::span<char>(block.data() + kGuard, fieldSize), source);

    for (std::size_t i = 0; i < kGuard; ++i) {
        FUZZ_CHECK(block[i] == kGuardByte);
        FUZZ_CHECK(block[kGuard + fieldSize + i] == kGuardByte);
    }
    const std::string_view text = fuzz::UpToZero(source);
    FUZZ_CHECK(UpToFirstZero(source) == text);
    // An empty field has no room even for the zero, so only an empty text may count as stored
    // whole; returning here also keeps fieldSize - 1 from wrapping around.
    if (fieldSize == 0) {
        FUZZ_CHECK(!whole || text.empty());
        return;
    }
    // With fieldSize 4 and text "abcdef", kept is 3: the field must hold "abc" and a zero, and
    // whole must be false.
    const std::size_t kept = std::min(text.size(), fieldSize - 1);
    const std::string_view field{block.data() + kGuard, fieldSize};
    FUZZ_CHECK(field.substr(0, kept) == text.substr(0, kept));
    FUZZ_CHECK(field[kept] == '\0');
    FUZZ_CHECK(whole == (kept == text.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view all{reinterpret_cast<const char*>(data), size};
    CheckDecimal(all);

    FuzzedDataProvider provider(data, size);
    const auto fieldSize = provider.ConsumeIntegralInRange<std::size_t>(0, 300);
    const char filler = provider.ConsumeIntegral<char>();
    const std::string source = provider.ConsumeRemainingBytesAsString();
    CheckStore(fieldSize, filler, source);
    return 0;
}
