// One libFuzzer target over the whole public API on the emulated machine. The input decodes
// into a sequence of steps: calls with their arguments (handles good, closed, null or made up),
// answers and messages from the stand-in driver, faults of the host thread's platform calls, and
// the machine around the maintenance exports. A model of what the library must answer checks
// every status, and after every step what may be alive; the sanitizers check every byte the
// library touches. Any broken invariant aborts with a message.
#include <fuzzer/FuzzedDataProvider.h>

#include "core/driver_contract.h"
#include <quarnfdapi.h>
#include <standin_driver.h>
#include <win32emu/machine.h>
#include <win32emu/sim.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

using quarnfd::Bytes;
using quarnfd::ScriptedAnswer;
using quarnfd::StandInDriver;

constexpr size_t kMaximumSteps = 48;
constexpr size_t kMaximumLength = 4096;       // of a caller's buffer or a driver's answer
constexpr size_t kMaximumMessage = 20000;     // past the largest read, on purpose

const std::u16string kNativeTarget = u"C:\\Windows\\system32\\quarnfdbctl.dll";
const std::u16string kSource = u"C:\\Program Files (x86)\\Marvesk\\Tavrin\\drv\\quarnfdbctl.dll";
const std::u16string kSource32 = u"C:\\Program Files\\Marvesk\\Tavrin\\drv\\quarnfdbctl.dll";
const std::u16string kInstaller = u"C:\\Program Files (x86)\\Marvesk\\Tavrin\\drv\\quarninstfd.exe";
const std::u16string kServiceKey = u"SYSTEM\\CurrentControlSet\\Services\\quarnfd";

// Statuses a driver or a failing call may give here: none is one the library gives for its own
// checks (1, 6, 87), so those always point at the library.
constexpr DWORD kForeignStatuses[] = {ERROR_SUCCESS,         ERROR_INSUFFICIENT_BUFFER,
                                      ERROR_MORE_DATA,       ERROR_INVALID_USER_BUFFER,
                                      ERROR_GEN_FAILURE,     1167 /* device not connected */,
                                      ERROR_FILE_NOT_FOUND,  ERROR_ACCESS_DENIED,
                                      ERROR_OPERATION_ABORTED, ERROR_NO_SYSTEM_RESOURCES};

// Host-thread calls the fuzzer may fail. Releases are left out: a failed release keeps its
// object by design, and the leak checks would have to forgive it. So is WinVerifyTrustEx, whose
// second call is the release of a verification state.
const char* const kFailableCalls[] = {
    "CreateEventW",        "ResetEvent",          "SetEvent",
    "DeviceIoControl",     "GetOverlappedResult", "CreateThread",
    "WaitForSingleObject", "CreateFileW",         "InitializeCriticalSectionAndSpinCount",
    "GetFileAttributesW",  "CopyFileW",           "LoadLibraryW",
    "GetProcAddress",      "GetSystemDirectoryW", "SHGetKnownFolderPath",
    "CreateProcessW",      "GetExitCodeProcess",  "RegOpenKeyExW",
    "RegQueryValueExW",    "GetModuleFileNameW",  "IsWow64Process",
    "GetWindowsDirectoryW", "GetSystemWow64DirectoryW", "Wow64DisableWow64FsRedirection",
    "Wow64RevertWow64FsRedirection"};

// The stand-in answers these from its table; any other OID is not supported.
const DWORD kOids[] = {0x00010106, 0x00010107, 0x01010102, 0x00010199};

[[noreturn]] void Broken(const char* what, DWORD got) {
    std::fprintf(stderr, "fuzz invariant broken: %s (got %lu)\n", what,
                 static_cast<unsigned long>(got));
    std::abort();
}

void Check(bool holds, const char* what, DWORD got = 0) {
    if (!holds) Broken(what, got);
}

bool IsLibrarysOwn(DWORD status) {
    return status == ERROR_INVALID_FUNCTION || status == ERROR_INVALID_HANDLE ||
           status == ERROR_INVALID_PARAMETER;
}

