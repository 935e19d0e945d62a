// The vernak tool's start-up check and main sequence.
#pragma once

#include <cstdint>

// Exit statuses of the tool.
inline constexpr int kExitSent = 0;        // record handed over, or -? answered
inline constexpr int kExitFailed = 1;      // socket library, socket, host, connect or send
inline constexpr int kExitBadCommand = 2;  // command line rejected

// Parses the command line (ArgsParse), then starts the socket library.
// Returns 1 when both succeeded. When the socket library does not start,
// writes "SocketInit() == FALSE" (no line end) to standard error, returns 0.
int ClientInit(std::int16_t count, const char* const* argv);

// Sends gLogRecord to hostname:portnr over a connection of its own. Returns
// kExitSent when all 258 bytes were handed over, else kExitFailed after one
// line on standard error.
int ClientSendRecord();

// The whole tool: start-up check, then the send; returns the exit status.
int ClientMain(int argc, const char* const* argv);
