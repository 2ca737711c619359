// watch: one decoded line per message, the summary, the limits, the class filter, watching
// while sending, interrupts and the elapsed-time line.
#include <signal.h>

#include <map>
#include <regex>
#include <set>

#include "demo_fixture.h"

namespace {

using namespace std::chrono_literals;

// The lines of stdout that are messages: they start with the time of day.
std::vector<std::string> MessageLines(const std::string& out) {
    // The pattern must match the whole line, so hex dump lines and the output of other commands
    // drop out.
    static const std::regex kTimed(R"(^\d\d:\d\d:\d\d\.\d{6} .*)");
    std::vector<std::string> lines;
    std::istringstream stream(out);
    std::string line;
    while (std::getline(stream, line)) {
        // The time takes 15 characters, as in "12:34:56.000001", and a space follows, so the text
        // starts at 16. Cutting the time off lets the tests compare whole lines.
        if (std::regex_match(line, kTimed)) lines.push_back(line.substr(16));
    }
    return lines;
}

TEST(Watch, OneDecodedLinePerMessageThenTheSummary) {
    const Outcome outcome = RunOvixctl({"watch", "--count", "5"});
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    const std::vector<std::string> lines = MessageLines(outcome.out);
    // An ASSERT, since the fixed indexes below need all five lines.
    ASSERT_EQ(lines.size(), 5u) << outcome.out;
    // Four statistics ticks, the fourth with the Wi-Fi link going down.
    EXPECT_EQ(lines[0], "statistics Ethernet rx 3 tx 0; Wi-Fi rx 4 tx 0; vEthernet (Lab) rx 5 tx 0");
    // The class name is padded to the width of "statistics", so the padding is part of the
    // expected text.
    EXPECT_EQ(lines[4], "link       Wi-Fi link down");
    // The summary goes to stderr, as tcpdump's does.
    EXPECT_EQ(outcome.err.find("5 messages in "), 0u) << outcome.err;
    // The counts by class add up to the total: 4 + 1 = 5.
    EXPECT_NE(outcome.err.find(": statistics 4, link 1\n"), std::string::npos) << outcome.err;
    // Stdout stays free of the summary, so a program reading it gets message lines only.
    EXPECT_EQ(outcome.out.find(" messages in "), std::string::npos) << outcome.out;
}

TEST(Watch, CapturedFramesAreSummarizedLikeTcpdump) {
    const Outcome outcome =
        RunOvixctl({"run", "capture on Ethernet", "watch --class capture --count 4"});
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    const std::vector<std::string> lines = MessageLines(outcome.out);
    ASSERT_EQ(lines.size(), 4u) << outcome.out;
    const std::string peer = "capture    Ethernet ";
    // A set, because the order of the frames is not part of the test. Four lines and four
    // different expected texts still leave no room for an extra or repeated frame.
    const std::set<std::string> seen(lines.begin(), lines.end());
    // The sizes agree with the headers. UDP: 88 bytes less 14 Ethernet, 20 IPv4 and 8 UDP leave
    // 46. ICMP counts its own header: 60 - 14 - 20 = 26. The TCP frame is headers only, 14 + 40 +
    // 20 = 74, hence length 0. ARP gives the 28 bytes of the packet itself, not the padding behind
    // it.
    for (const std::string& expected : {
             peer + "74 bytes: 02:00:5e:00:53:07 > 02:00:5e:4f:10:01, IPv6 2001:db8::7.50001 > "
                    "2001:db8::1.443: TCP [S], seq 1, win 64240, length 0",
             peer + "60 bytes: 02:00:5e:00:53:07 > ff:ff:ff:ff:ff:ff, ARP, Request who-has "
                    "192.0.2.1 tell 198.51.100.7, length 28",
             peer + "60 bytes: 02:00:5e:00:53:07 > 02:00:5e:4f:10:01, IPv4 198.51.100.7 > "
                    "192.0.2.1: ICMP echo request, id 20310, seq 3, length 26",
             peer + "88 bytes: 02:00:5e:00:53:07 > 02:00:5e:4f:10:01, IPv4 198.51.100.7.53 > "
                    "192.0.2.1.40004: UDP, length 46"}) {
        EXPECT_TRUE(seen.count(expected)) << expected << "\nin:\n" << outcome.out;
    }
    // Messages that the class filter holds back do not count towards --count 4, but the summary
    // still mentions them.
    EXPECT_NE(outcome.err.find(" of other classes or interfaces not shown\n"), std::string::npos);
}

TEST(Watch, HexDumpShowsEachMessageWhole) {
    const Outcome outcome = RunOvixctl({"watch", "--hex-dump", "--count", "1", "-v"});
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    // -v adds the driver's sequence number and milliseconds since the start.
    EXPECT_TRUE(std::regex_search(outcome.out, std::regex(R"(\.\d{6} #1 \+\d+ms statistics )")))
        << outcome.out;
    // 32-byte header and three 32-byte statistics entries: 128 bytes, eight dump lines.
    EXPECT_NE(outcome.out.find("\n  0000  80 00 00 00 01 00 00 00"), std::string::npos)
        << outcome.out;
    // Each dump line holds 16 bytes, so the eighth starts at 112 = 0x70 and ends with byte 127. A
    // line at 0x80 would lie past the message.
    EXPECT_NE(outcome.out.find("\n  0070  "), std::string::npos) << outcome.out;
    EXPECT_EQ(outcome.out.find("\n  0080  "), std::string::npos) << outcome.out;
}

TEST(Watch, JsonMessagesCarryTheirTimeAndDecodedFields) {
    // The block comes first so that the watch has an alert to show besides statistics and link
    // messages.
    const Outcome outcome = RunOvixctl({"--json", "run", "block Wi-Fi", "watch --count 6"});
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    std::vector<Json> lines = JsonLines(outcome.out);
    ASSERT_EQ(lines.size(), 8u) << outcome.out;  // the block, six messages, the summary
    EXPECT_EQ(lines[0]["command"], "block");
    const std::regex kIso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)");
    for (size_t i = 1; i <= 6; ++i) {
        const Json& message = lines[i];
        EXPECT_EQ(message["event"], "message");
        EXPECT_EQ(message["index"], i);
        EXPECT_TRUE(std::regex_match(message["time"].get<std::string>(), kIso)) << message;
        EXPECT_EQ(message["status"]["code"], 0);
        const std::string data = message["data"];
        // Two hex digits stand for each byte.
        EXPECT_EQ(data.size(), 2 * message["length"].get<size_t>());
    }
    EXPECT_EQ(lines[1]["className"], "statistics");
    EXPECT_EQ(lines[1]["interfaces"][2]["interfaceName"], "vEthernet (Lab)");
    EXPECT_EQ(lines[1]["interfaces"][2]["framesReceived"], 5);
    EXPECT_EQ(lines[3]["className"], "alert");
    EXPECT_EQ(lines[3]["interfaceName"], "Wi-Fi");
    EXPECT_EQ(lines[3]["reason"], "blocked");
    EXPECT_EQ(lines[3]["framesDropped"], 8);
    const Json& summary = lines.back();
    EXPECT_EQ(summary["event"], "summary");
    EXPECT_EQ(summary["count"], 6);
    // The keys are class numbers written as strings, because JSON keys cannot be numbers.
    // Statistics are 1, link is 2 and alerts are 4, and the counts add up to the six messages. A
    // braced list of pairs that start with a string becomes a JSON object, not an array.
    EXPECT_EQ(summary["classes"], Json({{"1", 4}, {"2", 1}, {"4", 1}}));
    // Rounded to the millisecond.
    const double seconds = summary["seconds"];
    // Rounding again must change nothing: 1.234 stays as it is, while 1.2346 would become 1.235
    // and fail.
    EXPECT_DOUBLE_EQ(seconds, std::round(seconds * 1000) / 1000);
    EXPECT_EQ(summary["interrupted"], false);
    EXPECT_EQ(summary["status"]["code"], 0);
}

