// watch: register for notifications, print what arrives decoded, save the captured frames,
// withdraw.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "capture_file.h"
#include "commands.h"
#include "console.h"
#include "elapsed.h"
#include "messages.h"
#include "report.h"
#include "statuses.h"
#include "values.h"

namespace ovixctl {
namespace {

using Clock = std::chrono::system_clock;

// Without --count or --seconds a watch with --during ends this long after the last command,
// time enough for what it caused to come through.
constexpr std::chrono::milliseconds kDuringGrace{500};

struct Received {
    Clock::time_point time;
    std::vector<uint8_t> bytes;
};

// Messages handed over from the library's dispatcher thread to the printing thread.
struct Inbox {
    std::mutex lock;
    std::condition_variable arrived;
    std::deque<Received> messages;
};

void WINAPI OnNotification(void* message, void* context) {
    const Clock::time_point now = Clock::now();
    // The library lends the message without its length, but as long as the header states, up
    // to the largest message: reading that far stays inside it.
    OVIX_NOTIFICATION_HEADER header;
    std::memcpy(&header, message, sizeof header);
    const DWORD length = std::clamp<DWORD>(header.MessageLength, OVIX_NOTIFICATION_HEADER_SIZE,
                                           OVIX_MAX_NOTIFICATION_SIZE);
    const uint8_t* bytes = static_cast<const uint8_t*>(message);
    Inbox& inbox = *static_cast<Inbox*>(context);
    {
        std::lock_guard<std::mutex> hold(inbox.lock);
        inbox.messages.push_back({now, std::vector<uint8_t>(bytes, bytes + length)});
    }
    inbox.arrived.notify_one();
}

std::tm Broken(Clock::time_point time, bool utc) {
    const std::time_t seconds = Clock::to_time_t(time);
    std::tm parts{};
#ifdef _WIN32
    utc ? gmtime_s(&parts, &seconds) : localtime_s(&parts, &seconds);
#else
    utc ? gmtime_r(&seconds, &parts) : localtime_r(&seconds, &parts);
#endif
    return parts;
}

long Microseconds(Clock::time_point time) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count() %
        1000000);
}

// Local time of day as tcpdump prints it: 14:03:07.123456.
std::string TimeOfDay(Clock::time_point time) {
    const std::tm parts = Broken(time, false);
    char text[64];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%06ld", parts.tm_hour, parts.tm_min,
                  parts.tm_sec, Microseconds(time));
    return text;
}

// ISO 8601 in UTC: 2026-12-24T14:03:07.123456Z.
std::string IsoTime(Clock::time_point time) {
    const std::tm parts = Broken(time, true);
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  Microseconds(time));
    return text;
}

std::string ClassLabel(uint32_t messageClass) {
    const char* name = MessageClassName(messageClass);
    return name ? name : "class " + std::to_string(messageClass);
}

void PrintMessage(const Context& context, const WatchOptions& options, uint64_t index,
                  const Received& message, const DecodedMessage& decoded) {
    const std::vector<uint8_t>& bytes = message.bytes;
    if (context.output.json) {
        Json line = {{"command", "watch"},
                     {"event", "message"},
                     {"index", index},
                     {"time", IsoTime(message.time)},
                     {"sequence", decoded.sequence},
                     {"driverMilliseconds", decoded.milliseconds},
                     {"class", decoded.messageClass},
                     {"className", MessageClassName(decoded.messageClass)
                                       ? Json(MessageClassName(decoded.messageClass))
                                       : Json(nullptr)},
                     {"length", bytes.size()}};
        for (auto& [key, value] : decoded.fields.items()) line[key] = value;
        line["data"] = HexString(bytes.data(), bytes.size());
        line["status"] = StatusJson(0);
        PrintJsonLine(line);
        return;
    }
    std::string text = TimeOfDay(message.time) + " ";
    if (context.output.verbose) {
        text += "#" + std::to_string(decoded.sequence) + " +" +
                std::to_string(decoded.milliseconds) + "ms ";
    }
    char label[16];
    std::snprintf(label, sizeof label, "%-10s ", ClassLabel(decoded.messageClass).c_str());
    text += label + decoded.text;
    std::lock_guard<std::recursive_mutex> hold(OutputLock());
    std::printf("%s\n", text.c_str());
    // Unknown classes are shown whole; -x shows every message whole.
    if (options.hexDump || !decoded.known) {
        for (const std::string& line : HexDump(bytes.data(), bytes.size())) {
            std::printf("  %s\n", line.c_str());
        }
    }
    std::fflush(stdout);
}

// The --during commands, one after another on a thread of their own.
class DuringCommands {
public:
    DuringCommands(Context& context, const std::vector<Command>& commands)
        : context(context), commands(commands) {
        if (!commands.empty()) worker = std::thread(&DuringCommands::RunAll, this);
    }
    ~DuringCommands() { Join(); }

    void Join() {
        if (worker.joinable()) worker.join();
    }
    bool Finished() const { return commands.empty() || finished; }
    Clock::time_point FinishedAt() const { return finishedAt; }
    int ExitCode() const { return exitCode; }

private:
    void RunAll() {
        for (const Command& command : commands) {
            exitCode = RunCommand(context, command, true);
            if (exitCode != 0) break;
        }
        finishedAt = Clock::now();
        finished = true;
    }

