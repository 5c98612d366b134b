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

# sshd on 127.0.0.1 for the SSH tests, with a host key and a user key made for this run; it
# is stopped by its pid when the script ends.
ssh_dir=$(mktemp -d)
sshd_pid=""
stop_sshd() {
  if [ -n "$sshd_pid" ]; then kill "$sshd_pid" 2>/dev/null || true; wait "$sshd_pid" 2>/dev/null || true; fi
  rm -rf "$ssh_dir"
}
trap stop_sshd EXIT
ssh-keygen -q -t ed25519 -N '' -f "$ssh_dir/host"
ssh-keygen -q -t ed25519 -N '' -f "$ssh_dir/user"
cp "$ssh_dir/user.pub" "$ssh_dir/authorized_keys"
$sudo mkdir -p /run/sshd  # the privilege separation directory sshd insists on
for attempt in 1 2 3 4 5; do
  port=$((20000 + RANDOM % 20000))
  cat > "$ssh_dir/sshd_config" <<CONF
Port $port
ListenAddress 127.0.0.1
HostKey $ssh_dir/host
AuthorizedKeysFile $ssh_dir/authorized_keys
StrictModes no
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
PidFile none
Subsystem sftp /usr/lib/openssh/sftp-server
CONF
  /usr/sbin/sshd -f "$ssh_dir/sshd_config" -D -E "$ssh_dir/sshd.log" &
  sshd_pid=$!
  for _ in $(seq 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break 2
    kill -0 "$sshd_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$sshd_pid" 2>/dev/null || true
  wait "$sshd_pid" 2>/dev/null || true
  sshd_pid=""
done
if [ -z "$sshd_pid" ]; then
  echo "sshd did not start:" >&2
  cat "$ssh_dir/sshd.log" >&2
  exit 1
fi
export SFTPX_TEST_SSH_PORT=$port SFTPX_TEST_SSH_KEY=$ssh_dir/user SFTPX_TEST_SSH_USER=$(id -un)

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
