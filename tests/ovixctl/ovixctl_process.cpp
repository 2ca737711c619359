/*
 * Forks the tool with its three standard streams redirected, then gathers stdout and stderr
 * through one poll loop, Pump, so that neither can fill up and stall the child while the other is
 * read. The constructor writes all of the input and closes stdin before any output is read.
 * WaitForOutput and Finish both call Pump under a deadline and add to the same outcome, so Finish
 * also returns what an earlier wait has read. Signal belongs before Finish, which reaps the child
 * and gives up its pid.
 */
#include "ovixctl_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace {

void CheckSystem(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string(what) + " failed");
}

}  // namespace

OvixctlProcess::OvixctlProcess(const std::vector<std::string>& args, const std::string& input,
                               bool stderrTerminal) {
    int inPipe[2];
    int outPipe[2];
    int errPipe[2] = {-1, -1};
    CheckSystem(pipe(inPipe) == 0 && pipe(outPipe) == 0, "pipe");
    if (stderrTerminal) {
        // O_NOCTTY keeps the new terminal from becoming the test's controlling terminal. grantpt
        // and unlockpt must come before the other side is opened.
        const int master = posix_openpt(O_RDWR | O_NOCTTY);
        CheckSystem(master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0, "posix_openpt");
        const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
        CheckSystem(terminal >= 0, "open pts");
        // The master serves as the read end and the terminal as the write end, so the code below
        // treats them like a pipe.
        errPipe[0] = master;
        errPipe[1] = terminal;
    } else {
        CheckSystem(pipe(errPipe) == 0, "pipe");
    }
    child = fork();
    CheckSystem(child >= 0, "fork");
    if (child == 0) {
        dup2(inPipe[0], STDIN_FILENO);
        dup2(outPipe[1], STDOUT_FILENO);
        dup2(errPipe[1], STDERR_FILENO);
        // The child must not keep inPipe[1]: as a writer of its own stdin it would never see end
        // of file.
        for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) {
            close(fd);
        }
        std::vector<char*> argv{const_cast<char*>(OVIXCTL_PATH)};
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(OVIXCTL_PATH, argv.data());
        // _exit skips the exit handlers and stdio buffers copied from the parent, which must not
        // run or be flushed twice.
        _exit(127);
    }
    // While the parent held the write ends, its reads would never reach end of file.
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    outFd = outPipe[0];
    errFd = errPipe[0];
    // The scripts are small: the pipe takes them whole.
    if (!input.empty()) CheckSystem(write(inPipe[1], input.data(), input.size()) ==
                                        static_cast<ssize_t>(input.size()),
                                    "write");
    // Ends the child's stdin, so a `run -` script stops here.
    close(inPipe[1]);
}

// Cleans up when a test leaves before Finish; after Finish, child is -1 and nothing is killed.
OvixctlProcess::~OvixctlProcess() {
    if (child > 0) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    if (outFd >= 0) close(outFd);
    if (errFd >= 0) close(errFd);
}

// Closed streams are left out of fds, so `which` maps each slot back: with stdout closed, slot 0
// is stderr and which[0] is 1. A timeout also returns true, so callers must keep their own
// deadline.
bool OvixctlProcess::Pump(std::chrono::milliseconds wait) {
    pollfd fds[2];
    int count = 0;
    int* streams[2] = {&outFd, &errFd};
    std::string* sinks[2] = {&outcome.out, &outcome.err};
    int which[2];
    for (int i = 0; i < 2; ++i) {
        if (*streams[i] < 0) continue;
        fds[count] = {*streams[i], POLLIN, 0};
        which[count++] = i;
    }
    if (count == 0) return false;
    if (poll(fds, count, static_cast<int>(wait.count())) <= 0) return true;
    for (int k = 0; k < count; ++k) {
        if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char chunk[4096];
        const ssize_t got = read(fds[k].fd, chunk, sizeof chunk);
        if (got > 0) {
            sinks[which[k]]->append(chunk, static_cast<size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            // End of the pipe, or EIO once the terminal's last writer has gone.
            close(*streams[which[k]]);
            *streams[which[k]] = -1;
        }
    }
    return true;
}

bool OvixctlProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (outcome.out.find(text) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Gives up early once both streams are closed, since no more text can come.
        if (left.count() <= 0 || !Pump(std::min(left, std::chrono::milliseconds(100)))) {
            return outcome.out.find(text) != std::string::npos;
        }
    }
    return true;
}

void OvixctlProcess::Signal(int signal) { kill(child, signal); }

Outcome OvixctlProcess::Finish(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    bool exited = false;
    // Waits for the exit and for both streams to close, because output may still sit in the pipes
    // after the child has gone. Once it is reaped, waitpid must not be called again.
    while (std::chrono::steady_clock::now() < deadline) {
        const bool open = Pump(std::chrono::milliseconds(50));
        if (!exited) exited = waitpid(child, &status, WNOHANG) == child;
        if (exited && !open) break;
    }
    if (!exited) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    } else if (WIFEXITED(status)) {
        // A child ended by a signal, or killed just above, keeps the exit code -1.
        outcome.exitCode = WEXITSTATUS(status);
    }
    child = -1;
    return outcome;
}

Outcome RunOvixctl(const std::vector<std::string>& args, const std::string& input) {
    OvixctlProcess process(args, input);
    return process.Finish(std::chrono::seconds(30));
}
