// vernak_bench_loop: the in-process senders, timed inside the process so that
// its start-up does not count.
//
//   vernak_bench_loop syscalls HOST PORT N       the limit: raw system calls
//   vernak_bench_loop dlopen LIBRARY HOST PORT N VERNAK through dlopen
//   vernak_bench_loop pair LIBRARY HOST PORT N   both, in alternating batches
//
// Prints "ns T records N failed F allocations A frees R": the time of the N
// records, how many failed, and the heap allocations (malloc, calloc, realloc)
// and frees of the whole process during them; for pair "limit_ns L dlopen_ns D
// records N failed F", N records each. A few records go first untimed and
// uncounted, so that what is measured is the steady state.
#define INCL_RXFUNC
#include <dlfcn.h>
#include <rexxsaa.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "bench/bench_util.h"

// --- counting allocator: every allocation of the process passes here ---
extern "C" void* __libc_malloc(std::size_t size);
extern "C" void* __libc_calloc(std::size_t count, std::size_t size);
extern "C" void* __libc_realloc(void* pointer, std::size_t size);
extern "C" void __libc_free(void* pointer);

namespace {
std::atomic<long> gAllocations{0};
std::atomic<long> gFrees{0};
}  // namespace

extern "C" void* malloc(std::size_t size) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
extern "C" void* calloc(std::size_t count, std::size_t size) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}
extern "C" void* realloc(void* pointer, std::size_t size) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(pointer, size);
}
extern "C" void free(void* pointer) {
    if (pointer != nullptr) gFrees.fetch_add(1, std::memory_order_relaxed);
    __libc_free(pointer);
}

namespace {

constexpr long kWarmUp = 20;
// Batches of the pair mode: short enough that both see the same machine.
constexpr long kBatch = 50;

struct Outcome {
    std::int64_t ns = 0;
    long failed = 0;
    long allocations = 0;
    long frees = 0;
};

template <typename Send>
void Batch(long records, Send& send, Outcome& outcome) {
    const std::int64_t start = bench::NowNs();
    for (long i = 0; i < records; ++i)
        if (!send()) ++outcome.failed;
    outcome.ns += bench::NowNs() - start;
}

template <typename Send>
Outcome Measure(long records, Send send) {
    for (long i = 0; i < kWarmUp; ++i) send();
    Outcome outcome;
    const long allocationsBefore = gAllocations.load();
    const long freesBefore = gFrees.load();
    Batch(records, send, outcome);
    outcome.allocations = gAllocations.load() - allocationsBefore;
    outcome.frees = gFrees.load() - freesBefore;
    return outcome;
}

int Report(const Outcome& outcome, long records) {
    std::printf("ns %lld records %ld failed %ld allocations %ld frees %ld\n",
                static_cast<long long>(outcome.ns), records, outcome.failed, outcome.allocations,
                outcome.frees);
    return outcome.failed == 0 ? 0 : 1;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: vernak_bench_loop syscalls HOST PORT N\n"
                 "       vernak_bench_loop dlopen|pair LIBRARY HOST PORT N\n");
    return 64;
}

RXSTRING Argument(const char* text) {
    RXSTRING argument;
    MAKERXSTRING(argument, const_cast<char*>(text), std::strlen(text));
    return argument;
}

struct RawSender {
    const char* host;
    std::uint16_t port;
    unsigned char record[bench::kRecordSize];
    bool operator()() const { return bench::SendRawRecord(host, port, record); }
};

// VERNAK as an interpreter calls it: three arguments, each followed by a
// zero byte, and a result buffer of the interpreter's usual size.
struct LibrarySender {
    RexxFunctionHandler* vernak;
    RXSTRING arguments[3];
    char resultBuffer[RXAUTOBUFLEN];
    bool operator()() {
        RXSTRING result;
        MAKERXSTRING(result, resultBuffer, sizeof resultBuffer);
        const APIRET rc = vernak("VERNAK", 3, arguments, "SESSION", &result);
        return rc == 0 && result.strptr == resultBuffer && result.strlength == 1 &&
               resultBuffer[0] == '0';
    }
};

RexxFunctionHandler* LoadVernak(const char* path) {
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "vernak_bench_loop: %s\n", dlerror());
        return nullptr;
    }
    auto* vernak = reinterpret_cast<RexxFunctionHandler*>(dlsym(library, "VERNAK"));
    if (vernak == nullptr) std::fprintf(stderr, "vernak_bench_loop: no VERNAK in %s\n", path);
    return vernak;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const bool viaLibrary = mode == "dlopen" || mode == "pair";
    if (!(viaLibrary && argc == 6) && !(mode == "syscalls" && argc == 5)) return Usage();
    const int first = viaLibrary ? 3 : 2;
    const char* host = argv[first];
    const char* portText = argv[first + 1];
    const long port = bench::ParseLong(portText, -1);
    const long records = bench::ParseLong(argv[first + 2], -1);
    if (port <= 0 || port > 65535 || records <= 0) return Usage();

    RawSender raw{host, static_cast<std::uint16_t>(port), {}};
    bench::FillRecord(raw.record, "bench record from the raw loop");
    if (mode == "syscalls") return Report(Measure(records, raw), records);

    LibrarySender library{
        LoadVernak(argv[2]),
        {Argument(host), Argument(portText), Argument("bench record through dlopen")},
        {}};
    if (library.vernak == nullptr) return 1;
    if (mode == "dlopen") return Report(Measure(records, library), records);

    for (long i = 0; i < kWarmUp; ++i) {
        raw();
        library();
    }
    Outcome limit, direct;
    for (long done = 0, turn = 0; done < records; done += kBatch, ++turn) {
        const long batch = records - done < kBatch ? records - done : kBatch;
        if (turn % 2 == 0) {
            Batch(batch, raw, limit);
            Batch(batch, library, direct);
        } else {
            Batch(batch, library, direct);
            Batch(batch, raw, limit);
        }
    }
    std::printf("limit_ns %lld dlopen_ns %lld records %ld failed %ld\n",
                static_cast<long long>(limit.ns), static_cast<long long>(direct.ns), records,
                limit.failed + direct.failed);
    return limit.failed + direct.failed == 0 ? 0 : 1;
}
