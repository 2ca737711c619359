// The signature verifier: its two calls of the trust service with every field, and its verdicts.
#include "maintenance_test.h"

#include <cstring>

#include "maintenance/trust_verifier.h"

namespace {

using quarnfd::TrustVerifier;

using TrustVerifierTest = MaintenanceTest;

const std::u16string kFile = u"C:\\Program Files (x86)\\Marvesk\\Tavrin\\drv\\quarnfdbctl.dll";

// Gives the macro's braced initializer a type. Callers keep the result in a named GUID, as
// VerifyFile takes its address.
GUID DriverPolicy() { return DRIVER_ACTION_VERIFY; }

bool SameGuid(const GUID& left, const GUID& right) { return memcmp(&left, &right, sizeof(GUID)) == 0; }

// One verifier made, used on a file signed under the driver policy, and dropped.
void VerifySignedFile() {
    sim::WriteFileContents(kFile, "signed library");
    sim::SetTrustVerdict(kFile, 0);
    GUID policy = DriverPolicy();
    TrustVerifier verifier;
    EXPECT_EQ(verifier.VerifyFile(kFile.c_str(), nullptr, &policy), 0);
}

TEST_F(TrustVerifierTest, VerifiesThenClosesWithTheSameRecordAndEveryFieldAsSet) {
    VerifySignedFile();

    // The verifier is gone, so the fields are read from what the log kept; pFile serves only as an
    // address to compare and is not followed.
    std::vector<sim::TrustCall> calls = sim::TrustCalls();
    ASSERT_EQ(calls.size(), 2u);
    const DWORD stateActions[] = {WTD_STATEACTION_VERIFY, WTD_STATEACTION_CLOSE};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "verify" : "close");
        const sim::TrustCall& call = calls[i];
        EXPECT_EQ(call.window, nullptr);
        ASSERT_TRUE(call.actionGiven);
        EXPECT_TRUE(SameGuid(call.action, DriverPolicy()));
        // True by itself for the first call; for the second it shows that the same record was
        // used.
        EXPECT_EQ(call.recordAddress, calls[0].recordAddress);
        // The emulated header's record is the platform's whole one, pSignatureSettings included.
        EXPECT_EQ(call.data.cbStruct, sizeof(WINTRUST_DATA));
        EXPECT_EQ(call.data.pPolicyCallbackData, nullptr);
        EXPECT_EQ(call.data.pSIPClientData, nullptr);
        EXPECT_EQ(call.data.dwUIChoice, WTD_UI_NONE);
        EXPECT_EQ(call.data.fdwRevocationChecks, WTD_REVOKE_NONE);
        EXPECT_EQ(call.data.dwUnionChoice, WTD_CHOICE_FILE);
        EXPECT_EQ(call.data.pFile, calls[0].data.pFile);
        EXPECT_EQ(call.data.dwStateAction, stateActions[i]);
        EXPECT_EQ(call.data.pwszURLReference, nullptr);
        EXPECT_EQ(call.data.dwProvFlags, WTD_REVOCATION_CHECK_NONE);
        EXPECT_EQ(call.data.dwUIContext, WTD_UICONTEXT_EXECUTE);
        EXPECT_EQ(call.data.pSignatureSettings, nullptr);
        ASSERT_TRUE(call.fileGiven);
        EXPECT_EQ(call.file.cbStruct, sizeof(WINTRUST_FILE_INFO));
        EXPECT_EQ(call.filePath, kFile);
        EXPECT_EQ(call.file.hFile, nullptr);
        EXPECT_EQ(call.file.pgKnownSubject, nullptr);
    }
    // Null at first, since the verification itself fills it in.
    EXPECT_EQ(calls[0].data.hWVTStateData, nullptr);
    // The close hands back the state the verification left in the record.
    EXPECT_NE(calls[1].data.hWVTStateData, nullptr);
    EXPECT_EQ(calls[0].result, 0);
}

// `verdict` counts only with setVerdict: the unsigned row's 0 is never given to the machine.
struct VerdictCase {
    const char* name;
    bool fileExists;
    bool setVerdict;
    LONG verdict;
    bool trusted;
};

