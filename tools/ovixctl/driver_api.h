// The 23 exports as one table of function pointers, so that the commands do not care whether
// the library is linked in (the host build, with the emulated driver) or loaded at run time by
// its decorated export names (Windows).
#ifndef OVIXCTL_DRIVER_API_H
#define OVIXCTL_DRIVER_API_H

#include <string>
#include <vector>

#include "platform_headers.h"  // from host/ or windows/, chosen by the build
#include <quarnfdapi.h>

namespace ovixctl {

struct DriverApi {
    decltype(&OvixInitialize) Initialize;
    decltype(&OvixShutdown) Shutdown;
    decltype(&OvixOpenHandle) OpenHandle;
    decltype(&OvixCloseHandle) CloseHandle;
    decltype(&OvixBlockInterface) BlockInterface;
    decltype(&OvixUnblockInterface) UnblockInterface;
    decltype(&OvixEnableCountermeasures) EnableCountermeasures;
    decltype(&OvixDisableCountermeasures) DisableCountermeasures;
    decltype(&OvixEnablePacketCapture) EnablePacketCapture;
    decltype(&OvixDisablePacketCapture) DisablePacketCapture;
    decltype(&OvixSetIcmpFilter) SetIcmpFilter;
    decltype(&OvixSetEtherTypeFilter) SetEtherTypeFilter;
    decltype(&OvixSendPacket) SendPacket;
    decltype(&OvixEchoMessage) EchoMessage;
    decltype(&OvixGetVersion) GetVersion;
    decltype(&OvixEnumInterfaces) EnumInterfaces;
    decltype(&OvixFreeMemory) FreeMemory;
    decltype(&OvixQueryOid) QueryOid;
    decltype(&OvixSetOid) SetOid;
    decltype(&OvixMethodOid) MethodOid;
    decltype(&OvixRegisterNotification) RegisterNotification;
    decltype(&OvixVerifyBindControlInstallation) VerifyBindControlInstallation;
    decltype(&OvixFilterDriverRepair) FilterDriverRepair;
};

// What the build puts behind the exports: on the host build a fresh emulated machine with the
// demo driver, on Windows the installed quarnfdapi.dll and whatever driver the machine has.
// Opened once per invocation, after the arguments are known to be good. On failure `status`
// and `error` say why.
bool OpenDriverEnvironment(DriverApi& api, DWORD& status, std::string& error);
void CloseDriverEnvironment();
// A paragraph for the usage text: what the commands talk to in this build.
const char* DriverEnvironmentDescription();
// The library's version line for --version: on Windows the loaded DLL's file version.
std::string LibraryVersionDescription();
// What the environment can tell about the installer runs of a repair that just returned, such
// as their logs; empty when it cannot see them. Each call tells only of the runs since the last.
std::vector<std::string> DescribeInstallerRuns();

}  // namespace ovixctl

#endif
