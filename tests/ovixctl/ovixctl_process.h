// Runs the ovixctl binary as a user would, in a child process with its own pipes, and never
// waits for it longer than a time limit.
#ifndef TESTS_OVIXCTL_OVIXCTL_PROCESS_H
#define TESTS_OVIXCTL_OVIXCTL_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

struct Outcome {
    int exitCode = -1;  // -1 when the child did not exit normally in time (killed, crashed)
    std::string out;
    std::string err;
};

class OvixctlProcess {
public:
    // `stderrTerminal` puts the child's stderr on a pseudo-terminal instead of a pipe.
    OvixctlProcess(const std::vector<std::string>& args, const std::string& input,
                   bool stderrTerminal = false);
    ~OvixctlProcess();
    OvixctlProcess(const OvixctlProcess&) = delete;
    OvixctlProcess& operator=(const OvixctlProcess&) = delete;

    // Reads output until stdout holds `text`; false when the limit passes first.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit);
    void Signal(int signal);
    // Collects the rest of the output and the exit code; kills the child after the limit.
    Outcome Finish(std::chrono::milliseconds limit);

private:
    // Moves what is readable now into the outcome; false once both streams are closed.
    bool Pump(std::chrono::milliseconds wait);

    pid_t child = -1;
    int outFd = -1;
    int errFd = -1;
    Outcome outcome;
};

// Starts, feeds `input` on stdin, and finishes within 30 s.
Outcome RunOvixctl(const std::vector<std::string>& args, const std::string& input = "");

#endif
