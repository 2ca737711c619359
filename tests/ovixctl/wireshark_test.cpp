// The capture as Wireshark's own tools see it: tshark through the extcap in a Wireshark
// configuration folder of the test's own, tshark with the Lua dissector, capinfos. Every
// program runs in a shell under `timeout`, so a hang fails the test instead of stalling it.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>

#include "demo_fixture.h"

namespace {

struct ShellResult {
    int exitCode = -1;
    std::string out;
    std::string err;  // without tshark's warning about running as root
};

std::string ReadWhole(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::string Quoted(const std::string& text) {
    return "'" + std::regex_replace(text, std::regex("'"), "'\\''") + "'";
}

class Wireshark : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/ovixctl_wireshark_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        // Wireshark finds extcaps in the personal configuration folder, under HOME.
        const std::string extcap = folder + "/home/.config/wireshark/extcap";
        ASSERT_EQ(std::system(("mkdir -p " + Quoted(extcap)).c_str()), 0);
        ASSERT_EQ(symlink(OVIXCTL_PATH, (extcap + "/ovixctl").c_str()), 0);
    }
    void TearDown() override { std::system(("rm -rf " + Quoted(folder)).c_str()); }

    std::string File(const std::string& name) const { return folder + "/" + name; }

    // `script` in bash with pipefail, ovixctl as $OVIXCTL, the test's HOME, in the folder.
    ShellResult Shell(const std::string& script) const {
        const std::string errPath = File("stderr.txt");
        const std::string command = "cd " + Quoted(folder) + " && HOME=" + Quoted(folder + "/home") +
                                    " OVIXCTL=" + Quoted(OVIXCTL_PATH) + " LUA=" +
                                    Quoted(QUARNFD_LUA_PATH) + " timeout 60 bash -o pipefail -c " +
                                    Quoted(script) + " 2>" + Quoted(errPath);
        ShellResult result;
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe) return result;
        char buffer[4096];
        size_t got;
        while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, got);
        const int status = pclose(pipe);
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.err = std::regex_replace(ReadWhole(errPath),
                                        std::regex("Running as user \"root\"[^\n]*\n?"), "");
        return result;
    }

    // The lines of tshark's output, reading `file` with the dissector.
    std::vector<std::string> Decoded(const std::string& file, const std::string& options) const {
        const ShellResult result = Shell("tshark -X lua_script:\"$LUA\" -r " + Quoted(file) + " " + options);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        std::vector<std::string> lines;
        std::istringstream stream(result.out);
        for (std::string line; std::getline(stream, line);) lines.push_back(line);
        return lines;
    }

    // No packet of `file` is malformed or carries expert information above a note.
    void ExpectClean(const std::string& file) const {
        EXPECT_EQ(Decoded(file, "-Y '_ws.malformed or _ws.expert.severity > note'"),
                  std::vector<std::string>())
            << Shell("tshark -X lua_script:\"$LUA\" -r " + Quoted(file) + " -q -z expert").out;
    }

    std::string folder;
};

// A 32-bit number as little-endian hex bytes.
std::string Hex32(uint32_t value) {
    char text[9];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x", value & 0xFF, value >> 8 & 0xFF,
                  value >> 16 & 0xFF, value >> 24);
    return text;
}

const std::string kEthernetExtcap = "quarnfd-4F564958-0000-4000-8000-000000000001";

TEST_F(Wireshark, TsharkListsTheDriversInterfacesThroughTheExtcap) {
    const ShellResult listed = Shell("tshark -D");
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_EQ(listed.err, "");
    for (const std::string& expected :
         {kEthernetExtcap + " (quarnfd Ethernet (frames))",
          std::string("quarnfd-4F564958-0000-4000-8000-000000000002 (quarnfd Wi-Fi (frames))"),
          std::string("quarnfd-4F564958-0000-4000-8000-000000000003 (quarnfd vEthernet (Lab) (frames))"),
          std::string("quarnfd-messages (quarnfd driver messages)")}) {
        EXPECT_NE(listed.out.find(". " + expected + "\n"), std::string::npos) << listed.out;
    }
}

