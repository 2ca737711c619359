/*
 * Answers device requests for the driver contract in memory. Dispatch logs and counts each
 * request, then picks its answer in a fixed order: the fail-everything status, a queued answer, a
 * standing answer, the default for the code. An answer completes at once, becomes a job for the
 * worker thread, or leaves the request parked until a message, a cancel or the test moves it on.
 * The StandInDriver methods at the end change or read this state under the same mutex. One
 * condition variable serves the worker and the waiting callers; functions named ...Locked expect
 * the mutex to be held already.
 */
#include "standin_driver.h"

#include "contract_rules.h"
#include "core/driver_contract.h"

#include <quarnfdapi.h>
#include <win32emu/schedule.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace quarnfd {

namespace {

using RequestPtr = std::shared_ptr<sim::IoRequest>;
using Clock = std::chrono::steady_clock;

constexpr DWORD OID_GEN_MAXIMUM_FRAME_SIZE = 0x00010106;
constexpr DWORD OID_GEN_LINK_SPEED = 0x00010107;
constexpr DWORD OID_802_3_CURRENT_ADDRESS = 0x01010102;

// Takes the object's raw bytes, padding included, so T must be trivially copyable.
template <class T>
Bytes BytesOf(const T& value) {
    Bytes bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

// Copies what fits of `data` into `capacity` bytes at `target`.
void WriteCut(BYTE* target, size_t capacity, const Bytes& data) {
    // The size test matters: an empty vector may give a null data pointer, which memcpy must not
    // receive even for zero bytes.
    size_t size = std::min(capacity, data.size());
    if (size != 0) std::memcpy(target, data.data(), size);
}

// Completes a request whose OID record is malformed, or too long for its output, with the
// driver's refusal; false when the record fits.
bool RefuseOidRecord(sim::IoRequest& request, const contract_rules::OidRecordShape& shape) {
    // After a false return, the header plus the announced data fits both input and output, which
    // is what lets the OID handlers write through SystemBuffer() without further checks.
    if (shape.fit == contract_rules::OidRecordShape::kFits) return false;
    request.Complete(shape.fit == contract_rules::OidRecordShape::kMalformed
                         ? ERROR_INVALID_PARAMETER
                         : ERROR_INSUFFICIENT_BUFFER,
                     0);
    return true;
}

contract_rules::OidRecordShape ShapeOf(const sim::IoRequest& request) {
    return contract_rules::ShapeOfOidRecord(request.ControlCode(), request.Input(),
                                            request.InputLength(), request.OutputLength());
}

bool RecordIsWellFormed(const sim::IoRequest& request) {
    return contract_rules::RecordIsWellFormed(request.ControlCode(), request.Input(),
                                              request.InputLength());
}

}  // namespace

// A request that stays pending sits in exactly one place: `pendingReads`, `held`,
// `heldCancellations` or a job. Whoever takes it out under `lock` becomes the one to complete it,
// and that keeps a request from being completed twice.
class StandInDriver::Driver final : public sim::DeviceDriver {
public:
    // The worker starts before this body runs. The body can still fill the fields without the
    // lock, because the worker looks only at `jobs_` and `stopping_`, and no other thread has the
    // object until it is registered.
    Driver() : worker_([this] { RunWorker(); }) {
        interfaceList = MakeInterfaceList(3);
        OVIX_VERSION defaultVersion = {1, 4, 2210};
        version = BytesOf(defaultVersion);
        oidValues[OID_GEN_MAXIMUM_FRAME_SIZE] = BytesOf(DWORD{1500});
        oidValues[OID_GEN_LINK_SPEED] = BytesOf(DWORD{10000000});  // 1 Gbit/s in 100 bit/s
        // The same address MakeInterfaceList gives its first entry, so the OID answer and the
        // interface list agree.
        oidValues[OID_802_3_CURRENT_ADDRESS] = Bytes{0x02, 0x00, 0x5E, 0x10, 0x00, 0x01};
    }

