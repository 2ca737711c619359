# Sourced after windows/wine/prefix.sh: install_kernel_standin puts the kernel stand-in, built by
# build-driver.sh into KDRIVER_BUILD_DIR, into the prefix made last and creates its service.
# A program then starts the service itself (kdriver/standin_service.h).
#
# usage: install_kernel_standin KDRIVER_BUILD_DIR
install_kernel_standin() {
    copy_built_files "$1" windows/system32/drivers quarnfd.sys
    # The 64-bit sc: the 32-bit one would mark the service as a WOW64 one, which does not start.
    # Its exit code says little; the program reports a service it cannot open or start.
    timeout 60 /usr/lib/wine/wine64 sc create quarnfd type= kernel start= demand \
        binPath= 'C:\windows\system32\drivers\quarnfd.sys' > /dev/null
}
