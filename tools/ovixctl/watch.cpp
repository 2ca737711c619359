// watch: register for notifications, print what arrives, withdraw.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "commands.h"
#include "console.h"
#include "elapsed.h"
#include "report.h"
#include "values.h"

namespace ovixctl {
namespace {

// Messages handed over from the library's dispatcher thread to the printing thread.
struct Inbox {
    std::mutex lock;
    std::condition_variable arrived;
    std::deque<std::vector<uint8_t>> messages;
};

void WINAPI OnNotification(void* message, void* context) {
    // The library lends the message without its length; the driver states it in the header.
    OVIX_NOTIFICATION_HEADER header;
    std::memcpy(&header, message, sizeof header);
    const DWORD length = std::clamp<DWORD>(header.MessageLength, OVIX_NOTIFICATION_HEADER_SIZE,
                                           OVIX_MAX_NOTIFICATION_SIZE);
    const uint8_t* bytes = static_cast<const uint8_t*>(message);
    Inbox& inbox = *static_cast<Inbox*>(context);
    {
        std::lock_guard<std::mutex> hold(inbox.lock);
        inbox.messages.emplace_back(bytes, bytes + length);
    }
    inbox.arrived.notify_one();
}

void PrintMessage(const Context& context, uint64_t index, DWORD messageClass,
                  const std::vector<uint8_t>& message) {
    if (context.json) {
        PrintJsonLine({{"command", "watch"},
                       {"event", "message"},
                       {"index", index},
                       {"class", messageClass},
                       {"length", message.size()},
                       {"data", HexString(message.data(), message.size())}});
        return;
    }
    std::printf("#%llu  class %u  %u bytes\n", static_cast<unsigned long long>(index),
                static_cast<unsigned>(messageClass), static_cast<unsigned>(message.size()));
    for (const std::string& line : HexDump(message.data(), message.size())) {
        std::printf("  %s\n", line.c_str());
    }
    std::fflush(stdout);
}

}  // namespace

int RunWatch(Context& context, const WatchLimits& limits) {
    Report report;
    report.command = "watch";
    void* handle = nullptr;
    if (!OpenHandle(context, report, handle)) return Emit(report, context.json);
    Inbox inbox;
    ElapsedLine elapsed("watch");
    report.status = context.api.RegisterNotification(handle, limits.mask, OnNotification, &inbox,
                                                     nullptr);
    if (report.status != 0) {
        report.details.push_back("OvixRegisterNotification failed");
        return Emit(report, context.json);
    }
    uint64_t count = 0;
    std::map<DWORD, uint64_t> byClass;
    bool interrupted = false;
    for (;;) {
        std::deque<std::vector<uint8_t>> batch;
        {
            std::unique_lock<std::mutex> hold(inbox.lock);
            inbox.arrived.wait_for(hold, std::chrono::milliseconds(100),
                                   [&inbox] { return !inbox.messages.empty(); });
            batch.swap(inbox.messages);
        }
        if (!batch.empty()) elapsed.Clear();
        for (const std::vector<uint8_t>& message : batch) {
            if (limits.count && count == limits.count) break;
            ++count;
            OVIX_NOTIFICATION_HEADER header;
            std::memcpy(&header, message.data(), sizeof header);
            ++byClass[header.MessageClass];
            PrintMessage(context, count, header.MessageClass, message);
        }
        if (limits.count && count == limits.count) break;
        if (limits.seconds > 0 && elapsed.Seconds() >= limits.seconds) break;
        if (InterruptRequested()) {
            interrupted = true;
            break;
        }
        elapsed.Update(std::to_string(count) + " messages");
    }
    const double seconds = elapsed.Seconds();
    elapsed.Clear();
    // Withdrawing stops the library's notification threads, so no callback follows it.
    context.api.RegisterNotification(handle, 0, nullptr, nullptr, nullptr);

    const double rate = seconds > 0 ? static_cast<double>(count) / seconds : 0;
    Json classes = Json::object();
    std::string classText;
    for (const auto& [messageClass, messages] : byClass) {
        classes[std::to_string(messageClass)] = messages;
        classText += (classText.empty() ? "" : ", ") + std::to_string(messageClass) + ": " +
                     std::to_string(messages);
    }
    report.fields["event"] = "summary";
    report.fields["count"] = count;
    report.fields["seconds"] = seconds;
    report.fields["rate"] = rate;
    report.fields["classes"] = classes;
    report.fields["interrupted"] = interrupted;
    char line[160];
    std::snprintf(line, sizeof line, "%llu message%s in %.2f s (%.1f per second)%s%s",
                  static_cast<unsigned long long>(count), count == 1 ? "" : "s", seconds, rate,
                  classText.empty() ? "" : "; by class: ", classText.c_str());
    report.lines.push_back(line);
    if (interrupted) report.lines.push_back("stopped by Ctrl-C");
    return Emit(report, context.json);
}

}  // namespace ovixctl
