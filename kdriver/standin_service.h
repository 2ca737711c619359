// Starting and stopping the kernel stand-in's service from a 32-bit program under Wine. The
// program that uses the driver starts it itself: Wine unloads a driver when the last ordinary
// process ends, so a service started beforehand by another program would be gone.
#ifndef QUARNFD_KDRIVER_STANDIN_SERVICE_H
#define QUARNFD_KDRIVER_STANDIN_SERVICE_H

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "kdriver/test_control.h"

namespace quarnfd {
namespace standin {

constexpr wchar_t kServiceName[] = L"quarnfd";

class Service {
public:
    static constexpr std::chrono::seconds kStateChangeTime{20};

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
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    bool Start() {
        if (!service) return false;
        // On a loaded machine Wine has refused a start with ERROR_INTERNAL_ERROR, in a session
        // that followed another in the same prefix; a start that fails so is tried again, for as
        // long as a state change may take.
        const auto deadline = std::chrono::steady_clock::now() + kStateChangeTime;
        for (;;) {
            const DWORD error = StartServiceW(service, 0, nullptr) ? ERROR_SUCCESS : GetLastError();
            if (error == ERROR_SUCCESS || error == ERROR_SERVICE_ALREADY_RUNNING) break;
            if (error != ERROR_INTERNAL_ERROR || std::chrono::steady_clock::now() >= deadline) {
                std::printf("the kernel stand-in does not start: error %lu\n", error);
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!WaitForState(SERVICE_RUNNING)) {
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
        if (!WaitForState(SERVICE_STOPPED)) {
            std::printf("the kernel stand-in did not reach the stopped state\n");
            return false;
        }
        const HANDLE control = CreateFileW(kControlPath, GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                           0, nullptr);
        if (control != INVALID_HANDLE_VALUE) {
            CloseHandle(control);
            std::printf("the kernel stand-in's control device outlived the driver\n");
            return false;
        }
        return true;
    }

private:
    bool WaitForState(DWORD state) {
        const auto deadline = std::chrono::steady_clock::now() + kStateChangeTime;
        SERVICE_STATUS status = {};
        while (QueryServiceStatus(service, &status) && status.dwCurrentState != state) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return status.dwCurrentState == state;
    }

    SC_HANDLE manager = nullptr;
    SC_HANDLE service = nullptr;
};

}  // namespace standin
}  // namespace quarnfd

#endif
