#!/usr/bin/env bash
# End-to-end timing of sftpx beside OpenSSH's sftp, on the same 1 GiB file in the same run:
# get and put against a local sftp-server over a socketpair, then the same through sshd on
# 127.0.0.1 with aes128-gcm; and ls -l of a local directory of 20 000 empty files, beside sftp
# and lftp. Runs alternate (A B A B ...); every copy is checked with cmp, every listing counted.
# sftpx runs with its wide window (its default), with the protocol's window (-B 32768 -R 31),
# over one channel (-n 1) and in 4 ranges over 4 channels (-n 4); lftp's "pget -n 4" (4
# connections) gets the file beside them.
#
# Every local case runs sftp-server through a wrapper that records the server's own CPU (user +
# sys) and wall time, printed beside the client's time (CPU summed over the servers of -n 4, wall
# the longest). Where the server's CPU is about its wall time, the server is busy all along and
# bounds every client; a client can only gain what the server spends waiting for it.
#
# Usage: bench/e2e.sh [path/to/sftpx] [runs]   (by hand; needs openssh-client, -server, lftp, time)
# Settings from the environment, with their defaults:
#   E2E_MIB=1024        size of the file for get and put, 0 for no get and put
#   LIST_ENTRIES=20000  entries of the local listing, 0 for no listing
#   CPUS=               a CPU list for taskset ("0,1": two cores), which every client, ssh,
#                       sshd and server then share, for a machine bound by its CPU
# A quick run: E2E_MIB=16 LIST_ENTRIES=2000 bench/e2e.sh build/tools/sftpx/sftpx 1
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
sftpx=${1:-$here/build/tools/sftpx/sftpx}
runs=${2:-5}
mib=${E2E_MIB:-1024}
list_entries=${LIST_ENTRIES:-20000}
server=/usr/lib/openssh/sftp-server
pin=()
[ -z "${CPUS:-}" ] || pin=(taskset -c "$CPUS")

if ! dpkg-query -W -f='${Status}' lftp 2>/dev/null | grep -q "install ok installed"; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q lftp
fi

# Files live in memory when it can hold them, so that the disk's write-back does not decide.
tmp=$(mktemp -d -p "$( [ -w /dev/shm ] && echo /dev/shm || echo /tmp )")
trap 'kill "${sshd_pid:-}" 2>/dev/null || true; rm -rf "$tmp"' EXIT
src=$tmp/src.bin
[ "$mib" -eq 0 ] || head -c $((mib << 20)) /dev/urandom > "$src"
if [ "$list_entries" -gt 0 ]; then
  mkdir "$tmp/list"
  (cd "$tmp/list" && seq -f "entry%06g" "$list_entries" | xargs touch)
fi

# The local server, as every local client runs it: one line in server.started when it starts,
# one "server user sys wall" line in server.time when it ends.
cat > "$tmp/server" <<SH
#!/bin/sh
echo >> "$tmp/server.started"
exec /usr/bin/time -a -f "server %U %S %e" -o "$tmp/server.time" $server "\$@"
SH
# lftp runs its connect program on a terminal of its own and hangs that up when it ends, which
# would end /usr/bin/time before it writes; the server still ends on its input's end of file.
cat > "$tmp/lftp-connect" <<SH
#!/bin/sh
trap '' HUP INT TERM
exec "$tmp/server"
SH
chmod +x "$tmp/server" "$tmp/lftp-connect"

# run NAME COMMAND...: times one run, records peak memory and the local server's CPU and wall
# time, checks the copy or the listing (a name ending in " ls <client>").
declare -A times peaks srv_cpu srv_wall
run() {
  local name=$1; shift
  rm -f "$tmp/out.bin" "$tmp/server.started" "$tmp/server.time"
  /usr/bin/time -f "%e %M" -o "$tmp/time" "${pin[@]}" "$@" > "$tmp/out" 2> "$tmp/err" || { cat "$tmp/err"; exit 1; }
  if [[ $name == *" ls "* ]]; then
    local lines
    lines=$(grep -c -E '[ /]entry[0-9]+$' "$tmp/out" || true)
    [ "$lines" -eq "$list_entries" ] || { echo "$name: $lines entries listed" >&2; exit 1; }
  else
    cmp -s "$src" "$tmp/out.bin" || { echo "$name: copy differs" >&2; exit 1; }
  fi
  read -r secs kib < "$tmp/time"
  times[$name]+="$secs "
  peaks[$name]=$(( ${peaks[$name]:-0} > kib ? ${peaks[$name]:-0} : kib ))
  [ -f "$tmp/server.started" ] || return 0
  # A server may end just after its client: wait for every record, a few seconds at most.
  local started ended cpu_wall
  started=$(wc -l < "$tmp/server.started")
  for _ in $(seq 50); do
    ended=$(grep -c '^server ' "$tmp/server.time" 2> /dev/null || true)
    [ "${ended:-0}" -lt "$started" ] || break
    sleep 0.1
  done
  [ "${ended:-0}" -ge "$started" ] || { echo "$name: $started servers, $ended records" >&2; exit 1; }
  cpu_wall=$(awk '$1 == "server" {cpu += $2 + $3; if ($4 > wall) wall = $4}
                  END {printf "%.2f %.2f", cpu, wall}' "$tmp/server.time")
  srv_cpu[$name]+="${cpu_wall% *} "
  srv_wall[$name]+="${cpu_wall#* } "
}
median() { tr ' ' '\n' | { grep . || true; } | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)], a[1], a[NR]}'; }

