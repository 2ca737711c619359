/*
 * Wraps the client library in objects that open or register in the constructor and undo it in the
 * destructor, ending the run through Die when setup fails.
 */
#include "library_side.h"

#include "bare_platform.h"

namespace bench {

LibraryHandle::LibraryHandle() {
    if (DWORD status = OvixOpenHandle(&handle_); status != ERROR_SUCCESS)
        Die("OvixOpenHandle", status);
}

LibraryHandle::~LibraryHandle() { OvixCloseHandle(handle_); }

LibraryHandles OpenHandles(int count) {
    LibraryHandles handles;
    for (int i = 0; i < count; ++i) handles.push_back(std::make_unique<LibraryHandle>());
    return handles;
}

Side LibraryVersionSide(const LibraryHandles& handles) {
    Side side;
    // Captured by reference: the handles must outlive the Side and include an entry for every
    // worker index.
    side.operation = [&handles](int worker) {
        OVIX_VERSION version;
        return OvixGetVersion(handles[worker]->Get(), &version);
    };
    return side;
}

Registrations::Registrations(int count, OVIX_NOTIFICATION_CALLBACK callback, void* context)
    : handles_(count) {
    for (LibraryHandle& handle : handles_) {
        if (DWORD status = OvixRegisterNotification(handle.Get(), 1, callback, context, nullptr);
            status != ERROR_SUCCESS)
            Die("OvixRegisterNotification", status);
    }
}

Registrations::~Registrations() {
    // Runs before handles_ is destroyed, so each registration is withdrawn while its handle is
    // still open.
    for (LibraryHandle& handle : handles_)
        OvixRegisterNotification(handle.Get(), 0, nullptr, nullptr, nullptr);
}

void WINAPI CountDelivery(void*, void* counter) { static_cast<DeliveryCounter*>(counter)->Add(); }

void WINAPI ReportEntry(void*, void* probe) { static_cast<EntryProbe*>(probe)->Enter(); }

}  // namespace bench
