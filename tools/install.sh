#!/usr/bin/env bash
# Builds the library and sftpx and installs them into PREFIX (default /usr/local): sftpx and its
# manual page, libsftpengine and its headers, sftpengine.pc for pkg-config and the CMake package
# for find_package(sftpengine). Installs the Debian packages the build needs when missing.
#
#   ./tools/install.sh [PREFIX]
set -euo pipefail
cd "$(dirname "$0")/.."
prefix=${1:-/usr/local}

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
./tools/apt-missing.sh cmake g++ make pkg-config libedit-dev

cmake -S . -B build-install -DCMAKE_BUILD_TYPE=Release -DSFTPENGINE_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX="$prefix"
cmake --build build-install -j "$(nproc)"
# Only a prefix this user cannot write to needs root.
mkdir -p "$prefix" 2>/dev/null || true
if [ -w "$prefix" ]; then
  cmake --install build-install
else
  $sudo cmake --install build-install
fi
