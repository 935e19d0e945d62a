// The option parser over argument vectors: what it returns, what it leaves in
// the settings and the record, and what it writes, byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cli/client_options.h"
#include "tests/cli/cli_test_support.h"
#include "tests/support/fake_platform.h"
#include "transport/log_record.h"
#include "transport/text.h"

namespace {

// Runs the parser once per table row and compares everything it leaves behind with that row.
// ArgsParse works on the shared hostname, portnr and gLogRecord, so each test first plants stale
// values there, then opens a PlatformScope for the streams, parses, and reads the same globals
// back. Rows that stop early still list the options taken before the stop, which shows how far the
// parse came. Values that no option set are expected in their reset state, not in the stale one.
struct ParseCase {
    const char* name;
    std::vector<std::string> options;  // behind the program name
    ParseOutcome outcome;
    std::string hostname;
    // The value after reduction to 16 bits: -p-1 is expected as 65535, while -p65536 comes down to
    // 0 and is refused as no port at all.
    std::uint16_t portnr;
    // Signed 16 bits, so 65535 and -1 both end as -1, and 32768 ends as -32768.
    std::int16_t tag;
    // A parse without -m leaves the word null here; a bare -m leaves an empty text instead.
    std::string text;
    const char* err;  // standard error; standard output is the banner unless accepted
};

// Builds the rows at the limit on the argument count. Two options plus 252 copies make 254, or 255
// entries with the program name, and are accepted; 253 copies make 256 entries and are refused
// before any option is stored.
std::vector<std::string> With(std::vector<std::string> head, std::size_t copies,
                              const std::string& filler) {
    head.insert(head.end(), copies, filler);
    return head;
}

// The longest host name that fits: 125 characters and a terminating zero fill the 126-byte field.
// One more character is refused, not cut.
const std::string k125(125, 'n');
// The longest message that fits the 256-byte text with its zero. A longer one is cut to this and
// still accepted. Both strings must stand above the table, because objects in one source file are
// initialised in the order of their definition and the rows copy them.
const std::string k255(255, 'm');

// The order of options matters in these rows, since the parse stops at the first entry it refuses
// or at a help request. The port and host checks come after the options are read:
// NeitherHostNorPort still stores tag 5 and its message, and it gets the port's error, so the port
// is judged before the host.
const ParseCase kCases[] = {
    {"AllOptions",
     {"-hloghost", "-p5140", "-mdisk almost full", "-t3"},
     ParseOutcome::Accepted,
     "loghost",
     5140,
     3,
     "disk almost full",
     ""},
    {"NoOptions", {}, ParseOutcome::Rejected, "", 0, 0, "null", "not enough arguments!\n"},
    {"SingleEntryEvenHelp",
     {"-?"},
     ParseOutcome::Rejected,
     "",
     0,
     0,
     "null",
     "not enough arguments!\n"},
    {"HelpBehindAcceptedEntry",
     {"-hloghost", "-?", "bogus"},
     ParseOutcome::BannerAsked,
     "loghost",
     0,
     0,
     "null",
     ""},
    {"HelpBehindRejectedEntry",
     {"-hloghost", "loghost", "-?"},
     ParseOutcome::Rejected,
     "loghost",
     0,
     0,
     "null",
     "argl, error in argument : loghost\n"},
    {"SlashLeads",
     {"/hloghost", "/p514", "/mhi", "/t-2"},
     ParseOutcome::Accepted,
     "loghost",
     514,
     -2,
     "hi",
     ""},
    {"SlashHelp", {"/p514", "/?"}, ParseOutcome::BannerAsked, "", 514, 0, "null", ""},
    {"UpperH",
     {"-Hloghost", "-p514"},
     ParseOutcome::Rejected,
     "",
     0,
     0,
     "null",
     "uuhh, unknown argument : -Hloghost\n"},
    {"UpperP",
     {"-hloghost", "-P514"},
     ParseOutcome::Rejected,
     "loghost",
     0,
     0,
     "null",
     "uuhh, unknown argument : -P514\n"},
    {"UpperM",
     {"-hloghost", "-p514", "-Mhi"},
     ParseOutcome::Rejected,
     "loghost",
     514,
     0,
     "null",
     "uuhh, unknown argument : -Mhi\n"},
    {"UpperT",
     {"-hloghost", "-p514", "-T3"},
     ParseOutcome::Rejected,
     "loghost",
     514,
     0,
     "null",
     "uuhh, unknown argument : -T3\n"},
    {"OtherLetter",
     {"-hloghost", "-x", "-p514"},
     ParseOutcome::Rejected,
     "loghost",
     0,
     0,
     "null",
     "uuhh, unknown argument : -x\n"},
    {"DashAlone",
     {"-hloghost", "-", "-p514"},
     ParseOutcome::Rejected,
     "loghost",
     0,
     0,
     "null",
     "uuhh, unknown argument : -\n"},
    {"SlashAlone",
     {"-hloghost", "-p514", "/"},
     ParseOutcome::Rejected,
     "loghost",
     514,
     0,
     "null",
     "uuhh, unknown argument : /\n"},
    {"EmptyEntry",
     {"-hloghost", "", "-p514"},
     ParseOutcome::Rejected,
     "loghost",
     0,
     0,
     "null",
     "argl, error in argument : \n"},
    {"PortAsItsOwnEntry",
     {"-hloghost", "-p", "514"},
     ParseOutcome::Rejected,
     "loghost",
     0,
     0,
     "null",
     "argl, error in argument : 514\n"},
    {"PortLeadingZero",
     {"-hloghost", "-p080"},
     ParseOutcome::Accepted,
     "loghost",
     80,
     0,
     "null",
     ""},
    {"PortPlus", {"-hloghost", "-p+80"}, ParseOutcome::Accepted, "loghost", 80, 0, "null", ""},
    {"PortTrailingLetters",
     {"-hloghost", "-p80abc"},
     ParseOutcome::Accepted,
     "loghost",
     80,
     0,
     "null",
     ""},
    {"PortLeadingBlank",
     {"-hloghost", "-p 80"},
     ParseOutcome::Accepted,
     "loghost",
     80,
     0,
     "null",
     ""},
    {"PortHex",
     {"-hloghost", "-p0x50"},
     ParseOutcome::Rejected,
     "loghost",
     0,
     0,
     "null",
     "argl, no well portnumber!\n"},
    {"PortMinusOne",
     {"-hloghost", "-p-1"},
     ParseOutcome::Accepted,
     "loghost",
     65535,
     0,
     "null",
     ""},
    {"Port65536",
     {"-hloghost", "-p65536"},
     ParseOutcome::Rejected,
     "loghost",
     0,
     0,
     "null",
     "argl, no well portnumber!\n"},
    {"Tag65535",
     {"-hloghost", "-p514", "-t65535"},
     ParseOutcome::Accepted,
     "loghost",
     514,
     -1,
     "null",
     ""},
    {"TagMinusOne",
     {"-hloghost", "-p514", "-t-1"},
     ParseOutcome::Accepted,
     "loghost",
     514,
     -1,
     "null",
     ""},
    {"Tag32768",
     {"-hloghost", "-p514", "-t32768"},
     ParseOutcome::Accepted,
     "loghost",
     514,
     -32768,
     "null",
     ""},
    {"TagWithoutDigits",
     {"-hloghost", "-p514", "-tx"},
     ParseOutcome::Accepted,
     "loghost",
     514,
     0,
     "null",
     ""},
    {"LaterOptionsWin",
     {"-hfirst", "-p1", "-mone", "-t1", "-hsecond", "-p2", "-mtwo", "-t2"},
     ParseOutcome::Accepted,
     "second",
     2,
     2,
     "two",
     ""},
    {"HostnameKeepsBlanks",
     {"-h log host ", "-p514"},
     ParseOutcome::Accepted,
     " log host ",
     514,
     0,
     "null",
     ""},
    {"EmptyHostBehindHost",
     {"-hloghost", "-p514", "-h"},
     ParseOutcome::Rejected,
     "",
     514,
     0,
     "null",
     "argl, no well hostname!\n"},
    {"EmptyMessage",
     {"-hloghost", "-p514", "-m"},
     ParseOutcome::Accepted,
     "loghost",
     514,
     0,
     "",
     ""},
    {"NeitherHostNorPort",
     {"-mhello", "-t5"},
     ParseOutcome::Rejected,
     "",
     0,
     5,
     "hello",
     "argl, no well portnumber!\n"},
    {"Hostname125", {"-h" + k125, "-p514"}, ParseOutcome::Accepted, k125, 514, 0, "null", ""},
    {"Hostname126",
     {"-p514", "-h" + k125 + "x", "-mnot reached"},
     ParseOutcome::Rejected,
     "",
     514,
     0,
     "null",
     "argl, hostname too long!\n"},
    {"Message255",
     {"-hloghost", "-p514", "-m" + k255},
     ParseOutcome::Accepted,
     "loghost",
     514,
     0,
     k255,
     ""},
    {"MessageOver255IsCut",
     {"-hloghost", "-p514", "-m" + k255 + "cut"},
     ParseOutcome::Accepted,
     "loghost",
     514,
     0,
     k255,
     ""},
    {"Entries255", With({"-hloghost", "-p514"}, 252, "-t7"), ParseOutcome::Accepted, "loghost", 514,
     7, "null", ""},
    {"Entries256", With({"-hloghost", "-p514"}, 253, "-t7"), ParseOutcome::Rejected, "", 0, 0,
     "null", "argl, more than 254 arguments!\n"},
};

// Names the row in test output.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ArgsParseTable : public ::testing::TestWithParam<ParseCase> {};

// Leaves settings from an earlier run that every parse must reset.
void FillWithStaleValues() {
    // Fills all but the last byte, so that a reset which only puts a zero at the front would leave
    // a tail of S for the whole-field comparison to find.
    std::memset(hostname, 'S', sizeof hostname - 1);
    hostname[sizeof hostname - 1] = '\0';
    // Neither 9999 nor the tag 77 is expected by a row, so a value that was not reset cannot pass
    // for a right one.
    portnr = 9999;
    gLogRecord.tag = 77;
    std::memset(gLogRecord.text, 'S', sizeof gLogRecord.text - 1);
    gLogRecord.text[sizeof gLogRecord.text - 1] = '\0';
}

TEST_P(ArgsParseTable, SettingsRecordAndStreams) {
    const ParseCase& c = GetParam();
    // Rejected and BannerAsked both print the banner; only an accepted line keeps standard output
    // empty.
    const std::string expectedOut = c.outcome == ParseOutcome::Accepted ? "" : BannerText();
    const ArgumentVector args(c.options);
    FillWithStaleValues();
    PlatformScope scope;

    // The longest row has 256 entries, so the narrowing to 16 bits changes no count here.
    const int result = ArgsParse(static_cast<std::int16_t>(args.count()), args.argv());

    // The return value is 1 for Accepted alone. It cannot tell a help request from an error, which
    // is why the outcome is compared as well.
    EXPECT_EQ(result, c.outcome == ParseOutcome::Accepted ? 1 : 0);
    EXPECT_EQ(LastParseOutcome(), c.outcome);
    // The whole field: a reset clears all 126 bytes, a store leaves no tail.
    std::string expectedHost = c.hostname;
    // Pads with zero bytes to the field size: loghost becomes 7 characters and 119 zeros.
    expectedHost.resize(kHostnameFieldSize, '\0');
    EXPECT_EQ(std::string(hostname, sizeof hostname), expectedHost);
    EXPECT_EQ(portnr, c.portnr);
    EXPECT_EQ(gLogRecord.tag, c.tag);
    // Compares up to the first zero only, so bytes behind the end of the message are not looked at
    // here.
    EXPECT_EQ(UpToFirstZero({gLogRecord.text, sizeof gLogRecord.text}), c.text);
    EXPECT_EQ(CapturedStreams::out, expectedOut);
    EXPECT_EQ(CapturedStreams::err, c.err);
}

INSTANTIATE_TEST_SUITE_P(Cases, ArgsParseTable, ::testing::ValuesIn(kCases), CaseName<ParseCase>);

}  // namespace
