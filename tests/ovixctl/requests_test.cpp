// The request subcommands against the demo driver: what they print, their JSON and exit codes.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "demo_fixture.h"

namespace {

// One invocation, several commands, every line JSON.
std::vector<Json> RunJson(const std::vector<std::string>& commands, int expectedExit = 0) {
    // --json ahead of `run` covers every command. They share one process and thus one demo
    // machine, so a later command sees what the earlier ones changed.
    std::vector<std::string> args{"--json", "run"};
    args.insert(args.end(), commands.begin(), commands.end());
    const Outcome outcome = RunOvixctl(args);
    EXPECT_EQ(outcome.exitCode, expectedExit) << outcome.err;
    return JsonLines(outcome.out);
}

// A 60-byte IPv4 frame.
const std::string kFrame =
    "02005e4f1001 02005e005301 0800 4500002e000040004011" + std::string(72, '0');

// The version and status objects are compared whole, so a missing or additional key fails the test
// as well as a wrong value.
TEST(Requests, VersionPrintsTheDriversVersion) {
    const Outcome text = RunOvixctl({"version"});
    EXPECT_EQ(text.exitCode, 0);
    EXPECT_EQ(text.out, "quarnfd driver version 2.6.1420\n");

    const Json json = OnlyJsonLine(RunOvixctl({"version", "--json"}));
    EXPECT_EQ(json["command"], "version");
    EXPECT_EQ(json["version"], Json({{"major", 2}, {"minor", 6}, {"build", 1420}}));
    EXPECT_EQ(json["status"], Json({{"code", 0}, {"name", "ERROR_SUCCESS"}}));
}

TEST(Requests, InterfacesListsNamesMacsAndMtus) {
    const Outcome text = RunOvixctl({"interfaces"});
    EXPECT_EQ(text.exitCode, 0);
    EXPECT_NE(text.out.find(kEthernet + "  Ethernet"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("02:00:5e:4f:10:03   9000  -"), std::string::npos) << text.out;
    EXPECT_EQ(CountOf(text.out, "\n"), 4u) << text.out;  // a heading and three interfaces

    const Json json = OnlyJsonLine(RunOvixctl({"--json", "interfaces"}));
    // The size is asserted first because the entries are then read by position, in the demo
    // driver's order: Ethernet, Wi-Fi, Lab.
    ASSERT_EQ(json["interfaces"].size(), 3u);
    const Json& wifi = json["interfaces"][1];
    EXPECT_EQ(wifi["guid"], kWifi);
    EXPECT_EQ(wifi["name"], "Wi-Fi");
    EXPECT_EQ(wifi["mac"], "02:00:5e:4f:10:02");
    EXPECT_EQ(wifi["mtu"], 1500);
    EXPECT_EQ(wifi["flags"], 0);
    EXPECT_EQ(json["interfaces"][2]["mtu"], 9000);
}

TEST(Requests, InterfaceFlagsFollowTheControlRequestsWithinOneInvocation) {
    // GUIDs go with or without braces.
    const std::string ethernetBare = kEthernet.substr(1, 36);
    // Taking 36 characters from position 1 has cut both braces off the GUID. The requests overlap
    // on purpose: capture goes on for all three interfaces, then off again for Lab alone.
    std::vector<Json> lines = RunJson({"block " + ethernetBare, "countermeasures on " + kWifi,
                                       "capture on --all --option 7", "capture off " + kLab,
                                       "interfaces"});
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0]["command"], "block");
    // The GUID was given bare but is reported in its full form with braces.
    EXPECT_EQ(lines[0]["interface"], kEthernet);
    EXPECT_EQ(lines[2]["all"], true);
    EXPECT_EQ(lines[2]["option"], 7);
    const Json& listed = lines[4]["interfaces"];
    // The flags are bits added up, here 4 + 1.
    EXPECT_EQ(listed[0]["flags"], 5);  // blocked, capturing
    EXPECT_EQ(listed[0]["blocked"], true);
    EXPECT_EQ(listed[1]["countermeasures"], true);
    EXPECT_EQ(listed[1]["capturing"], true);
    // Lab was covered by --all, so 0 shows that the later request for one interface undid its
    // share.
    EXPECT_EQ(listed[2]["flags"], 0);

    // Each request is followed by its opposite, and the flags must return to 0 without leaving a
    // bit behind.
    lines = RunJson({"block " + kEthernet, "countermeasures on " + kWifi, "unblock " + kEthernet,
                     "countermeasures off " + kWifi, "interfaces"});
    ASSERT_EQ(lines.size(), 5u);
    for (const Json& entry : lines[4]["interfaces"]) EXPECT_EQ(entry["flags"], 0) << entry;

