#include "maintenance/trust_verifier.h"

#include "maintenance/module_function.h"

#include <cstring>

namespace quarnfd {

namespace {

constexpr LONG kNotTrusted = TRUST_E_SUBJECT_NOT_TRUSTED;

}  // namespace

TrustVerifier::TrustVerifier() : trustModule_(nullptr), verifyTrust_(nullptr) {
    // From the system directory only: a bare name searches the host's folder first, where a
    // planted Wintrust.dll would run in this process. LOAD_LIBRARY_SEARCH_SYSTEM32 is supported
    // from Windows 8, and on Windows 7 with KB2533623; without it the load fails and nothing is
    // trusted.
    trustModule_ = LoadLibraryExW(TEXT("Wintrust.dll"), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (trustModule_ != nullptr) {
        verifyTrust_ = LookUpFunction<WinVerifyTrustExFunction>(trustModule_, "WinVerifyTrustEx");
    }
}

TrustVerifier::~TrustVerifier() {
    if (trustModule_ != nullptr) FreeLibrary(trustModule_);
}

LONG TrustVerifier::VerifyFile(LPCWSTR path, HANDLE file, GUID* action) const {
    if (verifyTrust_ == nullptr) return kNotTrusted;

    // Fields not set here stay zero or null: no known subject, no policy callback or SIP data,
    // no state yet, no URL and no signature settings.
    WINTRUST_FILE_INFO subject;
    memset(&subject, 0, sizeof(subject));
    subject.cbStruct = sizeof(WINTRUST_FILE_INFO);
    subject.pcwszFilePath = path;
    subject.hFile = file;

    WINTRUST_DATA data;
    memset(&data, 0, sizeof(data));
    data.cbStruct = sizeof(WINTRUST_DATA);
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &subject;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    data.dwProvFlags = WTD_REVOCATION_CHECK_NONE;
    data.dwUIContext = WTD_UICONTEXT_EXECUTE;

    LONG verdict = verifyTrust_(nullptr, action, &data);
    // Releases the state the verification left in hWVTStateData; its answer tells nothing.
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    verifyTrust_(nullptr, action, &data);
    return verdict;
}

}  // namespace quarnfd
