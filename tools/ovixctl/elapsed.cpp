/*
 * Redraws one status line in place: each drawing returns to the line's start and blanks what a
 * longer one left, and Clear erases the line.
 */
#include "elapsed.h"

#include <cstdio>

#include "console.h"

namespace ovixctl {

ElapsedLine::ElapsedLine(std::string label) : label(std::move(label)), enabled(StderrIsTerminal()) {}

double ElapsedLine::Seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void ElapsedLine::Update(const std::string& extra) {
    if (!enabled) return;
    const auto now = std::chrono::steady_clock::now();
    // Keeps a tight polling loop from flooding the terminal; a call that comes too early draws
    // nothing.
    if (now - lastDrawn < std::chrono::milliseconds(100)) return;
    lastDrawn = now;
    char text[160];
    const int width = std::snprintf(text, sizeof text, "%s: %.1f s elapsed%s%s", label.c_str(),
                                    Seconds(), extra.empty() ? "" : ", ", extra.c_str());
    // Pad over whatever a longer earlier drawing left.
    std::fprintf(stderr, "\r%s%*s", text,
                 static_cast<int>(drawnWidth > static_cast<size_t>(width) ? drawnWidth - width : 0),
                 "");
    std::fflush(stderr);
    drawnWidth = static_cast<size_t>(width);
}

void ElapsedLine::Clear() {
    if (!enabled || drawnWidth == 0) return;
    std::fprintf(stderr, "\r%*s\r", static_cast<int>(drawnWidth), "");
    std::fflush(stderr);
    drawnWidth = 0;
    // Back to the clock's epoch, so that the next Update need not wait out the tenth of a second.
    lastDrawn = {};
}

}  // namespace ovixctl
