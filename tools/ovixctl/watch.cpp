// watch: register for notifications (or read a capture file back), print what arrives decoded,
// save it for Wireshark, withdraw.
#include <algorithm>
#include <atomic>
#include <cerrno>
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
#include "capture_reader.h"
#include "commands.h"
#include "console.h"
#include "elapsed.h"
#include "messages.h"
#include "pcap_numbers.h"
#include "report.h"
#include "sim/quarnfd/message_formats.h"
#include "statuses.h"
#include "values.h"

namespace ovixctl {
namespace {

using Clock = std::chrono::system_clock;
namespace formats = quarnfd::messages;

// Without --count or --seconds a watch with --during ends this long after the last command,
// time enough for what it caused to come through.
constexpr std::chrono::milliseconds kDuringGrace{500};
// Two six-byte addresses and the two-byte EtherType, which Wanted reads at offsets 12 and 13.
constexpr size_t kEthernetHeader = 14;

// One message with its time of arrival, or of capture when read from a file. The bytes are a copy
// of its own, so it stays valid after the callback has returned.
struct Received {
    Clock::time_point time;
    std::vector<uint8_t> bytes;
};

// Messages handed over from the library's dispatcher thread to the printing thread.
struct Inbox {
    // Guards messages, which the callback fills and the loop in RunWatch empties.
    std::mutex lock;
    std::condition_variable arrived;
    std::deque<Received> messages;
};

// Runs on the library's thread, so it only copies the message into the inbox and wakes the loop in
// RunWatch; decoding, filtering and printing happen there. The context is the Inbox given at
// registration, which must live until the registration is withdrawn.
void WINAPI OnNotification(void* message, void* context) {
    // Taken before the lock, so that waiting for it does not shift the message's time.
    const Clock::time_point now = Clock::now();
    // The library lends the message without its length, but as long as the header states, up
    // to the largest message: reading that far stays inside it.
    OVIX_NOTIFICATION_HEADER header;
    std::memcpy(&header, message, sizeof header);
    // A stated length below the header's size is raised to it, since DecodeMessage and
    // MessageClassOf need a whole header.
    const DWORD length = std::clamp<DWORD>(header.MessageLength, OVIX_NOTIFICATION_HEADER_SIZE,
                                           OVIX_MAX_NOTIFICATION_SIZE);
    const uint8_t* bytes = static_cast<const uint8_t*>(message);
    Inbox& inbox = *static_cast<Inbox*>(context);
    {
        std::lock_guard<std::mutex> hold(inbox.lock);
        inbox.messages.push_back({now, std::vector<uint8_t>(bytes, bytes + length)});
    }
    // Notified after the lock is released, so the woken thread need not wait for it again.
    inbox.arrived.notify_one();
}

// Calendar fields in UTC or local time, down to whole seconds; callers add the fraction from
// Microseconds.
std::tm Broken(Clock::time_point time, bool utc) {
    const std::time_t seconds = Clock::to_time_t(time);
    std::tm parts{};
#ifdef _WIN32
    // The Windows functions take the result first and the time second, the POSIX ones below the
    // other way round.
    utc ? gmtime_s(&parts, &seconds) : localtime_s(&parts, &seconds);
#else
    utc ? gmtime_r(&seconds, &parts) : localtime_r(&seconds, &parts);
#endif
    return parts;
}

int64_t MicrosOf(Clock::duration duration) {
    return std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
}

// Only the part below a second, for the six digits after the point: 12.345678 s after the epoch
// gives 345678.
long Microseconds(Clock::time_point time) {
    return static_cast<long>(MicrosOf(time.time_since_epoch()) % 1000000);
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

// A span as tcpdump's -ttt and -ttttt print it: 00:00:00.200011.
std::string Span(Clock::duration duration) {
    // The system clock can be set back between two messages, and a file's records need not be in
    // order of time, so a negative span is shown as zero.
    const int64_t micros = std::max<int64_t>(0, MicrosOf(duration));
    // Hours are not folded into days: 90061.5 s has 90061 whole seconds and prints as
    // 25:01:01.500000.
    const int64_t seconds = micros / 1000000;
    char text[64];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld.%06lld",
                  static_cast<long long>(seconds / 3600), static_cast<long long>(seconds / 60 % 60),
                  static_cast<long long>(seconds % 60), static_cast<long long>(micros % 1000000));
    return text;
}

// The time at the start of a line, with its blank; empty for -t.
class TimeColumn {
public:
    explicit TimeColumn(TimeStamps form) : form(form) {}