    // Stops the worker and lets go of every request, without completing any.
    void Stop() {
        {
            // Set under the lock because the worker tests the flag and starts waiting under that
            // lock; otherwise the notification could fall between the two and join would hang.
            std::lock_guard<std::mutex> guard(lock);
            stopping_ = true;
        }
        changed.notify_all();
        // Joined with the lock released, since the worker needs it to wake from its wait and leave
        // the loop. The thread can be joined only once, so Stop must run exactly once before the
        // Driver is destroyed.
        worker_.join();
        // Declared before the guard and so destroyed after it: the last references to the requests
        // go away once the mutex is free.
        std::deque<RequestPtr> dropped;
        std::lock_guard<std::mutex> guard(lock);
        dropped.swap(held);
        for (auto& request : pendingReads) dropped.push_back(std::move(request));
        for (auto& request : heldCancellations) dropped.push_back(std::move(request));
        for (auto& job : jobs_) dropped.push_back(std::move(job.request));
        pendingReads.clear();
        heldCancellations.clear();
        jobs_.clear();
    }

    void Dispatch(const RequestPtr& request) override {
        std::lock_guard<std::mutex> guard(lock);
        DWORD code = request->ControlCode();
        // Logged and counted before an answer is chosen, so requests that are refused or made to
        // fail show up too. The input is copied here, before an answer is written into the
        // request's buffer.
        log.push_back({code, Bytes(request->Input(), request->Input() + request->InputLength()),
                       request->OutputLength(), request->IssuingThreadId()});
        ++counts[code];
        changed.notify_all();
        // Comes before the scripted answers, so queued ones are not used up while every request is
        // failing.
        if (failEvery != ERROR_SUCCESS) {
            request->Complete(failEvery, 0);
            return;
        }
        if (std::optional<ScriptedAnswer> answer = TakeScriptedAnswerLocked(code)) {
            ApplyLocked(request, *answer);
            return;
        }
        AnswerByDefaultLocked(request);
    }

    void Cancel(const RequestPtr& request) override {
        TakeCancel(request);
        sim::SchedulingPoint("driver cancel");
    }

    // Takes the request from where it is parked, then completes it, delays it or holds it.
    // Removing a job first matters: otherwise the worker would later complete the same request
    // again.
    void TakeCancel(const RequestPtr& request) {
        std::lock_guard<std::mutex> guard(lock);
        ++cancellations;
        changed.notify_all();
        // A request the test took is the test's to finish.
        if (!TakeOutLocked(request)) return;
        // Holding wins over a delay when both are set. A delayed cancellation goes back into the
        // job list, now with the aborted status in place of its scripted result.
        if (holdCancellations)
            heldCancellations.push_back(request);
        else if (cancelDelay > Milliseconds(0))
            ScheduleLocked(request, ERROR_OPERATION_ABORTED, 0, cancelDelay);
        else
            request->Complete(ERROR_OPERATION_ABORTED, 0);
    }

    // Hands queued messages to pending reads, oldest first.
    void DeliverMessagesLocked() {
        // Each round removes one read, even when the message does not fit, so the loop ends. With
        // two pending 64-byte reads and one 100-byte message, both reads fail and the message
        // stays queued. Afterwards at least one of the two queues is empty, a state that holds
        // whenever the lock is free.
        while (!pendingReads.empty() && !messages.empty()) {
            RequestPtr read = std::move(pendingReads.front());
            pendingReads.pop_front();
            DeliverMessageLocked(*read);
        }
    }

    size_t CountLocked(DWORD code) const {
        // Looked up with find, as operator[] would insert an entry and cannot be used in a const
        // method.
        auto entry = counts.find(code);
        return entry == counts.end() ? 0 : entry->second;
    }

    mutable std::mutex lock;
    // Shared by the worker and by callers waiting on different conditions, hence notify_all
    // everywhere: a single wakeup could go to a thread whose condition has not changed.
    mutable std::condition_variable changed;

    // Guarded by `lock`.
    std::map<DWORD, std::deque<ScriptedAnswer>> queuedAnswers;
    std::map<DWORD, ScriptedAnswer> standingAnswers;
    // ERROR_SUCCESS means that the override is off.
    DWORD failEvery = ERROR_SUCCESS;
    // Requests parked by a Held answer, oldest first. Once the test takes one it is gone from
    // here, and a cancel no longer finds it.
    std::deque<RequestPtr> held;
    Bytes interfaceList;
    Bytes version;
    // A set request writes here as well, adding the OID if it is new, so a later query reads the
    // value back.
    std::map<DWORD, Bytes> oidValues;
    std::map<DWORD, OidAnswer> oidAnswers;
    std::deque<Bytes> messages;
    std::deque<RequestPtr> pendingReads;
    // A high-water mark: it rises as reads are parked and is not lowered when they complete.
    size_t mostPendingReads = 0;
    Milliseconds cancelDelay{0};
    bool holdCancellations = false;
    std::vector<RequestPtr> heldCancellations;
    size_t cancellations = 0;
    std::vector<LoggedRequest> log;
    std::map<DWORD, size_t> counts;

private:
    // A completion the worker still has to make. The shared pointer keeps the request alive until
    // then.
    struct Job {
        Clock::time_point due;
        RequestPtr request;
        DWORD status;
        DWORD bytes;
        bool uncheckedCount;
    };

