// A kernel-mode stand-in for the quarnfd filter driver: it answers every control code of the
// driver contract behind the real device path, and a second, test-only device lets a test script
// those answers, post notification messages and read back what the contract device received.
//
// Built as an x86_64 WDM driver and loaded by Wine's winedevice.exe, so that the real 32-bit
// library talks to it as a 32-bit host on 64-bit Windows talks to the real driver. It calls only
// ntoskrnl functions that Wine implements (the build checks its imports), and it allows for
// Wine's I/O manager: no IRP_MJ_CLEANUP is ever sent there, and IRP_MJ_CLOSE arrives while the
// file's requests are still pending, so closing a file cancels the requests it has held here.
#include "core/platform.h"

#include "core/driver_contract.h"
#include "kdriver/test_control.h"
#include "sim/quarnfd/contract_rules.h"

using namespace quarnfd;

namespace {

constexpr ULONG kPoolTag = 0x6466716E; // 'nqfd'

constexpr WCHAR kContractDeviceName[] = L"\\Device\\quarnfd";
// The kernel's name for the device path the library opens, kDevicePath.
constexpr WCHAR kContractLinkName[] = L"\\DosDevices\\{E3974E62-5A75-496A-875C-CAEE9DC7333F}";

// Contract codes are 0x00170000 + 4 x function; the answers are kept by function number.
constexpr ULONG kContractCodeBase = 0x00170000;
constexpr ULONG kContractFunctionSlots = 0x19;

// How one contract code is answered; see standin::ANSWER. Data is a pool block or null.
struct Answer {
    NTSTATUS Status;
    ULONG Flags;
    ULONG DataLength;
    UCHAR* Data;
};

// How requests for one OID are answered; see standin::OID_ANSWER. Unused while Data is null
// and InUse is clear.
struct OidAnswer {
    BOOLEAN InUse;
    ULONG Oid;
    NTSTATUS Status;
    ULONG BytesWritten;
    ULONG BytesNeeded;
    ULONG BytesRead;
    ULONG DataLength;
    UCHAR* Data;
};

struct Message {
    Message* Next;
    ULONG Length;
    UCHAR Bytes[];
};

struct LogEntry {
    standin::LOG_ENTRY Header;
    UCHAR Input[];
};

// Everything below the lock is read and written only with it held.
struct {
    PDEVICE_OBJECT ContractDevice;
    PDEVICE_OBJECT ControlDevice;
    UNICODE_STRING ContractLink;
    UNICODE_STRING ControlLink;
    KSPIN_LOCK Lock;
    Answer Answers[kContractFunctionSlots];
    OidAnswer OidAnswers[standin::kMaxOidAnswers];
    LIST_ENTRY PendingReads;  // reads waiting for a message
    LIST_ENTRY HeldRequests;  // requests whose answer says HOLD
    LIST_ENTRY ReadWaiters;   // IOCTL_STANDIN_WAIT_FOR_READ requests until a read is pending
    Message* FirstMessage;
    Message* LastMessage;
    ULONG QueuedMessages;
    LogEntry** Log; // standin::kMaxLogEntries slots, the first LoggedRequests in use
    standin::COUNTS Counts;
} Standin;

constexpr UCHAR kDefaultVersion[12] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr UCHAR kDefaultInterfaceList[4] = {0, 0, 0, 0}; // a count of no interfaces

template <class Block = UCHAR>
Block* AllocateBlock(SIZE_T bytes) {
    return static_cast<Block*>(ExAllocatePoolWithTag(NonPagedPool, bytes ? bytes : 1, kPoolTag));
}

void FreeBlock(void* block) {
    if (block) ExFreePoolWithTag(block, kPoolTag);
}

BOOLEAN IsContractCode(ULONG code) {
    for (ULONG contractCode : kContractControlCodes) {
        if (code == contractCode) return TRUE;
    }
    return FALSE;
}

Answer* AnswerOf(Answer* table, ULONG code) { return &table[(code - kContractCodeBase) >> 2]; }

Answer* AnswerFor(ULONG code) { return AnswerOf(Standin.Answers, code); }

ULONG ControlCodeOf(PIRP irp) {
    return IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
}

ULONG InputLengthOf(PIRP irp) {
    return IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.InputBufferLength;
}

ULONG OutputLengthOf(PIRP irp) {
    return IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
}

void CompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// IRPs taken out of the held lists under the lock are completed after it is released, with the
// status and count already stored in them.
void AddToCompletions(PLIST_ENTRY completions, PIRP irp, NTSTATUS status,
                      ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    InsertTailList(completions, &irp->Tail.Overlay.ListEntry);
}

void CompleteAll(PLIST_ENTRY completions) {
    while (!IsListEmpty(completions)) {
        PIRP irp = CONTAINING_RECORD(RemoveHeadList(completions), IRP, Tail.Overlay.ListEntry);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
}

// ---- Held requests, cancel-safe ----------------------------------------------------------

VOID CancelHeldIrp(PDEVICE_OBJECT device, PIRP irp) {
    KIRQL irql;
    (void)device;
    IoReleaseCancelSpinLock(irp->CancelIrql);
    KeAcquireSpinLock(&Standin.Lock, &irql);
    // The entry links to itself when the stand-in took the IRP out just before.
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    InitializeListHead(&irp->Tail.Overlay.ListEntry);
    Standin.Counts.CancelledRequests++;
    KeReleaseSpinLock(&Standin.Lock, irql);
    CompleteIrp(irp, STATUS_CANCELLED, 0);
}

// Under the lock. FALSE: the IRP was cancelled already, and the caller completes it so.
BOOLEAN HoldIrp(PLIST_ENTRY list, PIRP irp) {
    (void)IoSetCancelRoutine(irp, CancelHeldIrp);
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) return FALSE;
    // Either not cancelled, or the cancel routine is on its way and will find it in the list.
    IoMarkIrpPending(irp);
    InsertTailList(list, &irp->Tail.Overlay.ListEntry);
    return TRUE;
}

// Under the lock. FALSE: the cancel routine owns the IRP now and completes it.
BOOLEAN UnholdIrp(PIRP irp) {
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    InitializeListHead(&irp->Tail.Overlay.ListEntry);
    return IoSetCancelRoutine(irp, nullptr) != nullptr;
}

// Under the lock: every held IRP of one file (or of every file, for a null file) is taken out
// to be completed as cancelled.
void CancelHeldOfFile(PLIST_ENTRY list, PFILE_OBJECT file, PLIST_ENTRY completions) {
    PLIST_ENTRY entry = list->Flink;
    while (entry != list) {
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        entry = entry->Flink;
        if (file && IoGetCurrentIrpStackLocation(irp)->FileObject != file) continue;
        if (!UnholdIrp(irp)) continue;
        Standin.Counts.CancelledRequests++;
        AddToCompletions(completions, irp, STATUS_CANCELLED, 0);
    }
}

ULONG CountEntries(PLIST_ENTRY list) {
    ULONG count = 0;
    for (PLIST_ENTRY entry = list->Flink; entry != list; entry = entry->Flink) count++;
    return count;
}

// ---- Answers to the contract ------------------------------------------------------------
//
// By default every request of the contract gets the answer the driver would give, by the same
// rules as the emulated stand-in (contract_rules.h): records of the wrong shape are refused with
// STATUS_INVALID_PARAMETER, answers that do not fit with STATUS_BUFFER_TOO_SMALL, and the rest
// is what a test scripted.

void CopyBytes(void* destination, const void* source, ULONG bytes) {
    if (bytes) RtlCopyMemory(destination, source, bytes);
}

ULONG Smaller(ULONG a, ULONG b) { return a < b ? a : b; }

// The whole answer, or STATUS_BUFFER_TOO_SMALL while the caller's buffer is shorter.
NTSTATUS AnswerWithBytes(PIRP irp, const Answer* answer, ULONG_PTR* information) {
    if (OutputLengthOf(irp) < answer->DataLength) return STATUS_BUFFER_TOO_SMALL;
    CopyBytes(irp->AssociatedIrp.SystemBuffer, answer->Data, answer->DataLength);
    *information = answer->DataLength;
    return answer->Status;
}

// Under the lock.
OidAnswer* OidAnswerFor(ULONG oid) {
    for (OidAnswer& answer : Standin.OidAnswers) {
        if (answer.InUse && answer.Oid == oid) return &answer;
    }
    return nullptr;
}

// The counts an OID request reports, and the status it completes with.
struct OidResult {
    NTSTATUS Status;
    ULONG BytesWritten;
    ULONG BytesNeeded;
    ULONG BytesRead;
};

// Under the lock: writes the scripted answer into the record's information buffer of `capacity`
// bytes. A set of an OID nobody scripted reads all it was given.
OidResult AnswerOidData(ULONG code, ULONG oid, UCHAR* data, ULONG capacity) {
    const OidAnswer* answer = OidAnswerFor(oid);
    if (answer) {
        CopyBytes(data, answer->Data, Smaller(answer->DataLength, capacity));
        return {answer->Status, answer->BytesWritten, answer->BytesNeeded, answer->BytesRead};
    }
    if (code == IOCTL_OVIX_SET_OID) return {STATUS_SUCCESS, 0, 0, capacity};
    return {STATUS_NOT_SUPPORTED, 0, 0, 0};
}

// An OID request is answered in its own record, which goes back whole unless the status is an
// error: then nothing goes back, as with every buffered request.
NTSTATUS CompleteOidRecord(PIRP irp, NTSTATUS status, ULONG_PTR* information) {
    *information = NT_ERROR(status) ? 0 : OutputLengthOf(irp);
    return status;
}

// The shape of the request's OID record, and STATUS_SUCCESS when the answer fits in it.
NTSTATUS CheckOidRecord(PIRP irp, contract_rules::OidRecordShape* shape) {
    *shape = contract_rules::ShapeOfOidRecord(
        ControlCodeOf(irp), static_cast<const BYTE*>(irp->AssociatedIrp.SystemBuffer),
        InputLengthOf(irp), OutputLengthOf(irp));
    switch (shape->fit) {
    case contract_rules::OidRecordShape::kFits:
        return STATUS_SUCCESS;
    case contract_rules::OidRecordShape::kOutputTooShort:
        return STATUS_BUFFER_TOO_SMALL;
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

NTSTATUS AnswerOid(PIRP irp, ULONG_PTR* information) {
    const ULONG code = ControlCodeOf(irp);
    UCHAR* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    contract_rules::OidRecordShape shape;
    const NTSTATUS fit = CheckOidRecord(irp, &shape);
    if (!NT_SUCCESS(fit)) return fit;
    OVIX_OID_REQUEST record;
    RtlCopyMemory(&record, buffer, sizeof record);
    const OidResult result =
        AnswerOidData(code, record.Oid, buffer + shape.headerSize, shape.dataCapacity);
    if (code == IOCTL_OVIX_QUERY_OID) {
        record.BytesWritten = result.BytesWritten;
    } else {
        record.BytesRead = result.BytesRead;
    }
    record.BytesNeeded = result.BytesNeeded;
    RtlCopyMemory(buffer, &record, sizeof record);
    return CompleteOidRecord(irp, result.Status, information);
}

NTSTATUS AnswerMethodOid(PIRP irp, ULONG_PTR* information) {
    UCHAR* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    contract_rules::OidRecordShape shape;
    const NTSTATUS fit = CheckOidRecord(irp, &shape);
    if (!NT_SUCCESS(fit)) return fit;
    OVIX_METHOD_OID_REQUEST record;
    RtlCopyMemory(&record, buffer, sizeof record);
    const OidResult result = AnswerOidData(IOCTL_OVIX_METHOD_OID, record.Oid,
                                           buffer + shape.headerSize, shape.dataCapacity);
    record.BytesWritten = result.BytesWritten;
    record.BytesNeeded = result.BytesNeeded;
    record.BytesRead = result.BytesRead;
    RtlCopyMemory(buffer, &record, sizeof record);
    return CompleteOidRecord(irp, result.Status, information);
}

// Under the lock: the answer to a request other than a read.
NTSTATUS AnswerRequest(PIRP irp, ULONG_PTR* information) {
    const ULONG code = ControlCodeOf(irp);
    const Answer* answer = AnswerFor(code);
    *information = 0;
    if (NT_ERROR(answer->Status)) return answer->Status;
    switch (code) {
    case IOCTL_OVIX_ENUM_INTERFACES:
    case IOCTL_OVIX_GET_VERSION:
        return AnswerWithBytes(irp, answer, information);
    case IOCTL_OVIX_QUERY_OID:
    case IOCTL_OVIX_SET_OID:
        return AnswerOid(irp, information);
    case IOCTL_OVIX_METHOD_OID:
        return AnswerMethodOid(irp, information);
    default:
        return contract_rules::RecordIsWellFormed(
                   code, static_cast<const BYTE*>(irp->AssociatedIrp.SystemBuffer),
                   InputLengthOf(irp))
                   ? answer->Status
                   : STATUS_INVALID_PARAMETER;
    }
}

// Under the lock: gives the first queued message to a read, or tells it that the message does
// not fit, keeping the message for a larger read. FALSE when no message is queued.
BOOLEAN AnswerRead(PIRP irp, NTSTATUS* status, ULONG_PTR* information, Message** consumed) {
    Message* message = Standin.FirstMessage;
    *consumed = nullptr;
    if (!message) return FALSE;
    if (message->Length > OutputLengthOf(irp)) {
        *status = STATUS_INVALID_USER_BUFFER;
        *information = 0;
        return TRUE;
    }
    CopyBytes(irp->AssociatedIrp.SystemBuffer, message->Bytes, message->Length);
    Standin.FirstMessage = message->Next;
    if (!Standin.FirstMessage) Standin.LastMessage = nullptr;
    Standin.QueuedMessages--;
    *status = STATUS_SUCCESS;
    *information = message->Length;
    *consumed = message;
    return TRUE;
}

// Under the lock: hands queued messages to waiting reads, in order.
void ServePendingReads(PLIST_ENTRY completions, Message** consumedList) {
    while (Standin.FirstMessage && !IsListEmpty(&Standin.PendingReads)) {
        PIRP irp = CONTAINING_RECORD(Standin.PendingReads.Flink, IRP, Tail.Overlay.ListEntry);
        NTSTATUS status;
        ULONG_PTR information;
        Message* consumed;
        if (!UnholdIrp(irp)) continue;
        AnswerRead(irp, &status, &information, &consumed);
        if (consumed) {
            consumed->Next = *consumedList;
            *consumedList = consumed;
        }
        AddToCompletions(completions, irp, status, information);
    }
}

void FreeMessages(Message* message) {
    while (message) {
        Message* next = message->Next;
        FreeBlock(message);
        message = next;
    }
}

// Under the lock. The entry is stored, or counted and handed back to be freed.
LogEntry* StoreLogEntry(LogEntry* entry) {
    if (Standin.Counts.LoggedRequests < standin::kMaxLogEntries) {
        Standin.Log[Standin.Counts.LoggedRequests++] = entry;
        return nullptr;
    }
    Standin.Counts.UnloggedRequests++;
    return entry;
}

LogEntry* NewLogEntry(PIRP irp) {
    const ULONG inputLength = InputLengthOf(irp);
    LogEntry* entry = AllocateBlock<LogEntry>(sizeof(LogEntry) + inputLength);
    if (!entry) return nullptr;
    entry->Header.Code = ControlCodeOf(irp);
    entry->Header.InputLength = inputLength;
    entry->Header.OutputLength = OutputLengthOf(irp);
    CopyBytes(entry->Input, irp->AssociatedIrp.SystemBuffer, inputLength);
    return entry;
}

// Under the lock: every IOCTL_STANDIN_WAIT_FOR_READ request is taken out to be completed.
void ReleaseReadWaiters(PLIST_ENTRY completions) {
    while (!IsListEmpty(&Standin.ReadWaiters)) {
        PIRP waiter = CONTAINING_RECORD(Standin.ReadWaiters.Flink, IRP, Tail.Overlay.ListEntry);
        if (UnholdIrp(waiter)) AddToCompletions(completions, waiter, STATUS_SUCCESS, 0);
    }
}

NTSTATUS DispatchContractControl(PIRP irp) {
    const ULONG code = ControlCodeOf(irp);
    if (!IsContractCode(code)) {
        CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    LogEntry* entry = NewLogEntry(irp);
    const BOOLEAN wow64 = IoIs32bitProcess(irp);
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
    BOOLEAN held = FALSE;
    Message* consumed = nullptr;
    LIST_ENTRY waiters;
    KIRQL irql;

    InitializeListHead(&waiters);
    KeAcquireSpinLock(&Standin.Lock, &irql);
    if (entry) {
        entry = StoreLogEntry(entry);
    } else {
        Standin.Counts.UnloggedRequests++;
    }
    if (wow64) Standin.Counts.Wow64Requests++;
    if (code == IOCTL_OVIX_START_NOTIFICATIONS) Standin.Counts.StartRequests++;
    if (code == IOCTL_OVIX_STOP_NOTIFICATIONS) Standin.Counts.StopRequests++;
    if (code == IOCTL_OVIX_READ_NOTIFICATION && NT_ERROR(AnswerFor(code)->Status)) {
        status = AnswerFor(code)->Status;
    } else if (code == IOCTL_OVIX_READ_NOTIFICATION) {
        if (!AnswerRead(irp, &status, &information, &consumed)) {
            held = HoldIrp(&Standin.PendingReads, irp);
            if (held) {
                ReleaseReadWaiters(&waiters);
            } else {
                status = STATUS_CANCELLED;
            }
        }
    } else if (AnswerFor(code)->Flags & standin::kAnswerHold) {
        held = HoldIrp(&Standin.HeldRequests, irp);
        if (!held) status = STATUS_CANCELLED;
    } else {
        status = AnswerRequest(irp, &information);
    }
    KeReleaseSpinLock(&Standin.Lock, irql);

    CompleteAll(&waiters);
    FreeBlock(entry);
    FreeBlock(consumed);
    if (held) return STATUS_PENDING;
    CompleteIrp(irp, status, information);
    return status;
}

// ---- The test-only control device --------------------------------------------------------

// A copy of `length` bytes in a pool block; FALSE when memory ran out.
BOOLEAN CopyData(const void* data, ULONG length, UCHAR** copy) {
    *copy = nullptr;
    if (!length) return TRUE;
    *copy = AllocateBlock(length);
    if (!*copy) return FALSE;
    RtlCopyMemory(*copy, data, length);
    return TRUE;
}

void SetDefault(Answer* table, ULONG code, const UCHAR* data, ULONG length) {
    Answer* answer = AnswerOf(table, code);
    if (CopyData(data, length, &answer->Data)) answer->DataLength = length;
}

void FreeAnswerData(Answer* table) {
    for (ULONG i = 0; i < kContractFunctionSlots; i++) FreeBlock(table[i].Data);
}

// Fills a zeroed table with the answers after loading: success everywhere, a 12-byte version
// and an empty interface list. FALSE when memory ran out; the table holds nothing then.
BOOLEAN BuildDefaultAnswers(Answer* table) {
    SetDefault(table, IOCTL_OVIX_GET_VERSION, kDefaultVersion, sizeof kDefaultVersion);
    SetDefault(table, IOCTL_OVIX_ENUM_INTERFACES, kDefaultInterfaceList, sizeof kDefaultInterfaceList);
    if (AnswerOf(table, IOCTL_OVIX_GET_VERSION)->Data &&
        AnswerOf(table, IOCTL_OVIX_ENUM_INTERFACES)->Data) {
        return TRUE;
    }
    FreeAnswerData(table);
    RtlZeroMemory(table, kContractFunctionSlots * sizeof table[0]);
    return FALSE;
}

LogEntry** NewLog() {
    LogEntry** log = AllocateBlock<LogEntry*>(standin::kMaxLogEntries * sizeof log[0]);
    if (log) RtlZeroMemory(log, standin::kMaxLogEntries * sizeof log[0]);
    return log;
}

void FreeLog(LogEntry** log, ULONG entries) {
    if (!log) return;
    for (ULONG i = 0; i < entries; i++) FreeBlock(log[i]);
    FreeBlock(log);
}

void FreeOidAnswerData(OidAnswer* table) {
    for (ULONG i = 0; i < standin::kMaxOidAnswers; i++) FreeBlock(table[i].Data);
}

// Everything new is made before the lock is taken and everything old freed after.
NTSTATUS ResetStandin() {
    Answer answers[kContractFunctionSlots] = {};
    OidAnswer oidAnswers[standin::kMaxOidAnswers] = {};
    LogEntry** log = NewLog();
    ULONG loggedRequests;
    Message* messages;
    LIST_ENTRY completions;
    KIRQL irql;

    if (!log || !BuildDefaultAnswers(answers)) {
        FreeBlock(log);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    InitializeListHead(&completions);
    KeAcquireSpinLock(&Standin.Lock, &irql);
    CancelHeldOfFile(&Standin.HeldRequests, nullptr, &completions);
    CancelHeldOfFile(&Standin.ReadWaiters, nullptr, &completions);
    for (ULONG i = 0; i < kContractFunctionSlots; i++) {
        const Answer swap = Standin.Answers[i];
        Standin.Answers[i] = answers[i];
        answers[i] = swap;
    }
    for (ULONG i = 0; i < standin::kMaxOidAnswers; i++) {
        const OidAnswer swap = Standin.OidAnswers[i];
        Standin.OidAnswers[i] = oidAnswers[i];
        oidAnswers[i] = swap;
    }
    {
        LogEntry** swap = Standin.Log;
        Standin.Log = log;
        log = swap;
    }
    loggedRequests = Standin.Counts.LoggedRequests;
    messages = Standin.FirstMessage;
    Standin.FirstMessage = Standin.LastMessage = nullptr;
    Standin.QueuedMessages = 0;
    {
        const ULONG openFiles = Standin.Counts.OpenFiles;
        RtlZeroMemory(&Standin.Counts, sizeof Standin.Counts);
        Standin.Counts.OpenFiles = openFiles;
    }
    KeReleaseSpinLock(&Standin.Lock, irql);

    CompleteAll(&completions);
    FreeAnswerData(answers);
    FreeOidAnswerData(oidAnswers);
    FreeLog(log, loggedRequests);
    FreeMessages(messages);
    return STATUS_SUCCESS;
}

NTSTATUS SetAnswer(PIRP irp) {
    const ULONG inputLength = InputLengthOf(irp);
    const standin::ANSWER* request =
        static_cast<const standin::ANSWER*>(irp->AssociatedIrp.SystemBuffer);
    if (inputLength < sizeof *request || request->DataLength != inputLength - sizeof *request ||
        !IsContractCode(request->Code) ||
        (request->Code == IOCTL_OVIX_READ_NOTIFICATION &&
         (request->Flags != 0 || request->DataLength != 0))) {
        return STATUS_INVALID_PARAMETER;
    }
    Answer answer = {NTSTATUS(request->Status), request->Flags, request->DataLength, nullptr};
    if (!CopyData(request + 1, answer.DataLength, &answer.Data)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    KIRQL irql;
    KeAcquireSpinLock(&Standin.Lock, &irql);
    UCHAR* const oldData = AnswerFor(request->Code)->Data;
    *AnswerFor(request->Code) = answer;
    KeReleaseSpinLock(&Standin.Lock, irql);
    FreeBlock(oldData);
    return STATUS_SUCCESS;
}

NTSTATUS SetOidAnswer(PIRP irp) {
    const ULONG inputLength = InputLengthOf(irp);
    const standin::OID_ANSWER* request =
        static_cast<const standin::OID_ANSWER*>(irp->AssociatedIrp.SystemBuffer);
    if (inputLength < sizeof *request || request->DataLength != inputLength - sizeof *request) {
        return STATUS_INVALID_PARAMETER;
    }
    OidAnswer answer = {TRUE, request->Oid, NTSTATUS(request->Status), request->BytesWritten,
                        request->BytesNeeded, request->BytesRead, request->DataLength, nullptr};
    if (!CopyData(request + 1, answer.DataLength, &answer.Data)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    UCHAR* oldData = answer.Data;
    KIRQL irql;
    KeAcquireSpinLock(&Standin.Lock, &irql);
    OidAnswer* slot = OidAnswerFor(answer.Oid);
    for (ULONG i = 0; !slot && i < standin::kMaxOidAnswers; i++) {
        if (!Standin.OidAnswers[i].InUse) slot = &Standin.OidAnswers[i];
    }
    if (slot) {
        oldData = slot->Data;
        *slot = answer;
        status = STATUS_SUCCESS;
    }
    KeReleaseSpinLock(&Standin.Lock, irql);
    FreeBlock(oldData);
    return status;
}

// Queues a chain of messages, linked first to last, behind the earlier ones and serves the reads
// that wait.
void QueueMessages(Message* first, Message* last, ULONG count) {
    Message* consumed = nullptr;
    LIST_ENTRY completions;
    KIRQL irql;

    InitializeListHead(&completions);
    KeAcquireSpinLock(&Standin.Lock, &irql);
    if (Standin.LastMessage) {
        Standin.LastMessage->Next = first;
    } else {
        Standin.FirstMessage = first;
    }
    Standin.LastMessage = last;
    Standin.QueuedMessages += count;
    ServePendingReads(&completions, &consumed);
    KeReleaseSpinLock(&Standin.Lock, irql);
    CompleteAll(&completions);
    FreeMessages(consumed);
}

Message* NewMessage(const void* bytes, ULONG length) {
    Message* message = AllocateBlock<Message>(sizeof(Message) + length);
    if (!message) return nullptr;
    message->Next = nullptr;
    message->Length = length;
    CopyBytes(message->Bytes, bytes, length);
    return message;
}

NTSTATUS PostMessage(PIRP irp) {
    Message* message = NewMessage(irp->AssociatedIrp.SystemBuffer, InputLengthOf(irp));
    if (!message) return STATUS_INSUFFICIENT_RESOURCES;
    QueueMessages(message, message, 1);
    return STATUS_SUCCESS;
}

// Every copy is made before any is queued, so that a shortage of memory queues none.
NTSTATUS PostMessages(PIRP irp) {
    const UCHAR* input = static_cast<const UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    ULONG count;
    if (InputLengthOf(irp) < sizeof count) return STATUS_INVALID_PARAMETER;
    RtlCopyMemory(&count, input, sizeof count);
    if (count == 0) return STATUS_SUCCESS;
    const ULONG length = InputLengthOf(irp) - sizeof count;
    Message* first = nullptr;
    Message* last = nullptr;
    for (ULONG i = 0; i < count; i++) {
        Message* message = NewMessage(input + sizeof count, length);
        if (!message) {
            FreeMessages(first);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        if (last) {
            last->Next = message;
        } else {
            first = message;
        }
        last = message;
    }
    QueueMessages(first, last, count);
    return STATUS_SUCCESS;
}

// Held until a read is pending; completed at once when one is. STATUS_PENDING when held.
NTSTATUS WaitForRead(PIRP irp) {
    KIRQL irql;
    NTSTATUS status = STATUS_SUCCESS;
    KeAcquireSpinLock(&Standin.Lock, &irql);
    if (IsListEmpty(&Standin.PendingReads)) {
        status = HoldIrp(&Standin.ReadWaiters, irp) ? STATUS_PENDING : STATUS_CANCELLED;
    }
    KeReleaseSpinLock(&Standin.Lock, irql);
    return status;
}

NTSTATUS ReleaseHeld(PIRP irp) {
    ULONG code;
    LIST_ENTRY completions;
    KIRQL irql;

    if (InputLengthOf(irp) != sizeof code) return STATUS_INVALID_PARAMETER;
    RtlCopyMemory(&code, irp->AssociatedIrp.SystemBuffer, sizeof code);
    InitializeListHead(&completions);
    KeAcquireSpinLock(&Standin.Lock, &irql);
    PLIST_ENTRY entry = Standin.HeldRequests.Flink;
    while (entry != &Standin.HeldRequests) {
        PIRP held = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        ULONG_PTR information;
        entry = entry->Flink;
        if (code != 0 && ControlCodeOf(held) != code) continue;
        if (!UnholdIrp(held)) continue;
        const NTSTATUS status = AnswerRequest(held, &information);
        AddToCompletions(&completions, held, status, information);
    }
    KeReleaseSpinLock(&Standin.Lock, irql);
    CompleteAll(&completions);
    return STATUS_SUCCESS;
}

NTSTATUS GetCounts(PIRP irp, ULONG_PTR* information) {
    standin::COUNTS counts;
    KIRQL irql;

    if (OutputLengthOf(irp) < sizeof counts) return STATUS_BUFFER_TOO_SMALL;
    KeAcquireSpinLock(&Standin.Lock, &irql);
    counts = Standin.Counts;
    counts.PendingReads = CountEntries(&Standin.PendingReads);
    counts.HeldRequests = CountEntries(&Standin.HeldRequests);
    counts.QueuedMessages = Standin.QueuedMessages;
    KeReleaseSpinLock(&Standin.Lock, irql);
    RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, &counts, sizeof counts);
    *information = sizeof counts;
    return STATUS_SUCCESS;
}

NTSTATUS GetLogEntry(PIRP irp, ULONG_PTR* information) {
    const ULONG outputLength = OutputLengthOf(irp);
    UCHAR* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    NTSTATUS status = STATUS_SUCCESS;
    ULONG index;
    KIRQL irql;

    if (InputLengthOf(irp) != sizeof index) return STATUS_INVALID_PARAMETER;
    if (outputLength < sizeof(standin::LOG_ENTRY)) return STATUS_BUFFER_TOO_SMALL;
    RtlCopyMemory(&index, buffer, sizeof index);
    KeAcquireSpinLock(&Standin.Lock, &irql);
    if (index >= Standin.Counts.LoggedRequests) {
        status = STATUS_NO_MORE_ENTRIES;
    } else {
        const LogEntry* entry = Standin.Log[index];
        RtlCopyMemory(buffer, &entry->Header, sizeof entry->Header);
        *information = sizeof entry->Header;
        if (outputLength - sizeof entry->Header >= entry->Header.InputLength) {
            CopyBytes(buffer + sizeof entry->Header, entry->Input, entry->Header.InputLength);
            *information += entry->Header.InputLength;
        } else {
            status = STATUS_BUFFER_OVERFLOW;
        }
    }
    KeReleaseSpinLock(&Standin.Lock, irql);
    return status;
}

NTSTATUS DispatchTestControl(PIRP irp) {
    ULONG_PTR information = 0;
    NTSTATUS status;
    switch (ControlCodeOf(irp)) {
    case standin::IOCTL_STANDIN_RESET:
        status = ResetStandin();
        break;
    case standin::IOCTL_STANDIN_SET_ANSWER:
        status = SetAnswer(irp);
        break;
    case standin::IOCTL_STANDIN_SET_OID_ANSWER:
        status = SetOidAnswer(irp);
        break;
    case standin::IOCTL_STANDIN_POST_MESSAGE:
        status = PostMessage(irp);
        break;
    case standin::IOCTL_STANDIN_POST_MESSAGES:
        status = PostMessages(irp);
        break;
    case standin::IOCTL_STANDIN_WAIT_FOR_READ:
        status = WaitForRead(irp);
        if (status == STATUS_PENDING) return status;
        break;
    case standin::IOCTL_STANDIN_RELEASE_HELD:
        status = ReleaseHeld(irp);
        break;
    case standin::IOCTL_STANDIN_GET_COUNTS:
        status = GetCounts(irp, &information);
        break;
    case standin::IOCTL_STANDIN_GET_LOG_ENTRY:
        status = GetLogEntry(irp, &information);
        break;
    default:
        status = STATUS_INVALID_DEVICE_REQUEST;
        break;
    }
    CompleteIrp(irp, status, information);
    return status;
}

// ---- Opening, closing, loading and unloading ---------------------------------------------

// Windows sends IRP_MJ_CLEANUP when the last handle of a file closes and IRP_MJ_CLOSE when the
// file's last request is done; Wine sends only IRP_MJ_CLOSE, and sends it at the last
// CloseHandle even while requests of the file are pending. Either way the file's held requests
// end here, as cancelled, so none outlives its file.
void CancelFileRequests(PFILE_OBJECT file) {
    LIST_ENTRY completions;
    KIRQL irql;
    InitializeListHead(&completions);
    KeAcquireSpinLock(&Standin.Lock, &irql);
    CancelHeldOfFile(&Standin.PendingReads, file, &completions);
    CancelHeldOfFile(&Standin.HeldRequests, file, &completions);
    CancelHeldOfFile(&Standin.ReadWaiters, file, &completions);
    KeReleaseSpinLock(&Standin.Lock, irql);
    CompleteAll(&completions);
}

void CountOpenFile(LONG change) {
    KIRQL irql;
    KeAcquireSpinLock(&Standin.Lock, &irql);
    Standin.Counts.OpenFiles += change;
    KeReleaseSpinLock(&Standin.Lock, irql);
}

NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MajorFunction) {
    case IRP_MJ_CREATE:
        if (device == Standin.ContractDevice) CountOpenFile(1);
        CompleteIrp(irp, STATUS_SUCCESS, 0);
        return STATUS_SUCCESS;
    case IRP_MJ_CLEANUP:
    case IRP_MJ_CLOSE:
        if (stack->FileObject) CancelFileRequests(stack->FileObject);
        if (stack->MajorFunction == IRP_MJ_CLOSE && device == Standin.ContractDevice) {
            CountOpenFile(-1);
        }
        CompleteIrp(irp, STATUS_SUCCESS, 0);
        return STATUS_SUCCESS;
    case IRP_MJ_DEVICE_CONTROL:
        if (device == Standin.ContractDevice) return DispatchContractControl(irp);
        return DispatchTestControl(irp);
    default:
        CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

void DeleteDevices() {
    if (Standin.ControlLink.Buffer) IoDeleteSymbolicLink(&Standin.ControlLink);
    if (Standin.ContractLink.Buffer) IoDeleteSymbolicLink(&Standin.ContractLink);
    if (Standin.ControlDevice) IoDeleteDevice(Standin.ControlDevice);
    if (Standin.ContractDevice) IoDeleteDevice(Standin.ContractDevice);
}

void FreeState() {
    FreeAnswerData(Standin.Answers);
    FreeOidAnswerData(Standin.OidAnswers);
    FreeLog(Standin.Log, Standin.Counts.LoggedRequests);
    FreeMessages(Standin.FirstMessage);
}

VOID Unload(PDRIVER_OBJECT driver) {
    (void)driver;
    // Every file is closed before an unload, and closing ended its held requests.
    DeleteDevices();
    FreeState();
}

NTSTATUS CreateDeviceWithLink(PDRIVER_OBJECT driver, PCWSTR deviceName, PCWSTR linkName,
                                     ULONG deviceType, PDEVICE_OBJECT* device, PUNICODE_STRING link) {
    UNICODE_STRING name;
    UNICODE_STRING linkString;
    RtlInitUnicodeString(&name, deviceName);
    RtlInitUnicodeString(&linkString, linkName);
    NTSTATUS status = IoCreateDevice(driver, 0, &name, deviceType, 0, FALSE, device);
    if (!NT_SUCCESS(status)) {
        *device = nullptr;
        return status;
    }
    status = IoCreateSymbolicLink(&linkString, &name);
    if (NT_SUCCESS(status)) *link = linkString;
    return status;
}

}  // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    (void)registryPath;
    KeInitializeSpinLock(&Standin.Lock);
    InitializeListHead(&Standin.PendingReads);
    InitializeListHead(&Standin.HeldRequests);
    InitializeListHead(&Standin.ReadWaiters);
    Standin.Log = NewLog();
    if (!Standin.Log || !BuildDefaultAnswers(Standin.Answers)) {
        FreeState();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = CreateDeviceWithLink(driver, kContractDeviceName, kContractLinkName,
                                           FILE_DEVICE_PHYSICAL_NETCARD, &Standin.ContractDevice,
                                           &Standin.ContractLink);
    if (NT_SUCCESS(status)) {
        status = CreateDeviceWithLink(driver, standin::kControlDeviceName,
                                      standin::kControlLinkName, FILE_DEVICE_UNKNOWN,
                                      &Standin.ControlDevice, &Standin.ControlLink);
    }
    if (!NT_SUCCESS(status)) {
        DeleteDevices();
        FreeState();
        return status;
    }
    for (ULONG i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; i++) driver->MajorFunction[i] = Dispatch;
    driver->DriverUnload = Unload;
    return STATUS_SUCCESS;
}
