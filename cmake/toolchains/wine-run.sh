#!/bin/sh
# Runs a Windows program under wine for ctest: wine-run.sh WINE PREFIX PROGRAM [ARGS...]
# PREFIX (the build tree's own wine prefix, created on first use) applies unless WINEPREFIX is set;
# wine's debug output and its offers to install Mono and Gecko stay off.
wine=$1
export WINEPREFIX="${WINEPREFIX:-$2}"
shift 2
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
exec "$wine" "$@"
