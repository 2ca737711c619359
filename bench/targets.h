// How a figure is printed and held to its target, on both platforms alike.
#ifndef BENCH_TARGETS_H
#define BENCH_TARGETS_H

#include <string>

namespace bench {

enum class Bound { AtMost, AtLeast, None };

// Prints `NAME UNIT VALUE`, then `beside` when it is not empty; for a figure with a bound,
// appends its verdict line to `verdicts`. False when the target is missed.
bool ReportFigure(const char* name, const char* unit, double value, Bound bound, double target,
                  std::string* verdicts, const char* beside = "");

// Appends the line of a figure that could not be measured to `verdicts`.
void ReportUnmeasured(const char* name, std::string* verdicts);

}  // namespace bench

#endif
