# Sourced by the win32 scripts: where the cross-built libraries and the Wine prefix live, and how Wine runs.
# Both stay outside the source tree so that a fresh clone reuses them; VELTRO_WIN32_CACHE overrides the place.
# This is the one place that says where: the toolchain file asks `scripts/win32-deps --prefix`.
: "${VELTRO_WIN32_CACHE:=${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/veltro-win32}"
export VELTRO_WIN32_CACHE
export VELTRO_WIN32_PREFIX="$VELTRO_WIN32_CACHE/prefix"
export WINEPREFIX="$VELTRO_WIN32_CACHE/wine"
export WINEARCH=win32
# Console programs only: no debug chatter, no Mono/Gecko installers, no display.
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