    // A new invocation is a new machine: nothing of the last one is left.
    const Json fresh = OnlyJsonLine(RunOvixctl({"--json", "interfaces"}));
    for (const Json& entry : fresh["interfaces"]) EXPECT_EQ(entry["flags"], 0) << entry;
}

// Every way of naming an interface reaches the same one.
TEST(Requests, InterfacesGoByNameIndexOrGuidPrefix) {
    struct Case {
        std::string given;
        std::string guid;
    };
    // Names and GUID digits match in either case, and indexes count from 1, so "2" is Wi-Fi. The
    // name with a space is quoted because `run` splits each command into words. A GUID may lack
    // its closing brace or its dashes. The last entry stops short of the digits that tell the
    // three GUIDs apart, so it fits them all; "AMBIGUOUS" is only this test's mark for that case.
    const Case kCases[] = {
        {"Ethernet", kEthernet},
        {"WI-FI", kWifi},
        {"'vEthernet (Lab)'", kLab},
        {"2", kWifi},
        {"{4f564958-0000-4000-8000-000000000003", kLab},
        {"4F56495800004000800000000000000", "AMBIGUOUS"},
    };
    for (const Case& test : kCases) {
        const Outcome outcome = RunOvixctl({"--json", "run", "block " + test.given});
        if (test.guid == "AMBIGUOUS") {
            // An ambiguous name is refused with exit code 2, and the message says how many
            // interfaces it fits.
            EXPECT_EQ(outcome.exitCode, 2) << test.given;
            EXPECT_NE(outcome.err.find("matches 3 interfaces"), std::string::npos) << outcome.err;
            continue;
        }
        EXPECT_EQ(outcome.exitCode, 0) << test.given << outcome.err;
        const Json json = OnlyJsonLine(outcome);
        EXPECT_EQ(json["interface"], test.guid) << test.given;
    }
}

TEST(Requests, ControlRequestsSayWhatTheyDid) {
    // EtherTypes are given as a name, a decimal and a hex number, and all are printed in hex: arp
    // is 0x0806 and 34525 is 0x86dd. The ICMP value 15 likewise comes back as 0x0000000f. Each
    // expected line is searched for on its own, so their order is not checked.
    const Outcome outcome = RunOvixctl(
        {"run", "block " + kEthernet, "countermeasures ON " + kWifi, "capture on " + kLab,
         "capture off --all", "icmp-filter " + kLab + " 15",
         "ethertype-filter " + kLab + " BLOCK arp 34525 0x88b5"});
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    // Interfaces given by GUID are shown by name; keywords and EtherType names take any case.
    for (const std::string& line :
         {"> block " + kEthernet + "\nblocked Ethernet\n",
          std::string("countermeasures on for Wi-Fi\n"),
          std::string("capture on for vEthernet (Lab), option 0x00000000\n"),
          std::string("capture off for every interface\n"),
          std::string("ICMP filter of vEthernet (Lab) set to 0x0000000f\n"),
          std::string("EtherType filter of vEthernet (Lab): block 0x0806 (arp) 0x86dd (ipv6) 0x88b5\n")}) {
        EXPECT_NE(outcome.out.find(line), std::string::npos) << line << "\nin:\n" << outcome.out;
    }
}

// A process exit code holds only 8 bits, too few for 1168, so the tool maps the driver's status to
// a small code of its own, 19, and prints the full number on stderr.
TEST(Requests, UnknownInterfaceIsTheDriversStatusFolded) {
    const Outcome text = RunOvixctl({"block", kNoSuchInterface});
    EXPECT_EQ(text.exitCode, 19);
    EXPECT_EQ(text.out, "");
    EXPECT_EQ(text.err, "ovixctl: block " + kNoSuchInterface +
                            ": 1168 ERROR_NOT_FOUND\n  no interface has this GUID; ovixctl "
                            "interfaces lists them\n");

    // With --json the failure still yields its one line on stdout, where the status keeps the
    // unfolded 1168.
    const Outcome json = RunOvixctl({"--json", "capture", "on", kNoSuchInterface});
    EXPECT_EQ(json.exitCode, 19);
    EXPECT_EQ(OnlyJsonLine(json)["status"], Json({{"code", 1168}, {"name", "ERROR_NOT_FOUND"}}));
}

