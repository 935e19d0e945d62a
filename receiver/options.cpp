/*
 * Parses the command line in one pass and later checks peers against the ranges it gave.
 * ParseOptions looks each option up in kOptions through FindLong or FindShort, fetches its value
 * and hands both to Apply, which checks and stores it. Reasons for a failure are appended to one
 * shared message, so parsing ends at the first error. ParseIpv4 serves both sides: ParseCidr for
 * --allow, and PeerAllowed for the address of a peer.
 */
#include "receiver/options.h"

// The defaults and limits are typed out here, so they must change together with ReceiverOptions
// and the constants in options.h.
const std::string_view kUsage =
    "usage: vernakd [options]\n"
    "Receives vernak log records over TCP and writes one line per record.\n"
    "\n"
    "  -p, --port PORT            TCP port on all IPv4 addresses (default 5140;\n"
    "                             0 picks a free port)\n"
    "  -o, --output FILE          append lines to FILE (default, or '-': standard\n"
    "                             output); SIGHUP reopens it\n"
    "      --format text|json     line format (default text)\n"
    "      --allow CIDR           accept only peers in this IPv4 range, such as\n"
    "                             10.0.0.0/8; repeatable (default: every peer)\n"
    "      --idle-timeout SECONDS close a connection that has not delivered its\n"
    "                             record in this time (default 10)\n"
    "      --max-connections N    connections open at once (default 1024, at most\n"
    "                             8192)\n"
    "      --max-records N        exit after N records\n"
    "  -h, --help                 show this help and exit\n"
    "      --version              show the version and exit\n";

namespace {

enum class Id {
    Port,
    Output,
    Format,
    Allow,
    IdleTimeout,
    MaxConnections,
    MaxRecords,
    Help,
    Version
};

struct OptionDefinition {
    std::string_view longName;
    char shortName;  // 0: none
    bool takesValue;
    Id id;
};

// A new option needs a row here, an Id and a case in Apply. The order of rows does not affect the
// lookup: exact names win and a prefix must be unique.
constexpr OptionDefinition kOptions[] = {
    {"port", 'p', true, Id::Port},
    {"output", 'o', true, Id::Output},
    {"format", 0, true, Id::Format},
    {"allow", 0, true, Id::Allow},
    {"idle-timeout", 0, true, Id::IdleTimeout},
    {"max-connections", 0, true, Id::MaxConnections},
    {"max-records", 0, true, Id::MaxRecords},
    {"help", 'h', false, Id::Help},
    {"version", 0, false, Id::Version},
};

// A decimal number without sign or other characters, from `low` to `high`.
bool ParseBounded(std::string_view text, std::int64_t low, std::int64_t high, std::int64_t* value) {
    // Eighteen digits stay below 10^18, which fits 64 bits, so the loop cannot overflow. Leading
    // zeros count towards the 18.
    if (text.empty() || text.size() > 18) return false;
    std::int64_t result = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        result = result * 10 + (c - '0');
    }
    if (result < low || result > high) return false;
    *value = result;
    return true;
}

void Say(LineBuffer* message, std::string_view a, std::string_view b = {},
         std::string_view c = {}) {
    message->Append(a);
    message->Append(b);
    message->Append(c);
}