// Touches every byte as far as the message's header says, at least the header and at most the
// largest message, as a host may: the block must hold them all, whatever the driver returned.
void WINAPI OnMessage(void* message, void* context) {
    Check(context != nullptr, "a callback without its context");
    DWORD length;
    std::memcpy(&length, message, sizeof length);
    if (length < quarnfd::kMessageHeaderSize) length = quarnfd::kMessageHeaderSize;
    if (length > quarnfd::kMaximumReadBufferSize) length = quarnfd::kMaximumReadBufferSize;
    volatile BYTE sum = 0;
    for (DWORD i = 0; i < length; ++i) sum = sum + static_cast<const BYTE*>(message)[i];
}

int g_contexts[4];  // callback contexts; the library never looks into them

// What the library must hold, as the harness sees it.
struct Model {
    bool initialized = false;
    std::vector<void*> open;
    std::vector<void*> closed;
    std::vector<OVIX_INTERFACE_INFO_LIST*> lists;  // handed out, not yet freed
    bool faultArmed = false;        // a host-thread call may fail
    bool driverScripted = false;    // the driver no longer answers by its table
    Bytes interfaceList = StandInDriver::MakeInterfaceList(3);
    Bytes version = Bytes(12, 0);
    bool trustedSource[2] = {false, false};  // the copy source's verdict, on 32-bit and WOW64
    // The driver may say 122 to every enumeration: its list never fits, and the library asks
    // with ever larger buffers until memory runs out.
    bool listMayNeverFit = false;

    bool IsOpen(void* handle) const {
        return std::find(open.begin(), open.end(), handle) != open.end();
    }
    bool Clean() const { return !faultArmed && !driverScripted; }
};

class Session {
public:
    explicit Session(FuzzedDataProvider& input) : in_(input) {
        OVIX_VERSION version = {1, 4, 2210};  // the stand-in's own
        std::memcpy(model_.version.data(), &version, sizeof version);
    }

    void Run() {
        for (size_t step = 0; step < kMaximumSteps && in_.remaining_bytes() > 0; ++step) {
            Step();
            CheckWhatIsAlive();
        }
        Finish();
    }

private:
    void Step() {
        switch (in_.ConsumeIntegralInRange<int>(0, 16)) {
            case 0: Initialize(); break;
            case 1: Shutdown(); break;
            case 2: Open(); break;
            case 3: Close(); break;
            case 4: InterfaceRequest(); break;
            case 5: FilterOrSend(); break;
            case 6: Information(); break;
            case 7: Oid(); break;
            case 8: Register(); break;
            case 9: FreeList(); break;
            case 10: PostMessage(); break;
            case 11: ScriptAnswer(); break;
            case 12: ScriptDriverData(); break;
            case 13: ArmFault(); break;
            case 14: VerifyBindControl(); break;
            case 15: Repair(); break;
            case 16: std::this_thread::sleep_for(std::chrono::microseconds(200)); break;
        }
    }

    // ------------------------------------------------------------ handles and the frame
    void* PickHandle() {
        switch (in_.ConsumeIntegralInRange<int>(0, 3)) {
            case 0: return nullptr;
            case 1: return &g_contexts[1];  // never a handle
            case 2:
                if (!model_.closed.empty())
                    return model_.closed[in_.ConsumeIntegralInRange<size_t>(0, model_.closed.size() - 1)];
                break;
            default: break;
        }
        if (model_.open.empty()) return nullptr;
        return model_.open[in_.ConsumeIntegralInRange<size_t>(0, model_.open.size() - 1)];
    }

    // The frame's own answers, first failing check first; 0 when the call gets through.
    DWORD FrameStatus(void* handle, bool argumentsValid) const {
        if (!model_.initialized) return ERROR_INVALID_FUNCTION;
        if (handle == nullptr || !argumentsValid) return ERROR_INVALID_PARAMETER;
        if (!model_.IsOpen(handle)) return ERROR_INVALID_HANDLE;
        return ERROR_SUCCESS;
    }

    // A closed handle whose record a delivery still holds stays in the list until the
    // dispatcher lets go of it, and calls on it get through the frame meanwhile.
    bool MayStillBeListed(void* handle) const {
        return std::find(model_.closed.begin(), model_.closed.end(), handle) != model_.closed.end();
    }

    // Whether a call with this status got through the frame: its checks passed, or a closed
    // handle was still listed.
    bool GotThrough(DWORD status, void* handle, bool argumentsValid) const {
        DWORD frame = FrameStatus(handle, argumentsValid);
        return frame == ERROR_SUCCESS ||
               (frame == ERROR_INVALID_HANDLE && MayStillBeListed(handle) && status != frame);
    }

