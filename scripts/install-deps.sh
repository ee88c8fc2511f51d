#!/usr/bin/env bash
# Installs the Debian packages that building and testing fieldhub needs.
# Idempotent: only missing packages are installed, and nothing is printed
# when everything is already present.
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  clang clang-14 libclang-rt-14-dev
  libboost1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev
  nlohmann-json3-dev
  libicu-dev
  libssl-dev
  libgtest-dev libgmock-dev
  libbenchmark-dev
  curl
  ccache
  zlib1g-dev libdeflate-dev
  python3 python3-jsonschema python3-yaml
  unicode-data
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libz-mingw-w64-dev googletest
  wine64
  chromium fonts-noto-cjk
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps: installing ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
if ! "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" >/tmp/fieldhub-apt.log 2>&1; then
  "${sudo_cmd[@]}" apt-get update -q >>/tmp/fieldhub-apt.log 2>&1
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" >>/tmp/fieldhub-apt.log 2>&1 || {
    cat /tmp/fieldhub-apt.log >&2
    exit 1
  }
fi