// Sets one option. False (with a message) for a bad value.
bool Apply(const OptionDefinition& option, const char* value, ReceiverOptions* options,
           LineBuffer* message) {
    // Building a string_view from a null pointer is undefined, so null becomes empty text.
    const std::string_view text = value == nullptr ? std::string_view{} : value;
    std::int64_t number = 0;
    // Leaves the result in `number`, or builds the whole message: "invalid value '70000' for
    // --port: a whole number from 0 to 65535 is needed".
    auto bounded = [&](std::int64_t low, std::int64_t high) {
        if (ParseBounded(text, low, high, &number)) return true;
        message->Append("invalid value '");
        message->Append(text);
        message->Append("' for --");
        message->Append(option.longName);
        message->Append(": a whole number from ");
        message->AppendNumber(low);
        message->Append(" to ");
        message->AppendNumber(high);
        message->Append(" is needed");
        return false;
    };
    switch (option.id) {
    case Id::Port:
        if (!bounded(0, 65535)) return false;
        options->port = static_cast<std::uint16_t>(number);
        return true;
    case Id::Output:
        if (text.empty()) {
            Say(message, "--output needs a file name");
            return false;
        }
        // Keeps the pointer, not a copy: the argument must live as long as the options, since the
        // receiver opens this name again on SIGHUP.
        options->output = text == "-" ? nullptr : value;
        return true;
    case Id::Format:
        if (text == "text")
            options->format = LineFormat::Text;
        else if (text == "json")
            options->format = LineFormat::Json;
        else {
            Say(message, "invalid value '", text, "' for --format: text or json");
            return false;
        }
        return true;
    case Id::Allow:
        // Must come before ParseCidr, which would otherwise be given a slot past the end of the
        // array. The 64 in the message repeats kMaxAllowRanges.
        if (options->allowCount == kMaxAllowRanges) {
            Say(message, "too many --allow ranges (at most 64)");
            return false;
        }
        if (!ParseCidr(text, &options->allow[options->allowCount])) {
            Say(message, "invalid value '", text,
                "' for --allow: an IPv4 range such as 10.0.0.0/8 is needed");
            return false;
        }
        ++options->allowCount;
        return true;
    case Id::IdleTimeout:
        if (!bounded(1, kMaxIdleTimeoutSeconds)) return false;
        options->idleTimeoutSeconds = static_cast<int>(number);
        return true;
    case Id::MaxConnections:
        if (!bounded(1, kMaxConnectionsLimit)) return false;
        options->maxConnections = static_cast<int>(number);
        return true;
    case Id::MaxRecords:
        if (!bounded(1, 999999999999999)) return false;
        options->maxRecords = number;
        return true;
    // ParseOptions returns for these two before it calls Apply.
    case Id::Help:
    case Id::Version:
        return true;
    }
    return false;
}

// The long option named by `name`: an exact name, or a prefix of exactly one.
const OptionDefinition* FindLong(std::string_view name, LineBuffer* message) {
    const OptionDefinition* found = nullptr;
    int matches = 0;
    for (const OptionDefinition& option : kOptions) {
        if (option.longName == name) return &option;
        // An empty name, as in "--=x", is a prefix of every option; it is kept from matching and
        // so reported as unknown, not ambiguous.
        if (!name.empty() && option.longName.starts_with(name)) {
            found = &option;
            ++matches;
        }
    }
    // "--max-r" finds max-records, while "--max" fits two options and is ambiguous. Adding an
    // option can therefore make a shorter prefix stop working.
    if (matches == 1) return found;
    Say(message, matches == 0 ? "unknown option '--" : "ambiguous option '--", name, "'");
    return nullptr;
}

const OptionDefinition* FindShort(char letter, LineBuffer* message) {
    for (const OptionDefinition& option : kOptions)
        if (option.shortName != 0 && option.shortName == letter) return &option;
    const char text[2] = {letter, 0};
    Say(message, "unknown option '-", text, "'");
    return nullptr;
}

}  // namespace

