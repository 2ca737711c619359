// Run-time lookup of a platform function by name, typed as the caller declares it.
#ifndef QUARNFDAPI_MAINTENANCE_MODULE_FUNCTION_H
#define QUARNFDAPI_MAINTENANCE_MODULE_FUNCTION_H

#include "core/platform.h"

namespace quarnfd {

// Null when the module has no such export. The detour through a plain function pointer type is
// the conversion the compilers accept between unrelated function pointer types without warning.
template <class Function>
Function LookUpFunction(HMODULE module, const char* name) {
    using PlainFunction = void (*)();
    return reinterpret_cast<Function>(reinterpret_cast<PlainFunction>(GetProcAddress(module, name)));
}

}  // namespace quarnfd

#endif
