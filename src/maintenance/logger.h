// Where the maintenance code reports its errors. The library's one logger discards everything;
// the interface exists so that the messages have a single, replaceable destination.
#ifndef QUARNFDAPI_MAINTENANCE_LOGGER_H
#define QUARNFDAPI_MAINTENANCE_LOGGER_H

namespace quarnfd {

class Logger {
public:
    // `format` follows the printf conventions; the values its conversions take follow it.
    virtual void Log(const char* format, ...) const = 0;

protected:
    constexpr Logger() = default;
    ~Logger() = default;
};

class NullLogger final : public Logger {
public:
    constexpr NullLogger() = default;
    void Log(const char* format, ...) const override;
};

// Constant-initialised: usable from load to unload, with nothing to set up or tear down.
extern const NullLogger g_nullLogger;

}  // namespace quarnfd

#endif