// Starts from the defaults. A repeated option overwrites its earlier value, except --allow, which
// adds a range. After Bad, the options applied before the error remain set.
OptionsOutcome ParseOptions(std::span<const char* const> arguments, ReceiverOptions* options,
                            LineBuffer* message) {
    *options = ReceiverOptions{};
    bool operandsOnly = false;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        const OptionDefinition* option = nullptr;
        const char* value = nullptr;
        // A lone "-" is refused here too; as the value of -o it never reaches this test, because
        // the option before it consumes it.
        if (operandsOnly || argument.size() < 2 || argument[0] != '-') {
            Say(message, "unexpected argument '", argument, "'");
            return OptionsOutcome::Bad;
        }
        if (argument == "--") {
            operandsOnly = true;
            continue;
        }
        if (argument[1] == '-') {
            const std::string_view body = argument.substr(2);
            const std::size_t equals = body.find('=');
            // Without '=' `equals` is npos, and substr then gives the whole body.
            option = FindLong(body.substr(0, equals), message);
            if (option == nullptr) return OptionsOutcome::Bad;
            if (equals != std::string_view::npos) {
                if (!option->takesValue) {
                    Say(message, "option '--", option->longName, "' takes no value");
                    return OptionsOutcome::Bad;
                }
                // Points into the original argument, so the value stays null-terminated: in
                // "--port=80" it starts at 2 + 4 + 1 = 7. "--output=" gives an empty value, not
                // null, so the next argument is not taken in its place.
                value = arguments[i] + 2 + equals + 1;
            }
        } else {
            // A cluster of short options: "-h", "-p5140", "-p 5140".
            for (std::size_t j = 1; j < argument.size(); ++j) {
                option = FindShort(argument[j], message);
                if (option == nullptr) return OptionsOutcome::Bad;
                // -h is the one short option without a value.
                if (!option->takesValue) return OptionsOutcome::Help;
                // The rest of the argument is the value: "-p5140" gives "5140". For a bare "-p"
                // the value stays null and is fetched below.
                if (j + 1 < argument.size()) value = arguments[i] + j + 1;
                break;
            }
        }
        if (option->takesValue && value == nullptr) {
            if (i + 1 == arguments.size()) {
                Say(message, "option '--", option->longName, "' needs a value");
                return OptionsOutcome::Bad;
            }
            // Taken as it stands, even with a leading '-': "--port --help" fails on '--help' as a
            // port number.
            value = arguments[++i];
        }
        // Help and version take effect at once, so later arguments are not checked, but an error
        // before them has already returned Bad.
        if (option->id == Id::Help) return OptionsOutcome::Help;
        if (option->id == Id::Version) return OptionsOutcome::Version;
        if (!Apply(*option, value, options, message)) return OptionsOutcome::Bad;
    }
    return OptionsOutcome::Run;
}

bool ParseIpv4(std::string_view text, std::uint32_t* address) {
    std::uint32_t result = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (text.empty() || text[0] != '.') return false;
            text.remove_prefix(1);
        }
        std::size_t digits = 0;
        // Counts as far as four digits so that a fourth is noticed and refused. Leading zeros pass
        // and stay decimal: "010" is 10.
        while (digits < text.size() && digits < 4 && text[digits] >= '0' && text[digits] <= '9')
            ++digits;
        std::int64_t number = 0;
        if (digits == 0 || digits > 3 || !ParseBounded(text.substr(0, digits), 0, 255, &number))
            return false;
        result = (result << 8) | static_cast<std::uint32_t>(number);
        text.remove_prefix(digits);
    }
    if (!text.empty()) return false;
    *address = result;
    return true;
}

bool ParseCidr(std::string_view text, AllowRange* range) {
    const std::size_t slash = text.find('/');
    std::int64_t prefix = 32;
    if (slash != std::string_view::npos && !ParseBounded(text.substr(slash + 1), 0, 32, &prefix))
        return false;
    std::uint32_t address = 0;
    if (!ParseIpv4(text.substr(0, slash), &address)) return false;
    const std::uint32_t mask =
        prefix == 0 ? 0u : ~std::uint32_t{0} << (32 - static_cast<int>(prefix));
    *range = {address & mask, mask};
    return true;
}

bool PeerAllowed(const ReceiverOptions& options, std::string_view peer) {
    if (options.allowCount == 0) return true;
    std::uint32_t address = 0;
    // Once there are ranges, a peer that is not a plain dotted address is refused.
    if (!ParseIpv4(peer, &address)) return false;
    // ParseCidr has already masked each network, so only the peer needs masking here.
    for (int i = 0; i < options.allowCount; ++i)
        if ((address & options.allow[i].mask) == options.allow[i].network) return true;
    return false;
}