    // Checks a handle export's status; true when the call got through the frame and succeeded.
    bool CheckFramed(const char* what, DWORD status, void* handle, bool argumentsValid,
                     bool mustSucceedWhenClean = true) {
        DWORD frame = FrameStatus(handle, argumentsValid);
        if (!GotThrough(status, handle, argumentsValid)) {
            Check(status == frame, what, status);
            return false;
        }
        Check(!IsLibrarysOwn(status), what, status);
        if (frame == ERROR_SUCCESS && mustSucceedWhenClean && model_.Clean())
            Check(status == ERROR_SUCCESS, what, status);
        return status == ERROR_SUCCESS;
    }

    GUID* PickGuid() {
        static GUID guid = {0x6F1C0000, 0x51A7, 0x4E2B, {0x9C, 0x3D, 0x00, 0x15, 0x5D, 0, 0, 0}};
        return in_.ConsumeBool() ? &guid : nullptr;
    }

    // ------------------------------------------------------------ lifecycle
    void Initialize() {
        DWORD status = OvixInitialize();
        if (model_.initialized) {
            Check(status == ERROR_SUCCESS, "a second start-up", status);
            return;
        }
        if (status == ERROR_SUCCESS) {
            model_.initialized = true;
            model_.closed.insert(model_.closed.end(), model_.open.begin(), model_.open.end());
            model_.open.clear();
            return;
        }
        Check(model_.faultArmed && !IsLibrarysOwn(status), "a failed start-up", status);
    }

    void Shutdown() {
        DWORD status = OvixShutdown();
        Check(status == (model_.initialized ? ERROR_SUCCESS : ERROR_INVALID_FUNCTION), "shutdown",
              status);
        model_.closed.insert(model_.closed.end(), model_.open.begin(), model_.open.end());
        model_.open.clear();
        model_.initialized = false;
    }

    void Open() {
        void* handle = &g_contexts[2];
        bool nullOut = in_.ConsumeIntegralInRange<int>(0, 7) == 0;
        DWORD status = OvixOpenHandle(nullOut ? nullptr : &handle);
        if (!model_.initialized) return Check(status == ERROR_INVALID_FUNCTION, "open", status);
        if (nullOut) return Check(status == ERROR_INVALID_PARAMETER, "open", status);
        if (status == ERROR_NOT_ENOUGH_MEMORY && model_.faultArmed) {
            return Check(handle == nullptr, "a failed open stores null");
        }
        Check(status == ERROR_SUCCESS && handle != nullptr && !model_.IsOpen(handle), "open",
              status);
        model_.open.push_back(handle);
        model_.closed.erase(std::remove(model_.closed.begin(), model_.closed.end(), handle),
                            model_.closed.end());
    }

    void Close() {
        void* handle = PickHandle();
        DWORD status = OvixCloseHandle(handle);
        DWORD frame = FrameStatus(handle, true);
        Check(status == frame, "close", status);
        if (status != ERROR_SUCCESS) return;
        model_.open.erase(std::find(model_.open.begin(), model_.open.end(), handle));
        model_.closed.push_back(handle);
    }

    // ------------------------------------------------------------ requests
    void InterfaceRequest() {
        void* handle = PickHandle();
        GUID* guid = PickGuid();
        DWORD value = in_.ConsumeIntegral<DWORD>();
        switch (in_.ConsumeIntegralInRange<int>(0, 6)) {
            case 0: CheckFramed("block", OvixBlockInterface(handle, guid), handle, guid); break;
            case 1: CheckFramed("unblock", OvixUnblockInterface(handle, guid), handle, guid); break;
            case 2:
                CheckFramed("countermeasures on", OvixEnableCountermeasures(handle, guid), handle, guid);
                break;
            case 3:
                CheckFramed("countermeasures off", OvixDisableCountermeasures(handle, guid), handle,
                            guid);
                break;
            case 4:
                CheckFramed("capture on", OvixEnablePacketCapture(handle, guid, value), handle, true);
                break;
            case 5:
                CheckFramed("capture off", OvixDisablePacketCapture(handle, guid), handle, true);
                break;
            default:
                CheckFramed("ICMP filter", OvixSetIcmpFilter(handle, guid, value), handle, guid);
                break;
        }
    }

