// The driver on the host build: the emulated stand-in, on a fresh emulated machine per test.
#include <win32emu/sim.h>

#include <map>

#include "core/driver_contract.h"
#include "shared_behaviour/driver_control.h"
#include "standin_driver.h"
#include "support/machine_test.h"

namespace {

using quarnfd::ScriptedAnswer;

class EmulatedDriverControl : public DriverControl {
public:
    ~EmulatedDriverControl() override {
        // A held request the test never let go of would leave its caller waiting for good.
        for (auto& entry : taken) {
            // ReleaseHeld empties its list, so what is left here was taken by WaitForHeldRequest
            // and not released.
            for (auto& request : entry.second) request->Complete(ERROR_OPERATION_ABORTED, 0);
        }
    }

    void SetAnswer(uint32_t code, const DriverAnswer& answer) override {
        // ReleaseHeld reads this only when it completes, so a later SetAnswer also changes the
        // status of requests already held.
        heldStatus[code] = answer.status;
        if (answer.status == ERROR_SUCCESS && !answer.hold) {
            // The stand-in's own answer, which checks the record and answers with the data.
            driver.ClearStandingAnswer(code);
            // The data goes in even when empty: a plain success answer without data replaces the
            // list by an empty one.
            if (code == quarnfd::IOCTL_OVIX_ENUM_INTERFACES) driver.SetInterfaceList(answer.data);
            if (code == quarnfd::IOCTL_OVIX_GET_VERSION) driver.SetVersion(answer.data);
            return;
        }
        ScriptedAnswer scripted;
        scripted.status = answer.status;
        scripted.timing = answer.hold ? ScriptedAnswer::Timing::Held : ScriptedAnswer::Timing::InDispatch;
        driver.SetStandingAnswer(code, scripted);
    }

    void SetOidAnswer(uint32_t oid, const OidAnswer& answer) override {
        quarnfd::OidAnswer scripted;
        scripted.status = answer.status;
        scripted.bytesWritten = answer.bytesWritten;
        scripted.bytesRead = answer.bytesRead;
        scripted.bytesNeeded = answer.bytesNeeded;
        scripted.data = answer.data;
        driver.SetOidAnswer(oid, scripted);
    }

    void PostNotification(const Bytes& message) override { driver.QueueMessage(message); }

    bool WaitForHeldRequest(uint32_t code) override {
        std::shared_ptr<sim::IoRequest> request =
            driver.TakeHeldRequest(code, std::chrono::seconds(10));
        if (!request) return false;
        taken[code].push_back(std::move(request));
        return true;
    }

    void ReleaseHeld(uint32_t code) override {
        std::vector<std::shared_ptr<sim::IoRequest>>& requests = taken[code];
        // The zero timeout collects held requests that no test waited for, so they are released
        // too.
        while (std::shared_ptr<sim::IoRequest> more =
                   driver.TakeHeldRequest(code, std::chrono::milliseconds(0))) {
            requests.push_back(std::move(more));
        }
        for (auto& request : requests) request->Complete(heldStatus[code], 0);
        requests.clear();
    }

    std::vector<LoggedRequest> Log() override {
        std::vector<LoggedRequest> log;
        for (const quarnfd::LoggedRequest& request : driver.Log()) {
            log.push_back({request.controlCode, request.input, request.outputLength});
        }
        return log;
    }

    DriverCounts Counts() override {
        DriverCounts counts;
        counts.startRequests = static_cast<uint32_t>(driver.StartCount());
        counts.stopRequests = static_cast<uint32_t>(driver.StopCount());
        // A wait of zero milliseconds only asks whether a read is pending now.
        counts.readPending = driver.WaitForPendingRead(std::chrono::milliseconds(0));
        counts.cancelledRequests = static_cast<uint32_t>(driver.CancellationCount());
        counts.queuedMessages = static_cast<uint32_t>(driver.QueuedMessageCount());
        counts.openFiles = static_cast<uint32_t>(sim::Snapshot().Handles(sim::HandleKind::Device));
        return counts;
    }

private:
    quarnfd::StandInDriver driver;
    std::map<uint32_t, uint32_t> heldStatus;
    std::map<uint32_t, std::vector<std::shared_ptr<sim::IoRequest>>> taken;
};

}  // namespace

std::unique_ptr<DriverControl> StartDriver() {
    // The reset comes first, so the new driver starts on the fresh machine.
    sim::ResetMachine();
    return std::make_unique<EmulatedDriverControl>();
}

void ExpectNothingLeft(DriverControl&) { MachineTest::ExpectNothingAlive(); }