    // Call it once for each printed line, in order, because it moves `previous` on. Messages that
    // are filtered out never get here, so SincePrevious measures from the last line shown, not
    // from the last message received.
    std::string Next(Clock::time_point time) {
        // The first line is measured against itself, so both span forms start at 00:00:00.000000.
        if (!started) first = previous = time;
        started = true;
        const std::tm parts = Broken(time, false);
        char text[80] = "";
        switch (form) {
            case TimeStamps::None:
                // Leaving before `previous` is updated does no harm, as the form is fixed for the
                // column's life and this one uses no earlier time.
                return "";
            case TimeStamps::TimeOfDay:
                std::snprintf(text, sizeof text, "%02d:%02d:%02d.%06ld", parts.tm_hour,
                              parts.tm_min, parts.tm_sec, Microseconds(time));
                break;
            case TimeStamps::EpochSeconds:
                std::snprintf(text, sizeof text, "%lld.%06ld",
                              static_cast<long long>(MicrosOf(time.time_since_epoch()) / 1000000),
                              Microseconds(time));
                break;
            case TimeStamps::DateAndTime:
                std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%06ld",
                              parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                              parts.tm_min, parts.tm_sec, Microseconds(time));
                break;
            case TimeStamps::SincePrevious:
                std::snprintf(text, sizeof text, "%s", Span(time - previous).c_str());
                break;
            case TimeStamps::SinceFirst:
                std::snprintf(text, sizeof text, "%s", Span(time - first).c_str());
                break;
        }
        previous = time;
        return std::string(text) + " ";
    }

private:
    const TimeStamps form;
    bool started = false;
    Clock::time_point first;
    Clock::time_point previous;
};

// A class without a name is shown by its number, "class 9" for instance, both in the lines and in
// the summary.
std::string ClassLabel(uint32_t messageClass) {
    const char* name = MessageClassName(messageClass);
    return name ? name : "class " + std::to_string(messageClass);
}

// A GUID's fields take up 16 bytes with no padding between them, so comparing the raw bytes
// compares the values.
bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// What one watch does with each message, from the driver or from a file: filter, decode, print,
// save; and what it counts for the summary.
class Watcher {
public:
    // Context, options and interfaces are kept as references and must outlive the watcher.
    // ReadBack relies on this: it adds to the list while the watcher is in use. With the capture
    // going to standard output no lines are printed, since text there would end up inside the
    // capture.
    Watcher(Context& context, const WatchOptions& options,
            const std::vector<InterfaceEntry>& interfaces)
        : context(context), options(options), interfaces(interfaces),
          timeColumn(options.timeStamps),
          printLines(!options.silent && !context.output.quiet &&
                     options.writePath != kStandardOutputPath) {}

    // Call it once before the first Take. Without -w it opens nothing and succeeds, and Take then
    // never calls Save.
    bool OpenCapture(std::string& error) {
        if (options.writePath.empty()) return true;
        std::vector<InterfaceEntry> described;
        // Only the interfaces chosen with -i are passed as the ones to describe; the full list
        // goes along as a separate argument.
        for (const InterfaceEntry& entry : interfaces) {
            if (Selected(entry.guid)) described.push_back(entry);
        }
        return capture.Open(options.writePath, described, interfaces, options.messagesFirst, error);
    }

