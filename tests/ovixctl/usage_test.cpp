// Bad arguments: exit code 2, a message on stderr that names the problem, nothing run.
#include "demo_fixture.h"

namespace {

// One command line, without the program's name, and the text its error must hold. The rows below
// fill it by position, so `args` has to stay ahead of `message`.
struct BadArguments {
    std::vector<std::string> args;
    std::string message;  // part of the first line
};

// Empty because it only carries the parameter: one test body serves the three tables below, and a
// new bad command line needs just a new row.
class UsageTest : public ::testing::TestWithParam<BadArguments> {};

// The checks are independent EXPECTs, so a row with a wrong exit code still reports what its
// message was.
TEST_P(UsageTest, ExitsWithTwoAndSaysWhy) {
    const BadArguments& bad = GetParam();
    const Outcome outcome = RunOvixctl(bad.args);
    EXPECT_EQ(outcome.exitCode, 2);
    // In the `run` rows this also proves that a good command ahead of the bad one did not run,
    // because `version` would have printed here.
    EXPECT_EQ(outcome.out, "");
    // Searching backwards from position 0 can match only at position 0, which makes this a test of
    // how the text starts.
    EXPECT_EQ(outcome.err.rfind("ovixctl: ", 0), 0u) << outcome.err;
    // Usage text can follow the message and may hold the same words, so only the first line
    // counts. Without a newline, `find` gives npos and the whole text is taken.
    const std::string first = outcome.err.substr(0, outcome.err.find('\n'));
    EXPECT_NE(first.find(bad.message), std::string::npos) << outcome.err;
}

// The GUID of kEthernet without its braces: a valid interface, so the rows that use it fail for
// some other reason.
const std::string kGuid = "4F564958-0000-4000-8000-000000000001";

// An INTERFACE is a full name, an index or a GUID prefix. "4" is past the last index, 3, so it is
// read as a prefix, and the three GUIDs all start with 4. Near the end of the GUID one digit
// decides: ten zeros in the last group still fit all three interfaces, while "00000000001" has a 1
// where each of them has a 0 and fits none. "Ether" shows that part of a name is not enough.
INSTANTIATE_TEST_SUITE_P(
    Interfaces, UsageTest,
    ::testing::Values(
        BadArguments{{"block", "not-a-guid"}, "INTERFACE 'not-a-guid' is no interface's name"},
        BadArguments{{"block", "Ether"}, "is no interface's name, index or GUID prefix"},
        BadArguments{{"block", "4"}, "INTERFACE '4' matches 3 interfaces"},
        BadArguments{{"block", "{4F564958-0000"}, "matches 3 interfaces"},
        BadArguments{{"block", "0"}, "is no interface's name"},
        BadArguments{{"block", "4F564958-0000-4000-8000-00000000001"}, "is no interface's name"},
        BadArguments{{"block", "4F564958-0000-4000-8000-0000000000"}, "matches 3 interfaces"},
        BadArguments{{"unblock", "4F564958x0000-4000-8000-000000000001"}, "is no interface's"},
        BadArguments{{"block"}, "INTERFACE is required"}));

// Most limits are tried one step outside: 4294967296 is one more than 32 bits hold, 0x10000 one
// more than 16 bits hold, and 0 lies just below a minimum of 1. 0x1ffffffff would turn into the
// valid 0xffffffff if it were cut to 32 bits, and the 23-digit number does not fit 64 bits either,
// yet both must be reported as out of range. In "capture,bogus" the message names the bad item,
// not the whole list.
INSTANTIATE_TEST_SUITE_P(
    Numbers, UsageTest,
    ::testing::Values(
        BadArguments{{"icmp-filter", kGuid, "4294967296"}, "VALUE '4294967296' is out of range"},
        BadArguments{{"icmp-filter", kGuid, "0x1ffffffff"}, "is out of range (0..4294967295)"},
        BadArguments{{"icmp-filter", kGuid, "99999999999999999999999"}, "is out of range"},
        BadArguments{{"icmp-filter", kGuid, "12ab"}, "VALUE '12ab' is not a number"},
        BadArguments{{"icmp-filter", kGuid, "0x"}, "is not a number"},
        BadArguments{{"ethertype-filter", kGuid, "allow", "0x10000"},
                     "ETHERTYPE '0x10000' is out of range (0..65535)"},
        BadArguments{{"ethertype-filter", kGuid, "allow", "ipv5"},
                     "'ipv5' is not a known EtherType name (ipv4, arp"},
        BadArguments{{"capture", "on", "--all", "--option", "4294967296"}, "is out of range"},
        BadArguments{{"oid", "query", kGuid, "1", "--length", "1048577"},
                     "--length '1048577' is out of range"},
        BadArguments{{"oid", "method", kGuid, "1", "4294967296"}, "METHOD '4294967296'"},
        BadArguments{{"watch", "--count", "0"}, "--count '0' is out of range (1.."},
        BadArguments{{"watch", "--mask", "0"}, "--mask '0' is out of range"},
        BadArguments{{"watch", "--seconds", "0"}, "--seconds '0' is out of range"},
        BadArguments{{"watch", "--seconds", "86401"}, "is out of range"},
        BadArguments{{"watch", "--seconds", "1.2.3"}, "is not a number of seconds"},
        BadArguments{{"watch", "--class", "capture,bogus"}, "--class 'bogus' is not a class"}));

// Some rows fix which of two problems is reported: "block E one two three" complains of the extra
// words, not of the unknown interface E. "00 abc" has five hex digits, so its last byte is
// incomplete. The `run` and `--during` rows show that nested command lines are checked as strictly
// as the outer one, and "-q watch" that an option in front does not hide a nested watch.
INSTANTIATE_TEST_SUITE_P(
    Words, UsageTest,
    ::testing::Values(
        BadArguments{{"frobnicate"}, "unknown command 'frobnicate'"},
        BadArguments{{"interfacs"}, "unknown command 'interfacs' (did you mean 'interfaces'?)"},
        BadArguments{{"-v", "frobnicate", kGuid}, "unknown command 'frobnicate'"},
        BadArguments{{}, "a command is required: version interfaces"},
        BadArguments{{"version", "extra"}, "not expected: extra"},
        BadArguments{{"block", "E", "one", "two", "three"}, "not expected: one two three"},
        BadArguments{{"interfaces", "--jsno"}, "not expected: --jsno (did you mean '--json'?)"},
        BadArguments{{"watch", "--cont", "3"}, "(did you mean '--count'?)"},
        BadArguments{{"countermeasures", "maybe", kGuid}, "STATE 'maybe' must be 'on' or 'off'"},
        BadArguments{{"capture", "on"}, "either an interface or --all"},
        BadArguments{{"capture", "on", kGuid, "--all"}, "either an interface or --all"},
        BadArguments{{"capture", "off", "--all", "--option", "1"}, "--option goes only with"},
        BadArguments{{"ethertype-filter", kGuid, "maybe", "0x0800"},
                     "TYPE 'maybe' must be 'allow' or 'block'"},
        BadArguments{{"send", kGuid}, "either --hex or --file"},
        BadArguments{{"send", kGuid, "--hex", "0g"}, "is not hex bytes"},
        BadArguments{{"send", kGuid, "--hex", "00 abc"}, "odd number of hex digits"},
        BadArguments{{"send", kGuid, "--hex", "00", "--file", "/etc/hostname"}, "excludes"},
        BadArguments{{"send", kGuid, "--file", "/nonexistent/packet.bin"},
                     "cannot be read: No such file or directory"},
        BadArguments{{"oid"}, "oid needs one of: query set method list"},
        BadArguments{{"oid", "get", kGuid, "1"}, "unknown oid request 'get' (did you mean"},
        BadArguments{{"oid", "query", kGuid, "OID_NO_SUCH_THING"}, "is not a known OID name"},
        BadArguments{{"oid", "query", kGuid, "1", "--length", "2", "--hex", "00 01 02"},
                     "--hex holds more bytes than --length"},
        BadArguments{{"run"}, "needs at least one COMMAND"},
        BadArguments{{"run", "version", "frobnicate"}, "unknown command 'frobnicate'"},
        BadArguments{{"run", "version", "block 'Ethernet"}, "unclosed ' quote"},
        BadArguments{{"run", "run version"}, "run cannot contain another run"},
        BadArguments{{"watch", "--during", "watch --count 1"}, "--during cannot run a watch"},
        BadArguments{{"watch", "--during", "-q watch --count 1"}, "--during cannot run a watch"},
        BadArguments{{"watch", "--during", "block"}, "INTERFACE is required"}));

// All of stderr is compared, so the message and the usage line must both be those of the nested
// `oid query`, with nothing about `run` around them.
TEST(Usage, ErrorsComeWithTheFailingCommandsUsage) {
    const Outcome outcome = RunOvixctl({"run", "version", "oid query Ethernet"});
    EXPECT_EQ(outcome.exitCode, 2);
    EXPECT_EQ(outcome.err,
              "ovixctl: oid query: OID is required\n"
              "usage: ovixctl oid query [OPTIONS] INTERFACE OID  (ovixctl oid query --help)\n");
}

TEST(Usage, ErrorsInAScriptNameTheirLine) {
    const Outcome outcome = RunOvixctl({"run", "-"}, "# setup\nversion\nblock \"Ethernet\n");
    EXPECT_EQ(outcome.exitCode, 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_NE(outcome.err.find("line 3: unclosed \" quote"), std::string::npos) << outcome.err;
}

TEST(Usage, WithJsonTheErrorIsJsonOnStderr) {
    const Outcome outcome = RunOvixctl({"--json", "block", "Ether"});
    EXPECT_EQ(outcome.exitCode, 2);
    EXPECT_EQ(outcome.out, "");
    const std::vector<Json> lines = JsonLines(outcome.err);
    // An ASSERT, because lines[0] below must not be reached with an empty vector.
    ASSERT_EQ(lines.size(), 1u) << outcome.err;
    EXPECT_EQ(lines[0]["event"], "usage-error");
    EXPECT_EQ(lines[0]["exitCode"], 2);
    EXPECT_EQ(lines[0]["status"]["code"], 87);
    // The user typed only "Ether", so echoing the argument cannot satisfy this: the message has to
    // bring up the real name.
    EXPECT_NE(lines[0]["message"].get<std::string>().find("Ethernet"), std::string::npos);

    EXPECT_EQ(lines[0]["command"], "block");

    // Here --json comes after the bad value, and the error must be JSON all the same.
    const std::vector<Json> parse = JsonLines(RunOvixctl({"watch", "--count", "x", "--json"}).err);
    ASSERT_EQ(parse.size(), 1u);
    EXPECT_EQ(parse[0]["command"], "watch");
    EXPECT_EQ(parse[0]["usage"], "ovixctl watch [OPTIONS]");

    // The text form joins the two words as "oid query"; in JSON they are separate fields.
    const std::vector<Json> nested = JsonLines(RunOvixctl({"--json", "oid", "query", "1"}).err);
    ASSERT_EQ(nested.size(), 1u);
    EXPECT_EQ(nested[0]["command"], "oid");
    EXPECT_EQ(nested[0]["request"], "query");
}

TEST(Usage, BadCommandInRunStopsEverythingBeforeItStarts) {
    // The first command is fine, the second is not: the first must not have run either.
    for (const std::string& bad : {"icmp-filter " + kGuid + " -", std::string("block Ether")}) {
        // `version` prints to stdout when it runs, so an empty stdout is the proof. The second bad
        // command is well formed and fails only on its interface's name, so names too are looked
        // up before anything starts.
        const Outcome outcome = RunOvixctl({"run", "version", bad});
        EXPECT_EQ(outcome.exitCode, 2) << bad;
        EXPECT_EQ(outcome.out, "") << bad;
    }
}

TEST(Usage, HelpListsEverySubcommandAndTheExitCodes) {
    const Outcome outcome = RunOvixctl({"--help"});
    EXPECT_EQ(outcome.exitCode, 0);
    for (const char* name : {"version", "interfaces", "echo", "block", "unblock", "countermeasures",
                             "capture", "icmp-filter", "ethertype-filter", "send", "oid", "watch",
                             "repair", "bindctl", "run"}) {
        // The two spaces tie the name to the indented list; without them "block" would also be
        // found inside "unblock". The names are written out above, so a new subcommand is checked
        // only once it is added there.
        EXPECT_NE(outcome.out.find(std::string("  ") + name), std::string::npos) << name;
    }
    EXPECT_NE(outcome.out.find("13   ERROR_INVALID_HANDLE"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("Each invocation starts afresh"), std::string::npos);
}

TEST(Usage, SubcommandHelpIsShortWithTypedOptionsAndAnExample) {
    const Outcome outcome = RunOvixctl({"watch", "--help"});
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_NE(outcome.out.find("--count N"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("(1..4294967295)"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("it is not a filter, --class is"), std::string::npos);
    EXPECT_NE(outcome.out.find("Example:\n  ovixctl run"), std::string::npos) << outcome.out;
    // The exit codes belong to the general help alone, which keeps this one short.
    EXPECT_EQ(outcome.out.find("Exit codes"), std::string::npos) << outcome.out;
    // No option may show the bare placeholder TEXT; --count, for one, shows N and its range.
    EXPECT_EQ(outcome.out.find(" TEXT"), std::string::npos) << outcome.out;
}

TEST(Usage, VersionNamesTheToolAndTheLibrary) {
    const Outcome outcome = RunOvixctl({"--version"});
    EXPECT_EQ(outcome.exitCode, 0);
    // Tool and library are held to the same version, so the two have to change together.
    const std::string version = OVIXCTL_EXPECTED_VERSION;
    EXPECT_EQ(outcome.out.rfind("ovixctl " + version + "\nquarnfdapi " + version + " (host build", 0),
              0u)
        << outcome.out;
    // Two newlines mean the two lines matched above and no further line.
    EXPECT_EQ(CountOf(outcome.out, "\n"), 2u);
}

}  // namespace
