#!/bin/sh
# Runs the cross-built ovixctl.exe under Wine, beside quarnfdapi.dll and drv\quarninstfd.exe, in
# a fresh prefix of its own, and checks what a machine without the driver shows: usage
# errors, every export resolved by its decorated name, the missing driver's status and exit
# code, the bind-control check and the repair, reading a capture back and the extcap's list.
# The last line is "N passed, M failed".
#
# usage: check-windows.sh BUILD_DIR      (the windows preset's build folder)
set -eu

build=$(cd "${1:?usage: check-windows.sh BUILD_DIR}" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/windows/wine/prefix.sh"
programs="ovixctl.exe quarnfdapi.dll drv/quarninstfd.exe"
require_built check-windows "$build" $programs

make_wine_prefix ovixctl-wine
output_file="$WINEPREFIX/ovixctl.out"
copy_built_files "$build" ovixctl $programs

passed=0
failed=0
# check TITLE EXPECTED_EXIT EXPECTED_TEXT ARGS...: the exit code and a part of stdout+stderr.
check() {
    title=$1 expected_exit=$2 expected_text=$3
    shift 3
    code=0
    timeout 120 wine 'C:\ovixctl\ovixctl.exe' "$@" > "$output_file" 2>&1 || code=$?
    output=$(tr -d '\r' < "$output_file")
    if [ "$code" -eq "$expected_exit" ] && printf '%s' "$output" | grep -qF -- "$expected_text"; then
        passed=$((passed + 1))
        echo "ok: $title"
        return
    fi
    failed=$((failed + 1))
    echo "FAILED: $title (exit $code, expected $expected_exit)"
    printf '%s\n' "$output" | sed 's/^/  /'
}

check "help lists the exit codes" 0 "Exit codes:" --help
check "a bad number is a usage error" 2 "VALUE '12ab' is not a number" icmp-filter 1 12ab
check "an interface name needs the driver's list" 11 "the interface names cannot be looked up" block Ethernet
check "unknown subcommand is a usage error" 2 "unknown command 'frobnicate'" frobnicate
# Every export resolves (or the message would name the missing one); the driver is absent.
check "no driver: the device open's status" 11 "version: 2 ERROR_FILE_NOT_FOUND" version
check "no driver, as JSON" 11 '"status":{"code":2,"name":"ERROR_FILE_NOT_FOUND"}' --json interfaces
check "bindctl without a source copy" 25 "bind-control library: not installed" bindctl
check "repair runs the stand-in installer" 0 "repair: the installer ran" repair
# Reading a capture back needs no driver: a classic pcap with one ARP frame, written here.
python3 -c 'import struct, sys
frame = bytes.fromhex("ffffffffffff02005e0053070806") + bytes(46)
sys.stdout.buffer.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1)
                        + struct.pack("<IIII", 1767300000, 0, len(frame), len(frame)) + frame)' \
    > "$WINEPREFIX/drive_c/ovixctl/sample.pcap"
check "watch -r reads a file without the driver" 0 "capture    " watch -r 'C:\ovixctl\sample.pcap' -t
check "a compressed capture name is refused" 2 "ovixctl writes no compressed files" watch -w x.pcapng.gz
# Wireshark asks for the interfaces: without a driver only the messages interface is listed.
check "the extcap lists the messages interface" 0 "interface {value=quarnfd-messages}" --extcap-interfaces --extcap-version=4.0

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
