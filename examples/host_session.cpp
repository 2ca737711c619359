// A host's session with quarnfdapi, linked against the import library: start the library, open
// a client handle, read the driver's version, list the interfaces, register for notifications,
// send requests, wait for a notification, and shut down cleanly.
//
// Prints each step; exits 0 when every step succeeded, 1 at the first that failed.
#include <windows.h>

#include <quarnfdapi.h>

#include "print.h"

namespace {

// What the callback passes back to main. The message is only lent to the callback, so it keeps
// copies of what main wants to see, not the pointer.
struct Notifications {
    HANDLE received;  // set at the first message
    LONG count;
    DWORD firstClass;
    DWORD firstLength;
};

// Runs on the library's dispatcher thread, one call at a time.
void WINAPI OnNotification(void* message, void* context) {
    Notifications* notifications = static_cast<Notifications*>(context);
    const OVIX_NOTIFICATION_HEADER* header = static_cast<const OVIX_NOTIFICATION_HEADER*>(message);
    if (InterlockedIncrement(&notifications->count) == 1) {
        notifications->firstClass = header->MessageClass;
        notifications->firstLength = header->MessageLength;
        SetEvent(notifications->received);
    }
}

void PrintInterfaces(const OVIX_INTERFACE_INFO_LIST& list) {
    Print("%lu interfaces\n", list.Count);
    for (DWORD i = 0; i < list.Count; ++i) {
        const OVIX_INTERFACE_INFO& entry = list.Interfaces[i];
        Print("  ");
        PrintGuid(&entry.InterfaceGuid);
        Print("  %s  mtu %lu  mac %02X:%02X:%02X:%02X:%02X:%02X  flags 0x%08lX\n",
              entry.FriendlyName, entry.Mtu, entry.MacAddress[0], entry.MacAddress[1],
              entry.MacAddress[2], entry.MacAddress[3], entry.MacAddress[4],
              entry.MacAddress[5], entry.Flags);
    }
}

// Everything between opening the handle and closing it.
bool UseHandle(void* handle, Notifications& notifications) {
    OVIX_VERSION version;
    if (!Succeeded("OvixGetVersion", OvixGetVersion(handle, &version))) return false;
    Print("driver version %lu.%lu.%lu\n", version.Major, version.Minor, version.Build);

    // The list is the library's block, lent to the host until it hands it back.
    OVIX_INTERFACE_INFO_LIST* list = nullptr;
    if (!Succeeded("OvixEnumInterfaces", OvixEnumInterfaces(handle, &list))) return false;
    PrintInterfaces(*list);
    GUID first = {};
    const bool haveInterface = list->Count > 0;
    if (haveInterface) first = list->Interfaces[0].InterfaceGuid;
    OvixFreeMemory(list);

    DWORD previousMask = 0;
    if (!Succeeded("OvixRegisterNotification",
                   OvixRegisterNotification(handle, 0xFFFFFFFFu, OnNotification, &notifications,
                                            &previousMask))) {
        return false;
    }
    Print("registered for notifications (mask before: 0x%08lX)\n", previousMask);

    char greeting[] = "hello from the example host";
    if (!Succeeded("OvixEchoMessage", OvixEchoMessage(handle, greeting))) return false;
    Print("echo sent: \"%s\"\n", greeting);
    if (haveInterface) {
        if (!Succeeded("OvixBlockInterface", OvixBlockInterface(handle, &first))) return false;
        Print("blocked ");
        PrintGuid(&first);
        Print("\n");
    }

    const DWORD wait = WaitForSingleObject(notifications.received, 10000);
    if (wait == WAIT_OBJECT_0) {
        Print("notification: class %lu, %lu bytes\n", notifications.firstClass,
              notifications.firstLength);
    } else {
        Print("no notification within 10 s\n");
    }

    // Withdrawing the last registration stops the library's notification threads.
    if (!Succeeded("OvixRegisterNotification (withdraw)",
                   OvixRegisterNotification(handle, 0, nullptr, nullptr, nullptr))) {
        return false;
    }
    Print("notifications withdrawn\n");
    return wait == WAIT_OBJECT_0;
}

}  // namespace

int main() {
    if (!Succeeded("OvixInitialize", OvixInitialize())) return 1;
    Notifications notifications = {};
    notifications.received = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    void* handle = nullptr;
    bool ok = notifications.received != nullptr &&
              Succeeded("OvixOpenHandle", OvixOpenHandle(&handle));
    if (ok) {
        ok = UseHandle(handle, notifications);
        ok = Succeeded("OvixCloseHandle", OvixCloseHandle(handle)) && ok;
    }
    // Shutdown releases whatever is still open; call it before unloading the library.
    ok = Succeeded("OvixShutdown", OvixShutdown()) && ok;
    if (notifications.received) CloseHandle(notifications.received);
    if (ok) Print("shut down cleanly\n");
    return ok ? 0 : 1;
}
