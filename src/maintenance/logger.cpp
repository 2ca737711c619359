/*
 * The empty body discards each message without reading its variadic arguments.
 */
#include "maintenance/logger.h"

namespace quarnfd {

constexpr NullLogger g_nullLogger;

void NullLogger::Log(const char*, ...) const {}

}  // namespace quarnfd
