// The vernak tool's command line: the settings that name the log server and
// the parser that fills them and the shared record's tag and text.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t kHostnameFieldSize = 126;
inline constexpr std::size_t kHostnameMaxLength = kHostnameFieldSize - 1;
// Program name and 254 options; a longer vector is refused unread.
inline constexpr int kMaxArgumentEntries = 255;

// The log server, process-wide. Reset by every ArgsParse call.
extern char hostname[kHostnameFieldSize];
extern std::uint16_t portnr;  // host byte order; 0 is no port

// Resets hostname, portnr and the record's tag (0) and text ("null"), then
// applies the options -h, -p, -m, -t and -? of entries 1 to count - 1.
// Returns 1 when the line is accepted with a port and a host name. Returns 0
// after writing the banner and one error line for a rejected line, and after
// writing the banner alone for -?.
int ArgsParse(std::int16_t count, const char* const* argv);

// Why the latest ArgsParse call returned what it did: the banner that -?
// asked for is not a rejected command line.
enum class ParseOutcome { Accepted, BannerAsked, Rejected };
ParseOutcome LastParseOutcome();