    static void CompleteAs(sim::IoRequest& request, DWORD status, DWORD bytes, bool uncheckedCount) {
        if (uncheckedCount) {
            request.CompleteWithUncheckedCount(status, bytes);
        } else {
            request.Complete(status, bytes);
        }
    }

    // A queued answer is consumed, while a standing one is copied and stays. With one queued and
    // one standing answer for a code, the first request gets the queued one and later requests the
    // standing one.
    std::optional<ScriptedAnswer> TakeScriptedAnswerLocked(DWORD code) {
        auto queued = queuedAnswers.find(code);
        if (queued != queuedAnswers.end() && !queued->second.empty()) {
            ScriptedAnswer answer = std::move(queued->second.front());
            queued->second.pop_front();
            return answer;
        }
        auto standing = standingAnswers.find(code);
        if (standing != standingAnswers.end()) return standing->second;
        return std::nullopt;
    }

    void ApplyLocked(const RequestPtr& request, const ScriptedAnswer& answer) {
        // The output is written now for all three timings; only the completion waits. A held
        // request therefore already carries the scripted bytes when the test takes it.
        WriteCut(request->SystemBuffer(), request->OutputLength(), answer.output);
        // The default count is the full size of the scripted output, not the part that was copied:
        // 40 bytes scripted for a 16-byte output give a count of 40 here.
        DWORD bytes = answer.bytes.value_or(static_cast<DWORD>(answer.output.size()));
        switch (answer.timing) {
            case ScriptedAnswer::Timing::InDispatch:
                CompleteAs(*request, answer.status, bytes, answer.uncheckedCount);
                break;
            case ScriptedAnswer::Timing::Later:
                // Marked pending before it is scheduled. The worker cannot complete it before
                // Dispatch returns, even with a zero delay, because Dispatch holds the lock until
                // then.
                request->MarkPending();
                ScheduleLocked(request, answer.status, bytes, answer.delay, answer.uncheckedCount);
                break;
            case ScriptedAnswer::Timing::Held:
                request->MarkPending();
                held.push_back(request);
                changed.notify_all();
                break;
        }
    }

    void AnswerByDefaultLocked(const RequestPtr& request) {
        DWORD code = request->ControlCode();
        // A nonzero size identifies the requests that only need a length check; the codes in the
        // switch below either have no fixed size or return data.
        if (contract_rules::FixedInputSize(code) != 0) {
            Accept(*request, RecordIsWellFormed(*request));
            return;
        }
        switch (code) {
            case IOCTL_OVIX_ENUM_INTERFACES: AnswerWithBytes(*request, interfaceList); return;
            case IOCTL_OVIX_GET_VERSION: AnswerWithBytes(*request, version); return;
            case IOCTL_OVIX_START_NOTIFICATIONS:
            case IOCTL_OVIX_STOP_NOTIFICATIONS: request->Complete(ERROR_SUCCESS, 0); return;
            case IOCTL_OVIX_READ_NOTIFICATION:
                // Parking a read only when no message waits keeps delivery in order: a new read
                // cannot overtake an older one, since no read is pending while messages are
                // queued.
                if (messages.empty()) {
                    request->MarkPending();
                    pendingReads.push_back(request);
                    mostPendingReads = std::max(mostPendingReads, pendingReads.size());
                    changed.notify_all();
                } else {
                    DeliverMessageLocked(*request);
                }
                return;
            case IOCTL_OVIX_QUERY_OID:
            case IOCTL_OVIX_SET_OID: AnswerOidLocked(*request); return;
            case IOCTL_OVIX_METHOD_OID: AnswerMethodOidLocked(*request); return;
            case IOCTL_OVIX_SET_ETHERTYPE_FILTER:
            case IOCTL_OVIX_SEND_PACKET:
            case IOCTL_OVIX_ECHO: Accept(*request, RecordIsWellFormed(*request)); return;
            default: request->Complete(ERROR_INVALID_FUNCTION, 0); return;
        }
    }

