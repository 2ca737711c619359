// The demo driver behind the emulated control device of the host build: three interfaces with
// names, MACs and MTUs, a version, echo, block, countermeasure and capture flags that the
// interface list reflects, ICMP and EtherType filters, OIDs answered from a small table, and
// notifications of four classes on a timer while notifications are started.
//
// Notifications of four classes (layouts in sim/quarnfd/message_formats.h):
//   statistics  every tick: every interface's frames received and sent
//   link change every 4th tick: the Wi-Fi interface's link goes down or up
//   capture     every tick per capturing interface: a sample frame from its peer, unless the
//               EtherType or ICMP filter drops it; also each frame sent on a capturing interface
//   alert       every 2nd tick per blocked interface or one with countermeasures
#ifndef OVIXCTL_HOST_DEMO_DRIVER_H
#define OVIXCTL_HOST_DEMO_DRIVER_H

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <quarnfdapi.h>
#include <win32emu/device.h>

namespace ovixctl {

// Vendor OIDs of the demo driver.
constexpr DWORD kDemoOidFilterState = 0xFF4F0001;  // query: ICMP value, EtherType filter
constexpr DWORD kDemoOidTransform = 0xFF4F0002;    // method 1 echoes the input, 2 reverses it

class DemoDriver : public sim::DeviceDriver {
public:
    DemoDriver();
    ~DemoDriver() override;

    void Dispatch(const std::shared_ptr<sim::IoRequest>& request) override;
    void Cancel(const std::shared_ptr<sim::IoRequest>& request) override;

    static constexpr std::chrono::milliseconds kTick{200};

private:
    struct Interface {
        Interface(const GUID& guid, const char* name, const BYTE (&address)[6], DWORD mtu,
                  ULONG linkSpeed);

        GUID guid;
        const char* name;
        BYTE mac[6];
        DWORD mtu;
        ULONG linkSpeed;  // in units of 100 bit/s, as NDIS reports it
        DWORD flags = 0;
        DWORD icmpFilter = 0;
        DWORD etherTypeFilter = 0;  // 0: none, else an OVIX_FILTER_TYPE
        std::vector<USHORT> etherTypes;
        DWORD packetFilter = 0x0000000B;  // directed, multicast, broadcast
        std::vector<BYTE> multicastList;
        bool linkUp = true;
        ULONGLONG framesReceived = 0;
        ULONGLONG framesSent = 0;
        ULONGLONG framesDropped = 0;
    };
    // A request finished under the lock, completed once the lock is let go.
    struct Completion {
        std::shared_ptr<sim::IoRequest> request;
        DWORD status;
        DWORD bytes;
    };

    // Each handler answers one control code with the lock held and returns the completion; the
    // size of the request's record is checked before.
    DWORD EnumInterfaces(sim::IoRequest& request, DWORD& bytes);
    DWORD SetInterfaceFlag(sim::IoRequest& request, DWORD flag, bool on);
    DWORD SetCapture(sim::IoRequest& request, bool on);
    DWORD SetIcmpFilter(sim::IoRequest& request);
    DWORD SetEtherTypeFilter(sim::IoRequest& request);
    DWORD SendPacket(sim::IoRequest& request);
    DWORD QueryOrSetOid(sim::IoRequest& request, bool query, DWORD& bytes);
    DWORD MethodOid(sim::IoRequest& request, DWORD& bytes);

    static bool QueryValue(const Interface& device, DWORD oid, std::vector<BYTE>& answer);
    Interface* Find(const GUID& guid);
    bool Passes(const Interface& device, USHORT etherType) const;
    void Post(DWORD messageClass, const std::vector<BYTE>& body);
    // A frame the interface captured: its GUID, the frame's length, the frame.
    void PostCapture(const Interface& device, const BYTE* frame, DWORD length);
    // Matches held reads with queued messages; the caller completes what it returns.
    void Deliver(std::vector<Completion>& done);
    void Tick(std::vector<Completion>& done);
    // One thread for the driver's life; it ticks only while notifications are started.
    void TimerLoop();
    static void CompleteAll(std::vector<Completion>& done);

    std::mutex lock;
    std::vector<Interface> interfaces;
    std::deque<std::vector<BYTE>> messages;
    std::deque<std::shared_ptr<sim::IoRequest>> reads;
    bool notifying = false;
    uint64_t starts = 0;  // a stop and a new start between two ticks restart the beat
    bool closing = false;
    DWORD sequence = 0;
    uint64_t ticks = 0;
    std::chrono::steady_clock::time_point startedAt;
    std::condition_variable timerWake;
    std::thread timer;  // last: it starts once everything above exists
};

}  // namespace ovixctl

#endif
