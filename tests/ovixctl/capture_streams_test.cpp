// watch's tcpdump habits and its outputs: reading a capture back, the time forms, -x and -xx,
// -i, the refusals, and standard output that cannot be written.
#include <stdlib.h>
#include <unistd.h>

#include <regex>

#include "demo_fixture.h"

namespace {

// A capture of the demo with every class in it, written once for the tests that read it back.
class SavedCapture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/ovixctl_streams_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        path = folder + "/saved.pcapng";
        live = RunOvixctl({"run", "capture on Ethernet", "block Wi-Fi", "watch -c 12 -w " + path});
        ASSERT_EQ(live.exitCode, 0) << live.err;
    }
    static void TearDownTestSuite() { std::system(("rm -rf '" + folder + "'").c_str()); }

    // The lines that are messages: those after the last "> " line of a run.
    static std::string MessageText(const std::string& out) {
        const size_t last = out.rfind("> watch");
        return last == std::string::npos ? out : out.substr(out.find('\n', last) + 1);
    }

    static std::string folder;
    static std::string path;
    static Outcome live;
};
std::string SavedCapture::folder;
std::string SavedCapture::path;
Outcome SavedCapture::live;

TEST_F(SavedCapture, ReadingBackPrintsWhatTheWatchPrinted) {
    const Outcome read = RunOvixctl({"watch", "-r", path});
    EXPECT_EQ(read.exitCode, 0) << read.err;
    EXPECT_EQ(read.out, MessageText(live.out));
    EXPECT_EQ(read.err.find("12 messages in "), 0u) << read.err;
}

TEST_F(SavedCapture, TimeFormsAreTcpdumps) {
    struct Case {
        const char* flag;
        const char* line;  // the first line, as a pattern
    };
    const Case kCases[] = {
        {"-t", "statistics Ethernet rx 3 .*"},
        {"-tt", R"(\d{10}\.\d{6} statistics .*)"},
        {"-ttt", R"(00:00:00\.000000 statistics .*)"},
        {"-tttt", R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} statistics .*)"},
        {"-ttttt", R"(00:00:00\.000000 statistics .*)"},
    };
    for (const Case& test : kCases) {
        const Outcome read = RunOvixctl({"watch", "-r", path, test.flag, "-c", "3"});
        EXPECT_EQ(read.exitCode, 0) << read.err;
        const std::string first = read.out.substr(0, read.out.find('\n'));
        EXPECT_TRUE(std::regex_match(first, std::regex(test.line))) << test.flag << ": " << first;
    }
    // Since the previous line and since the first agree line by line: each is the sum of the
    // others before it.
    auto spans = [](const std::string& out) {
        std::vector<long long> micros;
        static const std::regex kSpan(R"((\d\d):(\d\d):(\d\d)\.(\d{6}) )");
        std::istringstream stream(out);
        for (std::string line; std::getline(stream, line);) {
            std::smatch parts;
            if (!std::regex_search(line, parts, kSpan)) continue;
            micros.push_back(((std::stoll(parts[1]) * 60 + std::stoll(parts[2])) * 60 +
                              std::stoll(parts[3])) * 1000000 + std::stoll(parts[4]));
        }
        return micros;
    };
    const std::vector<long long> previous = spans(RunOvixctl({"watch", "-r", path, "-ttt"}).out);
    const std::vector<long long> first = spans(RunOvixctl({"watch", "-r", path, "-ttttt"}).out);
    ASSERT_EQ(previous.size(), 12u);
    ASSERT_EQ(first.size(), 12u);
    long long sum = 0;
    for (size_t i = 0; i < previous.size(); ++i) {
        sum += previous[i];
        EXPECT_EQ(first[i], sum) << i;
    }
    EXPECT_GT(sum, 0);
}

TEST_F(SavedCapture, DashXShowsTheFrameWithoutOrWithItsEthernetHeader) {
    // The first frame is the IPv6 TCP request to Ethernet's MAC.
    const Outcome x = RunOvixctl({"watch", "-r", path, "--class", "capture", "-c", "1", "-x"});
    EXPECT_NE(x.out.find("\n  0000  60 00 00 00 00 14 06 40"), std::string::npos) << x.out;
    const Outcome xx = RunOvixctl({"watch", "-r", path, "--class", "capture", "-c", "1", "-xx"});
    EXPECT_NE(xx.out.find("\n  0000  02 00 5e 4f 10 01 02 00"), std::string::npos) << xx.out;
    const Outcome whole = RunOvixctl({"watch", "-r", path, "--class", "capture", "-c", "1", "--hex-dump"});
    EXPECT_NE(whole.out.find("\n  0000  7e 00 00 00 03 00 00 00"), std::string::npos) << whole.out;
}

