#!/usr/bin/env bash
# Sets up a fresh Debian machine and runs every test: a warnings-as-errors build and a build
# with AddressSanitizer and UndefinedBehaviorSanitizer. The integration tests of sftpx run
# against the installed SFTP servers and, through an sshd started here, over real SSH.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake g++ make pkg-config libgtest-dev libgmock-dev libbenchmark-dev
          openssh-sftp-server gesftpserver openssh-server openssh-client
          libedit-dev tmux man-db python3 python3-pytest python3-setuptools python3-pip
          python3-venv python3-wheel python3-paramiko)
./tools/apt-missing.sh "${packages[@]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

# sshd on 127.0.0.1 for the SSH tests, with a host key and a user key made for this run
# (tests/with_sshd.sh): the script runs again under it, and it stops sshd when the script ends.
$sudo mkdir -p /run/sshd  # the privilege separation directory sshd insists on
if [ -z "${SFTPX_TEST_SSH_PORT:-}" ]; then exec ./tests/with_sshd.sh "$PWD/tests/run-all.sh" "$@"; fi

jobs=$(nproc)
run() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSFTPENGINE_WERROR=ON "$@"
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs")
}
run build-ci
# The Python package against the library just built, with Debian's python3 and pytest.
SFTPENGINE_LIBRARY=$PWD/build-ci/libsftpengine.so /usr/bin/python3 -m pytest -q -p no:cacheprovider python/tests
# The package as a user installs it: into fresh venvs, from outside the checkout, the library
# built into it.
./tests/python-install.sh
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run build-asan -DSFTPENGINE_SANITIZE=ON
# Again through the instrumented library (the interpreter's own allocations are not checked).
LD_PRELOAD="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)" \
  ASAN_OPTIONS=detect_leaks=0 SFTPENGINE_LIBRARY=$PWD/build-asan/libsftpengine.so \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider python/tests

# Windows: sftpengine.dll and the tests cross-built with mingw-w64; the tests run under wine64,
# headless, in a prefix inside the build directory.
./tools/apt-missing.sh --no-install-recommends g++-mingw-w64-x86-64-posix wine64 wine googletest
run build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake

# The fuzz target under libFuzzer for about a minute (clang 14, ASan and UBSan): a crash, a leak
# or undefined behaviour fails the run. New inputs go to build-fuzz/corpus, not into the repo.
./tools/apt-missing.sh clang-14 libclang-rt-14-dev
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSFTPENGINE_WERROR=ON \
  -DCMAKE_CXX_COMPILER=clang++-14 -DSFTPENGINE_FUZZ=ON
cmake --build build-fuzz -j "$jobs" --target sftpengine_fuzz
mkdir -p build-fuzz/corpus
build-fuzz/tests/fuzz/sftpengine_fuzz -max_total_time=60 -timeout=10 -max_len=300000 \
  -print_final_stats=1 -artifact_prefix=build-fuzz/ build-fuzz/corpus tests/fuzz/corpus
