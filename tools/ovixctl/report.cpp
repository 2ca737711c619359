#include "report.h"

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

void PrintJsonLine(const Json& line) {
    std::cout << line.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n' << std::flush;
}

int Emit(const Report& report, bool json) {
    if (json) {
        Json line = Json::object();
        line["command"] = report.command;
        for (auto& [key, value] : report.fields.items()) line[key] = value;
        if (report.hasStatus) line["status"] = StatusJson(report.status);
        PrintJsonLine(line);
    } else if (report.status == 0) {
        for (const std::string& text : report.lines) std::cout << text << '\n';
        std::cout << std::flush;
    } else {
        std::cerr << "ovixctl: " << report.command;
        if (!report.subject.empty()) std::cerr << ' ' << report.subject;
        std::cerr << ": " << FormatStatus(report.status) << '\n';
        for (const std::string& text : report.details) std::cerr << "  " << text << '\n';
    }
    return report.exitCode >= 0 ? report.exitCode : ExitCodeForStatus(report.status);
}

}  // namespace ovixctl
