// The ovixctl samples of the README and of the man page are the tool's real output: each
// "$ COMMAND" in a sample block runs in a shell with ovixctl on the PATH, and what it prints
// must match the lines under it, with times of day, durations and rates left out.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include "demo_fixture.h"

namespace {

struct Sample {
    std::string file;  // the README or the man page
    size_t line = 0;
    std::string command;
    std::string expected;
};

// A line of a man page's example as it prints: roff's escapes undone.
std::string Unescaped(std::string line) {
    static const std::pair<std::regex, const char*> kEscapes[] = {
        {std::regex(R"(^\\&)"), ""}, {std::regex(R"(\\-)"), "-"}, {std::regex(R"(\\e)"), "\\"}};
    for (const auto& [pattern, replacement] : kEscapes) line = std::regex_replace(line, pattern, replacement);
    return line;
}

// Every block that opens with a "$ " line, command by command: Markdown's ``` blocks, or a man
// page's .EX/.EE examples.
std::vector<Sample> ReadSamples(const std::string& path) {
    std::ifstream file(path);
    std::vector<Sample> samples;
    std::string line;
    bool inBlock = false;
    bool sampleBlock = false;
    const bool manPage = path.size() > 2 && path.substr(path.size() - 2) == ".1";
    for (size_t number = 1; std::getline(file, line); ++number) {
        const bool fence = manPage ? line == ".EX" || line == ".EE" : line.rfind("```", 0) == 0;
        if (fence) {
            inBlock = !inBlock;
            sampleBlock = false;
            continue;
        }
        if (manPage) line = Unescaped(line);
        if (!inBlock) continue;
        if (line.rfind("$ ", 0) == 0) {
            sampleBlock = true;
            samples.push_back({path, number, line.substr(2), ""});
        } else if (sampleBlock) {
            samples.back().expected += line + "\n";
        }
    }
    return samples;
}

std::string Normalized(std::string text) {
    static const std::pair<std::regex, const char*> kVarying[] = {
        {std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)"), "TIME"},
        {std::regex(R"(\b\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}\b)"), "TIME"},
        {std::regex(R"(\b\d\d:\d\d:\d\d\.\d{6}\b)"), "TIME"},
        {std::regex(R"(in \d+\.\d\d s \(\d+\.\d per second\))"), "in DURATION"},
        {std::regex(R"(\(\d+\.\d s\))"), "(DURATION)"},
        {std::regex(R"x("(seconds|rate|driverMilliseconds)":[0-9.]+)x"), "\"$1\":N"},
        {std::regex(R"(driverinstaller-\d+(-\d)?\.log)"), "driverinstaller-N$1.log"},
        // The driver's milliseconds inside a message's header.
        {std::regex(R"x("data":"([0-9a-f]{24})[0-9a-f]{8})x"), "\"data\":\"$1MILLISEC"},
    };
    for (const auto& [pattern, replacement] : kVarying) {
        text = std::regex_replace(text, pattern, replacement);
    }
    return text;
}

std::vector<std::string> Lines(const std::string& text, bool sorted) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line)) lines.push_back(line);
    if (sorted) std::sort(lines.begin(), lines.end());
    return lines;
}

TEST(Readme, SamplesAreTheToolsRealOutput) {
    std::vector<Sample> samples = ReadSamples(README_PATH);
    ASSERT_GT(samples.size(), 3u) << "the README's samples were not found";
    const std::vector<Sample> reference = ReadSamples(MAN_PAGE_PATH);
    ASSERT_GT(reference.size(), 20u) << "the man page's samples were not found";
    samples.insert(samples.end(), reference.begin(), reference.end());
    // A folder of its own for the files samples write, with ovixctl on the PATH.
    char folder[] = "/tmp/ovixctl_readme_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string bin = std::string(folder) + "/bin";
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    ASSERT_EQ(symlink(OVIXCTL_PATH, (bin + "/ovixctl").c_str()), 0);
    int lastExit = 0;
    for (const Sample& sample : samples) {
        std::string output;
        if (sample.command == "echo $?") {
            output = std::to_string(lastExit) + "\n";
        } else {
            const std::string shell = "cd '" + std::string(folder) + "' && PATH='" + bin +
                                      "':\"$PATH\" timeout 60 sh -c '" +
                                      std::regex_replace(sample.command, std::regex("'"), "'\\''") +
                                      "' 2>&1";
            FILE* pipe = popen(shell.c_str(), "r");
            ASSERT_NE(pipe, nullptr);
            char buffer[4096];
            size_t got;
            while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
            const int status = pclose(pipe);
            lastExit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        // A watch and its --during commands print as things happen, in either order.
        const bool concurrent = sample.command.find("--during") != std::string::npos;
        EXPECT_EQ(Lines(Normalized(output), concurrent), Lines(Normalized(sample.expected), concurrent))
            << sample.file << " line " << sample.line << ": $ " << sample.command;
    }
    std::system(("rm -rf '" + std::string(folder) + "'").c_str());
}

}  // namespace
