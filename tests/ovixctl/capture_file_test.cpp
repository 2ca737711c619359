// watch --write: the capture file read back by Debian's tcpdump, as a user would open it.
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include "demo_fixture.h"

namespace {

// The test fills one list of these from ovixctl's JSON and one from tcpdump's output, then
// compares them field by field. Time and bytes stay text, so no rounding can hide a difference.
struct Frame {
    std::string time;  // seconds.microseconds since 1970, as tcpdump -tt prints them
    size_t length = 0;
    std::string hex;
};

// 2026-12-24T14:03:07.123456Z as tcpdump -tt shows it.
std::string EpochText(const std::string& iso) {
    // Zeroed first, since strptime sets only the fields its format names and stops before the
    // fraction.
    std::tm parts{};
    strptime(iso.c_str(), "%Y-%m-%dT%H:%M:%S", &parts);
    // timegm reads the fields as UTC whatever the host's time zone. The date, the T, the time and
    // the point take 20 characters, so the six digits of the example, 123456, start at index 20.
    return std::to_string(timegm(&parts)) + "." + iso.substr(20, 6);
}

// What tcpdump reads from the file: every frame's time, length and bytes.
std::vector<Frame> ReadWithTcpdump(const std::string& path, std::string& errors) {
    // 2>&1 puts tcpdump's complaints into the same pipe, where they end up in errors. The path
    // stands in single quotes and so must not contain one.
    const std::string command = "tcpdump -r '" + path + "' -tt -nn -e -xx 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    std::vector<Frame> frames;
    if (!pipe) return frames;
    // With -e the link layer comes first, and its length is the frame's.
    static const std::regex kHeader(R"(^(\d+\.\d{6}) .*?, length (\d+): [^\n]*\n?)");
    char buffer[4096];
    while (fgets(buffer, sizeof buffer, pipe)) {
        const std::string line(buffer);
        std::smatch match;
        // A hex dump line starts with a tab and its offset, as in "0x0010:". The part after the
        // colon is added to the latest frame, so a frame spread over several lines is joined in
        // order.
        if (line.rfind("\t0x", 0) == 0 && !frames.empty()) {
            frames.back().hex += HexDigits(line.substr(line.find(':') + 1));
        } else if (std::regex_match(line, match, kHeader)) {
            frames.push_back({match[1], std::stoul(match[2]), ""});
        } else if (line.find("reading from file") == std::string::npos) {
            // Whatever is neither a frame nor the opening banner counts as an error, so a mere
            // warning from tcpdump fails the test too.
            errors += line;
        }
    }
    const int status = pclose(pipe);
    if (status != 0) errors += "tcpdump exited with " + std::to_string(status) + "\n";
    return frames;
}

std::string FirstBytes(const std::string& path, size_t count) {
    std::ifstream file(path, std::ios::binary);
    // A missing or short file leaves zero bytes here, which show as "00" and match neither
    // format's magic.
    std::string bytes(count, '\0');
    file.read(&bytes[0], static_cast<std::streamsize>(count));
    std::string hex;
    static const char kDigits[] = "0123456789abcdef";
    // Unsigned, because a byte such as 0xd4 could otherwise be negative and index before kDigits.
    for (unsigned char c : bytes) {
        hex += kDigits[c >> 4];
        hex += kDigits[c & 0xF];
    }
    return hex;
}

class CaptureFileTest : public ::testing::TestWithParam<const char*> {};

TEST_P(CaptureFileTest, TcpdumpReadsBackEveryFrame) {
    ASSERT_EQ(std::system("command -v tcpdump >/dev/null"), 0)
        << "tcpdump is missing: scripts/setup-host.sh installs it";
    const std::string path = ::testing::TempDir() + "ovixctl_capture_" +
                             std::to_string(getpid()) + GetParam();
    const Outcome outcome =
        RunOvixctl({"--json", "run", "capture on --all",
                    "watch --class capture --count 7 --write " + path});
    ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
    std::vector<Frame> sent;
    for (const Json& line : JsonLines(outcome.out)) {
        if (line.value("event", "") == "summary") {
            EXPECT_EQ(line["framesWritten"], 7);
            EXPECT_EQ(line["format"], std::string(GetParam()) == ".pcap" ? "pcap" : "pcapng");
        }
        if (line.value("event", "") != "message") continue;
        const std::string data = line["data"];
        // Header (32 bytes) and capture record (20) come before the frame.
        sent.push_back({EpochText(line["time"]), line["frameLength"], data.substr(2 * 52)});
    }
    ASSERT_EQ(sent.size(), 7u);

    std::string errors;
    const std::vector<Frame> read = ReadWithTcpdump(path, errors);
    EXPECT_EQ(errors, "");
    // Must stop the test on a mismatch, as the loop below indexes both lists by the same i.
    ASSERT_EQ(read.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(read[i].time, sent[i].time) << "frame " << i;
        EXPECT_EQ(read[i].length, sent[i].length) << "frame " << i;
        EXPECT_EQ(read[i].hex, sent[i].hex) << "frame " << i;
    }
    // The format follows the extension: pcapng's section header or pcap's magic.
    EXPECT_EQ(FirstBytes(path, 4), std::string(GetParam()) == ".pcap" ? "d4c3b2a1" : "0a0d0d0a");
    std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Formats, CaptureFileTest, ::testing::Values(".pcapng", ".pcap"));

TEST(CaptureFile, AFileThatCannotBeCreatedSaysWhy) {
    const Outcome outcome = RunOvixctl({"watch", "--count", "1", "-w", "/nonexistent/x.pcapng"});
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_NE(outcome.err.find("cannot create '/nonexistent/x.pcapng': No such file or directory"),
              std::string::npos)
        << outcome.err;
}

}  // namespace