    static void Accept(sim::IoRequest& request, bool wellFormed) {
        request.Complete(wellFormed ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER, 0);
    }

    // The whole answer, or 122 while the output buffer is shorter.
    static void AnswerWithBytes(sim::IoRequest& request, const Bytes& answer) {
        if (request.OutputLength() < answer.size()) {
            request.Complete(ERROR_INSUFFICIENT_BUFFER, 0);
            return;
        }
        WriteCut(request.SystemBuffer(), request.OutputLength(), answer);
        request.Complete(ERROR_SUCCESS, static_cast<DWORD>(answer.size()));
    }

    void DeliverMessageLocked(sim::IoRequest& read) {
        // A reference into the queue, so the message may be popped only after its bytes and size
        // have been used.
        const Bytes& message = messages.front();
        if (message.size() > read.OutputLength()) {
            // Kept for a later read with a larger buffer.
            read.Complete(ERROR_INVALID_USER_BUFFER, 0);
            return;
        }
        WriteCut(read.SystemBuffer(), read.OutputLength(), message);
        read.Complete(ERROR_SUCCESS, static_cast<DWORD>(message.size()));
        messages.pop_front();
    }

    // The counts an OID answer reports, and the status it completes with.
    struct OidResult {
        DWORD status;
        DWORD bytesWritten;
        DWORD bytesRead;
        DWORD bytesNeeded;
    };

    // Answers from the scripted answer or the value table into `data` (`capacity` bytes);
    // `fits` is how much of a value the caller's record can take.
    OidResult AnswerOidDataLocked(DWORD code, DWORD oid, BYTE* data, DWORD capacity, DWORD fits,
                                  DWORD inputLength) {
        // A scripted OID answer bypasses the value table entirely: a set that meets one stores
        // nothing, and its counts are returned as given.
        auto scripted = oidAnswers.find(oid);
        if (scripted != oidAnswers.end()) {
            const OidAnswer& answer = scripted->second;
            WriteCut(data, capacity, answer.data);
            return {answer.status, answer.bytesWritten, answer.bytesRead, answer.bytesNeeded};
        }
        if (code == IOCTL_OVIX_SET_OID) {
            // On a set, `data` still holds the caller's bytes, as the input lies in the same
            // buffer the answer will use. All `fits` bytes become the new value.
            oidValues[oid] = Bytes(data, data + fits);
            return {ERROR_SUCCESS, 0, fits, 0};
        }
        auto value = oidValues.find(oid);
        if (value == oidValues.end()) return {ERROR_NOT_SUPPORTED, 0, 0, 0};
        DWORD size = static_cast<DWORD>(value->second.size());
        // Nothing is written when the value is too long. A query for a 4-byte value with a 2-byte
        // buffer gets ERROR_MORE_DATA and a needed size of 4.
        if (size > fits) return {ERROR_MORE_DATA, 0, inputLength, size};
        WriteCut(data, capacity, value->second);
        return {ERROR_SUCCESS, size, inputLength, 0};
    }

    // Query and set: the answer goes into the caller's record, whose counts tell the caller
    // what happened even when the status is ERROR_MORE_DATA.
    void AnswerOidLocked(sim::IoRequest& request) {
        if (RefuseOidRecord(request, ShapeOf(request))) return;
        OVIX_OID_REQUEST record;
        // The result can be ignored because the check above has shown that a whole record is
        // there. The local copy is edited and later written back over the header.
        contract_rules::ReadRecord(request.Input(), request.InputLength(), &record);
        BYTE* data = request.SystemBuffer() + sizeof record;
        OidResult result =
            AnswerOidDataLocked(request.ControlCode(), record.Oid, data,
                                record.InformationBufferLength, record.InformationBufferLength, 0);
        // This record has a single count field for both directions, so a set reports the bytes it
        // read there: setting 4 bytes returns BytesWritten = 4.
        record.BytesWritten =
            request.ControlCode() == IOCTL_OVIX_QUERY_OID ? result.bytesWritten : result.bytesRead;
        record.BytesNeeded = result.bytesNeeded;
        CompleteRecord(request, record, result.status);
    }