    // False once the watch must end: the count is reached, or an output failed.
    bool Take(const Received& message) {
        // A call after the limit changes nothing, not even the number of skipped messages.
        if (LimitReached()) return false;
        const DecodedMessage decoded = DecodeMessage(message.bytes, interfaces);
        // Done before the filter, so the driver's counts reach the capture file even when --class
        // or -i keeps the message that carries them from being shown.
        NoteCounts(decoded);
        if (!Wanted(message, decoded)) {
            ++skipped;
            return true;
        }
        // Raised before printing, because Print gives it as the JSON index, which therefore starts
        // at 1 and counts wanted messages only.
        ++count;
        ++byClass[decoded.messageClass];
        // Saved first: a line that cannot be printed any more still has its message in the file.
        if (!options.writePath.empty() && !Save(message, decoded)) return false;
        if (printLines) Print(message, decoded);
        if (outputFailed) return false;
        // The message that reaches the limit is still saved and shown: with a count of 3 the third
        // wanted message is handled in full, and that same call returns false.
        return !LimitReached();
    }

    // A count of 0 means no limit.
    bool LimitReached() const { return options.count && count == options.count; }
    bool Failed() const { return !captureError.empty() || outputFailed; }
    uint64_t Count() const { return count; }

    // Ends the file; the summary and the failures go into `report`.
    void Finish(Report& report, double seconds, bool interrupted) {
        // Not closed again after a write error, so the first error is the one reported.
        if (!options.writePath.empty() && captureError.empty()) capture.Close(captureError);
        const bool readerGone = capture.ReaderGone() || outputReaderGone;
        // A file with a single packet spans 0 s; its rate is given as 0 instead of dividing by
        // zero.
        const double rate = seconds > 0 ? static_cast<double>(count) / seconds : 0;
        Json classes = Json::object();
        std::string classText;
        // The map is ordered, so classes appear by ascending number both in the JSON object and in
        // the text.
        for (const auto& [messageClass, messages] : byClass) {
            classes[std::to_string(messageClass)] = messages;
            classText += (classText.empty() ? "" : ", ") + ClassLabel(messageClass) + " " +
                         std::to_string(messages);
        }
        report.linesOnStderr = true;
        report.fields["event"] = "summary";
        report.fields["count"] = count;
        report.fields["skipped"] = skipped;
        report.fields["seconds"] = RoundedSeconds(seconds);
        // One decimal is kept: 7 messages in 3 s are 2.333 per second, scaled to 23.33, rounded to
        // 23 and given as 2.3.
        report.fields["rate"] = std::round(rate * 10) / 10;
        report.fields["classes"] = classes;
        report.fields["interrupted"] = interrupted;
        char line[200];
        std::snprintf(line, sizeof line, "%s in %.2f s (%.1f per second)%s%s",
                      Counted(count, "message", "messages").c_str(), seconds, rate,
                      classText.empty() ? "" : ": ", classText.c_str());
        report.lines.push_back(line);
        if (skipped) {
            report.lines.push_back(Counted(skipped, "message", "messages") + " of other classes or interfaces not shown");
        }
        if (!options.writePath.empty()) SummarizeCapture(report);
        if (interrupted) report.lines.push_back("interrupted");
        // Clears only the lines. The JSON fields stay, and so do the details added below, so a
        // failure is still reported.
        if (options.silent) report.lines.clear();
        // A reader that went away has what it wanted: the watch ends, and that is no failure.
        if (readerGone) return;
        // When the capture file and standard output have both failed, the file's error is the one
        // told. The status is the same for either.
        if (!captureError.empty()) {
            report.status = kStatusCannotWrite;
            report.details.push_back(captureError);
        } else if (outputFailed) {
            report.status = kStatusCannotWrite;
            report.details.push_back(outputError);
        }
    }

private:
    // Without -i every interface is selected.
    bool Selected(const GUID& guid) const {
        if (options.interfaces.empty()) return true;
        return std::any_of(options.interfaces.begin(), options.interfaces.end(),
                           [&guid](const auto& target) { return SameGuid(target->guid, guid); });
    }

    void NoteCounts(const DecodedMessage& decoded) {
        // The flags tell a count of zero from a count the message does not carry; only counts it
        // does carry are passed on.
        for (const DecodedMessage::Counts& counts : decoded.counts) {
            if (counts.hasReceived) capture.NoteReceived(counts.interfaceGuid, counts.received);
            if (counts.hasDropped) capture.NoteDropped(counts.interfaceGuid, counts.dropped);
        }
    }