    void FilterOrSend() {
        void* handle = PickHandle();
        GUID* guid = PickGuid();
        if (in_.ConsumeBool()) {
            USHORT count = in_.ConsumeIntegralInRange<USHORT>(0, 300);
            std::vector<USHORT> etherTypes(std::max<USHORT>(count, 1));
            bool withArray = in_.ConsumeBool();
            DWORD type = in_.ConsumeIntegralInRange<DWORD>(0, 3);
            bool valid = guid != nullptr && (withArray || count == 0) && (type == 1 || type == 2);
            DWORD status = OvixSetEtherTypeFilter(handle, guid, count,
                                                  withArray ? etherTypes.data() : nullptr,
                                                  static_cast<OVIX_FILTER_TYPE>(type));
            CheckFramed("EtherType filter", status, handle, valid);
            return;
        }
        // A length the record cannot hold must be refused before the packet is read; otherwise
        // the packet has exactly that length.
        bool huge = in_.ConsumeIntegralInRange<int>(0, 15) == 0;
        DWORD length = huge ? 0xFFFFFFFFu - in_.ConsumeIntegralInRange<DWORD>(0, 27)
                            : in_.ConsumeIntegralInRange<DWORD>(0, kMaximumLength);
        // Never empty, so that a packet of length 0 still has an address.
        std::vector<BYTE> packet(huge ? 1 : std::max<DWORD>(length, 1));
        bool withPacket = in_.ConsumeIntegralInRange<int>(0, 7) != 0;
        DWORD status = OvixSendPacket(handle, guid, &packet, length,
                                      withPacket ? packet.data() : nullptr);
        CheckFramed("send", status, handle, guid && withPacket && !huge);
    }

    void Information() {
        void* handle = PickHandle();
        switch (in_.ConsumeIntegralInRange<int>(0, 2)) {
            case 0: {
                std::string text = in_.ConsumeRandomLengthString(kMaximumLength);
                bool withText = in_.ConsumeIntegralInRange<int>(0, 7) != 0;
                CheckFramed("echo", OvixEchoMessage(handle, withText ? text.data() : nullptr),
                            handle, withText);
                break;
            }
            case 1: {
                auto version = std::make_unique<OVIX_VERSION>();
                bool withRecord = in_.ConsumeIntegralInRange<int>(0, 7) != 0;
                DWORD status = OvixGetVersion(handle, withRecord ? version.get() : nullptr);
                if (CheckFramed("version", status, handle, withRecord) && model_.Clean())
                    Check(std::memcmp(version.get(), model_.version.data(), 12) == 0, "version");
                break;
            }
            default: {
                OVIX_INTERFACE_INFO_LIST* untouched =
                    reinterpret_cast<OVIX_INTERFACE_INFO_LIST*>(&g_contexts[3]);
                OVIX_INTERFACE_INFO_LIST* list = untouched;
                bool withOut = in_.ConsumeIntegralInRange<int>(0, 7) != 0;
                // Memory that runs out soon, rather than after gigabytes of working buffers.
                if (model_.listMayNeverFit) {
                    model_.faultArmed = true;
                    sim::FailHeapAllocationOnThread(0, in_.ConsumeIntegralInRange<uint64_t>(1, 64));
                }
                DWORD status = OvixEnumInterfaces(handle, withOut ? &list : nullptr);
                if (!CheckFramed("enumeration", status, handle, withOut)) {
                    Check(list == untouched, "a failed enumeration changed the list pointer");
                    break;
                }
                model_.lists.push_back(list);
                if (model_.Clean() && !model_.interfaceList.empty())
                    Check(std::memcmp(list, model_.interfaceList.data(),
                                      model_.interfaceList.size()) == 0,
                          "the interface list");
                break;
            }
        }
    }

