// vernakd's options: accepted spellings, refused values, and the allow list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "receiver/options.h"

namespace {

// Holds everything one parse gave back, so that a test can check outcome, options and message side
// by side.
struct Parsed {
    OptionsOutcome outcome;
    ReceiverOptions options;
    std::string message;
};

// Puts the program name in front, so a test lists only what follows it on the command line.
// `message` ends with this function, so its view is copied into a string before the return.
Parsed Parse(std::vector<const char*> arguments) {
    arguments.insert(arguments.begin(), "vernakd");
    Parsed parsed{};
    LineBuffer message;
    parsed.outcome = ParseOptions(arguments, &parsed.options, &message);
    parsed.message = std::string(message.View());
    return parsed;
}

TEST(Options, Defaults) {
    const Parsed p = Parse({});
    ASSERT_EQ(p.outcome, OptionsOutcome::Run);
    EXPECT_EQ(p.options.port, 5140);
    EXPECT_EQ(p.options.output, nullptr);
    EXPECT_EQ(p.options.format, LineFormat::Text);
    EXPECT_EQ(p.options.allowCount, 0);
    EXPECT_EQ(p.options.idleTimeoutSeconds, 10);
    EXPECT_EQ(p.options.maxConnections, 1024);
    EXPECT_EQ(p.options.maxRecords, 0);
}

TEST(Options, EverySpellingOfAValue) {
    // `--po` is a shortened name and has to resolve to `--port`. In the last row the option comes
    // twice, and the later value wins: 77, not 1.
    const std::vector<std::vector<const char*>> spellings = {
        {"-p", "77"},  {"-p77"},    {"--port", "77"},
        {"--port=77"}, {"--po=77"}, {"-p", "1", "--port", "77"}};
    for (const auto& arguments : spellings) {
        const Parsed p = Parse(arguments);
        EXPECT_EQ(p.outcome, OptionsOutcome::Run) << p.message;
        EXPECT_EQ(p.options.port, 77) << arguments[0];
    }
}

TEST(Options, AllOptionsTogether) {
    // Mixes the `--name value` and `--name=value` forms, and ends with a bare `--`, which is
    // accepted when nothing follows it. 8192 is the highest connection count that passes, since
    // 8193 is refused in the table of bad values, and port 0 is valid.
    const Parsed p = Parse({"-o", "/tmp/x.log", "--format=json", "--allow", "10.0.0.0/8",
                            "--allow=192.168.1.7", "--idle-timeout", "3", "--max-connections",
                            "8192", "--max-records", "5", "--port", "0", "--"});
    ASSERT_EQ(p.outcome, OptionsOutcome::Run) << p.message;
    EXPECT_STREQ(p.options.output, "/tmp/x.log");
    EXPECT_EQ(p.options.format, LineFormat::Json);
    EXPECT_EQ(p.options.allowCount, 2);
    EXPECT_EQ(p.options.idleTimeoutSeconds, 3);
    EXPECT_EQ(p.options.maxConnections, 8192);
    EXPECT_EQ(p.options.maxRecords, 5);
    EXPECT_EQ(p.options.port, 0);
    // A lone `-` as the file name gives the same null output as leaving `-o` out.
    EXPECT_EQ(Parse({"-o", "-"}).options.output, nullptr);
}

TEST(Options, HelpAndVersionEndTheParse) {
    EXPECT_EQ(Parse({"-h"}).outcome, OptionsOutcome::Help);
    // Help ends the parse where it stands: if the parse went on, `--bogus` would turn the outcome
    // into Bad.
    EXPECT_EQ(Parse({"--help", "--bogus"}).outcome, OptionsOutcome::Help);
    EXPECT_EQ(Parse({"--version"}).outcome, OptionsOutcome::Version);
    EXPECT_EQ(Parse({"--vers"}).outcome, OptionsOutcome::Version);
}

TEST(Options, BadOptionsAndValuesSayWhat) {
    // `says` need only occur somewhere in the message. `--max` is ambiguous because both
    // `--max-connections` and `--max-records` begin with it, while `-p` without a value is
    // reported under its long name. After `--` even `-p` counts as a plain argument, and plain
    // arguments are refused.
    const struct {
        std::vector<const char*> arguments;
        const char* says;
    } rows[] = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"-x"}, "unknown option '-x'"},
        {{"--max"}, "ambiguous option '--max'"},
        {{"--help=yes"}, "takes no value"},
        {{"--port"}, "'--port' needs a value"},
        {{"-p"}, "'--port' needs a value"},
        {{"--port", "65536"}, "invalid value '65536' for --port"},
        {{"--port", "-1"}, "invalid value '-1' for --port"},
        {{"--port", "12x"}, "invalid value '12x'"},
        {{"--port="}, "invalid value ''"},
        {{"--format", "xml"}, "text or json"},
        {{"--allow", "10.0.0.0/33"}, "for --allow"},
        {{"--allow", "300.0.0.1"}, "for --allow"},
        {{"--idle-timeout", "0"}, "from 1 to 86400"},
        {{"--max-connections", "8193"}, "from 1 to 8192"},
        {{"--max-records", "0"}, "--max-records"},
        {{"-o", ""}, "needs a file name"},
        {{"stray"}, "unexpected argument 'stray'"},
        {{"--", "-p"}, "unexpected argument '-p'"},
    };
    for (const auto& row : rows) {
        const Parsed p = Parse(row.arguments);
        EXPECT_EQ(p.outcome, OptionsOutcome::Bad) << row.says;
        EXPECT_NE(p.message.find(row.says), std::string::npos) << p.message;
    }
}

TEST(Allow, RangesMatchByPrefix) {
    const struct {
        std::vector<const char*> ranges;
        const char* peer;
        bool allowed;
    } rows[] = {
        {{}, "127.0.0.1", true},
        {{"10.0.0.0/8"}, "127.0.0.1", false},
        {{"10.0.0.0/8"}, "10.255.1.2", true},
        {{"10.0.0.0/8", "127.0.0.0/8"}, "127.0.0.1", true},
        {{"192.168.1.77/24"}, "192.168.1.3", true},  // host bits ignored
        {{"192.168.1.7"}, "192.168.1.7", true},
        {{"192.168.1.7"}, "192.168.1.8", false},
        {{"0.0.0.0/0"}, "203.0.113.9", true},
        {{"127.0.0.1/32"}, "127.0.0.10", false},
        {{"10.0.0.0/8"}, "", false},
    };
    for (const auto& row : rows) {
        // Each range gets its own `--allow`, so a row with two ranges becomes four arguments and
        // goes through the real parser.
        std::vector<const char*> arguments;
        for (const char* range : row.ranges) {
            arguments.push_back("--allow");
            arguments.push_back(range);
        }
        const Parsed p = Parse(arguments);
        ASSERT_EQ(p.outcome, OptionsOutcome::Run) << p.message;
        EXPECT_EQ(PeerAllowed(p.options, row.peer), row.allowed) << row.peer;
    }
}

TEST(Allow, AddressesAreFourDecimalNumbers) {
    std::uint32_t address = 0;
    EXPECT_TRUE(ParseIpv4("255.255.255.255", &address));
    EXPECT_EQ(address, 0xffffffffu);
    // Covers too few and too many parts, a part above 255, an empty part, a trailing space and
    // letters. `0001` is refused for its length although its value would be 1.
    for (const char* bad :
         {"1.2.3", "1.2.3.4.5", "1.2.3.256", "1..3.4", "1.2.3.4 ", "a.b.c.d", "0001.2.3.4"})
        EXPECT_FALSE(ParseIpv4(bad, &address)) << bad;
}

}  // namespace
