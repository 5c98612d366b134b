#!/usr/bin/env bash
# End-to-end timing of sftpx beside OpenSSH's sftp, on the same 1 GiB file in the same run:
# get and put against a local sftp-server over a socketpair, then the same through sshd on
# 127.0.0.1 with aes128-gcm. Runs alternate (A B A B ...); every copy is checked with cmp.
# sftpx runs with its wide window (its default), with the protocol's window (-B 32768 -R 31),
# and in 4 ranges over 4 channels (-n 4).
# Usage: bench/e2e.sh [path/to/sftpx] [runs]   (by hand; needs openssh-client, -server, time)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
sftpx=${1:-$here/build/tools/sftpx/sftpx}
runs=${2:-5}
server=/usr/lib/openssh/sftp-server
# Files live in memory when it can hold them, so that the disk's write-back does not decide.
tmp=$(mktemp -d -p "$( [ -w /dev/shm ] && echo /dev/shm || echo /tmp )")
trap 'kill "${sshd_pid:-}" 2>/dev/null || true; rm -rf "$tmp"' EXIT
src=$tmp/src.bin
head -c $((1 << 30)) /dev/urandom > "$src"

# run NAME COMMAND...: times one run, records peak memory, checks the copy.
declare -A times peaks
run() {
  local name=$1; shift
  rm -f "$tmp/out.bin"
  /usr/bin/time -f "%e %M" -o "$tmp/time" "$@" > /dev/null 2> "$tmp/err" || { cat "$tmp/err"; exit 1; }
  cmp -s "$src" "$tmp/out.bin" || { echo "$name: copy differs" >&2; exit 1; }
  read -r secs kib < "$tmp/time"
  times[$name]+="$secs "
  peaks[$name]=$(( ${peaks[$name]:-0} > kib ? ${peaks[$name]:-0} : kib ))
}
median() { tr ' ' '\n' | grep . | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)], a[1], a[NR]}'; }

measure() {  # label, then the sftpx transport options, then the sftp transport options
  local label=$1 x_opts=$2 s_opts=$3
  for ((i = 0; i < runs; i++)); do
    run "$label get sftpx" $sftpx -q $x_opts -c "get $src $tmp/out.bin"
    run "$label get sftpx-B32768-R31" $sftpx -q -B 32768 -R 31 $x_opts -c "get $src $tmp/out.bin"
    run "$label get sftpx-n4" $sftpx -q -n 4 $x_opts -c "get $src $tmp/out.bin"
    run "$label get sftp" sftp -q -b - $s_opts <<< "get $src $tmp/out.bin"
    run "$label get sftp-B32768-R31" sftp -q -B 32768 -R 31 -b - $s_opts <<< "get $src $tmp/out.bin"
    run "$label put sftpx" $sftpx -q $x_opts -c "put $src $tmp/out.bin"
    run "$label put sftpx-B32768-R31" $sftpx -q -B 32768 -R 31 $x_opts -c "put $src $tmp/out.bin"
    run "$label put sftpx-n4" $sftpx -q -n 4 $x_opts -c "put $src $tmp/out.bin"
    run "$label put sftp" sftp -q -b - $s_opts <<< "put $src $tmp/out.bin"
    run "$label put sftp-B32768-R31" sftp -q -B 32768 -R 31 -b - $s_opts <<< "put $src $tmp/out.bin"
  done
}

measure local "-D $server" "-D $server"

if [ -x /usr/sbin/sshd ]; then
  mkdir -p "$tmp/ssh" && chmod 700 "$tmp/ssh"
  ssh-keygen -q -t ed25519 -N '' -f "$tmp/ssh/host"
  ssh-keygen -q -t ed25519 -N '' -f "$tmp/ssh/user"
  cp "$tmp/ssh/user.pub" "$tmp/ssh/authorized_keys"
  port=$((20000 + RANDOM % 20000))
  cat > "$tmp/ssh/sshd_config" <<CONF
Port $port
ListenAddress 127.0.0.1
HostKey $tmp/ssh/host
AuthorizedKeysFile $tmp/ssh/authorized_keys
StrictModes no
PidFile $tmp/ssh/sshd.pid
Subsystem sftp $server
Ciphers aes128-gcm@openssh.com
CONF
  mkdir -p /run/sshd
  /usr/sbin/sshd -f "$tmp/ssh/sshd_config" -D & sshd_pid=$!
  sleep 1
  sftp_opts="-P $port -i $tmp/ssh/user -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o Ciphers=aes128-gcm@openssh.com"
  # sftpx takes OpenSSH sftp's transport options.
  measure sshd "$sftp_opts $(id -un)@127.0.0.1" "$sftp_opts $(id -un)@127.0.0.1"
fi

echo "cores: $(nproc); runs: $runs; times in seconds (median min max); peak RSS in KiB"
while IFS= read -r name; do
  printf '%-28s %s  peak %s\n' "$name" "$(median <<< "${times[$name]}")" "${peaks[$name]}"
done < <(printf '%s\n' "${!times[@]}" | sort)
for label in local sshd; do
  for dir in get put; do
    for mine in sftpx sftpx-B32768-R31 sftpx-n4; do
      x=$(median <<< "${times[$label $dir $mine]:-}" | cut -d' ' -f1)
      [ -n "$x" ] || continue
      for ref in sftp sftp-B32768-R31; do
        r=$(median <<< "${times[$label $dir $ref]}" | cut -d' ' -f1)
        awk -v a="$x" -v b="$r" -v n="$label $dir $mine / $ref" 'BEGIN {printf "%-48s %.2f\n", n, a / b}'
      done
    done
  done
done
