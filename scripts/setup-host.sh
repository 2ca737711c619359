#!/usr/bin/env bash
# Installs what the host build needs on Debian 12, when it is missing. Idempotent and quiet
# when everything is present. Run as root (or with sudo available).
set -euo pipefail

packages=(build-essential cmake libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev
          nlohmann-json3-dev libmimalloc-dev clang llvm libclang-rt-14-dev python3 tcpdump tshark)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' \
    || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_if_needed() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
echo "installing: ${missing[*]}"
# wireshark-common asks whether to install dumpcap setuid; the tests need no capture rights.
echo "wireshark-common wireshark-common/install-setuid boolean false" \
  | sudo_if_needed debconf-set-selections
sudo_if_needed apt-get update -qq
DEBIAN_FRONTEND=noninteractive sudo_if_needed apt-get install -y -qq --no-install-recommends \
  "${missing[@]}" >/dev/null