TEST(Watch, ClassListKeepsOnlyThoseClasses) {
    // The list mixes a name in capitals with a number, and both forms must work. Blocking
    // interface 3 supplies the alert, and the captures switched on give the filter something to
    // hold back.
    const Outcome outcome =
        RunOvixctl({"--json", "run", "capture on --all", "block 3", "watch --class LINK,4 --count 3"});
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    const std::vector<Json> lines = JsonLines(outcome.out);
    // Two command results, three messages and the summary, so the messages are at 2 to 4.
    ASSERT_EQ(lines.size(), 6u) << outcome.out;
    for (size_t i = 2; i < 5; ++i) {
        EXPECT_TRUE(lines[i]["class"] == 2 || lines[i]["class"] == 4) << lines[i];
    }
    EXPECT_GT(lines.back()["skipped"].get<int>(), 0);
}

TEST(Watch, EtherTypeFilterDropsCapturedFrames) {
    // Only IPv6 may pass on the Ethernet interface: every capture carries 0x86dd.
    const Outcome outcome = RunOvixctl({"--json", "run", "ethertype-filter Ethernet allow IPv6",
                                        "capture on Ethernet", "watch --class capture --count 3"});
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    size_t captures = 0;
    for (const Json& line : JsonLines(outcome.out)) {
        // Command results may have no "event" field; `value` then gives the empty string, where a
        // plain lookup on a const object requires the key to exist.
        if (line.value("event", "") != "message") continue;
        ++captures;
        EXPECT_EQ(line["frame"]["etherType"], 0x86DD) << line;
    }
    // Without this count, a watch that showed no frame at all would pass the loop above.
    EXPECT_EQ(captures, 3u);
}

