// The fixture of the shared behavioural suite: a driver in its state after loading, the library
// initialised with one client handle open, and at the end proof that the library left nothing
// behind on the platform it runs on.
#ifndef TESTS_SHARED_BEHAVIOUR_BEHAVIOUR_TEST_H
#define TESTS_SHARED_BEHAVIOUR_BEHAVIOUR_TEST_H

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/driver_contract.h"
#include "quarnfdapi.h"
#include "shared_behaviour/driver_control.h"

class BehaviourTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // For tests that end the library themselves; TearDown then only checks.
    void ShutdownNow();

    std::unique_ptr<DriverControl> driver;
    void* handle = nullptr;

private:
    bool initialized = false;
};

// Names the library call each of a scenario's threads is in. Should the scenario outlive its
// deadline, the test program ends with a report of those calls instead of hanging the run.
class CallWatch {
public:
    class Thread {
    public:
        explicit Thread(std::string role) : role(std::move(role)) {}
        // Runs `call`, named for the report while it runs, and returns its status.
        template <class Call>
        DWORD Run(const char* name, Call&& call) {
            current = name;
            const DWORD status = call();
            current = nullptr;
            ++calls;
            return status;
        }
        uint64_t Calls() const { return calls; }

    private:
        friend class CallWatch;
        const std::string role;
        std::atomic<const char*> current{nullptr};
        std::atomic<uint64_t> calls{0};
    };

    explicit CallWatch(std::chrono::seconds deadline);
    ~CallWatch();
    // A thread's slot; it lives as long as the watch.
    Thread& NewThread(const std::string& role);
    uint64_t TotalCalls();

private:
    void Watch(std::chrono::seconds deadline);

    std::mutex lock;
    std::condition_variable ended;
    bool over = false;
    std::vector<std::unique_ptr<Thread>> threads;
    std::thread watcher;
};

// The interface every request names, and its 16 bytes as they must reach the driver.
extern GUID kInterface;
Bytes InterfaceBytes();

Bytes Le16(uint16_t value);
Bytes Le32(uint32_t value);
Bytes Le64(uint64_t value);
Bytes Zeros(size_t count);
// `count` bytes counting up from `first`, wrapping at 256.
Bytes Pattern(size_t count, uint8_t first);
Bytes Join(std::initializer_list<Bytes> parts);

// A notification message: its length and class in the header, then a pattern that tells
// messages apart, through to `length` bytes.
Bytes NotificationOf(uint32_t messageClass, uint32_t length, uint8_t first);

#endif
