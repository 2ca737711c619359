/*
 * Turns a finished Report into output and an exit code. Emit chooses by output mode and status
 * between a JSON line, the plain lines and an error text on stderr, and PrintJsonLine writes the
 * JSON. Both hold the one lock from OutputLock while they write.
 */
#include "report.h"

#include <cmath>
#include <cstdio>
#include <iostream>

#include "statuses.h"

namespace ovixctl {

Json StatusJson(uint32_t status) {
    const char* name = StatusName(status);
    Json object = Json::object();
    object["code"] = status;
    object["name"] = name ? Json(name) : Json(nullptr);
    return object;
}

std::recursive_mutex& OutputLock() {
    // Recursive because Emit holds it while PrintJsonLine takes it again on the same thread.
    static std::recursive_mutex lock;
    return lock;
}

double RoundedSeconds(double seconds) { return std::round(seconds * 1000) / 1000; }

void PrintJsonLine(const Json& line) {
    std::lock_guard<std::recursive_mutex> hold(OutputLock());
    // With the replace handler, text that is not valid UTF-8 gets replacement characters; the
    // default handler would throw.
    std::cout << line.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n' << std::flush;
}

int Emit(const Report& report, const Context& context) {
    std::lock_guard<std::recursive_mutex> hold(OutputLock());
    if (context.output.json) {
        Json line = Json::object();
        line["command"] = report.command;
        for (auto& [key, value] : report.fields.items()) line[key] = value;
        if (report.status != 0 && !report.details.empty()) line["details"] = report.details;
        line["status"] = StatusJson(report.status);
        PrintJsonLine(line);
    } else if (report.status == 0) {
        std::ostream& out = report.linesOnStderr ? std::cerr : std::cout;
        if (!(report.confirmation && context.output.quiet)) {
            for (const std::string& text : report.lines) out << text << '\n';
        }
        out << std::flush;
    } else {
        std::cerr << "ovixctl: " << report.command;
        if (!report.subject.empty()) std::cerr << ' ' << report.subject;
        std::cerr << ": " << FormatStatus(report.status) << '\n';
        for (const std::string& text : report.details) std::cerr << "  " << text << '\n';
    }
    // An exitCode of zero or more overrides the status.
    return report.exitCode >= 0 ? report.exitCode : ExitCodeForStatus(report.status);
}

}  // namespace ovixctl
