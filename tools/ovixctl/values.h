// Turning command-line words into the values the exports take, and those values back into text.
// Every parser throws UsageError with a one-line message that names the argument.
#ifndef OVIXCTL_VALUES_H
#define OVIXCTL_VALUES_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver_api.h"

namespace ovixctl {

// Bad arguments: reported as one line, exit code 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    std::string command;  // the subcommand it is about ("oid query"), when known
    std::string usage;    // that subcommand's usage line, when known
};

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}", braces optional, hex digits in either case.
GUID ParseGuid(const std::string& text, const char* what);
// Upper case with braces, as the platform prints GUIDs.
std::string FormatGuid(const GUID& guid);

// Decimal, or hexadecimal after 0x; no sign, no blanks; at most `max`.
uint64_t ParseUnsigned(const std::string& text, uint64_t max, const char* what);
// Positive seconds, with an optional fraction ("2", "0.5"), at most a day.
double ParseSeconds(const std::string& text, const char* what);
// Hex bytes, in groups separated by blanks, ':', '-' or ',' ("00 1a ff", "001aff", "00:1a:ff");
// every group holds an even number of digits.
std::vector<uint8_t> ParseHexBytes(const std::string& text, const char* what);

// Equal but for the case of ASCII letters.
bool SameIgnoringCase(const std::string& a, const std::string& b);
// "02:00:5e:4f:10:01": the six bytes at `mac`.
std::string FormatMac(const uint8_t* mac);
// "0x0800" style, for EtherTypes, OIDs and filter values.
std::string FormatHex(uint32_t value, int digits);
// Lower-case hex digits without separators, the form byte blocks take in JSON.
std::string HexString(const uint8_t* data, size_t length);
// Control characters and bytes outside ASCII as \xNN, so that text from a driver or an argument
// cannot drive the terminal.
std::string EscapeControl(const std::string& text);
// "1 message", "2 messages".
std::string Counted(uint64_t count, const char* singular, const char* plural);
// Classic 16 bytes per line: offset, the bytes in two groups of eight, and their printable text.
std::vector<std::string> HexDump(const uint8_t* data, size_t length);

}  // namespace ovixctl

#endif
