#!/bin/sh
# Sets up, builds and runs a short ovixctl session against the emulated demo driver: the
# driver's version and interfaces, capture and an EtherType filter on one interface, a block on
# another, the interfaces with their new flags, and five notifications.
set -eu
cd "$(dirname "$0")/../.."

scripts/setup-host.sh

jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -le 8 ] || jobs=8
cmake --preset release >/dev/null
cmake --build --preset release --target ovixctl -j "$jobs" >/dev/null

ethernet="{4F564958-0000-4000-8000-000000000001}"
wifi="{4F564958-0000-4000-8000-000000000002}"
exec build/release/tools/ovixctl/ovixctl run \
  version \
  interfaces \
  "capture on $ethernet" \
  "ethertype-filter $ethernet allow 0x0800" \
  "block $wifi" \
  interfaces \
  "watch --count 5"
