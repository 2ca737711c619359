// The controlled run's side inside the emulation: the scheduling points of the calls and the
// one way a thread of a run blocks. ControlledPoint does nothing on a thread outside a run; the
// rest is for the threads of a run only (IsControlledThread), whose calls block through it.
#ifndef WIN32EMU_SCHEDULER_H
#define WIN32EMU_SCHEDULER_H

#include <win32emu/schedule.h>

namespace sim::detail {

class ControlledThread;

// The calling thread's record when it takes part in a controlled run; null otherwise. Defined
// here, with its constant initialiser in sight, so that every emulated call reads it directly
// rather than through a call (an extern thread_local is read through a wrapper function).
inline thread_local ControlledThread* t_controlledThread = nullptr;
inline bool IsControlledThread() { return t_controlledThread != nullptr; }

// A scheduling point of the calling thread: the step is logged and the scheduler picks who
// runs next. Call with no emulation lock held.
void TakeControlledPoint(const char* what, const void* object);
inline void ControlledPoint(const char* what, const void* object = nullptr) {
    if (IsControlledThread()) TakeControlledPoint(what, object);
}

// The scheduling point of a thread of a run that has just let `section` go; the state guarded
// by it is what it will be held to until the section is taken again.
void TakeControlledRelease(LPCRITICAL_SECTION section);

// Blocks the calling thread of a run until `ready(context)` holds (true) or `milliseconds` have
// passed on the emulated clock (false; INFINITE: never). The scheduler calls `ready` from
// whichever thread it runs on, with no emulation lock held; it takes the locks it needs, and it
// may change state when it holds (a satisfied wait consumes an auto-reset event). Call with no
// emulation lock held.
bool ControlledBlock(const char* what, const void* object, bool (*ready)(void* context),
                     void* context, DWORD milliseconds);
template <class Ready>
bool ControlledBlockUntil(const char* what, const void* object, Ready& ready, DWORD milliseconds) {
    return ControlledBlock(
        what, object, [](void* context) { return (*static_cast<Ready*>(context))(); }, &ready,
        milliseconds);
}

// Whether a thread owns the critical section; for the guards of a run.
bool CriticalSectionIsOwned(LPCRITICAL_SECTION section);
// DeleteCriticalSection on a thread of a run: the guards on that section end.
void ForgetControlledGuards(LPCRITICAL_SECTION section);

// Sleep on a thread of a run: 0 yields, more waits on the emulated clock.
void ControlledSleep(DWORD milliseconds);

// CreateThread on a thread of a run: the new thread's record, before its system thread starts.
// Dismissed when that system thread cannot start.
ControlledThread* AdmitControlledThread(DWORD id, LPTHREAD_START_ROUTINE routine);
void DismissControlledThread(ControlledThread* thread);
// First thing on the new system thread: waits for its first turn.
void BeginControlledThread(ControlledThread* thread);
// Last thing on it: hands the turn on for good.
void EndControlledThread();

}  // namespace sim::detail

#endif