    Context& context;
    const std::vector<Command>& commands;
    std::atomic<bool> finished{false};
    Clock::time_point finishedAt;
    int exitCode = 0;
    std::thread worker;
};

}  // namespace

int RunWatch(Context& context, const WatchOptions& options) {
    Report report;
    report.command = "watch";
    std::vector<InterfaceEntry> interfaces;
    std::string failedCall;
    // Names make the lines readable and the capture file's interfaces; a driver without a list
    // still has messages to show.
    if (ListInterfaces(context, interfaces, failedCall) != 0) interfaces.clear();
    void* handle = nullptr;
    if (!OpenHandle(context, report, handle)) return Emit(report, context);
    CaptureFile capture;
    std::string captureError;
    if (!options.writePath.empty() && !capture.Open(options.writePath, interfaces, captureError)) {
        report.status = kStatusCannotWrite;
        report.details.push_back(captureError);
        return Emit(report, context);
    }
    Inbox inbox;
    ElapsedLine elapsed("watch");
    report.status = context.api.RegisterNotification(handle, options.mask, OnNotification, &inbox,
                                                     nullptr);
    if (report.status != 0) {
        report.details.push_back("OvixRegisterNotification failed");
        return Emit(report, context);
    }
    DuringCommands during(context, options.during);
    uint64_t count = 0;
    uint64_t skipped = 0;
    std::map<uint32_t, uint64_t> byClass;
    bool interrupted = false;
    auto limitReached = [&] {
        if (options.count && count == options.count) return true;
        if (options.seconds > 0 && elapsed.Seconds() >= options.seconds) return true;
        return !options.count && options.seconds == 0 && !options.during.empty() &&
               during.Finished() && Clock::now() - during.FinishedAt() >= kDuringGrace;
    };
    while (captureError.empty()) {
        std::deque<Received> batch;
        {
            std::unique_lock<std::mutex> hold(inbox.lock);
            inbox.arrived.wait_for(hold, std::chrono::milliseconds(50),
                                   [&inbox] { return !inbox.messages.empty(); });
            batch.swap(inbox.messages);
        }
        if (!batch.empty()) elapsed.Clear();
        for (const Received& message : batch) {
            if (options.count && count == options.count) break;
            // Filtered by the header alone: a message not shown is not decoded.
            if (!options.classes.empty() &&
                std::find(options.classes.begin(), options.classes.end(),
                          MessageClassOf(message.bytes)) == options.classes.end()) {
                ++skipped;
                continue;
            }
            const DecodedMessage decoded = DecodeMessage(message.bytes, interfaces);
            ++count;
            ++byClass[decoded.messageClass];
            PrintMessage(context, options, count, message, decoded);
            if (decoded.isCapture && !options.writePath.empty() &&
                !capture.Write(decoded.frameInterface, message.time,
                               message.bytes.data() + decoded.frameOffset, decoded.frameLength,
                               captureError)) {
                break;
            }
        }
        if (limitReached()) break;
        if (InterruptRequested()) {
            interrupted = true;
            break;
        }
        elapsed.Update(Counted(count, "message", "messages"));
    }
    // The commands finish before the registration goes, so that nothing they cause is lost
    // half-way.
    during.Join();
    const double seconds = elapsed.Seconds();
    elapsed.Clear();
    // Withdrawing stops the library's notification threads, so no callback follows it.
    context.api.RegisterNotification(handle, 0, nullptr, nullptr, nullptr);
    if (captureError.empty()) capture.Close(captureError);

    const double rate = seconds > 0 ? static_cast<double>(count) / seconds : 0;
    Json classes = Json::object();
    std::string classText;
    for (const auto& [messageClass, messages] : byClass) {
        const std::string label = ClassLabel(messageClass);
        classes[std::to_string(messageClass)] = messages;
        classText += (classText.empty() ? "" : ", ") + label + " " + std::to_string(messages);
    }
    report.fields["event"] = "summary";
    report.fields["count"] = count;
    report.fields["skipped"] = skipped;
    report.fields["seconds"] = RoundedSeconds(seconds);
    report.fields["rate"] = std::round(rate * 10) / 10;
    report.fields["classes"] = classes;
    report.fields["interrupted"] = interrupted;
    char line[200];
    std::snprintf(line, sizeof line, "%s in %.2f s (%.1f per second)%s%s",
                  Counted(count, "message", "messages").c_str(), seconds, rate,
                  classText.empty() ? "" : ": ", classText.c_str());
    report.lines.push_back(line);
    if (skipped) report.lines.push_back(Counted(skipped, "message", "messages") + " of other classes not shown");
    if (!options.writePath.empty()) {
        report.fields["file"] = options.writePath;
        report.fields["format"] = capture.IsPcapng() ? "pcapng" : "pcap";
        report.fields["framesWritten"] = capture.Frames();
        report.lines.push_back(Counted(capture.Frames(), "frame", "frames") + " written to " +
                               options.writePath + (capture.IsPcapng() ? " (pcapng)" : " (pcap)"));
    }
    if (interrupted) report.lines.push_back("interrupted");
    if (!captureError.empty()) {
        report.status = kStatusCannotWrite;
        report.details.push_back(captureError);
    }
    const int exitCode = Emit(report, context);
    return exitCode != 0 ? exitCode : during.ExitCode();
}

}  // namespace ovixctl