TEST_F(TrustVerifierTest, OnlyAFileThatMeetsThePolicyIsTrusted) {
    const VerdictCase cases[] = {
        {"signed under the policy", true, true, 0, true},
        {"unsigned", true, false, 0, false},
        {"signed, untrusted root", true, true, static_cast<LONG>(0x800B0109), false},
        {"signed, policy not met", true, true, TRUST_E_SUBJECT_NOT_TRUSTED, false},
        {"no such file", false, true, 0, false},
    };
    for (const VerdictCase& c : cases) {
        SCOPED_TRACE(c.name);
        sim::ResetMachine();
        if (c.fileExists) sim::WriteFileContents(kFile, "library");
        if (c.setVerdict) sim::SetTrustVerdict(kFile, c.verdict);
        GUID policy = DriverPolicy();
        {
            TrustVerifier verifier;
            LONG verdict = verifier.VerifyFile(kFile.c_str(), nullptr, &policy);
            EXPECT_EQ(verdict == 0, c.trusted) << std::hex << verdict;
        }
        // Closed after every verification, whatever it answered.
        ASSERT_EQ(sim::TrustCalls().size(), 2u);
        EXPECT_EQ(sim::OpenTrustStates(), 0u);
        ExpectNothingAlive();
    }
}

TEST_F(TrustVerifierTest, WithoutTheServiceOrItsFunctionNothingIsTrusted) {
    const char* const removals[] = {"module", "function"};
    for (const char* removal : removals) {
        SCOPED_TRACE(removal);
        sim::ResetMachine();
        sim::WriteFileContents(kFile, "signed library");
        sim::SetTrustVerdict(kFile, 0);
        if (std::string(removal) == "module") {
            sim::SetModuleLoadFails(u"Wintrust.dll");
        } else {
            sim::RemoveExport(u"Wintrust.dll", "WinVerifyTrustEx");
        }
        GUID policy = DriverPolicy();
        {
            TrustVerifier verifier;
            EXPECT_NE(verifier.VerifyFile(kFile.c_str(), nullptr, &policy), 0);
        }
        EXPECT_TRUE(sim::TrustCalls().empty());
        EXPECT_EQ(ModuleNames(sim::ModuleLoads()), std::vector<std::u16string>{u"Wintrust.dll"});
        ExpectNothingAlive();
    }
}

struct SearchCase {
    const char* name;
    sim::WindowsKind kind;
    bool planted;          // a Wintrust.dll in the host executable's folder
    std::u16string image;  // the trust service's file
};

// A Wintrust.dll in the host's folder, which a load by bare name would take first, is never
// loaded: the trust service comes from the system directory only.
TEST_F(TrustVerifierTest, TheTrustServiceIsLoadedFromTheSystemDirectoryOnly) {
    const std::u16string plantedCopy = u"C:\\Program Files (x86)\\Marvesk\\Tavrin\\Wintrust.dll";
    const SearchCase cases[] = {
        {"64-bit", sim::WindowsKind::Wow64, false, u"C:\\Windows\\SysWOW64\\Wintrust.dll"},
        {"64-bit, planted copy", sim::WindowsKind::Wow64, true,
         u"C:\\Windows\\SysWOW64\\Wintrust.dll"},
        {"32-bit, planted copy", sim::WindowsKind::Bits32, true,
         u"C:\\Windows\\system32\\Wintrust.dll"},
    };
    for (const SearchCase& c : cases) {
        SCOPED_TRACE(c.name);
        sim::ResetMachine();
        sim::SetWindowsKind(c.kind);
        if (c.planted) sim::WriteFileContents(plantedCopy, "MZ planted copy");
        // Does not reset the machine, so the kind and the planted copy set above are in place when
        // the verifier loads the service.
        VerifySignedFile();
        std::vector<sim::ModuleLoad> loads = sim::ModuleLoads();
        ASSERT_EQ(loads.size(), 1u);
        EXPECT_EQ(loads[0].function, "LoadLibraryExW");
        EXPECT_EQ(loads[0].name, u"Wintrust.dll");
        // Compared for equality: an extra flag that adds another search folder would fail here.
        EXPECT_EQ(loads[0].flags, static_cast<DWORD>(LOAD_LIBRARY_SEARCH_SYSTEM32));
        // The name asked for is the same in every row; the file behind it is not. A 32-bit process
        // finds its system directory at SysWOW64 on 64-bit Windows and at system32 on 32-bit
        // Windows.
        EXPECT_EQ(loads[0].image, c.image) << Narrow(loads[0].image);
        ExpectNothingAlive();
    }
}

}  // namespace
