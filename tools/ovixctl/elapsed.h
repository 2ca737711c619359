// Elapsed time of a long wait, on stderr and only when stderr is a terminal, so that logs and
// pipes stay clean.
#ifndef OVIXCTL_ELAPSED_H
#define OVIXCTL_ELAPSED_H

#include <chrono>
#include <string>

namespace ovixctl {

class ElapsedLine {
public:
    explicit ElapsedLine(std::string label);
    ~ElapsedLine() { Clear(); }
    ElapsedLine(const ElapsedLine&) = delete;
    ElapsedLine& operator=(const ElapsedLine&) = delete;

    // Redraws the line when a tenth of a second has passed since the last drawing.
    void Update(const std::string& extra = std::string());
    // Takes the line away, for instance before other output is printed.
    void Clear();
    double Seconds() const;

private:
    const std::string label;
    const bool enabled;
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point lastDrawn{};
    size_t drawnWidth = 0;
};

}  // namespace ovixctl

#endif
