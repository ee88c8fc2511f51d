#!/usr/bin/env bash
# Runs the Windows build's tests under wine: one private wine prefix inside
# the build directory, its server kept alive for the whole run (started once,
# with no inherited pipes, so ctest neither pays wine's start-up per test nor
# waits on a descriptor the server holds), then ctest over the Windows tests.
# Usage: scripts/wine-test.sh BUILD_DIR [ctest arguments...]
set -euo pipefail

build=$(cd "$1" && pwd)
shift

wine=$(command -v wine64 || command -v wine || true)
[ -n "$wine" ] || for w in /usr/lib/wine/wine64 /usr/lib/wine/wine; do [ -x "$w" ] && wine=$w && break; done
wineserver=$(command -v wineserver || true)
[ -n "$wineserver" ] || wineserver=$(dirname "$wine")/wineserver
if [ ! -x "$wine" ] || [ ! -x "$wineserver" ]; then
  echo "wine-test: wine64 not found (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no .NET or Gecko installers in a fresh prefix
mkdir -p "$WINEPREFIX"

"$wineserver" -p </dev/null >/dev/null 2>&1
stop_server() { "$wineserver" -k </dev/null >/dev/null 2>&1 || true; }
trap stop_server EXIT
"$wine" wineboot -i </dev/null >/dev/null 2>&1 || true

cd "$build"
ctest --output-on-failure "$@"
