// The kernel stand-in's service, for the 32-bit test programs under Wine. Wine unloads a driver
// when the last ordinary process ends, so a program that talks to the stand-in starts the
// service itself and stops it at its end.
#ifndef TESTS_SHARED_BEHAVIOUR_WINE_KERNEL_SERVICE_H
#define TESTS_SHARED_BEHAVIOUR_WINE_KERNEL_SERVICE_H

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "kdriver/test_control.h"

namespace kernel_service {

// Starts and stops the driver's service through the service control manager and waits for each
// change to finish. A Service object opens its handles when built and closes them when destroyed;
// in between, Start must succeed before the program talks to the driver, and Stop ends the run.
// Both send a request and then poll with WaitForState, because the manager may accept a request
// before the service has changed state. Failures are printed and returned as false.
constexpr wchar_t kServiceName[] = L"quarnfd";

// Polls every 10 ms for at most 20 seconds. A failed query also ends the loop; the last state read
// is then not the wanted one, so the result is false.
inline bool WaitForState(SC_HANDLE service, DWORD state) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    SERVICE_STATUS status = {};
    while (QueryServiceStatus(service, &status) && status.dwCurrentState != state) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status.dwCurrentState == state;
}

class Service {
public:
    Service() {
        manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        if (manager) {
            service = OpenServiceW(manager, kServiceName,
                                   SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS);
        }
        if (!service) std::printf("the service quarnfd cannot be opened: error %lu\n", GetLastError());
    }
    ~Service() {
        if (service) CloseServiceHandle(service);
        if (manager) CloseServiceHandle(manager);
    }

    bool Start() {
        if (!service) return false;
        // A service that already runs counts as started, so only other errors end here.
        if (!StartServiceW(service, 0, nullptr) && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) {
            std::printf("the kernel stand-in does not start: error %lu\n", GetLastError());
            return false;
        }
        if (!WaitForState(service, SERVICE_RUNNING)) {
            std::printf("the kernel stand-in did not reach the running state\n");
            return false;
        }
        return true;
    }

    // The driver is unloaded, and its devices with it.
    bool Stop() {
        SERVICE_STATUS status = {};
        if (!ControlService(service, SERVICE_CONTROL_STOP, &status)) {
            std::printf("the kernel stand-in does not stop: error %lu\n", GetLastError());
            return false;
        }
        if (!WaitForState(service, SERVICE_STOPPED)) {
            std::printf("the kernel stand-in did not reach the stopped state\n");
            return false;
        }
        const HANDLE control = CreateFileW(quarnfd::standin::kControlPath, GENERIC_READ, 0,
                                           nullptr, OPEN_EXISTING, 0, nullptr);
        // Being able to open the control device means it still exists after the service stopped,
        // so a successful open is the failure here.
        if (control != INVALID_HANDLE_VALUE) {
            CloseHandle(control);
            std::printf("the kernel stand-in's control device outlived the driver\n");
            return false;
        }
        return true;
    }

private:
    SC_HANDLE manager = nullptr;
    SC_HANDLE service = nullptr;
};

}  // namespace kernel_service

#endif
