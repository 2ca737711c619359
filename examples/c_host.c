/* A host written in C, linked against the import library by C's names (_OvixInitialize@0 and
 * the like), which the import library resolves to the DLL's decorated exports: start the
 * library, open a client handle, read the driver's version, list the interfaces, ask the first
 * one's adapter for its link speed (an NDIS OID query), and shut down.
 *
 * Prints each step; exits 0 when every step succeeded, 1 at the first that failed. */
#include <windows.h>

#include <quarnfdapi.h>

#include "print.h"

/* OID_GEN_LINK_SPEED: a 32-bit count of 100 bit/s. */
#define LINK_SPEED_OID 0x00010107u

static int QueryLinkSpeed(void* handle, GUID* interfaceGuid) {
    DWORD speed = 0;
    DWORD written = 0;
    DWORD needed = 0;
    if (!Succeeded("OvixQueryOid", OvixQueryOid(handle, interfaceGuid, LINK_SPEED_OID,
                                                sizeof speed, &speed, &written, &needed))) {
        return 0;
    }
    Print("link speed of ");
    PrintGuid(interfaceGuid);
    Print(": %lu x 100 bit/s (%lu bytes written)\n", speed, written);
    return 1;
}

static int UseHandle(void* handle) {
    OVIX_VERSION version;
    OVIX_INTERFACE_INFO_LIST* list = NULL;
    GUID first;
    int haveInterface;
    if (!Succeeded("OvixGetVersion", OvixGetVersion(handle, &version))) return 0;
    Print("driver version %lu.%lu.%lu\n", version.Major, version.Minor, version.Build);
    /* The list is the library's block, lent to the host until it hands it back. */
    if (!Succeeded("OvixEnumInterfaces", OvixEnumInterfaces(handle, &list))) return 0;
    Print("%lu interfaces\n", list->Count);
    haveInterface = list->Count > 0;
    if (haveInterface) first = list->Interfaces[0].InterfaceGuid;
    OvixFreeMemory(list);
    return !haveInterface || QueryLinkSpeed(handle, &first);
}

int main(void) {
    void* handle = NULL;
    int ok;
    if (!Succeeded("OvixInitialize", OvixInitialize())) return 1;
    ok = Succeeded("OvixOpenHandle", OvixOpenHandle(&handle));
    if (ok) {
        ok = UseHandle(handle);
        ok = Succeeded("OvixCloseHandle", OvixCloseHandle(handle)) && ok;
    }
    /* Shutdown releases whatever is still open; call it before unloading the library. */
    ok = Succeeded("OvixShutdown", OvixShutdown()) && ok;
    if (ok) Print("shut down cleanly\n");
    return ok ? 0 : 1;
}