    void AnswerMethodOidLocked(sim::IoRequest& request) {
        const contract_rules::OidRecordShape shape = ShapeOf(request);
        if (RefuseOidRecord(request, shape)) return;
        OVIX_METHOD_OID_REQUEST record;
        contract_rules::ReadRecord(request.Input(), request.InputLength(), &record);
        const DWORD dataSize = shape.dataCapacity;
        BYTE* data = request.SystemBuffer() + sizeof record;
        // Capacity and fit differ here because input and output share one buffer. With an input
        // length of 8 and an output length of 4, scripted data may fill 8 bytes, but a 6-byte
        // table value exceeds the 4 and answers ERROR_MORE_DATA with 6 needed.
        OidResult result = AnswerOidDataLocked(request.ControlCode(), record.Oid, data, dataSize,
                                               record.OutputBufferLength,
                                               record.InputBufferLength);
        record.BytesWritten = result.bytesWritten;
        record.BytesRead = result.bytesRead;
        record.BytesNeeded = result.bytesNeeded;
        CompleteRecord(request, record, result.status);
    }

    template <class Record>
    static void CompleteRecord(sim::IoRequest& request, const Record& record, DWORD status) {
        std::memcpy(request.SystemBuffer(), &record, sizeof record);
        // When the status copies data back, the count is the whole output length rather than
        // header plus value, so the updated header and data both reach the caller; otherwise it is
        // 0.
        request.Complete(status, sim::CompletionCopiesBack(status) ? request.OutputLength() : 0);
    }

    // Takes the request out of whatever holds it here; false when nothing did.
    bool TakeOutLocked(const RequestPtr& request) {
        auto takeFrom = [&](auto& container) {
            auto found = std::find(container.begin(), container.end(), request);
            if (found == container.end()) return false;
            container.erase(found);
            return true;
        };
        // `heldCancellations` is not searched, so a second cancel of a request waiting there is
        // counted but does not park it twice.
        if (takeFrom(pendingReads) || takeFrom(held)) return true;
        auto job = std::find_if(jobs_.begin(), jobs_.end(),
                                [&](const Job& each) { return each.request == request; });
        if (job == jobs_.end()) return false;
        jobs_.erase(job);
        return true;
    }

    void ScheduleLocked(const RequestPtr& request, DWORD status, DWORD bytes, Milliseconds delay,
                        bool uncheckedCount = false) {
        jobs_.push_back({Clock::now() + delay, request, status, bytes, uncheckedCount});
        changed.notify_all();
    }

    // Runs the jobs in order of due time. It holds the lock except while waiting, so a cancel
    // either removes a job before it runs or finds it gone.
    void RunWorker() {
        std::unique_lock<std::mutex> guard(lock);
        while (!stopping_) {
            if (jobs_.empty()) {
                // No predicate is needed: the loop tests everything again after any wakeup,
                // including a spurious one.
                changed.wait(guard);
                continue;
            }
            // Searched afresh each round, as a new job may be due sooner: while waiting for a job
            // due in 50 ms, one scheduled for 10 ms wakes the worker and goes first. Among equal
            // times the earliest scheduled wins.
            auto next = std::min_element(jobs_.begin(), jobs_.end(), [](const Job& a, const Job& b) {
                return a.due < b.due;
            });
            if (next->due > Clock::now()) {
                // A copy: the wait lets go of the lock, and a job scheduled meanwhile may move
                // every job in the vector.
                const Clock::time_point due = next->due;
                changed.wait_until(guard, due);
                continue;
            }
            // Moved out before the erase, which would otherwise destroy the job and shift the
            // others over it.
            Job job = std::move(*next);
            jobs_.erase(next);
            CompleteAs(*job.request, job.status, job.bytes, job.uncheckedCount);
        }
    }

