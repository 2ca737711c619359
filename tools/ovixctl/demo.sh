#!/bin/sh
# Sets up, builds and runs a short ovixctl session against the emulated demo driver: the
# driver's version and interfaces, capture on one interface and a block on another, the
# interfaces with their new flags, then a watch that sends a frame while it runs and saves the
# driver's messages to build/release/demo.pcapng.
set -eu
cd "$(dirname "$0")/../.."

scripts/setup-host.sh

# JOBS=N sets the build's parallelism (by default the cores, at most 8).
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
case $jobs in '' | *[!0-9]* | 0) echo "JOBS must be a positive number, not '$jobs'" >&2; exit 2 ;; esac
[ -n "${JOBS:-}" ] || [ "$jobs" -le 8 ] || jobs=8
cmake --preset release >/dev/null
cmake --build --preset release --target ovixctl -j "$jobs" >/dev/null

capture=build/release/demo.pcapng
# A UDP datagram from the Ethernet interface to its peer's discard port, as raw bytes.
frame="02005e005307 02005e4f1001 0800 4500001c 00010000 40118e94 c0000201 c6336407 d4310009 00080000"
build/release/tools/ovixctl/ovixctl run \
  version \
  interfaces \
  "capture on Ethernet" \
  "block Wi-Fi" \
  interfaces \
  "watch --count 8 --write $capture --during 'send Ethernet --hex \"$frame\"'"
echo
echo "The messages are in $capture; open it with Wireshark (tshark -X lua_script:tools/ovixctl/quarnfd.lua -r $capture"
echo "decodes the driver's own messages too), or print it back: build/release/tools/ovixctl/ovixctl watch -r $capture"
