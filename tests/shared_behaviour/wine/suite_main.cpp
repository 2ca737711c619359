// The 32-bit test host of the kernel-driver stage. Linked against quarnfdapi.dll by its
// decorated names, as a Visual C++ host is. It starts the kernel stand-in's service itself (Wine
// unloads a driver when the last ordinary process ends, so a service started beforehand by
// another program would be gone), runs the shared suite, and stops the service again, so that
// unloading the driver is part of the run.
#include <windows.h>

#include <gtest/gtest.h>

#include "shared_behaviour/wine/kernel_service.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    kernel_service::Service service;
    if (!service.Start()) return 2;
    const int result = RUN_ALL_TESTS();
    const bool stopped = service.Stop();
    std::printf("kernel stand-in %s\n", stopped ? "stopped and unloaded" : "not unloaded cleanly");
    return result != 0 ? result : (stopped ? 0 : 1);
}
