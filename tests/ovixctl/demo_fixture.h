// What the tests know of the demo driver, and reading ovixctl's --json lines back.
#ifndef TESTS_OVIXCTL_DEMO_FIXTURE_H
#define TESTS_OVIXCTL_DEMO_FIXTURE_H

#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ovixctl_process.h"

using Json = nlohmann::json;

// The demo driver's interfaces, in the order it lists them.
inline const std::string kEthernet = "{4F564958-0000-4000-8000-000000000001}";
inline const std::string kWifi = "{4F564958-0000-4000-8000-000000000002}";
inline const std::string kLab = "{4F564958-0000-4000-8000-000000000003}";
inline const std::string kNoSuchInterface = "{4F564958-0000-4000-8000-0000000000FF}";

// Every line of stdout as one JSON value; fails the test on a line that does not parse.
inline std::vector<Json> JsonLines(const std::string& out) {
    std::vector<Json> lines;
    std::istringstream stream(out);
    std::string line;
    while (std::getline(stream, line)) {
        if (line.empty()) continue;
        Json parsed = Json::parse(line, nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << "not JSON: " << line;
        lines.push_back(parsed);
    }
    return lines;
}

// The one JSON line of a single command.
inline Json OnlyJsonLine(const Outcome& outcome) {
    std::vector<Json> lines = JsonLines(outcome.out);
    EXPECT_EQ(lines.size(), 1u) << outcome.out;
    return lines.empty() ? Json() : lines.front();
}

// The hex digits of bytes written with separators ("02005e 0800", "0x0000:  0200 5e00"), as
// the "data" field of a JSON line has them. Digits in either case; lower case out.
inline std::string HexDigits(const std::string& spaced) {
    std::string hex;
    for (char c : spaced) {
        if (std::isxdigit(static_cast<unsigned char>(c))) {
            hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    return hex;
}

inline size_t CountOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

#endif