TEST(Watch, DashIKeepsTheMessagesAboutThoseInterfaces) {
    const Outcome outcome = RunOvixctl({"--json", "run", "capture on --all", "block 3",
                                        "watch -i Wi-Fi -i 3 -c 12 --class capture,alert,link"});
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    size_t messages = 0;
    for (const Json& line : JsonLines(outcome.out)) {
        if (line.value("event", "") != "message") continue;
        ++messages;
        EXPECT_TRUE(line["interface"] == kWifi || line["interface"] == kLab) << line;
    }
    EXPECT_EQ(messages, 12u);
}

TEST(Watch, BadCaptureRequestsAreRefusedWithAReason) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string message;
    };
    const std::string missing = "/tmp/ovixctl-no-such-folder/x.pcapng";
    const Case kCases[] = {
        {{"watch", "-w", "x.pcapng.gz"}, 2, "ovixctl writes no compressed files; write 'x.pcapng'"},
        {{"watch", "-w", "x.PCAP.ZST"}, 2, "no compressed files"},
        {{"--json", "watch", "-w", "-"}, 2, "--json cannot go too"},
        {{"watch", "-xxx"}, 2, "-x goes at most twice"},
        {{"watch", "-tttttt"}, 2, "-t goes at most five times"},
        {{"watch", "-r", "x.pcapng", "-i", "1"}, 2, "-r reads a file"},
        {{"watch", "-i", "Ether"}, 2, "INTERFACE 'Ether' is no interface's name"},
        {{"watch", "-r", missing}, 1, "cannot read '" + missing + "'"},
        {{"watch", "-r", README_PATH}, 1, "is neither pcapng nor pcap"},
        {{"watch", "-c", "1", "-w", missing}, 1, "cannot create '" + missing + "'"},
    };
    for (const Case& test : kCases) {
        const Outcome outcome = RunOvixctl(test.args);
        EXPECT_EQ(outcome.exitCode, test.exitCode) << test.args.back() << outcome.err;
        EXPECT_NE((outcome.err + outcome.out).find(test.message), std::string::npos)
            << test.args.back() << ": " << outcome.err << outcome.out;
    }
}

TEST(Watch, AWatchThatWillCaptureNothingSaysWhy) {
    char pattern[] = "/tmp/ovixctl_empty_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    struct Case {
        std::vector<std::string> args;
        std::string reason;
    };
    const Case kCases[] = {
        {{"watch", "-c", "1", "-w", folder + "/a.pcapng"}, "no interface is capturing, so '" + folder +
                                                               "/a.pcapng' will get the driver's other messages but no frames"},
        {{"watch", "-c", "1", "-w", folder + "/b.pcap"}, "will get nothing (a .pcap file holds frames only)"},
        {{"run", "capture on 1", "watch -c 1 -i 2 -w " + folder + "/c.pcapng"}, "no interface chosen with -i is capturing"},
        {{"run", "capture on 1", "watch -c 1 --class link -w " + folder + "/d.pcapng"}, "--class leaves out captured frames"},
    };
    for (const Case& test : kCases) {
        const Outcome outcome = RunOvixctl(test.args);
        EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
        EXPECT_NE(outcome.err.find(test.reason), std::string::npos) << outcome.err;
    }
    const Outcome capturing = RunOvixctl({"run", "capture on 1", "watch -c 1 -w " + folder + "/e.pcapng"});
    EXPECT_EQ(capturing.err.find("capturing"), std::string::npos) << capturing.err;
    std::system(("rm -rf '" + folder + "'").c_str());
}

TEST(Watch, StandardOutputThatCannotBeWrittenIsAFailure) {
    for (const char* command : {"version", "watch -c 2"}) {
        const std::string shell = "'" + std::string(OVIXCTL_PATH) + "' " + command + " > /dev/full 2>&1";
        const int status = std::system(shell.c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << command << ": " << status;
    }
    // Said once, with the reason.
    FILE* pipe = popen(("'" + std::string(OVIXCTL_PATH) + "' watch -c 2 2>&1 >/dev/full").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string err;
    char buffer[512];
    for (size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) err.append(buffer, got);
    pclose(pipe);
    EXPECT_EQ(CountOf(err, "cannot write to standard output: No space left on device"), 1u) << err;

    const Outcome capture = RunOvixctl({"run", "capture on 1", "watch -c 1 -w /dev/full"});
    EXPECT_EQ(capture.exitCode, 1);
    EXPECT_NE(capture.err.find("cannot write '/dev/full'"), std::string::npos) << capture.err;
}

}  // namespace