// A frame sent while watching comes back captured, within the same invocation.
TEST(Watch, DuringRunsCommandsWhileWatching) {
    // A whole UDP frame: 14 bytes of Ethernet header, 28 (0x1c) of IPv4 and UDP, and 36 zero
    // digits, which are 18 bytes of padding, 60 in all. The destination port 0035 is the 53
    // checked below.
    const std::string frame = "02005e4f1003 02005e005307 0800 4500001c0001000040110000c0000201c0000203"
                              "d431003500080000" + std::string(36, '0');
    // Three levels of quoting: `run` takes the watch as one argument, single quotes hold the
    // nested command together, and double quotes keep the frame's spaces inside one value. There
    // is no --count or --seconds, so the watch has to end by itself once its --during commands are
    // done.
    const Outcome outcome = RunOvixctl(
        {"--json", "run", "capture on 3",
         "watch --class capture --during 'send 3 --hex \"" + frame + "\"' --during 'block 3'"});
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    std::string sentData;
    bool blocked = false;
    for (const Json& line : JsonLines(outcome.out)) {
        if (line["command"] == "block") blocked = true;
        if (line.value("event", "") != "message") continue;
        // The 52 bytes in front of the frame are 104 hex digits. `substr` throws if the text is
        // shorter than that, so this relies on the class filter letting only captures through.
        const std::string data = line["data"];
        // Header (32) and capture record (20) before the frame.
        if (data.substr(2 * 52) == HexDigits(frame)) {
            sentData = data;
            EXPECT_EQ(line["frame"]["protocol"], "udp");
            EXPECT_EQ(line["frame"]["destinationPort"], 53);
        }
    }
    // The protocol and port are checked only when the frame is found, so this is what fails if it
    // never came back.
    EXPECT_FALSE(sentData.empty()) << outcome.out;
    EXPECT_TRUE(blocked) << outcome.out;

    // The text form announces the commands among the messages.
    const Outcome text = RunOvixctl({"watch", "--class", "capture", "--during", "capture on 1"});
    EXPECT_EQ(text.exitCode, 0) << text.err;
    // The announcement must come directly before the command's own output.
    EXPECT_NE(text.out.find("> capture on 1\ncapture on for Ethernet"), std::string::npos)
        << text.out;

    // A failing command ends the watch with its exit code, after the summary.
    const Outcome failed = RunOvixctl({"watch", "--during", "send 1 --hex 00", "--during", "version"});
    // The exit code is that of the failed send, and `version`, given after it, must not run.
    EXPECT_EQ(failed.exitCode, 17) << failed.out;
    EXPECT_NE(failed.err.find(" messages in "), std::string::npos) << failed.err;
    EXPECT_EQ(failed.out.find("driver version"), std::string::npos) << failed.out;
}

