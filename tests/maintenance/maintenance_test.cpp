/*
 * Turns what a test recorded into plain values for its assertions: log calls become stored pairs
 * of format and formatted text, and call or load records become lists of names in their original
 * order.
 */
#include "maintenance_test.h"

#include <cstdarg>
#include <cstdio>

void RecordingLogger::Log(const char* format, ...) const {
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    // Cuts text beyond 511 characters; the format itself is kept whole.
    vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    messages.push_back(Message{format, text});
}

std::string Narrow(const std::u16string& text) {
    std::string narrow;
    for (char16_t character : text) narrow += character < 128 ? static_cast<char>(character) : '?';
    return narrow;
}

std::vector<std::string> CallNames(const std::vector<sim::MachineCall>& calls) {
    std::vector<std::string> names;
    for (const sim::MachineCall& call : calls) names.push_back(call.function);
    return names;
}

std::vector<std::u16string> ModuleNames(const std::vector<sim::ModuleLoad>& loads) {
    std::vector<std::u16string> names;
    for (const sim::ModuleLoad& load : loads) names.push_back(load.name);
    return names;
}
