#!/usr/bin/env bash
# mirror beside lftp's, and a get through a cut connection, over ssh to an sshd on 127.0.0.1
# behind the delay line (build/bench/delayline as ssh's ProxyCommand, half the round trip each
# way, bandwidth unlimited).
#
# mirror: a tree of FILES files in DIRS directories; each client keeps its own copy. Each round
# changes CHANGED files on the server (new bytes, new times), then each client, in an order
# that alternates from round to round, mirrors the changes ("changed") and runs again with
# nothing changed ("unchanged"). lftp runs `mirror --only-newer --parallel=8`, sftpx `mirror`.
# Every copy is compared with the tree after each run.
#
# cut: a get of CUT_MIB through a proxy (build/tools/sftpx/tests/sftpx_cutting_proxy) that cuts
# the first two connections at a third and two thirds of the file, beside the same get through
# a proxy that cuts nothing; the copy is compared each time. sftpx's reconnects wait 1 s and
# 2 s: the "cut" figure holds them, and "cut - pauses" is without them.
#
# Usage: bench/mirror.sh [path/to/sftpx]   (by hand; needs openssh-client, -server, lftp)
#   RTT=20  ROUNDS=5  FILES=10000  DIRS=100  FILE_KIB=4  CHANGED=100  CUT_MIB=1024
#   WORKLOADS="mirror cut"
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
sftpx=$(realpath "${1:-$here/build/tools/sftpx/sftpx}")
delayline=$(realpath "${DELAYLINE:-$here/build/bench/delayline}")
proxy=$(realpath "${PROXY:-$here/build/tools/sftpx/tests/sftpx_cutting_proxy}")
rtt=${RTT:-20}
rounds=${ROUNDS:-5}
files=${FILES:-10000}
dirs=${DIRS:-100}
file_kib=${FILE_KIB:-4}
changed=${CHANGED:-100}
cut_mib=${CUT_MIB:-1024}
workloads=${WORKLOADS:-mirror cut}
for tool in "$sftpx" "$delayline" "$proxy"; do
  [ -x "$tool" ] || { echo "$tool: not built" >&2; exit 1; }
done
"$here/tools/apt-missing.sh" openssh-client openssh-server openssh-sftp-server lftp

