/*
 * Checks command-line words character by character and turns them into GUIDs, numbers, durations
 * and bytes, then renders such values as text for output. The parsers accept a word only as a
 * whole: any stray character leads to Reject, which throws, so a caller never sees a half-parsed
 * value. HexDigit does the digit work for GUIDs, integers and byte lists, while seconds go through
 * strtod once their characters are checked. The formatters hold no state and return fresh strings,
 * so calls need no particular order.
 */
#include "values.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace ovixctl {
namespace {

// Returns -1 for a non-digit, so callers must test the sign before they shift or store the result.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

[[noreturn]] void Reject(const char* what, const std::string& text, const std::string& why) {
    throw UsageError(std::string(what) + " '" + text + "' " + why);
}

bool IsSeparator(char c) { return c == ' ' || c == ':' || c == '-' || c == ','; }

}  // namespace

GUID ParseGuid(const std::string& text, const char* what) {
    static const char kShape[] = "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}";
    std::string body = text;
    // Braces come off only as a pair around exactly 36 characters. A lone brace leaves 37
    // characters, which the length test below refuses.
    if (body.size() == 38 && body.front() == '{' && body.back() == '}') body = body.substr(1, 36);
    uint8_t bytes[16] = {};
    size_t digits = 0;
    bool wellFormed = body.size() == 36;
    for (size_t i = 0; wellFormed && i < body.size(); ++i) {
        // Four dashes in 36 characters leave 32 digits, so digits / 2 stays within the 16 bytes.
        const bool dashHere = i == 8 || i == 13 || i == 18 || i == 23;
        if (dashHere) {
            wellFormed = body[i] == '-';
            continue;
        }
        const int value = HexDigit(body[i]);
        wellFormed = value >= 0;
        // Two digits build one byte: for "4f" it is first 0x04, then 0x04 << 4 | 0xF = 0x4F. A bad
        // digit is masked here, but wellFormed is already false and the result is discarded.
        bytes[digits / 2] = static_cast<uint8_t>(bytes[digits / 2] << 4 | (value & 0xF));
        ++digits;
    }
    if (!wellFormed) Reject(what, text, std::string("is not a GUID: expected ") + kShape);
    // The text is the GUID's fields in order; Data1..Data3 are numbers, Data4 raw bytes.
    GUID guid{};
    // The first byte in the text is the most significant one, so "12345678" gives 0x12345678
    // whatever the byte order of the machine.
    guid.Data1 = static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
                 static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
    guid.Data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
    guid.Data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
    for (int i = 0; i < 8; ++i) guid.Data4[i] = bytes[8 + i];
    return guid;
}

std::string FormatGuid(const GUID& guid) {
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0],
                  guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                  guid.Data4[6], guid.Data4[7]);
    return text;
}

uint64_t ParseUnsigned(const std::string& text, uint64_t max, const char* what) {
    // A bare "0x" is too short to count as hexadecimal. It is read as decimal and refused at the
    // 'x'.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const size_t start = hex ? 2 : 0;
    const uint64_t base = hex ? 16 : 10;
    if (text.size() == start) Reject(what, text, "is not a number");
    uint64_t value = 0;
    bool overflow = false;
    for (size_t i = start; i < text.size(); ++i) {
        const int digit = HexDigit(text[i]);
        // HexDigit also knows a to f, so the comparison with base is what keeps "1a" from passing
        // as decimal.
        if (digit < 0 || static_cast<uint64_t>(digit) >= base) {
            Reject(what, text, hex ? "is not a hexadecimal number" : "is not a number");
        }
        // Tested before multiplying, since unsigned arithmetic would wrap silently. With
        // 1844674407370955161 read so far, a final 5 just fits into 64 bits and a final 6 does
        // not. The flag lets the loop go on, so that a later bad character is still reported as
        // "not a number" and not as out of range.
        if (value > (UINT64_MAX - static_cast<uint64_t>(digit)) / base) overflow = true;
        value = value * base + static_cast<uint64_t>(digit);
    }
    if (overflow || value > max) {
        Reject(what, text, "is out of range (0.." + std::to_string(max) + ")");
    }
    return value;
}

