// The ELF loader's entry into the library: it runs the constructor once the
// C and C++ run-times are up, and the destructor at unload. The module
// handle is the shared object's own __dso_handle.
#include "rexx/vernak_function.h"

// The toolchain defines __dso_handle in every shared object.
extern "C" void* __dso_handle;  // NOLINT(bugprone-reserved-identifier)

namespace {

ULONG ModuleHandle() { return reinterpret_cast<ULONG>(&__dso_handle); }

__attribute__((constructor)) void OnLoad() { LibraryInitTerm(ModuleHandle(), 0); }
__attribute__((destructor)) void OnUnload() { LibraryInitTerm(ModuleHandle(), 1); }

}  // namespace