// Sent frames are whatever the user typed: the summary reads no byte past the frame and says
// where it was cut short.
TEST(Watch, UnusualAndTruncatedFramesAreSummarizedSafely) {
    const std::string link = "02005e005307 02005e4f1001 ";
    // Source first, then destination, as an IPv6 header has them.
    const std::string ipv6Addresses = "20010db8000000000000000000000007 20010db8000000000000000000000001";
    struct Case {
        std::string frame;
        std::string summary;  // the end of it
    };
    // Most rows claim more than they carry. 4f announces a header of 15 words, 60 bytes, where
    // only 20 follow. The IPv6 row with 0014 promises 20 bytes of TCP and brings 8. Others are
    // complete but unusual: 45000018 gives a total of 24 bytes, so 4 are left after the header,
    // and protocol 2f is 47, which is printed as a number. 8100 0005 is a VLAN tag with id 5,
    // after which the inner 0800 decides how to go on.
    const Case kCases[] = {
        {link + "0800 45", "IPv4 [truncated or malformed]"},
        {link + "0800 4f00002e 00000000 4011 0000 c6336407 c0000201", "198.51.100.7 > 192.0.2.1: [truncated]"},
        {link + "0800 4500001c 00000000 4011 0000 c6336407 c0000201 0035", "198.51.100.7 > 192.0.2.1: UDP [truncated]"},
        {link + "0800 45000018 00000000 402f 0000 c6336407 c0000201 00000000", "198.51.100.7 > 192.0.2.1: ip-proto-47, length 4"},
        {link + "8100 0005 0800 4500001c 00000000 4011 0000 c6336407 c0000201 00350035 00080000",
         "802.1Q vlan 5, IPv4 198.51.100.7.53 > 192.0.2.1.53: UDP, length 0"},
        {link + "86dd 60000000 0008 3a40 " + ipv6Addresses + " 80000000 00010002",
         "IPv6 2001:db8::7 > 2001:db8::1: ICMP6 echo request, id 1, seq 2, length 8"},
        {link + "86dd 60000000 0014 0640 " + ipv6Addresses + " c3500050 00000001",
         "2001:db8::7 > 2001:db8::1: TCP [truncated]"},
        {link + "86dd 6000", "IPv6 [truncated or malformed]"},
        {link + "0806 00010800 0604 0002", "ARP [truncated or not Ethernet/IPv4]"},
        {link + "0806 00010800 0604 0002 02005e005307 c6336407 02005e4f1001 c0000201",
         "ARP, Reply 198.51.100.7 is-at 02:00:5e:00:53:07, length 28"},
        {link + "88cc 0102", "ethertype 0x88cc (lldp), length 2"},
    };
    std::vector<std::string> args{"--json", "run", "capture on 1"};
    std::string watch = "watch --class capture";
    // One watch sends all the frames, so a frame that upset the decoder would also spoil the rows
    // after it.
    for (const Case& test : kCases) watch += " --during 'send 1 --hex \"" + test.frame + "\"'";
    args.push_back(watch);
    const Outcome outcome = RunOvixctl(args);
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    // Looking a summary up by its frame makes the order of arrival unimportant. It needs every
    // frame in the table to be different, because a repeated one would overwrite the earlier
    // summary.
    std::map<std::string, std::string> summaries;  // by the frame's bytes
    for (const Json& line : JsonLines(outcome.out)) {
        if (line.value("event", "") != "message") continue;
        summaries[line["data"].get<std::string>().substr(2 * 52)] = line["summary"];
    }
    for (const Case& test : kCases) {
        // The table's frames have spaces and the message's data has none, so HexDigits brings them
        // to the same form.
        const auto found = summaries.find(HexDigits(test.frame));
        // Stops here when the frame is missing, because `found` is dereferenced next.
        ASSERT_NE(found, summaries.end()) << test.frame << "\n" << outcome.out;
        const std::string& summary = found->second;
        EXPECT_GE(summary.size(), test.summary.size());
        // Compares the endings. The min keeps the subtraction from wrapping below zero when the
        // summary is shorter than expected: with 10 characters against 30 it starts at 0 and the
        // texts simply differ.
        EXPECT_EQ(summary.substr(summary.size() - std::min(summary.size(), test.summary.size())),
                  test.summary)
            << test.frame;
    }
}