// The vendor OID returns the driver's own state, which shows what arrived and not just what the
// tool reports. Its numbers are little-endian: 15 reads 0f000000 as 32 bits, and the EtherTypes
// 0x0800 and 0x86DD read 0008 and dd86 as 16 bits each.
TEST(Requests, FiltersReachTheDriverAsGiven) {
    // The demo driver reports its filter state through a vendor OID.
    const std::vector<Json> lines =
        RunJson({"icmp-filter " + kEthernet + " 0x0f",
                 "ethertype-filter " + kEthernet + " allow 0x0800 0x86dd",
                 "oid query " + kEthernet + " 0xFF4F0001"});
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["value"], 15);
    EXPECT_EQ(lines[1]["type"], "allow");
    EXPECT_EQ(lines[1]["ethertypes"], Json({0x0800, 0x86DD}));
    // ICMP value, filter type 1 (allow), two EtherTypes.
    EXPECT_EQ(lines[2]["data"], "0f000000" "01000000" "02000000" "0008" "dd86");

    // A filter with no EtherTypes is valid: type 2 (block) and a count of 0. The ICMP value is 0
    // again because this is a new invocation.
    const std::vector<Json> cleared = RunJson({"ethertype-filter " + kEthernet + " block",
                                               "oid query " + kEthernet + " 0xFF4F0001"});
    ASSERT_EQ(cleared.size(), 2u);
    EXPECT_EQ(cleared[1]["data"], "00000000" "02000000" "00000000");
}

// The words are joined with one space: "hello world" has 11 characters, and the terminating zero
// makes 12 bytes. Empty text still sends that zero, hence 1 byte below.
TEST(Requests, EchoSendsTheTextWithItsTerminator) {
    const Outcome text = RunOvixctl({"echo", "hello", "world"});
    EXPECT_EQ(text.exitCode, 0);
    EXPECT_EQ(text.out, "echoed \"hello world\" (12 bytes with the terminating zero)\n");

    const Json json = OnlyJsonLine(RunOvixctl({"--json", "echo", ""}));
    EXPECT_EQ(json["text"], "");
    EXPECT_EQ(json["bytes"], 1);
    EXPECT_EQ(json["status"]["code"], 0);
}

TEST(Requests, SendHandsTheFrameToTheInterface) {
    char path[] = "/tmp/ovixctl_frame_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The file holds the frame as raw bytes, while --hex takes digits.
    const std::string frame(60, '\x01');
    ASSERT_EQ(write(fd, frame.data(), frame.size()), 60);
    // Closed before the tool opens the file by its path.
    close(fd);

    const std::vector<Json> lines =
        RunJson({"send " + kEthernet + " --hex '" + kFrame + "' --context 0xfeed",
                 "send " + kEthernet + " --file " + path, "oid query " + kEthernet + " OID_GEN_XMIT_OK"});
    // Removed before the next ASSERT, which could leave the test early and the file behind.
    std::remove(path);
    ASSERT_EQ(lines.size(), 3u);
    // kFrame has 120 hex digits once its spaces are dropped, which makes 60 bytes.
    EXPECT_EQ(lines[0]["bytes"], 60);
    EXPECT_EQ(lines[0]["context"], 0xfeed);
    EXPECT_EQ(lines[1]["bytes"], 60);
    EXPECT_EQ(lines[2]["data"], "0200000000000000");  // two frames sent

    // As an argument of its own the frame needs no inner quotes, unlike inside a `run` command.
    // Without --context the value is 0.
    const Outcome text = RunOvixctl({"send", kWifi, "--hex", kFrame});
    EXPECT_EQ(text.exitCode, 0);
    EXPECT_EQ(text.out, "sent 60 bytes on Wi-Fi, context 0\n");
}

TEST(Requests, SendRefusalsAreFolded) {
    // A blocked interface sends nothing; a frame without an Ethernet header is refused.
    Outcome blocked = RunOvixctl({"run", "block " + kEthernet, "send " + kEthernet + " --hex '" + kFrame + "'"});
    // The block and the send must share one invocation, or the interface would be open again.
    EXPECT_EQ(blocked.exitCode, 12);
    EXPECT_NE(blocked.err.find(": 65 ERROR_NETWORK_ACCESS_DENIED\n  the interface is blocked: "
                               "unblock it first\n"),
              std::string::npos)
        << blocked.err;

    // Three bytes are too short for the 14-byte header. The name was given in lower case, but the
    // message shows it as the driver lists it.
    Outcome runt = RunOvixctl({"send", "ethernet", "--hex", "00 01 02"});
    EXPECT_EQ(runt.exitCode, 17);
    EXPECT_EQ(runt.err, "ovixctl: send Ethernet: 87 ERROR_INVALID_PARAMETER\n"
                        "  a frame needs at least its 14-byte Ethernet header\n");

    // Longer than the MTU plus the Ethernet header.
    Outcome giant = RunOvixctl({"send", "1", "--hex", kFrame + std::string(2 * 1500, '0')});
    // The 3000 added digits are 1500 bytes, so the frame has 60 + 1500 = 1560, more than the 1500
    // + 14 = 1514 allowed.
    EXPECT_EQ(giant.exitCode, 17);
    EXPECT_NE(giant.err.find("up to the interface's MTU plus 14"), std::string::npos) << giant.err;
}

