// Host build: the library is linked in, and each invocation gets a fresh emulated machine with
// the demo driver behind the control device, the product's folder with its installer and
// bind-control library, and the driver's service key.
#include <memory>

#include <win32emu/device.h>
#include <win32emu/machine.h>
#include <win32emu/sim.h>

#include "core/driver_contract.h"
#include "demo_driver.h"
#include "driver_api.h"

namespace ovixctl {
namespace {

// Both are UTF-16 because the sim calls below take Windows paths in that form; the executable, the
// installer and the bind-control library are all placed under this folder.
const std::u16string kProductFolder = u"C:\\Program Files (x86)\\Marvesk\\Tavrin";
// Initialised from the constant above it, so the two must keep this order: objects at namespace
// scope in one source file are set up from top to bottom.
const std::u16string kDriverFolder = kProductFolder + u"\\drv";

// Also handed to sim::RegisterDevice. Each open replaces it, and CloseDriverEnvironment lets it
// go.
std::shared_ptr<DemoDriver> demo;
// How many entries of sim::ProcessLaunches() have already been described, so that a second repair
// in one invocation does not report the first one's installer runs again.
size_t launchesDescribed = 0;

std::string Narrow(const std::u16string& text) {
    std::string narrow;
    for (char16_t c : text) narrow += c < 0x80 ? static_cast<char>(c) : '?';
    return narrow;
}

void SetUpDemoMachine() {
    sim::SetHostExecutablePath(kProductFolder + u"\\ovixctl.exe");
    // The installer logs go to the Windows directory's TEMP folder.
    sim::CreateDirectories(u"C:\\Windows\\TEMP");
    // The service is registered, so a repair uninstalls before it installs.
    const std::u16string serviceKey = u"SYSTEM\\CurrentControlSet\\Services\\quarnfd";
    sim::CreateRegistryKey(serviceKey);
    sim::SetRegistryString(serviceKey, u"DisplayName", u"quarnfd network filter");
    sim::Program installer;
    installer.exitCode = 0;
    installer.runTimeMs = 1200;
    installer.standardOutput = "quarninstfd (demo): driver package processed\r\n";
    sim::InstallProgram(kDriverFolder + u"\\quarninstfd.exe", installer);
    // Missing from the system directory, signed in the product folder: bindctl copies it.
    const std::u16string bindControl = kDriverFolder + u"\\quarnfdbctl.dll";
    sim::WriteFileContents(bindControl, "demo bind-control library");
    // The verdict is set for the product folder's path only; nothing is set for a copy made
    // elsewhere.
    sim::SetTrustVerdict(bindControl, 0);
}

}  // namespace

// The status and error parameters stay unnamed and unwritten because this build has no failure
// path. The reset has to come first, since everything after it fills the fresh machine. A caller
// pairs this with CloseDriverEnvironment.
bool OpenDriverEnvironment(DriverApi& api, DWORD&, std::string&) {
    sim::ResetMachine();
    SetUpDemoMachine();
    // A count left from an earlier machine would make DescribeInstallerRuns pass over that many
    // launches of the new one.
    launchesDescribed = 0;
    demo = std::make_shared<DemoDriver>();
    sim::RegisterDevice(quarnfd::kDevicePath, demo);
    // Filled by position, so this list has to follow the member order of DriverApi; two exports
    // with the same signature could be swapped without the compiler noticing.
    api = DriverApi{&OvixInitialize,
                    &OvixShutdown,
                    &OvixOpenHandle,
                    &OvixCloseHandle,
                    &OvixBlockInterface,
                    &OvixUnblockInterface,
                    &OvixEnableCountermeasures,
                    &OvixDisableCountermeasures,
                    &OvixEnablePacketCapture,
                    &OvixDisablePacketCapture,
                    &OvixSetIcmpFilter,
                    &OvixSetEtherTypeFilter,
                    &OvixSendPacket,
                    &OvixEchoMessage,
                    &OvixGetVersion,
                    &OvixEnumInterfaces,
                    &OvixFreeMemory,
                    &OvixQueryOid,
                    &OvixSetOid,
                    &OvixMethodOid,
                    &OvixRegisterNotification,
                    &OvixVerifyBindControlInstallation,
                    &OvixFilterDriverRepair};
    return true;
}

// RunCommands calls this after its Session is destroyed, so the device is still registered while
// the session shuts down.
void CloseDriverEnvironment() {
    sim::UnregisterDevice(quarnfd::kDevicePath);
    demo.reset();
}

std::vector<std::string> DescribeInstallerRuns() {
    std::vector<std::string> runs;
    const std::vector<sim::ProcessLaunch> launches = sim::ProcessLaunches();
    for (size_t i = launchesDescribed; i < launches.size(); ++i) {
        const sim::ProcessLaunch& launch = launches[i];
        // The installer's command line is its arguments alone, after a blank.
        std::string arguments = Narrow(launch.commandLine);
        // The check for npos matters: substr(npos) on a string of blanks, or an empty one, would
        // throw std::out_of_range.
        const size_t first = arguments.find_first_not_of(' ');
        arguments = first == std::string::npos ? "" : arguments.substr(first);
        std::string run = "ran " + Narrow(launch.applicationName) +
                          (arguments.empty() ? " (no arguments)" : " " + arguments);
        if (!launch.started) {
            run += ": it did not start";
        } else if (!launch.standardOutputFile.empty()) {
            // Only trailing line ends are cut, in either order, so the demo installer's closing
            // "\r\n" goes entirely while breaks inside a longer log stay.
            std::string log = sim::ReadFileContents(launch.standardOutputFile);
            while (!log.empty() && (log.back() == '\n' || log.back() == '\r')) log.pop_back();
            run += ", log " + Narrow(launch.standardOutputFile) + ": " + log;
        }
        runs.push_back(run);
    }
    launchesDescribed = launches.size();
    return runs;
}

// The library is part of this binary, so the tool's own version stands for it. Needs no open
// environment, which lets the version be printed without one.
std::string LibraryVersionDescription() {
    return std::string("quarnfdapi ") + OVIXCTL_VERSION +
           " (host build: linked in, on the emulated Win32 platform)";
}

const char* DriverEnvironmentDescription() {
    return "Host build: the commands talk to an emulated demo driver (three interfaces, "
           "notifications on a timer) on an emulated Windows machine that lives only while "
           "ovixctl runs. Each invocation starts afresh, so what block, capture or a filter "
           "sets lasts until ovixctl exits; to see state change, give several commands to one "
           "invocation, e.g.\n  ovixctl run \"block Ethernet\" interfaces \"watch --count 5\"";
}

}  // namespace ovixctl
