#include "rexx/vernak_function.h"

// Nothing needs starting or stopping: the record is static and zero at load,
// and no call leaves a socket or memory behind.
ULONG LibraryInitTerm(ULONG /*moduleHandle*/, ULONG /*flag*/) { return 1; }