    // The filters by class, interface and EtherType must all let a message through; a filter whose
    // option is empty lets everything through.
    bool Wanted(const Received& message, const DecodedMessage& decoded) const {
        // The class comes from the raw header, so a class without a known format can still be
        // chosen by its number.
        if (!options.classes.empty() &&
            std::find(options.classes.begin(), options.classes.end(),
                      MessageClassOf(message.bytes)) == options.classes.end()) {
            return false;
        }
        // A message that speaks of no interface passes whatever -i says. One that speaks of
        // several passes as soon as one of them is selected.
        if (!decoded.interfaces.empty() &&
            std::none_of(decoded.interfaces.begin(), decoded.interfaces.end(),
                         [this](const GUID& guid) { return Selected(guid); })) {
            return false;
        }
        // Applies to captured frames only: a link or alert message still passes when EtherTypes
        // are given.
        if (!options.etherTypes.empty() && decoded.isCapture) {
            // A frame cut shorter than its Ethernet header has no complete EtherType to compare,
            // and reading one could run past the message's end.
            if (decoded.frameLength < kEthernetHeader) return false;
            const uint8_t* frame = message.bytes.data() + decoded.frameOffset;
            // Network byte order, high byte first: 0x08 and 0x00 make 0x0800. In a VLAN-tagged
            // frame these two bytes are the tag's 0x8100, so that is the value compared.
            const uint16_t etherType = static_cast<uint16_t>(frame[12] << 8 | frame[13]);
            return std::find(options.etherTypes.begin(), options.etherTypes.end(), etherType) !=
                   options.etherTypes.end();
        }
        return true;
    }

    // The names of the interfaces a message speaks of, for the packet's comment.
    std::string InterfaceNames(const DecodedMessage& decoded) const {
        // Gives "interface A, B" with names from the list, a GUID standing in for an interface the
        // list lacks, and an empty text when the message speaks of none.
        std::string names;
        for (const GUID& guid : decoded.interfaces) {
            const InterfaceEntry* entry = FindInterface(interfaces, guid);
            names += (names.empty() ? "" : ", ") + (entry ? entry->name : FormatGuid(guid));
        }
        return names.empty() ? "" : "interface " + names;
    }

    bool Save(const Received& message, const DecodedMessage& decoded) {
        if (decoded.isCapture) {
            // Only the frame is written, without the driver's header and capture body before it;
            // frameOffset and frameLength from the decoder mark it out.
            return capture.WriteFrame(decoded.frameInterface, message.time,
                                      message.bytes.data() + decoded.frameOffset,
                                      decoded.frameLength, captureError);
        }
        // A format that holds frames only passes over other messages and counts that as success,
        // since false would end the watch in Take. The message is still counted and printed.
        if (!capture.HoldsMessages()) return true;
        return capture.WriteMessage(message.time, message.bytes, InterfaceNames(decoded),
                                    captureError);
    }

