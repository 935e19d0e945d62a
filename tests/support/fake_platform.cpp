/*
 * Resets the global platform table when a scope starts and ends, and collects stream output in
 * static strings in between.
 */
#include "tests/support/fake_platform.h"

std::string CapturedStreams::out;
std::string CapturedStreams::err;
int CapturedStreams::writes = 0;

namespace {

bool CaptureWrite(Stream stream, std::span<const std::string_view> parts) {
    ++CapturedStreams::writes;
    std::string& target = stream == Stream::Output ? CapturedStreams::out : CapturedStreams::err;
    // The parts are joined without a separator, so a line written in pieces reads as one.
    for (const std::string_view part : parts) target.append(part);
    return true;
}

}  // namespace

PlatformScope::PlatformScope() {
    gPlatform = PlatformDefaults();
    gPlatform.write_stream = CaptureWrite;
    CapturedStreams::out.clear();
    CapturedStreams::err.clear();
    CapturedStreams::writes = 0;
}

PlatformScope::~PlatformScope() { gPlatform = PlatformDefaults(); }
