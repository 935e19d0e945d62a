// Helpers shared by the vernak tool's tests.
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/usage_banner.h"
#include "transport/platform.h"

// The program name "vernak" and then `options`, as the process receives them.
struct ArgumentVector {
    explicit ArgumentVector(std::vector<std::string> options) : entries(std::move(options)) {
        entries.insert(entries.begin(), "vernak");
        for (const auto& entry : entries) pointers.push_back(entry.c_str());
        pointers.push_back(nullptr);
    }
    int count() const { return static_cast<int>(entries.size()); }
    const char* const* argv() const { return pointers.data(); }

    std::vector<std::string> entries;
    std::vector<const char*> pointers;
};

// What UsagePrint writes, taken once and without disturbing a
// PlatformScope that the test may hold.
inline const std::string& BannerText() {
    static std::string text;
    if (text.empty()) {
        const PlatformCalls saved = gPlatform;
        gPlatform.write_stream = [](Stream, std::span<const std::string_view> parts) {
            for (const std::string_view part : parts) text.append(part);
            return true;
        };
        UsagePrint();
        gPlatform = saved;
    }
    return text;
}

// Names a parametrised case after its table row.
template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& test) {
    return test.param.name;
}