tmp=$(mktemp -d -p "$( [ -w /dev/shm ] && echo /dev/shm || echo /tmp )")
sshd_pid="" proxy_pid=""
stop_proxy() {
  if [ -n "$proxy_pid" ]; then kill "$proxy_pid" 2>/dev/null || true; wait "$proxy_pid" 2>/dev/null || true; fi
  proxy_pid=""
}
cleanup() {
  stop_proxy
  if [ -n "$sshd_pid" ]; then kill "$sshd_pid" 2>/dev/null || true; wait "$sshd_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

. "$(dirname "$0")/sshd.sh"
start_sshd "$tmp/ssh" internal-sftp || exit 1

config=$tmp/ssh/config
half=$(awk -v r="$rtt" 'BEGIN {print r / 2}')
write_config() {  # the port ssh reaches sshd (or the proxy) on
  cat > "$config" <<CONF
Host bench
  HostName 127.0.0.1
  User $(id -un)
  IdentityFile $tmp/ssh/user
  IdentitiesOnly yes
  BatchMode yes
  StrictHostKeyChecking no
  UserKnownHostsFile /dev/null
  LogLevel ERROR
  Ciphers aes128-gcm@openssh.com
  ProxyCommand $delayline $half 127.0.0.1 $1
CONF
}
write_config "$port"

median() { sort -n | awk '{a[NR] = $1} END {m = NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2; printf "%.2f s (min %.2f, max %.2f, %d runs)", m, a[1], a[NR], NR}'; }
timed() {  # result file, then the command; appends the seconds
  local out=$1; shift
  local start=$EPOCHREALTIME
  if ! "$@" > "$tmp/out" 2> "$tmp/err"; then
    echo "failed: $*" >&2; head -c 2000 "$tmp/err" >&2; exit 1
  fi
  awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.3f\n", b - a}' >> "$out"
}

if [[ " $workloads " == *" mirror "* ]]; then
  echo "making $files files in $dirs directories" >&2
  per=$((files / dirs))
  for d in $(seq -w 1 "$dirs"); do
    mkdir -p "$tmp/tree/d$d"
    head -c $((per * file_kib << 10)) /dev/urandom | split -b $((file_kib << 10)) -a 4 -d - "$tmp/tree/d$d/f"
  done
  touch -d '2026-01-01 00:00' $(find "$tmp/tree" -type f)
  run_client() {  # client, copy
    case $1 in
      sftpx) "$sftpx" -q -F "$config" -c "mirror $tmp/tree $2" bench ;;
      lftp) lftp -c "set cmd:fail-exit yes; set net:max-retries 1;
                     set sftp:connect-program 'ssh -a -x -F $config'; open sftp://bench;
                     mirror --only-newer --parallel=8 $tmp/tree $2" ;;
    esac
  }
  check() { diff -r -q "$tmp/tree" "$1" > /dev/null || { echo "$1 differs from the tree" >&2; exit 1; }; }
  for c in sftpx lftp; do  # the first copies, untimed
    run_client $c "$tmp/copy-$c" > /dev/null
    check "$tmp/copy-$c"
  done
  mapfile -t all < <(cd "$tmp/tree" && find . -type f | sort)
  for round in $(seq "$rounds"); do
    # CHANGED files, spread over the tree, get new bytes and a new time.
    for i in $(seq 0 $((changed - 1))); do
      f=$tmp/tree/${all[$(( (i * ${#all[@]} / changed + round) % ${#all[@]} ))]}
      head -c $((file_kib << 10)) /dev/urandom > "$f"
      touch -d "2026-02-01 00:00 + $round hours" "$f"
    done
    order="sftpx lftp"; [ $((round % 2)) -eq 0 ] && order="lftp sftpx"
    for c in $order; do
      timed "$tmp/$c.changed" run_client $c "$tmp/copy-$c"
      check "$tmp/copy-$c"
      timed "$tmp/$c.unchanged" run_client $c "$tmp/copy-$c"
      check "$tmp/copy-$c"
    done
    echo "round $round done" >&2
  done
  echo "mirror of $files files ($changed changed) at ${rtt} ms, $(nproc) CPUs (shared):"
  for c in sftpx lftp; do
    echo "  $c changed:   $(median < "$tmp/$c.changed")"
    echo "  $c unchanged: $(median < "$tmp/$c.unchanged")"
  done
  for k in changed unchanged; do
    s=$(sort -n "$tmp/sftpx.$k" | awk '{a[NR]=$1} END {print NR % 2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}')
    l=$(sort -n "$tmp/lftp.$k" | awk '{a[NR]=$1} END {print NR % 2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}')
    awk -v s="$s" -v l="$l" -v k="$k" 'BEGIN {printf "  sftpx / lftp, %s: %.2fx\n", k, s / l}'
  done
fi

if [[ " $workloads " == *" cut "* ]]; then
  head -c $((cut_mib << 20)) /dev/urandom > "$tmp/big.bin"
  third=$(( (cut_mib << 20) / 3 ))
  for round in $(seq "$rounds"); do
    order="uncut cut"; [ $((round % 2)) -eq 0 ] && order="cut uncut"
    for k in $order; do
      stop_proxy
      rm -f "$tmp/proxy-port" "$tmp/copy.bin"
      if [ $k = cut ]; then "$proxy" "$tmp/proxy-port" "$port" $third $third & else "$proxy" "$tmp/proxy-port" "$port" & fi
      proxy_pid=$!
      for _ in $(seq 100); do [ -s "$tmp/proxy-port" ] && break; sleep 0.05; done
      write_config "$(cat "$tmp/proxy-port")"
      timed "$tmp/get.$k" "$sftpx" -q -F "$config" -c "get $tmp/big.bin $tmp/copy.bin" bench
      cmp -s "$tmp/big.bin" "$tmp/copy.bin" || { echo "the $k copy differs" >&2; exit 1; }
      [ $k = uncut ] || grep -q "2 reconnects" "$tmp/out" || { echo "not cut twice" >&2; exit 1; }
    done
  done
  stop_proxy
  awk '{print $1 - 3}' "$tmp/get.cut" > "$tmp/get.cut-pauses"
  echo "get of $cut_mib MiB at ${rtt} ms, $(nproc) CPUs (shared):"
  echo "  uncut:          $(median < "$tmp/get.uncut")"
  echo "  cut twice:      $(median < "$tmp/get.cut")"
  echo "  cut - pauses:   $(median < "$tmp/get.cut-pauses")"
fi
