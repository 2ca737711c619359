// What one command tells the user: a status, its fields for --json, and lines for people.
#ifndef OVIXCTL_REPORT_H
#define OVIXCTL_REPORT_H

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "session.h"

namespace ovixctl {

using Json = nlohmann::ordered_json;

struct Report {
    std::string command;       // the subcommand's name, "oid query" for instance
    std::string subject;       // what it acted on, for messages ("{GUID}"); may be empty
    uint32_t status = 0;
    Json fields = Json::object();    // the command's own members of its JSON line
    std::vector<std::string> lines;    // shown on stdout on success
    std::vector<std::string> details;  // shown on stderr after a failure
    int exitCode = -1;                 // -1: the status decides (ExitCodeForStatus)
    bool confirmation = false;         // the lines only confirm what was done: not with -q
    bool linesOnStderr = false;        // a summary, kept off stdout as tcpdump keeps it
};

// Prints the report the way the invocation asked for and returns the exit code it stands for.
// Text: the lines on stdout; after a failure "ovixctl: COMMAND SUBJECT: STATUS" and the details
// on stderr. JSON: one line {"command": ..., fields..., "status": {"code": N, "name": ...}}.
int Emit(const Report& report, const Context& context);

// {"code": 6, "name": "ERROR_INVALID_HANDLE"}; the name is null when unknown.
Json StatusJson(uint32_t status);
// Prints one compact JSON line on stdout and flushes it, so a reading script sees it at once.
void PrintJsonLine(const Json& line);
// Held while writing lines that belong together, since a watch prints while other commands run.
std::recursive_mutex& OutputLock();
// Seconds as a number with millisecond precision, for JSON.
double RoundedSeconds(double seconds);

}  // namespace ovixctl

#endif
