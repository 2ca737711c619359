#!/usr/bin/env bash
# Builds the kernel stand-in quarnfd.sys (x86_64 WDM driver) into OUTDIR and checks that it
# imports only what Wine's kernel implements. Usage: build-driver.sh OUTDIR
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
out=${1:?usage: build-driver.sh OUTDIR}
mkdir -p "$out"

# Freestanding C++, so that the driver contract's header is shared with the library: no C++
# runtime, no exceptions, and neither stack probes nor a stack protector to call into.
x86_64-w64-mingw32-g++ -std=c++17 -O2 -Wall -Wextra -Werror \
    -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics \
    -fno-stack-protector -mno-stack-arg-probe \
    -DQUARNFD_KERNEL_MODE -I/usr/share/mingw-w64/include/ddk -I"$root/src" -I"$root" \
    -c "$here/quarnfd_kernel.cpp" -o "$out/quarnfd_kernel.o"
# No link timestamp: the SDK's test kit ships the driver, and two builds must give the same file.
x86_64-w64-mingw32-gcc -shared -nostartfiles -nostdlib \
    -Wl,--subsystem,native -Wl,--image-base,0x140000000 -Wl,--entry,DriverEntry \
    -Wl,--no-insert-timestamp \
    -o "$out/quarnfd.sys" "$out/quarnfd_kernel.o" -lntoskrnl -lhal -lgcc
"$here/check-driver-imports.sh" "$out/quarnfd.sys"
