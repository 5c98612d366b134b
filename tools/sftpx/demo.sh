#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds sftpx and shows its main job against the local
# sftp-server in a temporary directory: put, ls -l, get, with the progress line.
set -euo pipefail
cd "$(dirname "$0")/../.."

./tools/apt-missing.sh cmake g++ make pkg-config libedit-dev openssh-sftp-server

# The build is quiet unless it fails; then its output says why.
log=$(mktemp)
if ! { cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=Release -DSFTPENGINE_TESTS=OFF &&
       cmake --build build-demo -j "$(nproc)"; } > "$log" 2>&1; then
  cat "$log" >&2
  rm -f "$log"
  echo "demo.sh: the build failed (above)" >&2
  exit 1
fi
rm -f "$log"
sftpx=$PWD/build-demo/tools/sftpx/sftpx

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/remote" "$dir/local"
cd "$dir/local"
head -c $((512 << 20)) /dev/urandom > demo.bin
commands="put demo.bin $dir/remote/demo.bin; ls -l $dir/remote; get $dir/remote/demo.bin copy.bin"
echo "In $dir/local, with the local sftp-server as the remote side:"
echo "\$ sftpx -c \"$commands\""
"$sftpx" -c "$commands"
cmp demo.bin copy.bin && echo "copy.bin is identical to demo.bin"
