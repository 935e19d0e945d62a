// The REXX external function VERNAK and the library's load and unload hook.
#pragma once

#define INCL_RXFUNC
#include <rexxsaa.h>

// Return code for a refused call: REXX error 40, "Incorrect call to routine".
inline constexpr APIRET kIncorrectCall = 40;

// VERNAK(host, port [, message]): sends one log record to host:port over a
// connection of its own. Result "0", "VERNAK_SO_CREATE_ERR" or
// "VERNAK_SO_OPEN_ERR" and return code 0; 40 for a refused call.
extern "C" __attribute__((visibility("default"))) APIRET APIENTRY VERNAK(PCSZ name, ULONG argc,
                                                                         PRXSTRING argv,
                                                                         PCSZ queuename,
                                                                         PRXSTRING result);

// 1 for either flag (0 at load, 1 at unload); nothing else happens there.
ULONG LibraryInitTerm(ULONG moduleHandle, ULONG flag);
