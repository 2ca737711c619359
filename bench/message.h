// The message every notification benchmark posts: 64 bytes, a header naming its length and
// class 1, the rest zero.
#ifndef BENCH_MESSAGE_H
#define BENCH_MESSAGE_H

#include "core/platform.h"

#include <array>
#include <cstring>

namespace bench {

constexpr DWORD kMessageSize = 64;
using Message = std::array<BYTE, kMessageSize>;

inline Message MakeMessage() {
    Message message = {};
    const DWORD header[2] = {kMessageSize, 1};  // length, class
    std::memcpy(message.data(), header, sizeof header);
    return message;
}

}  // namespace bench

#endif
