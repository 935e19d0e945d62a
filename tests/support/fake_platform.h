// Swapping single entries of the platform seam in a test. A PlatformScope
// restores the real table when it ends; CapturedStreams records what the
// code under test writes to standard output and standard error.
#pragma once

#include <string>

#include "transport/platform.h"

class PlatformScope {
public:
    PlatformScope();   // starts from the real calls and captures the streams
    ~PlatformScope();  // puts the real calls back
    PlatformScope(const PlatformScope&) = delete;
    PlatformScope& operator=(const PlatformScope&) = delete;
};

// What went through write_stream while a PlatformScope was active.
struct CapturedStreams {
    static std::string out;
    static std::string err;
    static int writes;  // number of write_stream calls
};
