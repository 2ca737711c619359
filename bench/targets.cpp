#include "targets.h"

#include <cstdio>

namespace bench {

bool ReportFigure(const char* name, const char* unit, double value, Bound bound, double target,
                  std::string* verdicts, const char* beside) {
    std::printf("%s %s %.3f%s%s\n", name, unit, value, *beside != '\0' ? " " : "", beside);
    if (bound == Bound::None) return true;
    const bool met = bound == Bound::AtMost ? value <= target : value >= target;
    char line[160];
    std::snprintf(line, sizeof line, "  %s %.3f, target %s %.2f: %s\n", name, value,
                  bound == Bound::AtMost ? "at most" : "at least", target, met ? "met" : "MISSED");
    *verdicts += line;
    return met;
}

void ReportUnmeasured(const char* name, std::string* verdicts) {
    *verdicts += "  ";
    *verdicts += name;
    *verdicts += ": not measured, a benchmark behind it failed\n";
}

}  // namespace bench
