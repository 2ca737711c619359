// Bad arguments: exit code 2, one line on stderr that names the problem, nothing run.
#include "demo_fixture.h"

namespace {

struct BadArguments {
    std::vector<std::string> args;
    std::string message;  // part of the one-line message
};

class UsageTest : public ::testing::TestWithParam<BadArguments> {};

TEST_P(UsageTest, ExitsWithTwoAndOneLine) {
    const BadArguments& bad = GetParam();
    const Outcome outcome = RunOvixctl(bad.args);
    EXPECT_EQ(outcome.exitCode, 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(CountOf(outcome.err, "\n"), 1u) << outcome.err;
    EXPECT_EQ(outcome.err.rfind("ovixctl: ", 0), 0u) << outcome.err;
    EXPECT_NE(outcome.err.find(bad.message), std::string::npos) << outcome.err;
}

const std::string kGuid = "4F564958-0000-4000-8000-000000000001";

INSTANTIATE_TEST_SUITE_P(
    Guids, UsageTest,
    ::testing::Values(
        BadArguments{{"block", "not-a-guid"}, "GUID 'not-a-guid' is not a GUID"},
        BadArguments{{"block", "4F564958-0000-4000-8000-00000000001"}, "is not a GUID"},
        BadArguments{{"block", "{" + kGuid}, "is not a GUID"},
        BadArguments{{"block", kGuid + "}"}, "is not a GUID"},
        BadArguments{{"block", "{{" + kGuid + "}}"}, "is not a GUID"},
        BadArguments{{"unblock", "4F564958x0000-4000-8000-000000000001"}, "is not a GUID"},
        BadArguments{{"unblock", "4F564958-0000-4000-8000-00000000000G"}, "is not a GUID"},
        BadArguments{{"block"}, "GUID is required"}));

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
        BadArguments{{"capture", "on", "--all", "--option", "4294967296"}, "is out of range"},
        BadArguments{{"oid", "query", kGuid, "1", "--length", "1048577"},
                     "--length '1048577' is out of range"},
        BadArguments{{"oid", "method", kGuid, "1", "4294967296"}, "METHOD '4294967296'"},
        BadArguments{{"watch", "--count", "0"}, "--count '0' is out of range (1.."},
        BadArguments{{"watch", "--mask", "0"}, "--mask '0' is out of range"},
        BadArguments{{"watch", "--seconds", "0"}, "--seconds '0' is out of range"},
        BadArguments{{"watch", "--seconds", "86401"}, "is out of range"},
        BadArguments{{"watch", "--seconds", "1.2.3"}, "is not a number of seconds"}));

INSTANTIATE_TEST_SUITE_P(
    Words, UsageTest,
    ::testing::Values(
        BadArguments{{"frobnicate"}, "unknown command 'frobnicate'"},
        BadArguments{{"--json", "frobnicate", kGuid}, "unknown command 'frobnicate'"},
        BadArguments{{}, "A subcommand is required"},
        BadArguments{{"version", "extra"}, "extra"},
        BadArguments{{"interfaces", "--bogus"}, "--bogus"},
        BadArguments{{"countermeasures", "maybe", kGuid}, "STATE 'maybe' must be 'on' or 'off'"},
        BadArguments{{"capture", "on"}, "either an interface GUID or --all"},
        BadArguments{{"capture", "on", kGuid, "--all"}, "either an interface GUID or --all"},
        BadArguments{{"capture", "off", "--all", "--option", "1"}, "--option goes only with"},
        BadArguments{{"ethertype-filter", kGuid, "maybe", "0x0800"},
                     "TYPE 'maybe' must be 'allow' or 'block'"},
        BadArguments{{"send", kGuid}, "either --hex or --file"},
        BadArguments{{"send", kGuid, "--hex", "0g"}, "is not hex bytes"},
        BadArguments{{"send", kGuid, "--hex", "00 abc"}, "odd number of hex digits"},
        BadArguments{{"send", kGuid, "--hex", "00", "--file", "/etc/hostname"}, "excludes"},
        BadArguments{{"send", kGuid, "--file", "/nonexistent/packet.bin"}, "cannot be read"},
        BadArguments{{"oid"}, "A subcommand is required"},
        BadArguments{{"oid", "query", kGuid, "OID_NO_SUCH_THING"}, "is not a known OID name"},
        BadArguments{{"oid", "query", kGuid, "1", "--length", "2", "--hex", "00 01 02"},
                     "--hex holds more bytes than --length"},
        BadArguments{{"run"}, "COMMAND is required"},
        BadArguments{{"run", "version", "frobnicate"}, "unknown command 'frobnicate'"},
        BadArguments{{"run", "version", "block nonsense"}, "is not a GUID"},
        BadArguments{{"run", "run version"}, "run cannot contain another run"}));

TEST(Usage, BadCommandInRunStopsEverythingBeforeItStarts) {
    // The first command is fine, the second is not: the first must not have run either.
    const Outcome outcome = RunOvixctl({"run", "version", "icmp-filter " + kGuid + " -"});
    EXPECT_EQ(outcome.exitCode, 2);
    EXPECT_EQ(outcome.out, "");
}

TEST(Usage, HelpListsEverySubcommandAndTheExitCodes) {
    const Outcome outcome = RunOvixctl({"--help"});
    EXPECT_EQ(outcome.exitCode, 0);
    for (const char* name : {"version", "interfaces", "echo", "block", "unblock", "countermeasures",
                             "capture", "icmp-filter", "ethertype-filter", "send", "oid", "watch",
                             "repair", "bindctl", "run"}) {
        EXPECT_NE(outcome.out.find(std::string("  ") + name), std::string::npos) << name;
    }
    EXPECT_NE(outcome.out.find("13   ERROR_INVALID_HANDLE"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("Each invocation starts afresh"), std::string::npos);
}

TEST(Usage, SubcommandHelpShowsItsArguments) {
    const Outcome outcome = RunOvixctl({"oid", "query", "--help"});
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_NE(outcome.out.find("--length"), std::string::npos) << outcome.out;
}

}  // namespace