// The answer appears decoded and as a dump. 9000 is 0x2328, stored little-endian as 28 23 00 00;
// the first two bytes are also the characters "(" and "#", and zeros show as dots.
TEST(Requests, OidQueryDumpsTheAnswer) {
    const Outcome text = RunOvixctl({"oid", "query", kLab, "oid_gen_maximum_frame_size"});
    EXPECT_EQ(text.exitCode, 0) << text.err;
    EXPECT_EQ(text.out,
              "OID_GEN_MAXIMUM_FRAME_SIZE (0x00010106) on vEthernet (Lab): 4 bytes written, 0 "
              "needed\n"
              "  9000 bytes\n"
              "  0000  28 23 00 00                                       |(#..|\n");

    // --json also goes after a nested subcommand.
    const Json json = OnlyJsonLine(RunOvixctl({"oid", "query", kWifi, "0x01010102", "--json"}));
    // An OID given as a number is still reported with its name.
    EXPECT_EQ(json["oid"], 0x01010102);
    EXPECT_EQ(json["oidName"], "OID_802_3_CURRENT_ADDRESS");
    EXPECT_EQ(json["bytesWritten"], 6);
    EXPECT_EQ(json["data"], "02005e4f1002");
}

// The common OIDs' answers as people read them.
TEST(Requests, OidAnswersAreDecoded) {
    struct Case {
        std::string interfaceName;
        std::string oid;
        std::string value;
    };
    // Each case runs in a process of its own, so the counters and lists are untouched: 0 frames
    // sent, no multicast addresses. The packet filter 0x0000000b is 1 + 2 + 8, for directed,
    // multicast and broadcast. Link speeds are scaled to a readable unit.
    const Case kCases[] = {
        {"Ethernet", "OID_GEN_LINK_SPEED", "1 Gbit/s"},
        {"Wi-Fi", "OID_GEN_LINK_SPEED", "300 Mbit/s"},
        {"vEthernet (Lab)", "OID_GEN_LINK_SPEED", "10 Gbit/s"},
        {"Wi-Fi", "OID_802_3_CURRENT_ADDRESS", "02:00:5e:4f:10:02"},
        {"Ethernet", "OID_GEN_VENDOR_DESCRIPTION", "\"Ovix demo adapter (Ethernet)\""},
        {"Ethernet", "OID_GEN_CURRENT_PACKET_FILTER", "0x0000000b (directed,multicast,broadcast)"},
        {"Ethernet", "OID_GEN_MEDIA_CONNECT_STATUS", "connected"},
        {"Ethernet", "OID_GEN_XMIT_OK", "0 frames"},
        {"Ethernet", "OID_802_3_MULTICAST_LIST", "no addresses"},
        {"Ethernet", "OID_802_3_MAXIMUM_LIST_SIZE", "32 addresses"},
    };
    for (const Case& test : kCases) {
        // The interface name is one argument here, so the space in "vEthernet (Lab)" needs no
        // quotes.
        const Json json = OnlyJsonLine(RunOvixctl({"--json", "oid", "query", test.interfaceName, test.oid}));
        EXPECT_EQ(json["value"], test.value) << test.oid << " on " << test.interfaceName;
        EXPECT_EQ(json["command"], "oid");
        EXPECT_EQ(json["request"], "query");
    }
    // Listing the known OIDs takes no interface.
    const Outcome list = RunOvixctl({"oid", "list"});
    EXPECT_EQ(list.exitCode, 0);
    EXPECT_NE(list.out.find("0x00010107  OID_GEN_LINK_SPEED\n"), std::string::npos) << list.out;
}