TEST_F(Wireshark, TsharkCapturesFramesAndMessagesLive) {
    // The frames interface switches capture on by default; four ticks show every sample frame.
    const ShellResult frames = Shell("tshark -i " + kEthernetExtcap + " -c 8 -w frames.pcapng");
    EXPECT_EQ(frames.exitCode, 0) << frames.err;
    EXPECT_EQ(frames.err.find("extcap"), std::string::npos) << frames.err;
    EXPECT_NE(Shell("capinfos -c -M frames.pcapng").out.find("Number of packets:   8\n"),
              std::string::npos);
    const std::vector<std::string> protocols = Decoded("frames.pcapng", "-T fields -e _ws.col.Protocol");
    EXPECT_EQ(std::set<std::string>(protocols.begin(), protocols.end()),
              (std::set<std::string>{"ARP", "DNS", "ICMP", "TCP"}));
    ExpectClean("frames.pcapng");

    // The messages interface, narrowed by a capture filter of classes.
    const ShellResult messages =
        Shell("tshark -i quarnfd-messages -f 'statistics or link' -c 5 -w messages.pcapng");
    EXPECT_EQ(messages.exitCode, 0) << messages.err;
    const std::vector<std::string> classes =
        Decoded("messages.pcapng", "-T fields -e quarnfd.class");
    EXPECT_EQ(classes, (std::vector<std::string>{"1", "1", "1", "1", "2"}));
}

// As Wireshark runs it: a configuration argument, one SIGTERM to the process, nothing on
// stderr. Not under `timeout`, which signals the process group too: a second SIGTERM ends
// ovixctl at once, and whether the file was finished before it came is up to the scheduler.
TEST_F(Wireshark, AnExtcapCaptureEndsCleanlyOnSigtermAndSaysNothing) {
    // The signal comes once the file holds a message (for at most 30 s): a link change, which
    // follows the statistics of its tick, so the interfaces' counts have come in by then.
    const ShellResult capture = Shell(
        "\"$OVIXCTL\" --capture --extcap-interface quarnfd-messages --fifo link.pcapng "
        "--classes link,alert --capture-on & pid=$!; "
        "for i in $(seq 300); do capinfos -c -M link.pcapng 2>/dev/null | "
        "grep 'packets: *[1-9]' >/dev/null && break; sleep 0.1; done; "
        "kill -TERM $pid; wait $pid; echo \"exit $?\"");
    EXPECT_EQ(capture.out, "exit 0\n");  // 143 had the signal ended it
    EXPECT_EQ(capture.err, "");
    const ShellResult read = Shell("capinfos -c -M link.pcapng");
    EXPECT_EQ(read.exitCode, 0) << read.err;
    // Only link changes, and every interface's statistics at the end.
    const std::vector<std::string> classes = Decoded("link.pcapng", "-T fields -e quarnfd.class");
    EXPECT_FALSE(classes.empty());
    EXPECT_EQ(std::set<std::string>(classes.begin(), classes.end()), std::set<std::string>{"2"});
    const std::string info = Shell("capinfos link.pcapng").out;
    EXPECT_EQ(CountOf(info, "Number of stat entries = 1\n"), 3u) << info;
}