    std::vector<Job> jobs_;
    bool stopping_ = false;
    std::thread worker_;  // last: it starts once everything above exists
};

// Registration comes last, once the Driver is fully built and ready for Dispatch.
StandInDriver::StandInDriver() : driver_(std::make_shared<Driver>()) {
    sim::RegisterDevice(kDevicePath, driver_);
}

StandInDriver::~StandInDriver() {
    // Unregistered before Stop, because after Stop no worker is left to run a delayed completion.
    sim::UnregisterDevice(kDevicePath);
    driver_->Stop();
}

// Affects requests dispatched from now on; one already pending keeps the answer it was given.
void StandInDriver::QueueAnswer(DWORD controlCode, ScriptedAnswer answer) {
    std::lock_guard<std::mutex> guard(driver_->lock);
    driver_->queuedAnswers[controlCode].push_back(std::move(answer));
}

void StandInDriver::SetStandingAnswer(DWORD controlCode, ScriptedAnswer answer) {
    std::lock_guard<std::mutex> guard(driver_->lock);
    driver_->standingAnswers[controlCode] = std::move(answer);
}

void StandInDriver::ClearStandingAnswer(DWORD controlCode) {
    std::lock_guard<std::mutex> guard(driver_->lock);
    driver_->standingAnswers.erase(controlCode);
}

void StandInDriver::FailEveryRequest(DWORD status) {
    std::lock_guard<std::mutex> guard(driver_->lock);
    driver_->failEvery = status;
}

std::shared_ptr<sim::IoRequest> StandInDriver::TakeHeldRequest(DWORD controlCode,
                                                               Milliseconds timeout) {
    std::unique_lock<std::mutex> guard(driver_->lock);
    auto& held = driver_->held;
    auto withCode = [&] {
        return std::find_if(held.begin(), held.end(), [&](const RequestPtr& request) {
            return request->ControlCode() == controlCode;
        });
    };
    // The predicate is tested before the first wait, so a request already held is returned at
    // once, even with a zero timeout.
    if (!driver_->changed.wait_for(guard, timeout, [&] { return withCode() != held.end(); }))
        return nullptr;
    // Searched again for an iterator to erase; the lock has been held since the predicate
    // succeeded, so the match is still there.
    auto found = withCode();
    RequestPtr request = std::move(*found);
    held.erase(found);
    return request;
}

void StandInDriver::SetInterfaceList(Bytes list) {
    std::lock_guard<std::mutex> guard(driver_->lock);
    driver_->interfaceList = std::move(list);
}

Bytes StandInDriver::MakeInterfaceList(size_t count) {
    // The entries start at the offset of the member, not after sizeof the list type, which would
    // already include it. A count of 0 gives just the part before the entries.
    constexpr size_t kEntriesOffset = offsetof(OVIX_INTERFACE_INFO_LIST, Interfaces);
    Bytes list(kEntriesOffset + count * sizeof(OVIX_INTERFACE_INFO));
    DWORD listCount = static_cast<DWORD>(count);
    std::memcpy(list.data(), &listCount, sizeof listCount);
    for (size_t i = 0; i < count; ++i) {
        OVIX_INTERFACE_INFO entry = {};
        // The index goes into each identity: i = 2 gives a GUID starting 6F1C0002 and ending in
        // 02, a MAC address ending in 03 and the name "Ethernet 3". The last bytes wrap after 256
        // entries, but the first GUID field keeps the GUIDs distinct.
        entry.InterfaceGuid = {0x6F1C0000u + static_cast<uint32_t>(i), 0x51A7, 0x4E2B,
                               {0x9C, 0x3D, 0x00, 0x15, 0x5D, 0x00, 0x00, static_cast<BYTE>(i)}};
        entry.Mtu = 1500;
        const BYTE mac[6] = {0x02, 0x00, 0x5E, 0x10, 0x00, static_cast<BYTE>(i + 1)};
        std::memcpy(entry.MacAddress, mac, sizeof mac);
        std::snprintf(entry.FriendlyName, sizeof entry.FriendlyName, "Ethernet %zu", i + 1);
        std::memcpy(list.data() + kEntriesOffset + i * sizeof entry, &entry, sizeof entry);
    }
    return list;
}

void StandInDriver::SetVersion(Bytes version) {
    std::lock_guard<std::mutex> guard(driver_->lock);
    driver_->version = std::move(version);
}

void StandInDriver::SetOidValue(DWORD oid, Bytes value) {
    std::lock_guard<std::mutex> guard(driver_->lock);
    driver_->oidValues[oid] = std::move(value);
}

// Stays in force until replaced, and hides whatever SetOidValue stores for the same OID.
void StandInDriver::SetOidAnswer(DWORD oid, OidAnswer answer) {
    std::lock_guard<std::mutex> guard(driver_->lock);
    driver_->oidAnswers[oid] = std::move(answer);
}

// Queuing and delivery happen under one lock, so no read can be parked between them. The
// scheduling point is reached only after the lock is released.
void StandInDriver::QueueMessage(Bytes message) {
    {
        std::lock_guard<std::mutex> guard(driver_->lock);
        driver_->messages.push_back(std::move(message));
        driver_->DeliverMessagesLocked();
    }
    sim::SchedulingPoint("driver message");
}

// The counting pattern is written first and the header laid over it. For a length of 300 the first
// bytes are 2C 01 00 00, offset 8 holds 8 and offset 256 holds 0 again. For a length of 6 only two
// bytes of the class fit.
Bytes StandInDriver::MakeMessage(DWORD messageClass, size_t length) {
    Bytes message(length);
    for (size_t i = 0; i < length; ++i) message[i] = static_cast<BYTE>(i);
    DWORD header[2] = {static_cast<DWORD>(length), messageClass};
    Bytes headerBytes(sizeof header);
    std::memcpy(headerBytes.data(), header, sizeof header);
    WriteCut(message.data(), length, headerBytes);
    return message;
}

size_t StandInDriver::QueuedMessageCount() const {
    std::lock_guard<std::mutex> guard(driver_->lock);
    return driver_->messages.size();
}

// Sees only reads parked by the default answer; a read given a Held answer is in `held` and does
// not count.
bool StandInDriver::WaitForPendingRead(Milliseconds timeout) const {
    std::unique_lock<std::mutex> guard(driver_->lock);
    return driver_->changed.wait_for(guard, timeout,
                                     [&] { return !driver_->pendingReads.empty(); });
}

size_t StandInDriver::MostPendingReads() const {
    std::lock_guard<std::mutex> guard(driver_->lock);
    return driver_->mostPendingReads;
}

// Read when a cancel arrives, so cancellations already scheduled keep their old delay.
void StandInDriver::DelayCancellations(Milliseconds delay) {
    std::lock_guard<std::mutex> guard(driver_->lock);
    driver_->cancelDelay = delay;
}

// Turning this off releases nothing: requests already held still wait for
// CompleteHeldCancellations.
void StandInDriver::HoldCancellations(bool hold) {
    std::lock_guard<std::mutex> guard(driver_->lock);
    driver_->holdCancellations = hold;
}

size_t StandInDriver::CompleteHeldCancellations() {
    std::vector<RequestPtr> cancelled;
    {
        std::lock_guard<std::mutex> guard(driver_->lock);
        // Swapped out under the lock and completed outside it, so the completions run without
        // blocking the driver, and a request cancelled meanwhile goes into the fresh list.
        cancelled.swap(driver_->heldCancellations);
    }
    for (auto& request : cancelled) request->Complete(ERROR_OPERATION_ABORTED, 0);
    sim::SchedulingPoint("driver cancel");
    return cancelled.size();
}

size_t StandInDriver::CancellationCount() const {
    std::lock_guard<std::mutex> guard(driver_->lock);
    return driver_->cancellations;
}

// The count is a total since construction, so waiting for one more cancel means passing the
// current count plus one.
bool StandInDriver::WaitForCancellations(size_t count, Milliseconds timeout) const {
    std::unique_lock<std::mutex> guard(driver_->lock);
    return driver_->changed.wait_for(guard, timeout,
                                     [&] { return driver_->cancellations >= count; });
}

std::vector<LoggedRequest> StandInDriver::Log() const {
    std::lock_guard<std::mutex> guard(driver_->lock);
    return driver_->log;
}

size_t StandInDriver::RequestCount(DWORD controlCode) const {
    std::lock_guard<std::mutex> guard(driver_->lock);
    return driver_->CountLocked(controlCode);
}

// Dispatch counts a request on arrival but keeps the lock until it is done, so when this returns
// true the counted requests have already been completed, scheduled or parked. ClearLog does not
// reset the total.
bool StandInDriver::WaitForRequests(DWORD controlCode, size_t count, Milliseconds timeout) const {
    std::unique_lock<std::mutex> guard(driver_->lock);
    return driver_->changed.wait_for(guard, timeout,
                                     [&] { return driver_->CountLocked(controlCode) >= count; });
}

size_t StandInDriver::StartCount() const { return RequestCount(IOCTL_OVIX_START_NOTIFICATIONS); }

size_t StandInDriver::StopCount() const { return RequestCount(IOCTL_OVIX_STOP_NOTIFICATIONS); }

void StandInDriver::ClearLog() {
    std::lock_guard<std::mutex> guard(driver_->lock);
    driver_->log.clear();
}

}  // namespace quarnfd