    void Print(const Received& message, const DecodedMessage& decoded) {
        const std::vector<uint8_t>& bytes = message.bytes;
        if (context.output.json) {
            Json line = {{"command", "watch"},
                         {"event", "message"},
                         {"index", count},
                         {"time", IsoTime(message.time)},
                         {"sequence", decoded.sequence},
                         {"driverMilliseconds", decoded.milliseconds},
                         {"class", decoded.messageClass},
                         {"className", MessageClassName(decoded.messageClass)
                                           ? Json(MessageClassName(decoded.messageClass))
                                           : Json(nullptr)},
                         {"length", bytes.size()}};
            // Added after the common members, so a decoded field with the same key as one of them
            // would replace its value.
            for (auto& [key, value] : decoded.fields.items()) line[key] = value;
            line["data"] = HexString(bytes.data(), bytes.size());
            line["status"] = StatusJson(0);
            PrintJsonLine(line);
            CheckOutput();
            return;
        }
        std::string text = timeColumn.Next(message.time);
        if (context.output.verbose) {
            text += "#" + std::to_string(decoded.sequence) + " +" +
                    std::to_string(decoded.milliseconds) + "ms ";
        }
        char label[16];
        std::snprintf(label, sizeof label, "%-10s ", ClassLabel(decoded.messageClass).c_str());
        text += label + decoded.text;
        // Held until the hex dump is out, so that a --during command printing from its own thread
        // cannot get between a line and its dump.
        std::lock_guard<std::recursive_mutex> hold(OutputLock());
        std::printf("%s\n", text.c_str());
        // Unknown classes are shown whole; --hex-dump shows every message whole, -x and -xx
        // the frame.
        auto dump = [](const uint8_t* data, size_t length) {
            for (const std::string& line : HexDump(data, length)) std::printf("  %s\n", line.c_str());
        };
        if (options.hexDump || !decoded.known) {
            dump(bytes.data(), bytes.size());
        } else if (options.frameHex && decoded.isCapture) {
            // -x leaves out the Ethernet header: a 60-byte frame is dumped from offset 14, 46
            // bytes long. The minimum keeps the subtraction below from wrapping: a 10-byte frame
            // skips 10 and dumps nothing.
            const size_t skip = options.frameHex == 1 ? std::min(decoded.frameLength, kEthernetHeader) : 0;
            dump(bytes.data() + decoded.frameOffset + skip, decoded.frameLength - skip);
        }
        // Flushing makes a failed write show up here, where CheckOutput can see it, and not at
        // some later line. It also lets a reader on a pipe see each message at once.
        std::fflush(stdout);
        CheckOutput();
    }

    // A failed write to standard output ends the watch, which reports it; a closed pipe ends
    // it quietly.
    void CheckOutput() {
        if (!std::ferror(stdout)) return;
        outputFailed = true;
        outputReaderGone = errno == EPIPE;
        outputError = std::string("cannot write to standard output: ") + std::strerror(errno);
        // The failure lives on in outputFailed and outputError, so the stream's own flag can be
        // reset.
        std::clearerr(stdout);
    }

    // Finish calls this after closing the file. It runs after a write error too, and then tells
    // how much had been written.
    void SummarizeCapture(Report& report) {
        const std::string where =
            options.writePath == kStandardOutputPath ? "standard output" : options.writePath;
        const char* format = capture.IsPcapng() ? "pcapng" : "pcap";
        report.fields["file"] = options.writePath;
        report.fields["format"] = format;
        report.fields["framesWritten"] = capture.Frames();
        report.fields["messagesWritten"] = capture.Messages();
        std::string what = Counted(capture.Frames(), "frame", "frames");
        if (capture.HoldsMessages()) {
            what += " and " + Counted(capture.Messages(), "other message", "other messages");
        }
        report.lines.push_back(what + " written to " + where + " (" + format +
                               (capture.HoldsMessages() ? ")" : ", which holds frames only)"));
    }

    Context& context;
    const WatchOptions& options;
    const std::vector<InterfaceEntry>& interfaces;
    TimeColumn timeColumn;
    const bool printLines;
    CaptureFile capture;
    // Empty as long as the capture file works; Failed and Finish take any text here as a failure.
    std::string captureError;
    bool outputFailed = false;
    bool outputReaderGone = false;
    std::string outputError;
    // Messages that passed the filter, which is what --count limits. Those it held back are in
    // `skipped`.
    uint64_t count = 0;
    uint64_t skipped = 0;
    std::map<uint32_t, uint64_t> byClass;
};

// The commands of --during, one after another on a thread of their own.
class DuringCommands {
public:
    DuringCommands(Context& context, const std::vector<Command>& commands)
        : context(context), commands(commands) {
        // Started in the body, when all members are initialised, since RunAll uses them at once.
        // Without commands there is no thread, and Join does nothing.
        if (!commands.empty()) worker = std::thread(&DuringCommands::RunAll, this);
    }
    // Destroying a std::thread that is still joinable ends the process, so an early way out of
    // RunWatch has to wait for the commands here.
    ~DuringCommands() { Join(); }