double ParseSeconds(const std::string& text, const char* what) {
    constexpr double kMaxSeconds = 86400;
    size_t dots = 0;
    bool digits = false;
    for (char c : text) {
        if (c == '.') {
            ++dots;
        } else if (c >= '0' && c <= '9') {
            digits = true;
        } else {
            Reject(what, text, "is not a number of seconds");
        }
    }
    // Signs, exponents and words such as "inf" were refused in the loop. What is left to catch is
    // an empty word, a lone "." and a second dot; ".5" and "5." both pass.
    if (!digits || dots > 1) Reject(what, text, "is not a number of seconds");
    const double seconds = std::strtod(text.c_str(), nullptr);
    if (!(seconds > 0) || seconds > kMaxSeconds) {
        Reject(what, text, "is out of range (more than 0, at most 86400)");
    }
    return seconds;
}

// An empty word, or one of separators alone, yields an empty vector and no error.
std::vector<uint8_t> ParseHexBytes(const std::string& text, const char* what) {
    std::vector<uint8_t> bytes;
    size_t i = 0;
    while (i < text.size()) {
        if (IsSeparator(text[i])) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < text.size() && !IsSeparator(text[end])) ++end;
        // The even length guarantees that text[i + 1] below belongs to the same group. "001 aff"
        // is therefore refused, not regrouped into 00 1a ff.
        if ((end - i) % 2 != 0) Reject(what, text, "has a group with an odd number of hex digits");
        for (; i < end; i += 2) {
            const int high = HexDigit(text[i]);
            const int low = HexDigit(text[i + 1]);
            if (high < 0 || low < 0) Reject(what, text, "is not hex bytes (like '00 1a ff')");
            bytes.push_back(static_cast<uint8_t>(high << 4 | low));
        }
    }
    return bytes;
}

// `digits` is a minimum width: 0x800 with 4 gives "0x0800", while a larger value prints all its
// digits.
std::string FormatHex(uint32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*x", digits, static_cast<unsigned>(value));
    return text;
}

std::string HexString(const uint8_t* data, size_t length) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        text += kDigits[data[i] >> 4];
        text += kDigits[data[i] & 0xF];
    }
    return text;
}

bool SameIgnoringCase(const std::string& a, const std::string& b) {
    // Comparing the sizes first keeps std::equal from reading past the end of b. The casts matter
    // because tolower is undefined for negative char values.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string FormatMac(const uint8_t* mac) {
    char text[24];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2],
                  mac[3], mac[4], mac[5]);
    return text;
}

std::string EscapeControl(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        // Works byte by byte, so a UTF-8 "é" comes out as \xc3\xa9.
        if (byte >= 0x20 && byte < 0x7F) {
            escaped += c;
        } else {
            char code[8];
            std::snprintf(code, sizeof code, "\\x%02x", byte);
            escaped += code;
        }
    }
    return escaped;
}

std::string Counted(uint64_t count, const char* singular, const char* plural) {
    return std::to_string(count) + " " + (count == 1 ? singular : plural);
}

std::vector<std::string> HexDump(const uint8_t* data, size_t length) {
    std::vector<std::string> lines;
    for (size_t offset = 0; offset < length; offset += 16) {
        char line[96];
        int used = std::snprintf(line, sizeof line, "%04x ", static_cast<unsigned>(offset));
        std::string printable;
        for (size_t i = 0; i < 16; ++i) {
            if (i == 8) used += std::snprintf(line + used, sizeof line - used, " ");
            if (offset + i < length) {
                const uint8_t byte = data[offset + i];
                used += std::snprintf(line + used, sizeof line - used, " %02x", byte);
                printable += byte >= 0x20 && byte < 0x7F ? static_cast<char>(byte) : '.';
            } else {
                // Missing bytes of a short last line are filled with three blanks, the width of "
                // %02x", so the text column stays aligned.
                used += std::snprintf(line + used, sizeof line - used, "   ");
            }
        }
        lines.push_back(std::string(line) + "  |" + printable + "|");
    }
    return lines;
}

}  // namespace ovixctl
