// The library's side of the comparisons: client handles, and handles registered for
// notifications, on the emulation and under Wine alike.
#ifndef BENCH_LIBRARY_SIDE_H
#define BENCH_LIBRARY_SIDE_H

#include "paired.h"
#include "probes.h"

#include "core/platform.h"

#include <quarnfdapi.h>

#include <memory>
#include <vector>

namespace bench {

// A client handle for the length of its life; the run ends when none can be opened.
class LibraryHandle {
public:
    LibraryHandle();
    ~LibraryHandle();
    LibraryHandle(const LibraryHandle&) = delete;
    LibraryHandle& operator=(const LibraryHandle&) = delete;

    void* Get() const { return handle_; }

private:
    void* handle_ = nullptr;
};

using LibraryHandles = std::vector<std::unique_ptr<LibraryHandle>>;

LibraryHandles OpenHandles(int count);

// OvixGetVersion, each worker of the crew on its own handle of `handles`.
Side LibraryVersionSide(const LibraryHandles& handles);

// Client handles registered for notifications with one callback and context; the last
// withdrawal, at the end, stops the library's threads.
class Registrations {
public:
    Registrations(int count, OVIX_NOTIFICATION_CALLBACK callback, void* context);
    ~Registrations();
    Registrations(const Registrations&) = delete;
    Registrations& operator=(const Registrations&) = delete;

private:
    std::vector<LibraryHandle> handles_;
};

// Callbacks whose context is a DeliveryCounter (each message counted) or an EntryProbe (the
// moment of each call).
void WINAPI CountDelivery(void* message, void* counter);
void WINAPI ReportEntry(void* message, void* probe);

}  // namespace bench

#endif