TEST(Watch, SecondsLimitEndsAQuietWatch) {
    const Outcome outcome = RunOvixctl({"--json", "watch", "--seconds", "0.3"});
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    const std::vector<Json> lines = JsonLines(outcome.out);
    ASSERT_FALSE(lines.empty());
    // Only a lower bound, so a slow machine does not fail the test.
    EXPECT_GE(lines.back()["seconds"].get<double>(), 0.3);
    // Every line but the last is a message, so three lines mean a count of 2.
    EXPECT_EQ(lines.back()["count"], lines.size() - 1);
}

TEST(Watch, AnInterruptEndsItWithTheSummary) {
    for (int signal : {SIGINT, SIGTERM}) {
        OvixctlProcess process({"watch"}, "");
        // The signal waits for the first message, which proves the watch is running. Sent earlier,
        // it could arrive before the tool handles signals and simply end the process.
        ASSERT_TRUE(process.WaitForOutput(" statistics ", 10s));
        process.Signal(signal);
        const Outcome outcome = process.Finish(10s);
        // Interrupting a watch that runs by itself is a normal end, so the code is 0. A child that
        // had to be killed after the 10 s would give -1.
        EXPECT_EQ(outcome.exitCode, 0) << signal << outcome.err;
        EXPECT_NE(outcome.err.find("\ninterrupted\n"), std::string::npos) << outcome.err;
    }
}

TEST(Watch, CtrlCInARunSkipsTheRest) {
    OvixctlProcess process({"run", "watch", "version"}, "");
    ASSERT_TRUE(process.WaitForOutput(" statistics ", 10s));
    process.Signal(SIGINT);
    const Outcome outcome = process.Finish(10s);
    // Inside a `run` the interrupt does show in the exit code: 128 plus SIGINT's number, 2, the
    // way shells report it. The `version` that was still to come must not print.
    EXPECT_EQ(outcome.exitCode, 130);
    EXPECT_EQ(outcome.out.find("driver version"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.err.find("the remaining commands did not run"), std::string::npos);
}

TEST(Watch, ElapsedTimeGoesToATerminalOnly) {
    // The last argument gives the child a pseudo-terminal as its stderr, without which there would
    // be no elapsed-time line to see.
    OvixctlProcess terminal({"watch", "--seconds", "0.5"}, "", true);
    const Outcome shown = terminal.Finish(10s);
    EXPECT_EQ(shown.exitCode, 0);
    // The carriage return moves back to the start of the line, so each update overwrites the one
    // before. Searching for it together with "watch: " matters, as a terminal can also add one at
    // a line's end.
    EXPECT_NE(shown.err.find("\rwatch: "), std::string::npos) << shown.err;
    EXPECT_NE(shown.err.find(" s elapsed"), std::string::npos) << shown.err;

    // The same watch with stderr on a pipe: the summary still has to arrive, but no elapsed time
    // and not a single carriage return, which would clutter a log.
    const Outcome piped = RunOvixctl({"watch", "--seconds", "0.5"});
    EXPECT_EQ(piped.exitCode, 0);
    EXPECT_EQ(piped.err.find("elapsed"), std::string::npos) << piped.err;
    EXPECT_NE(piped.err.find(" messages in "), std::string::npos) << piped.err;  // the summary
    EXPECT_EQ(piped.err.find('\r'), std::string::npos) << piped.err;
}

}  // namespace