TEST_F(Wireshark, TheExtcapChecksAndExplainsCaptureFilters) {
    struct Case {
        std::string interface;
        std::string filter;
        bool valid;
    };
    const Case kCases[] = {
        {"quarnfd-messages", "alert or link", true},
        {"quarnfd-messages", "statistics,4", true},
        {"quarnfd-messages", "tcp port 80", false},
        {kEthernetExtcap, "ipv4 or arp", true},
        {kEthernetExtcap, "0x86dd", true},
        {kEthernetExtcap, "alert", false},
    };
    for (const Case& test : kCases) {
        // Wireshark's check: no output means valid, any output is the reason it is not.
        const ShellResult checked = Shell("\"$OVIXCTL\" --extcap-interface " + test.interface +
                                          " --extcap-capture-filter " + Quoted(test.filter));
        EXPECT_EQ(checked.exitCode == 0, test.valid) << test.filter << checked.out;
        EXPECT_EQ(checked.out.empty(), test.valid) << test.filter << checked.out;
        if (!test.valid) {
            EXPECT_NE(checked.out.find("a quarnfd capture filter is a list of"), std::string::npos);
        }
    }
    const ShellResult refused = Shell("tshark -i quarnfd-messages -f 'tcp port 80' -c 1 -w x.pcapng");
    EXPECT_NE(refused.err.find("'tcp' is not a class"), std::string::npos) << refused.err;
    // A capture started with a filter it refuses, as Wireshark starts one when its own check of
    // the filter was too slow to answer: the FIFO's reader sees the end at once.
    const ShellResult released = Shell(
        "mkfifo refused.fifo && { \"$OVIXCTL\" --capture --extcap-interface quarnfd-messages "
        "--fifo refused.fifo --extcap-capture-filter 'tcp port 80' & } && "
        "timeout 20 cat refused.fifo; echo \"read $?\"; wait $!; echo \"exit $?\"");
    EXPECT_EQ(released.out, "read 0\nexit 2\n");
    EXPECT_NE(released.err.find("'tcp' is not a class"), std::string::npos) << released.err;
}

TEST_F(Wireshark, TheDissectorDecodesEveryClassOfASavedWatch) {
    const ShellResult watch = Shell(
        "\"$OVIXCTL\" -q run 'capture on Ethernet' 'block Wi-Fi' 'countermeasures on 3' "
        "'watch -c 16 -w all.pcapng'");
    ASSERT_EQ(watch.exitCode, 0) << watch.err;
    std::set<std::string> classes;
    for (const std::string& line : Decoded("all.pcapng", "-T fields -e quarnfd.class -e eth.type")) {
        classes.insert(line);
    }
    // Frames are on their Ethernet interfaces; the rest are driver messages.
    EXPECT_TRUE(classes.count("1\t")) << ::testing::PrintToString(classes);
    EXPECT_TRUE(classes.count("2\t"));
    EXPECT_TRUE(classes.count("4\t"));
    EXPECT_TRUE(classes.count("\t0x0800"));
    ExpectClean("all.pcapng");
    // Fields a display filter can use, and alerts as expert information.
    EXPECT_EQ(Decoded("all.pcapng", "-Y 'quarnfd.alert.reason == 1 && quarnfd.alert.dropped == 8' "
                                    "-T fields -e quarnfd.interface -e frame.comment"),
              (std::vector<std::string>{"4f564958-0000-4000-8000-000000000002\tinterface Wi-Fi"}));
    EXPECT_NE(Shell("tshark -X lua_script:\"$LUA\" -r all.pcapng -q -z expert,note").out.find(
                  "Security            QUARNFD  Wi-Fi alert: blocked, 8 frames dropped"),
              std::string::npos);
    // The driver's counts end the file as interface statistics.
    const std::string info = Shell("capinfos all.pcapng").out;
    EXPECT_EQ(CountOf(info, "Number of stat entries = 1\n"), 3u) << info;
}