    void Oid() {
        void* handle = PickHandle();
        GUID* guid = PickGuid();
        DWORD oid = kOids[in_.ConsumeIntegralInRange<size_t>(0, std::size(kOids) - 1)];
        bool huge = in_.ConsumeIntegralInRange<int>(0, 15) == 0;
        DWORD inputLength = huge ? 0xFFFFFFFFu - in_.ConsumeIntegralInRange<DWORD>(0, 43)
                                 : in_.ConsumeIntegralInRange<DWORD>(0, kMaximumLength);
        DWORD outputLength = in_.ConsumeIntegralInRange<DWORD>(0, kMaximumLength);
        bool withBuffer = in_.ConsumeIntegralInRange<int>(0, 7) != 0;
        DWORD counts[3] = {0xC0C0C0C0, 0xC0C0C0C0, 0xC0C0C0C0};
        DWORD* out[3];
        for (int i = 0; i < 3; ++i) out[i] = in_.ConsumeBool() ? &counts[i] : nullptr;
        int kind = in_.ConsumeIntegralInRange<int>(0, 2);
        // The caller's buffer is exactly as long as the lengths say, unless they are too large
        // for any record, which the library must refuse unread.
        size_t bufferSize = huge ? 1 : std::max<size_t>(inputLength, kind == 2 ? outputLength : 0);
        std::vector<BYTE> buffer(std::max<size_t>(bufferSize, 1));
        in_.ConsumeData(buffer.data(), std::min(buffer.size(), in_.remaining_bytes()));
        void* data = withBuffer ? buffer.data() : nullptr;
        DWORD status;
        bool valid;
        if (kind == 0) {
            status = OvixQueryOid(handle, guid, oid, inputLength, data, out[0], out[1]);
            valid = guid && withBuffer && !huge;
        } else if (kind == 1) {
            status = OvixSetOid(handle, guid, oid, inputLength, data, out[0], out[1]);
            valid = guid && (withBuffer || inputLength == 0) && !huge;
        } else {
            status = OvixMethodOid(handle, guid, oid, inputLength, outputLength, data, 1, out[0],
                                   out[1], out[2]);
            valid = guid && withBuffer && !huge;
        }
        CheckFramed("OID request", status, handle, valid, false);
        // The table's answers: a value, a buffer too short for it, or an OID it does not know.
        bool sent = GotThrough(status, handle, valid) && status != ERROR_NOT_ENOUGH_MEMORY;
        if (FrameStatus(handle, valid) == ERROR_SUCCESS && model_.Clean()) {
            Check(status == ERROR_SUCCESS || status == ERROR_MORE_DATA || status == ERROR_NOT_SUPPORTED,
                  "OID request", status);
        }
        // Counts are written after every request that was sent, and only then. A scripted driver
        // may answer with any count, the harness's mark too.
        for (int i = 0; i < (kind == 2 ? 3 : 2); ++i) {
            if (out[i] == nullptr) continue;
            bool written = counts[i] != 0xC0C0C0C0;
            if (!sent) Check(!written, "OID counts written without a request");
            else if (!model_.driverScripted) Check(written, "OID counts not written after a request");
        }
    }

    // ------------------------------------------------------------ notifications
    void Register() {
        void* handle = PickHandle();
        DWORD mask = in_.ConsumeBool() ? 0 : in_.ConsumeIntegral<DWORD>();
        bool withCallback = in_.ConsumeIntegralInRange<int>(0, 7) != 0;
        DWORD previous = 0xC0C0C0C0;
        DWORD status = OvixRegisterNotification(handle, mask, withCallback ? OnMessage : nullptr,
                                                &g_contexts[0], &previous);
        bool valid = mask == 0 || withCallback;
        if (!CheckFramed("registration", status, handle, valid))
            Check(previous == 0xC0C0C0C0, "a failed registration wrote the previous mask");
    }

    void PostMessage() {
        DWORD messageClass = in_.ConsumeIntegralInRange<DWORD>(0, 8);
        if (messageClass == 8) messageClass = in_.ConsumeIntegral<DWORD>();
        size_t length = in_.ConsumeIntegralInRange<size_t>(0, kMaximumMessage);
        Bytes message = StandInDriver::MakeMessage(messageClass, length);
        // A header whose length is not the message's own.
        if (length >= sizeof(DWORD) && in_.ConsumeBool()) {
            const DWORD stated = in_.ConsumeIntegral<DWORD>();
            std::memcpy(message.data(), &stated, sizeof stated);
        }
        driver_.QueueMessage(message);
    }

    // ------------------------------------------------------------ the driver
    DWORD PickForeignStatus() {
        return kForeignStatuses[in_.ConsumeIntegralInRange<size_t>(0, std::size(kForeignStatuses) - 1)];
    }

