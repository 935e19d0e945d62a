// The load and unload hook. The ELF loader runs the constructor once the
// C and C++ run-times are up, and the destructor at unload.
#include "rexx/vernak_function.h"

extern "C" void* __dso_handle;

ULONG LibraryInitTerm(ULONG /*moduleHandle*/, ULONG /*flag*/) { return 1; }

namespace {

ULONG ModuleHandle() { return reinterpret_cast<ULONG>(&__dso_handle); }

__attribute__((constructor)) void OnLoad() { LibraryInitTerm(ModuleHandle(), 0); }
__attribute__((destructor)) void OnUnload() { LibraryInitTerm(ModuleHandle(), 1); }

}  // namespace