measure() {  # label, the sftpx and the sftp transport options, then lftp's connect program
  local label=$1 x_opts=$2 s_opts=$3 l_connect=$4
  for ((i = 0; i < runs; i++)); do
    run "$label get sftpx" $sftpx -q $x_opts -c "get $src $tmp/out.bin"
    run "$label get sftpx-B32768-R31" $sftpx -q -B 32768 -R 31 $x_opts -c "get $src $tmp/out.bin"
    run "$label get sftpx-n1" $sftpx -q -n 1 $x_opts -c "get $src $tmp/out.bin"
    run "$label get sftpx-n4" $sftpx -q -n 4 $x_opts -c "get $src $tmp/out.bin"
    run "$label get sftp" sftp -q -b - $s_opts <<< "get $src $tmp/out.bin"
    run "$label get sftp-B32768-R31" sftp -q -B 32768 -R 31 -b - $s_opts <<< "get $src $tmp/out.bin"
    run "$label get lftp-pget-n4" lftp -c "set cmd:fail-exit yes; set net:max-retries 1;
      set sftp:connect-program '$l_connect'; open sftp://127.0.0.1; pget -n 4 $src -o $tmp/out.bin"
    run "$label put sftpx" $sftpx -q $x_opts -c "put $src $tmp/out.bin"
    run "$label put sftpx-B32768-R31" $sftpx -q -B 32768 -R 31 $x_opts -c "put $src $tmp/out.bin"
    run "$label put sftpx-n1" $sftpx -q -n 1 $x_opts -c "put $src $tmp/out.bin"
    run "$label put sftpx-n4" $sftpx -q -n 4 $x_opts -c "put $src $tmp/out.bin"
    run "$label put sftp" sftp -q -b - $s_opts <<< "put $src $tmp/out.bin"
    run "$label put sftp-B32768-R31" sftp -q -B 32768 -R 31 -b - $s_opts <<< "put $src $tmp/out.bin"
  done
}

if [ "$list_entries" -gt 0 ]; then
  for ((i = 0; i < runs; i++)); do
    run "local ls sftpx" "$sftpx" -q -D "$tmp/server" -c "ls -l $tmp/list"
    run "local ls sftp" sftp -q -D "$tmp/server" -b - <<< "ls -l $tmp/list"
    # lftp's ls prints the server's long names.
    run "local ls lftp" lftp -c "set cmd:fail-exit yes; set net:max-retries 1;
      set sftp:connect-program $tmp/lftp-connect; open sftp://localhost; ls $tmp/list"
  done
fi
[ "$mib" -eq 0 ] || measure local "-D $tmp/server" "-D $tmp/server" "$tmp/lftp-connect"

if [ "$mib" -gt 0 ] && [ -x /usr/sbin/sshd ]; then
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
  "${pin[@]}" /usr/sbin/sshd -f "$tmp/ssh/sshd_config" -D & sshd_pid=$!
  sleep 1
  sftp_opts="-P $port -i $tmp/ssh/user -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o Ciphers=aes128-gcm@openssh.com"
  # sftpx takes OpenSSH sftp's transport options.
  ssh_opts="-a -x -p $port -i $tmp/ssh/user -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o Ciphers=aes128-gcm@openssh.com -l $(id -un)"
  measure sshd "$sftp_opts $(id -un)@127.0.0.1" "$sftp_opts $(id -un)@127.0.0.1" "ssh $ssh_opts"
fi

echo "cores: $(nproc)${CPUS:+, pinned to $CPUS}; runs: $runs; $mib MiB; $list_entries entries; times in seconds (median min max);"
echo "peak RSS in KiB; local cases: the server's CPU (user + sys) and wall time, medians"
while IFS= read -r name; do
  line=$(printf '%-28s %s  peak %s' "$name" "$(median <<< "${times[$name]}")" "${peaks[$name]}")
  if [ -n "${srv_cpu[$name]:-}" ]; then
    line+=$(printf '  server cpu %s wall %s' "$(median <<< "${srv_cpu[$name]}" | cut -d' ' -f1)" \
      "$(median <<< "${srv_wall[$name]}" | cut -d' ' -f1)")
  fi
  echo "$line"
done < <(printf '%s\n' "${!times[@]}" | sort)
ratio() {  # label, then the two names
  local x r
  x=$(median <<< "${times[$2]:-}" | cut -d' ' -f1)
  r=$(median <<< "${times[$3]:-}" | cut -d' ' -f1)
  [ -n "$x" ] && [ -n "$r" ] || return 0
  awk -v a="$x" -v b="$r" -v n="$1" 'BEGIN {printf "%-48s %.2f\n", n, a / b}'
}
ratio "local ls sftpx / lftp" "local ls sftpx" "local ls lftp"
ratio "local ls sftpx / sftp" "local ls sftpx" "local ls sftp"
for label in local sshd; do
  for dir in get put; do
    for mine in sftpx sftpx-B32768-R31 sftpx-n1 sftpx-n4; do
      for ref in sftp sftp-B32768-R31 sftpx-n1 lftp-pget-n4; do
        [ "$mine" != "$ref" ] || continue
        ratio "$label $dir $mine / $ref" "$label $dir $mine" "$label $dir $ref"
      done
    done
  done
done