    void ScriptAnswer() {
        model_.driverScripted = true;
        DWORD code = quarnfd::kContractControlCodes[in_.ConsumeIntegralInRange<size_t>(
            0, std::size(quarnfd::kContractControlCodes) - 1)];
        ScriptedAnswer answer;
        answer.status = PickForeignStatus();
        if (code == quarnfd::IOCTL_OVIX_READ_NOTIFICATION) {
            // A message in the stand-in's format that fits the smallest read, with any count up
            // to a little past its length: fewer bytes than its header says, too.
            size_t length = in_.ConsumeIntegralInRange<size_t>(quarnfd::kMessageHeaderSize,
                                                               quarnfd::kInitialReadBufferSize);
            answer.output = StandInDriver::MakeMessage(in_.ConsumeIntegral<DWORD>(), length);
            answer.bytes = static_cast<DWORD>(in_.ConsumeIntegralInRange<size_t>(0, length + 64));
        } else {
            answer.output = in_.ConsumeBytes<BYTE>(in_.ConsumeIntegralInRange<size_t>(0, kMaximumLength));
            if (in_.ConsumeBool()) answer.bytes = in_.ConsumeIntegral<DWORD>();
        }
        answer.uncheckedCount = in_.ConsumeBool();
        if (in_.ConsumeBool()) {
            answer.timing = ScriptedAnswer::Timing::Later;
            answer.delay = std::chrono::milliseconds(in_.ConsumeIntegralInRange<int>(0, 2));
        }
        switch (in_.ConsumeIntegralInRange<int>(0, 3)) {
            case 0:
                if (code == quarnfd::IOCTL_OVIX_ENUM_INTERFACES &&
                    answer.status == ERROR_INSUFFICIENT_BUFFER) {
                    model_.listMayNeverFit = true;
                }
                driver_.SetStandingAnswer(code, answer);
                break;
            case 1: driver_.ClearStandingAnswer(code); break;
            default: driver_.QueueAnswer(code, answer); break;
        }
    }

    void ScriptDriverData() {
        switch (in_.ConsumeIntegralInRange<int>(0, 2)) {
            case 0:
                model_.interfaceList = in_.ConsumeBool()
                    ? StandInDriver::MakeInterfaceList(in_.ConsumeIntegralInRange<size_t>(0, 120))
                    : in_.ConsumeBytes<BYTE>(in_.ConsumeIntegralInRange<size_t>(0, kMaximumLength));
                driver_.SetInterfaceList(model_.interfaceList);
                break;
            case 1: {
                Bytes version = in_.ConsumeBytes<BYTE>(in_.ConsumeIntegralInRange<size_t>(0, 24));
                // Only the contract's 12 bytes keep the version answers checkable.
                if (version.size() != 12) model_.driverScripted = true;
                else model_.version = version;
                driver_.SetVersion(version);
                break;
            }
            default: {
                model_.driverScripted = true;
                DWORD status = in_.ConsumeBool() ? ERROR_SUCCESS : PickForeignStatus();
                if (status == ERROR_INSUFFICIENT_BUFFER) model_.listMayNeverFit = true;
                driver_.FailEveryRequest(status);
                break;
            }
        }
    }

    void ArmFault() {
        model_.faultArmed = true;
        uint64_t nth = in_.ConsumeIntegralInRange<uint64_t>(1, 4);
        if (in_.ConsumeBool()) {
            sim::FailHeapAllocationOnThread(0, nth);
            return;
        }
        const char* function =
            kFailableCalls[in_.ConsumeIntegralInRange<size_t>(0, std::size(kFailableCalls) - 1)];
        DWORD error = PickForeignStatus();
        sim::FailCallOnThread(function, 0, nth, error == ERROR_SUCCESS ? ERROR_GEN_FAILURE : error);
    }