    void Join() {
        if (worker.joinable()) worker.join();
    }
    // True from the start when there are no commands. FinishedAt has a meaning only when there
    // were commands and this has returned true.
    bool Finished() const { return commands.empty() || finished; }
    Clock::time_point FinishedAt() const { return finishedAt; }
    int ExitCode() const { return exitCode; }

private:
    void RunAll() {
        for (const Command& command : commands) {
            // The first command that fails ends the sequence, and its exit code is kept. RunWatch
            // reads the code after Join, when the thread can no longer write it.
            exitCode = RunCommand(context, command, true);
            if (exitCode != 0) break;
        }
        // Stored before the flag: a thread that sees `finished` as true then also sees this time.
        // In the other order it could read the time while it is being written.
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

// Says on stderr why a file will get no frames, or nothing at all, before the watch waits.
void WarnOfAnEmptyCapture(const WatchOptions& options, const std::vector<InterfaceEntry>& interfaces) {
    // No warning when --during has commands, since one of them may switch capture on once the
    // watch has begun.
    if (options.writePath.empty() || !options.during.empty() || options.silent) return;
    const bool framesOnly = !options.writePath.empty() &&
                            options.writePath.size() >= 5 &&
                            SameIgnoringCase(options.writePath.substr(options.writePath.size() - 5), ".pcap");
    const bool classesKeepFrames =
        options.classes.empty() ||
        std::find(options.classes.begin(), options.classes.end(), formats::kCapture) !=
            options.classes.end();
    bool capturing = false;
    for (const InterfaceEntry& entry : interfaces) {
        const bool selected =
            options.interfaces.empty() ||
            std::any_of(options.interfaces.begin(), options.interfaces.end(),
                        [&entry](const auto& target) { return SameGuid(target->guid, entry.guid); });
        capturing |= selected && (entry.flags & OVIX_INTERFACE_CAPTURING);
    }
    std::string why;
    // Checked before the capturing state: when --class excludes captures, no frames are saved even
    // from an interface that is capturing.
    if (!classesKeepFrames) {
        why = "--class leaves out captured frames";
    } else if (!capturing) {
        why = options.interfaces.empty() ? "no interface is capturing"
                                         : "no interface chosen with -i is capturing";
    }
    if (why.empty()) return;
    const std::string file =
        options.writePath == kStandardOutputPath ? "standard output" : "'" + options.writePath + "'";
    std::fprintf(stderr, "ovixctl: watch: %s, so %s will get %s; switch capture on in the same "
                         "invocation: ovixctl run \"capture on INTERFACE\" \"watch -w FILE\"\n",
                 why.c_str(), file.c_str(),
                 framesOnly ? "nothing (a .pcap file holds frames only)"
                            : "the driver's other messages but no frames");
}

// A frame read from a file as the capture message the driver would have sent of it.
std::vector<uint8_t> CaptureMessage(const GUID& interfaceGuid, const std::vector<uint8_t>& frame) {
    // Fields not set below, such as the driver's sequence and time, stay zero, because a capture
    // file's frame does not bring them.
    formats::Header header{};
    formats::Capture body{};
    // The total of header, capture body and frame, which lie one after another in the message, so
    // DecodeMessage can handle it like one from the driver.
    header.MessageLength = static_cast<uint32_t>(sizeof header + sizeof body + frame.size());
    header.MessageClass = formats::kCapture;
    std::memcpy(body.InterfaceGuid, &interfaceGuid, sizeof body.InterfaceGuid);
    body.FrameLength = static_cast<uint32_t>(frame.size());
    std::vector<uint8_t> message(header.MessageLength);
    std::memcpy(message.data(), &header, sizeof header);
    std::memcpy(message.data() + sizeof header, &body, sizeof body);
    std::copy(frame.begin(), frame.end(), message.begin() + sizeof header + sizeof body);
    return message;
}

// A capture file's packets as messages: a frame becomes a capture message of its interface
// (named by the file's description, a GUID when ovixctl wrote it), a USER0 packet is a driver
// message already.
int ReadBack(Context& context, const WatchOptions& options, Report& report) {
    CaptureReader reader;
    std::string error;
    if (!reader.Open(options.readPath, error)) {
        report.status = kStatusInvalidData;
        report.details.push_back(error);
        return Emit(report, context);
    }
    std::vector<InterfaceEntry> interfaces;  // grows as the file describes them
    // Indexed by the file's interface number, so it gets an entry for each interface whatever its
    // link type. `interfaces` takes only the Ethernet ones and cannot be indexed that way.
    std::vector<GUID> guidOfInterface;
    // Holds a reference to the list, so an interface added in the loop below is known to the very
    // next Take.
    Watcher watcher(context, options, interfaces);
    std::string captureError;
    uint64_t otherLinkTypes = 0;
    CaptureReader::Record record;
    // The summary's time is the span of the capture, as the watch that wrote it saw it.
    Clock::time_point first{};
    // Both stay at the clock's zero when no packet is used, which makes the span 0 s.
    Clock::time_point last{};
    if (!watcher.OpenCapture(captureError)) {
        report.status = kStatusCannotWrite;
        report.details.push_back(captureError);
        return Emit(report, context);
    }
    // Interfaces are named as the file names them; the list grows as it describes them.
    while (reader.Next(record, error)) {
        // Several descriptions may come before one packet, so this catches up with all of them.
        // The size of guidOfInterface is the number of the next interface to add.
        while (guidOfInterface.size() < reader.Interfaces().size()) {
            const CaptureReader::Interface& described = reader.Interfaces()[guidOfInterface.size()];
            GUID guid{};
            try {
                guid = ParseGuid(described.description, "description");
            } catch (const UsageError&) {
                // A description that is no GUID gets one made from its position: the file's first
                // interface becomes 00000001 followed by zeros. Records of different interfaces
                // thus stay apart.
                guid.Data1 = static_cast<DWORD>(guidOfInterface.size() + 1);  // unique within the file
            }
            guidOfInterface.push_back(guid);
            InterfaceEntry entry;
            entry.guid = guid;
            entry.name = described.name.empty() ? FormatGuid(guid) : described.name;
            if (described.linkType == pcap::kLinkTypeEthernet) interfaces.push_back(entry);
        }
        const uint16_t linkType = reader.Interfaces()[record.interfaceId].linkType;
        Received message{record.time, {}};
        if (linkType == pcap::kLinkTypeUser0) {
            // One shorter than a header is shown as a message of no known layout.
            record.bytes.resize(std::max(record.bytes.size(), sizeof(formats::Header)));
            // The resize above pads a short packet with zeros and never shortens a longer one.
            message.bytes = record.bytes;
        } else if (linkType == pcap::kLinkTypeEthernet) {
            message.bytes = CaptureMessage(guidOfInterface[record.interfaceId], record.bytes);
        } else {
            ++otherLinkTypes;
            continue;
        }
        // The clock's zero stands for "no packet yet". The span also takes in packets the filter
        // then skips, but not those of other link types, which have already left the loop.
        if (first == Clock::time_point{}) first = record.time;
        last = record.time;
        if (!watcher.Take(message) || InterruptRequested()) break;
    }
    const double seconds = std::chrono::duration<double>(last - first).count();
    watcher.Finish(report, seconds, InterruptRequested());
    report.fields["read"] = options.readPath;
    if (otherLinkTypes) {
        report.lines.push_back(Counted(otherLinkTypes, "packet", "packets") +
                               " of other link types than Ethernet and USER0 not shown");
    }
    // A file that breaks off midway still gets its summary for what was read. The read error
    // becomes the status only if no write failure has been reported.
    if (report.status == 0 && !error.empty()) {
        report.status = kStatusInvalidData;
        report.details.push_back(error);
    }
    return Emit(report, context);
}

}  // namespace

int RunWatch(Context& context, const WatchOptions& options) {
    Report report;
    report.command = "watch";
    // Refused before a file or the driver is touched. The exit code is set by hand, so it is the
    // one for bad arguments whatever the status would fold into.
    if (context.output.json && options.writePath == kStandardOutputPath) {
        report.status = kStatusInvalidParameter;
        report.exitCode = kExitUsage;
        report.details.push_back("-w - puts the capture on standard output, where --json cannot go too");
        return Emit(report, context);
    }
    // Reading a file back needs no client handle, so it branches off before the driver is asked
    // for anything.
    if (!options.readPath.empty()) return ReadBack(context, options, report);
    std::vector<InterfaceEntry> interfaces;
    std::string failedCall;
    // Names make the lines readable and the capture file's interfaces; a driver without a list
    // still has messages to show.
    if (ListInterfaces(context, interfaces, failedCall) != 0) interfaces.clear();
    void* handle = nullptr;
    if (!OpenHandle(context, report, handle)) return Emit(report, context);
    Watcher watcher(context, options, interfaces);
    std::string captureError;
    // Opened before registering, so that a file that cannot be written ends the command with no
    // registration to withdraw.
    if (!watcher.OpenCapture(captureError)) {
        report.status = kStatusCannotWrite;
        report.details.push_back(captureError);
        return Emit(report, context);
    }
    WarnOfAnEmptyCapture(options, interfaces);
    // The callback gets this object's address, so it must stay alive until the registration is
    // withdrawn near the end of this function.
    Inbox inbox;
    ElapsedLine elapsed("watch");
    report.status = context.api.RegisterNotification(handle, options.mask, OnNotification, &inbox,
                                                     nullptr);
    if (report.status != 0) {
        report.details.push_back("OvixRegisterNotification failed");
        return Emit(report, context);
    }
    // Started only after registration has succeeded, so that notifications the commands cause find
    // the callback in place.
    DuringCommands during(context, options.during);
    bool interrupted = false;
    // Three ways to end: the count, the time limit, or the grace after the last --during command.
    // The last applies only without --count and --seconds: commands done at 2.0 s end the watch at
    // about 2.5 s. Finished is tested before FinishedAt, as the time may be read only then.
    auto limitReached = [&] {
        if (watcher.LimitReached()) return true;
        if (options.seconds > 0 && elapsed.Seconds() >= options.seconds) return true;
        return !options.count && options.seconds == 0 && !options.during.empty() &&
               during.Finished() && Clock::now() - during.FinishedAt() >= kDuringGrace;
    };
    while (!watcher.Failed()) {
        std::deque<Received> batch;
        {
            std::unique_lock<std::mutex> hold(inbox.lock);
            // The wait ends after 50 ms even without a message, so that a time limit, an interrupt
            // or finished commands are noticed on a quiet driver. The predicate also covers a
            // message that came before the wait began.
            inbox.arrived.wait_for(hold, std::chrono::milliseconds(50),
                                   [&inbox] { return !inbox.messages.empty(); });
            // The swap empties the inbox in one short step under the lock. Decoding and printing
            // follow outside it, so a slow terminal does not hold up the callback.
            batch.swap(inbox.messages);
        }
        if (!batch.empty()) elapsed.Clear();
        // Once Take returns false the rest of the batch is dropped, so a burst cannot carry the
        // watch past its count.
        for (const Received& message : batch) {
            if (!watcher.Take(message)) break;
        }
        if (limitReached() || watcher.Failed()) break;
        if (InterruptRequested()) {
            interrupted = true;
            break;
        }
        elapsed.Update(Counted(watcher.Count(), "message", "messages"));
    }
    // The commands finish before the registration goes, so that nothing they cause is lost
    // half-way.
    during.Join();
    // Read after the join, so the summary's time and rate include any wait for commands that were
    // still running.
    const double seconds = elapsed.Seconds();
    elapsed.Clear();
    // Withdrawing stops the library's notification threads, so no callback follows it.
    context.api.RegisterNotification(handle, 0, nullptr, nullptr, nullptr);
    watcher.Finish(report, seconds, interrupted);
    const int exitCode = Emit(report, context);
    // A failure of the watch itself comes first; otherwise the commands decide. A watch that ends
    // with 0 while a --during command returned 3 returns 3.
    return exitCode != 0 ? exitCode : during.ExitCode();
}

}  // namespace ovixctl