// Messages no demo driver sends, in a classic pcap of link type USER0 written here.
TEST_F(Wireshark, TheDissectorFlagsBodiesThatAreNotTheirClasssLayout) {
    const std::string guid = "5849564f000000408000000000000001";
    auto message = [](uint32_t messageClass, const std::string& body) {
        const uint32_t length = static_cast<uint32_t>(32 + body.size() / 2);
        return Hex32(length) + Hex32(messageClass) + Hex32(7) + Hex32(200) + std::string(32, '0') +
               body;
    };
    struct Case {
        std::string message;
        std::string expert;  // the expert message, empty for a clean decoding
    };
    const std::string frame = "02005e4f100102005e00530788b50102";
    const Case kCases[] = {
        {message(1, guid + "0300000000000000" + "0000000000000000"), ""},
        {message(2, guid + "01000000" + "c0c62d00"), "link up, 300 Mbit/s"},
        {message(3, guid + "10000000" + frame), ""},
        {message(4, guid + "02000000" + "0900000000000000"), "alert: countermeasures, 9 frames dropped"},
        {message(1, guid), "statistics: 16 bytes, not a whole number of 32-byte entries"},
        {message(2, guid + "01000000"), "link change: 20 bytes, not 24"},
        {message(3, guid + "20000000" + frame), "capture: the frame length does not match the body"},
        {message(4, guid), "alert: 16 bytes, not 28"},
        {message(9, "0102"), "class 9"},
        {message(1, "").substr(8) , "shorter than the 32-byte header"},
    };
    std::string pcap = "d4c3b2a1020004000000000000000000ffff000093000000";
    for (const Case& test : kCases) {
        const uint32_t length = static_cast<uint32_t>(test.message.size() / 2);
        pcap += Hex32(0) + Hex32(0) + Hex32(length) + Hex32(length) + test.message;
    }
    {
        std::ofstream out(File("fixture.pcap"), std::ios::binary);
        for (size_t i = 0; i + 1 < pcap.size(); i += 2) {
            out.put(static_cast<char>(std::stoi(pcap.substr(i, 2), nullptr, 16)));
        }
    }
    const std::vector<std::string> lines =
        Decoded("fixture.pcap", "-T fields -E occurrence=l -e _ws.expert.message -e eth.type -e quarnfd.link.state");
    ASSERT_EQ(lines.size(), std::size(kCases));
    EXPECT_EQ(lines[0], "\t\t");
    EXPECT_EQ(lines[1], "link up, 300 Mbit/s\t\t1");
    EXPECT_EQ(lines[2], "\t0x88b5\t");  // the frame goes on to the Ethernet dissector
    for (size_t i = 3; i < std::size(kCases); ++i) {  // the expert message, first or only
        EXPECT_EQ(lines[i].substr(0, lines[i].find('\t')), kCases[i].expert) << i;
    }
    EXPECT_EQ(Decoded("fixture.pcap", "-Y quarnfd.malformed -T fields -e frame.number"),
              (std::vector<std::string>{"5", "6", "7", "8", "10"}));
}

TEST_F(Wireshark, WatchStreamsToTsharkAndLeavesAReadableFileWhenCutShort) {
    // Standard output is the capture: tshark reads it live and stops after 6 packets; the
    // closed pipe ends the watch quietly.
    const ShellResult piped =
        Shell("\"$OVIXCTL\" run 'capture on 1' 'watch -w -' | tshark -r - -c 6 -T fields -e frame.number");
    EXPECT_EQ(piped.exitCode, 0) << piped.err;
    EXPECT_EQ(piped.out, "1\n2\n3\n4\n5\n6\n");
    EXPECT_EQ(piped.err.find("ovixctl"), std::string::npos) << piped.err;

    // The text goes into a pipe that closes after one line: the file is complete up to there.
    const ShellResult cut = Shell("\"$OVIXCTL\" watch -w cut.pcapng | head -1");
    EXPECT_EQ(cut.exitCode, 0) << cut.err;
    const ShellResult read = Shell("capinfos -c -M cut.pcapng");
    EXPECT_EQ(read.exitCode, 0) << read.err;
    EXPECT_TRUE(std::regex_search(read.out, std::regex("Number of packets:   [1-9]"))) << read.out;

    // Killed outright once three packets are in: nothing flushed is lost.
    const ShellResult killed = Shell(
        "\"$OVIXCTL\" run 'capture on 1' 'watch -q -w killed.pcapng' & pid=$!; "
        "for i in $(seq 200); do n=$(capinfos -c -M killed.pcapng 2>/dev/null | sed -n 's/^Number of packets: *//p'); "
        "[ \"${n:-0}\" -ge 3 ] && break; sleep 0.1; done; kill -KILL $pid; wait $pid; "
        "capinfos -c -M killed.pcapng");
    EXPECT_TRUE(std::regex_search(killed.out, std::regex("Number of packets:   ([3-9]|[1-9][0-9])\n")))
        << killed.out << killed.err;
}

}  // namespace