TEST(Requests, OidFailuresCarryTheCounts) {
    // Too short for a MAC: the driver says how much it needs.
    const Outcome shortBuffer =
        RunOvixctl({"oid", "query", kWifi, "OID_802_3_CURRENT_ADDRESS", "--length", "2"});
    // Two bytes cannot hold a six-byte address. The driver writes nothing and reports the 6 it
    // needs, which the hint turns into a --length to try.
    EXPECT_EQ(shortBuffer.exitCode, 18);
    EXPECT_EQ(shortBuffer.out, "");
    EXPECT_NE(shortBuffer.err.find(": 234 ERROR_MORE_DATA\n"), std::string::npos);
    EXPECT_NE(shortBuffer.err.find("0 bytes written, 6 needed"), std::string::npos);
    EXPECT_NE(shortBuffer.err.find("try --length 6"), std::string::npos) << shortBuffer.err;

    const Json json = OnlyJsonLine(RunOvixctl(
        {"--json", "oid", "query", kWifi, "OID_802_3_CURRENT_ADDRESS", "--length", "2"}));
    // The JSON line of a failed query keeps the counts, so a script can retry with the right
    // length; "data" is empty because no bytes were written.
    EXPECT_EQ(json["bytesNeeded"], 6);
    EXPECT_EQ(json["data"], "");

    // An OID the driver does not know is error 50, folded to 16, unlike the 18 of a buffer that is
    // too short.
    const Outcome unknown = RunOvixctl({"oid", "query", kWifi, "0x12345678"});
    EXPECT_EQ(unknown.exitCode, 16);
    EXPECT_NE(unknown.err.find("0x12345678: 50 ERROR_NOT_SUPPORTED"), std::string::npos)
        << unknown.err;
}

// The set and the query share one invocation, since the new filter would not outlast it.
TEST(Requests, OidSetChangesWhatLaterQueriesAnswer) {
    const std::vector<Json> lines =
        RunJson({"oid set " + kEthernet + " OID_GEN_CURRENT_PACKET_FILTER --hex '20 00 00 00'",
                 "oid query " + kEthernet + " OID_GEN_CURRENT_PACKET_FILTER"});
    ASSERT_EQ(lines.size(), 2u);
    // bytesRead counts what the driver took from the request, here the whole 4-byte filter.
    EXPECT_EQ(lines[0]["bytesRead"], 4);
    EXPECT_EQ(lines[1]["data"], "20000000");

    // One byte is too few for a 4-byte value: none is read, and the message gives the size needed.
    const Outcome tooShort =
        RunOvixctl({"oid", "set", kEthernet, "OID_GEN_CURRENT_PACKET_FILTER", "--hex", "01"});
    EXPECT_EQ(tooShort.exitCode, 18);
    EXPECT_NE(tooShort.err.find("0 bytes read, 4 needed"), std::string::npos) << tooShort.err;

    // The link speed can be queried but not set, and this exits with 16, as an unknown OID does.
    const Outcome readOnly = RunOvixctl({"oid", "set", kEthernet, "OID_GEN_LINK_SPEED", "--hex", "01000000"});
    EXPECT_EQ(readOnly.exitCode, 16);
}

// The demo driver's method 2 returns its input reversed, 01 02 03 as 03 02 01, and method 1
// returns it unchanged. Between them they show that the method number, the input and the output
// all get through.
TEST(Requests, OidMethodReturnsItsOutput) {
    const Outcome text = RunOvixctl({"oid", "method", kLab, "0xFF4F0002", "2", "--hex", "01 02 03"});
    EXPECT_EQ(text.exitCode, 0) << text.err;
    EXPECT_NE(text.out.find("method 2 on vEthernet (Lab): 3 bytes read, 3 written, 0 needed\n"),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("0000  03 02 01"), std::string::npos) << text.out;

    const Json echoed = OnlyJsonLine(
        RunOvixctl({"--json", "oid", "method", kLab, "0xFF4F0002", "1", "--hex", "0a0b"}));
    EXPECT_EQ(echoed["methodId"], 1);
    EXPECT_EQ(echoed["data"], "0a0b");

    // Three bytes of output do not fit into 2, and the hint names --output-length, not the
    // --length of a query.
    const Outcome cramped = RunOvixctl(
        {"oid", "method", kLab, "0xFF4F0002", "1", "--hex", "01 02 03", "--output-length", "2"});
    EXPECT_EQ(cramped.exitCode, 18);
    EXPECT_NE(cramped.err.find("try --output-length 3"), std::string::npos) << cramped.err;

    // A method number the driver does not have is folded to 16 too.
    EXPECT_EQ(RunOvixctl({"oid", "method", kLab, "0xFF4F0002", "9"}).exitCode, 16);
}

}  // namespace
