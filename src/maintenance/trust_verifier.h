// Decides whether a file carries a signature that the platform's trust service accepts under a
// verification policy, with no user interface and no revocation checks. The trust service is
// loaded from the system directory when a verifier is made, not when the library loads.
#ifndef QUARNFDAPI_MAINTENANCE_TRUST_VERIFIER_H
#define QUARNFDAPI_MAINTENANCE_TRUST_VERIFIER_H

#include "core/platform.h"

namespace quarnfd {

typedef LONG(WINAPI* WinVerifyTrustExFunction)(HWND window, GUID* action, WINTRUST_DATA* data);

// A local object of one call, used only on the thread that made it.
class TrustVerifier {
public:
    TrustVerifier();
    ~TrustVerifier();
    TrustVerifier(const TrustVerifier&) = delete;
    TrustVerifier& operator=(const TrustVerifier&) = delete;

    // 0 when `path` (a full path) is trusted under the policy `action`; non-zero otherwise, also
    // when the trust service or its function is unavailable. `file`, when not null, is the file
    // open at `path` (with read access): the service then judges that file, not what the path
    // may name by the time it reads it.
    LONG VerifyFile(LPCWSTR path, HANDLE file, GUID* action) const;

private:
    HMODULE trustModule_;
    WinVerifyTrustExFunction verifyTrust_;
};

}  // namespace quarnfd

#endif
