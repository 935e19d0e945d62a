/*
 * Turns the command line into process-wide settings. ArgsParse first resets the host, port and
 * record fields, then applies the options from left to right, so values stored before a rejected
 * entry stay in place. Its returns all pass through Finish, directly or by way of Reject, which
 * keeps the outcome for LastParseOutcome to tell apart the two cases that return 0.
 */
#include "cli/client_options.h"

#include <cstring>
#include <span>
#include <string_view>

#include "cli/usage_banner.h"
#include "transport/log_record.h"
#include "transport/platform.h"
#include "transport/text.h"

char hostname[kHostnameFieldSize];
std::uint16_t portnr;

namespace {

// Until the first parse, LastParseOutcome reports a rejection, not success.
ParseOutcome gLastOutcome = ParseOutcome::Rejected;

int Finish(ParseOutcome outcome) {
    gLastOutcome = outcome;
    return outcome == ParseOutcome::Accepted ? 1 : 0;
}

// The banner, then `message` and `entry` as one line on standard error.
int Reject(std::string_view message, std::string_view entry = {}) {
    UsagePrint();
    const std::string_view parts[] = {message, entry, "\n"};
    gPlatform.write_stream(Stream::Error, std::span<const std::string_view>(parts));
    return Finish(ParseOutcome::Rejected);
}

constexpr bool IsLead(char c) { return c == '-' || c == '/'; }

}  // namespace

int ArgsParse(std::int16_t count, const char* const* argv) {
    std::memset(hostname, 0, sizeof hostname);
    gLogRecord.tag = 0;
    portnr = 0;
    StoreText(gLogRecord.text, "null");

    // The count includes the program name, so 3 means two options, the fewest that can give both a
    // port and a host.
    if (count < 3) return Reject("not enough arguments!");
    if (count > kMaxArgumentEntries) return Reject("argl, more than 254 arguments!");

    for (int i = 1; i < count; ++i) {
        const std::string_view entry = argv[i];
        if (entry.empty() || !IsLead(entry[0])) return Reject("argl, error in argument : ", entry);
        // An entry that is a lead character alone has its terminator as letter.
        const char letter = entry.size() > 1 ? entry[1] : '\0';
        // "-p514" gives letter 'p' and value "514"; a bare "-p" gives an empty value.
        const std::string_view value = entry.size() > 2 ? entry.substr(2) : std::string_view{};
        switch (letter) {
        case 'h':
            // A shortened name would be another host.
            if (value.size() > kHostnameMaxLength) return Reject("argl, hostname too long!");
            StoreText(hostname, value);
            break;
        case 'm':
            // Cut to the field's 255 bytes, as the REXX function does.
            StoreText(gLogRecord.text, value);
            break;
        case 'p':
            portnr = DecimalLow16(value);
            break;
        case 't':
            // The cast keeps the 16 bits but makes them signed: 65535 becomes tag -1.
            gLogRecord.tag = static_cast<std::int16_t>(DecimalLow16(value));
            break;
        case '?':
            UsagePrint();
            // Ends the parse at once, so entries after -? are not looked at.
            return Finish(ParseOutcome::BannerAsked);
        default:
            return Reject("uuhh, unknown argument : ", entry);
        }
    }

    // Checked after the loop so that options may come in any order.
    if (portnr == 0) return Reject("argl, no well portnumber!");
    if (hostname[0] == '\0') return Reject("argl, no well hostname!");
    return Finish(ParseOutcome::Accepted);
}

ParseOutcome LastParseOutcome() { return gLastOutcome; }