    // ------------------------------------------------------------ maintenance
    void VerifyBindControl() {
        bool wow64 = in_.ConsumeBool();
        sim::SetWindowsKind(wow64 ? sim::WindowsKind::Wow64 : sim::WindowsKind::Bits32);
        // On 32-bit Windows the 32-bit Program Files folder is the ordinary one.
        const std::u16string& source = wow64 ? kSource : kSource32;
        if (in_.ConsumeBool()) sim::WriteFileContents(kNativeTarget, "installed");
        if (in_.ConsumeBool()) {
            bool trusted = in_.ConsumeBool();
            sim::WriteFileContents(source, "bind-control library");
            sim::SetTrustVerdict(source, trusted ? 0 : TRUST_E_NOSIGNATURE);
            model_.trustedSource[wow64] = trusted;
        }
        bool installed = sim::FileExists(kNativeTarget);
        bool copyable = sim::FileExists(source) && model_.trustedSource[wow64];
        DWORD result = OvixVerifyBindControlInstallation();
        Check(result >= 1 && result <= 3, "bind-control result", result);
        if (!model_.faultArmed) {
            Check(result == (installed ? 1u : copyable ? 3u : 2u), "bind-control result", result);
        }
        if (sim::IsRedirectionDisabledOnThisThread()) {
            Check(model_.faultArmed, "redirection left off without a fault");
            PVOID unused = nullptr;
            Wow64RevertWow64FsRedirection(unused);
        }
        Check(sim::OpenTrustStates() == 0, "a verification state left open");
    }

    void Repair() {
        bool service = in_.ConsumeBool();
        if (service) sim::SetRegistryString(kServiceKey, u"DisplayName", u"quarnfd");
        bool installer = in_.ConsumeBool();
        sim::Program program;
        program.exitCode = in_.ConsumeBool() ? 0 : in_.ConsumeIntegral<DWORD>();
        program.runTimeMs = in_.ConsumeBool() ? 0 : in_.ConsumeIntegralInRange<DWORD>(0, 200000);
        if (installer) sim::InstallProgram(kInstaller, program);
        DWORD status = OvixFilterDriverRepair();
        Check(status != ERROR_INVALID_FUNCTION && status != ERROR_INVALID_HANDLE, "repair", status);
        if (!model_.faultArmed && installer && sim::FileExists(kInstaller) && program.exitCode == 0 &&
            program.runTimeMs <= 90000 && sim::RunningPrograms() == 0) {
            Check(status == ERROR_SUCCESS, "repair", status);
        }
    }

    void FreeList() {
        if (in_.ConsumeBool() || model_.lists.empty()) {
            Check(OvixFreeMemory(nullptr) ==
                      (model_.initialized ? ERROR_SUCCESS : ERROR_INVALID_FUNCTION),
                  "free of null");
            return;
        }
        size_t index = in_.ConsumeIntegralInRange<size_t>(0, model_.lists.size() - 1);
        DWORD status = OvixFreeMemory(model_.lists[index]);
        if (!model_.initialized) return Check(status == ERROR_INVALID_FUNCTION, "free", status);
        Check(status == ERROR_SUCCESS, "free", status);
        model_.lists.erase(model_.lists.begin() + index);
    }

    // ------------------------------------------------------------ what may be alive
    void CheckWhatIsAlive() {
        sim::Counters live = sim::Snapshot();
        Check(live.registryKeys == 0 && live.modules == 0 && live.coTaskBlocks == 0,
              "a key, module or shell string left over");
        Check(live.criticalSections == (model_.initialized ? 3u : 0u), "critical sections",
              static_cast<DWORD>(live.criticalSections));
        if (model_.initialized) return;
        // Stopped: the lists the host still holds are all that is left.
        Check(live.TotalHandles() == 0, "handles after shutdown", static_cast<DWORD>(live.TotalHandles()));
        Check(live.runningThreads == 0, "threads after shutdown");
        Check(live.heapBlocks == model_.lists.size(), "heap blocks after shutdown",
              static_cast<DWORD>(live.heapBlocks));
    }

    void Finish() {
        sim::ClearFaults();
        if (model_.initialized) Check(OvixShutdown() == ERROR_SUCCESS, "the last shutdown");
        // The host's own lists, given back to the heap they came from.
        for (OVIX_INTERFACE_INFO_LIST* list : model_.lists) HeapFree(GetProcessHeap(), 0, list);
        model_.lists.clear();
        model_.initialized = false;
        CheckWhatIsAlive();
    }

    FuzzedDataProvider& in_;
    Model model_;
    StandInDriver driver_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    sim::ResetMachine();
    FuzzedDataProvider input(data, size);
    {
        Session session(input);
        session.Run();
    }
    Check(sim::Snapshot().Empty(), "something alive after the run");
    return 0;
}
