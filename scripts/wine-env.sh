# Sourced by the Wine helpers: a private prefix under the build tree, quiet
# Wine, no debugger on crashes, no Mono or Gecko installer on a new prefix.
: "${VORTEL_WINEPREFIX:?VORTEL_WINEPREFIX must name the private Wine prefix}"
export WINEPREFIX="$(realpath -m "$VORTEL_WINEPREFIX")"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="winedbg.exe=d;mscoree=;mshtml="
export WINEARCH=win64
VORTEL_WINE=/usr/lib/wine/wine64
VORTEL_WINESERVER=/usr/lib/wine/wineserver64
[ -x "$VORTEL_WINESERVER" ] || VORTEL_WINESERVER=$(command -v wineserver)
