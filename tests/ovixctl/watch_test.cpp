// watch: messages as they arrive, the summary, the limits, Ctrl-C and the elapsed-time line.
#include <set>

#include "demo_fixture.h"

namespace {

using namespace std::chrono_literals;

TEST(Watch, CountStopsAfterThatManyMessagesOfSeveralClasses) {
    const Outcome outcome = RunOvixctl({"watch", "--count", "5"});
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    for (int index = 1; index <= 5; ++index) {
        EXPECT_NE(outcome.out.find("#" + std::to_string(index) + "  class "), std::string::npos)
            << outcome.out;
    }
    EXPECT_EQ(outcome.out.find("#6 "), std::string::npos);
    // Four statistics ticks, the fourth with a link change.
    EXPECT_NE(outcome.out.find("#5  class 2  56 bytes\n"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("5 messages in "), std::string::npos);
    EXPECT_NE(outcome.out.find("; by class: 1: 4, 2: 1\n"), std::string::npos) << outcome.out;
}

TEST(Watch, JsonGivesEveryMessageWholeAndASummary) {
    const Outcome outcome = RunOvixctl({"--json", "watch", "--count", "5"});
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    const std::vector<Json> lines = JsonLines(outcome.out);
    ASSERT_EQ(lines.size(), 6u);
    for (int i = 0; i < 5; ++i) {
        const Json& message = lines[i];
        EXPECT_EQ(message["event"], "message");
        EXPECT_EQ(message["index"], i + 1);
        const std::string data = message["data"];
        const size_t length = message["length"];
        ASSERT_EQ(data.size(), 2 * length);
        // The header's own length and class, little-endian, match what watch reports.
        EXPECT_EQ(std::stoul(data.substr(0, 2), nullptr, 16), length % 256);
        EXPECT_EQ(std::stoul(data.substr(8, 2), nullptr, 16), message["class"].get<unsigned>());
    }
    const Json& summary = lines[5];
    EXPECT_EQ(summary["event"], "summary");
    EXPECT_EQ(summary["count"], 5);
    EXPECT_EQ(summary["classes"], Json({{"1", 4}, {"2", 1}}));
    EXPECT_GT(summary["rate"].get<double>(), 0);
    EXPECT_EQ(summary["interrupted"], false);
    EXPECT_EQ(summary["status"]["code"], 0);
}

TEST(Watch, CaptureBlockAndCountermeasuresBringTheirOwnClasses) {
    const Outcome outcome = RunOvixctl({"--json", "run", "capture on " + kEthernet,
                                        "block " + kWifi, "watch --count 8"});
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    const std::vector<Json> lines = JsonLines(outcome.out);
    ASSERT_FALSE(lines.empty());
    const Json& summary = lines.back();
    EXPECT_EQ(summary["count"], 8);
    const std::set<std::string> classes = [&summary] {
        std::set<std::string> names;
        for (auto& [name, count] : summary["classes"].items()) names.insert(name);
        return names;
    }();
    EXPECT_TRUE(classes.count("3")) << summary;  // captures
    EXPECT_TRUE(classes.count("4")) << summary;  // the blocked interface's alert
}

TEST(Watch, EtherTypeFilterDropsCapturedFrames) {
    // Only IPv6 may pass on the Ethernet interface: every capture carries 0x86dd.
    const Outcome outcome =
        RunOvixctl({"--json", "run", "ethertype-filter " + kEthernet + " allow 0x86dd",
                    "capture on " + kEthernet, "watch --count 12"});
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    size_t captures = 0;
    for (const Json& line : JsonLines(outcome.out)) {
        if (line.value("event", "") != "message" || line["class"] != 3) continue;
        ++captures;
        // Body: GUID (16), frame length (4), then the frame; its EtherType at frame byte 12.
        const std::string data = line["data"];
        EXPECT_EQ(data.substr(2 * (32 + 20 + 12), 4), "86dd") << data;
    }
    EXPECT_GT(captures, 0u);
}

TEST(Watch, SecondsLimitEndsAQuietWatch) {
    const Outcome outcome = RunOvixctl({"--json", "watch", "--seconds", "0.3"});
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    const std::vector<Json> lines = JsonLines(outcome.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_GE(lines.back()["seconds"].get<double>(), 0.3);
    EXPECT_EQ(lines.back()["count"], lines.size() - 1);
}

TEST(Watch, CtrlCEndsItWithTheSummary) {
    OvixctlProcess process({"watch"}, "");
    ASSERT_TRUE(process.WaitForOutput("#1  class", 10s));
    process.Interrupt();
    const Outcome outcome = process.Finish(10s);
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_NE(outcome.out.find("stopped by Ctrl-C\n"), std::string::npos) << outcome.out;
}

TEST(Watch, CtrlCInARunSkipsTheRest) {
    OvixctlProcess process({"run", "watch", "version"}, "");
    ASSERT_TRUE(process.WaitForOutput("#1  class", 10s));
    process.Interrupt();
    const Outcome outcome = process.Finish(10s);
    EXPECT_EQ(outcome.exitCode, 130);
    EXPECT_EQ(outcome.out.find("driver version"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.err.find("the remaining commands did not run"), std::string::npos);
}

TEST(Watch, ElapsedTimeGoesToATerminalOnly) {
    OvixctlProcess terminal({"watch", "--seconds", "0.5"}, "", true);
    const Outcome shown = terminal.Finish(10s);
    EXPECT_EQ(shown.exitCode, 0);
    EXPECT_NE(shown.err.find("\rwatch: "), std::string::npos) << shown.err;
    EXPECT_NE(shown.err.find(" s elapsed"), std::string::npos) << shown.err;

    const Outcome piped = RunOvixctl({"watch", "--seconds", "0.5"});
    EXPECT_EQ(piped.exitCode, 0);
    EXPECT_EQ(piped.err, "");
}

}  // namespace
