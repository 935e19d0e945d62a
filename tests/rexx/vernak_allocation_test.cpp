// VERNAK allocates nothing: after the first calls have warmed up the
// platform's own one-time buffers, many more calls add no heap allocation.
// This binary replaces malloc and its relatives to count them.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "rexx/vernak_function.h"
#include "tests/support/loopback_server.h"
#include "transport/platform.h"

// These are glibc's own entry points. The replacements forward to them because a call to malloc
// from inside malloc would come back to itself.
extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);
extern "C" void* __libc_memalign(std::size_t, std::size_t);

namespace {
// Only the calling thread's allocations count, not the receiver thread's.
thread_local bool gCounting = false;
// With one counter for each thread, no lock or atomic is needed inside malloc.
thread_local long gAllocations = 0;
void Count() {
    if (gCounting) ++gAllocations;
}
}  // namespace

extern "C" void* malloc(std::size_t size) {
    Count();
    return __libc_malloc(size);
}
extern "C" void* calloc(std::size_t count, std::size_t size) {
    Count();
    return __libc_calloc(count, size);
}
extern "C" void* realloc(void* old, std::size_t size) {
    Count();
    return __libc_realloc(old, size);
}
extern "C" void* memalign(std::size_t alignment, std::size_t size) {
    Count();
    return __libc_memalign(alignment, size);
}
// Failure is told by a nonzero return value, not through errno.
extern "C" int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    Count();
    *out = __libc_memalign(alignment, size);
    return *out == nullptr ? 12 : 0;
}

namespace {

long AllocationsOver(int calls, const std::string& host, const std::string& port,
                     const char* expected) {
    // The descriptors point into the caller's strings and are built before counting starts.
    RXSTRING args[] = {{host.size(), const_cast<char*>(host.data())},
                       {port.size(), const_cast<char*>(port.data())},
                       {7, const_cast<char*>("message")}};
    char buffer[256];
    gAllocations = 0;
    gCounting = true;
    int wrong = 0;
    for (int i = 0; i < calls; ++i) {
        // The descriptor is set up afresh because a call writes the result's length into it.
        RXSTRING result{sizeof buffer, buffer};
        // strcmp needs the zero byte that VERNAK puts after the result.
        if (VERNAK("VERNAK", 3, args, nullptr, &result) != 0 ||
            std::strcmp(result.strptr, expected) != 0)
            ++wrong;
    }
    // Counting ends before the expectation, since the test library may allocate.
    gCounting = false;
    EXPECT_EQ(wrong, 0);
    return gAllocations;
}

TEST(VernakAllocations, NoneInTheSteadyState) {
    LoopbackServer server;
    const std::string port = std::to_string(server.port());
    AllocationsOver(20, "127.0.0.1", port, "0");  // warm-up
    EXPECT_EQ(AllocationsOver(500, "127.0.0.1", port, "0"), 0);
    // Waits for all 20 + 500 connections, so that the server has read them before it is destroyed.
    server.WaitForConnections(520);
}

TEST(VernakAllocations, NoneOnTheRefusedPath) {
    // Drops the refusal messages. The capturing writer would append to a std::string on this
    // thread, and its growth would be counted.
    gPlatform.write_stream = [](Stream, std::span<const std::string_view>) { return true; };
    const std::string port = std::to_string(UnusedLoopbackPort());
    AllocationsOver(20, "127.0.0.1", port, "VERNAK_SO_OPEN_ERR");
    EXPECT_EQ(AllocationsOver(500, "127.0.0.1", port, "VERNAK_SO_OPEN_ERR"), 0);
    // No PlatformScope is active here, so the table is put back by hand.
    gPlatform = PlatformDefaults();
}

}  // namespace
