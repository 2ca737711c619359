# Sourced by the Wine stages: make_wine_prefix creates a fresh 64-bit prefix under the temporary
# folder (a 32-bit process there runs under WOW64, as on 64-bit Windows), headless, and exports
# WINEPREFIX and the settings for it; on every way out of the calling script the prefix's server
# is ended and the prefix removed.
#
# usage: . windows/wine/prefix.sh; make_wine_prefix NAME   (fails when the prefix does not boot)
#
# require_built and copy_built_files give a stage its programs: the first checks, before the slow
# boot, that the build made them; the second copies them into a folder of drive C, each at its
# path under the build folder (drv/quarninstfd.exe lands in drv\, as a product installs it).

# require_built STAGE BUILD_DIR FILE...: fails naming the first FILE missing from BUILD_DIR.
require_built() {
    stage=$1 from=$2
    shift 2
    for file in "$@"; do
        [ -f "$from/$file" ] || { echo "$stage: $from/$file is missing" >&2; return 1; }
    done
}

# copy_built_files BUILD_DIR FOLDER FILE...: into C:\FOLDER of the prefix made last.
copy_built_files() {
    from=$1 to="$WINEPREFIX/drive_c/$2"
    shift 2
    for file in "$@"; do
        mkdir -p "$to/$(dirname "$file")"
        cp "$from/$file" "$to/$file"
    done
}

end_wine_prefix() {
    [ -n "${WINEPREFIX:-}" ] || return 0
    wineserver -k 2> /dev/null || true
    rm -rf "$WINEPREFIX" "$WINEPREFIX.boot.log"
}

make_wine_prefix() {
    WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
    export WINEPREFIX WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="
    unset DISPLAY WAYLAND_DISPLAY
    trap end_wine_prefix EXIT
    trap 'exit 130' INT TERM
    if ! timeout 180 wineboot -i > "$WINEPREFIX.boot.log" 2>&1; then
        cat "$WINEPREFIX.boot.log" >&2
        return 1
    fi
    rm -f "$WINEPREFIX.boot.log"
    # Until the first boot has settled, services may not be found yet.
    timeout 60 wineserver -w
}
