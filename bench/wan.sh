#!/usr/bin/env bash
# Timing over slow links: sftpx beside OpenSSH's sftp and lftp through an sshd on
# 127.0.0.1, reached through the delay line (build/bench/delayline) as ssh's ProxyCommand, which
# holds every byte for half the round trip and does not limit bandwidth. For each round trip: a
# connection alone, a large get and put, get -r and put -r of a tree of small files, and ls -l of
# a large directory. Clients alternate within each round (A B C A B C ...); every copy is
# compared byte for byte and every listing counted; times are medians with min and max, beside
# the peak memory of each.
#
# "connect" is the fixed cost of every run: ssh's connection and authentication, the session's
# start (a login shell on the server unless SERVER=internal) and the SFTP version exchange, then
# one REALPATH (pwd). lftp connects lazily and its pwd sends nothing, so it runs "cd ~; pwd",
# which costs it a REALPATH and two STATs.
#
# The floor printed after the ratios is the best any client with N channels could reach against
# sftp's default, from sftp's own medians at that round trip: the connection C (connect) paid
# once, and the rest of sftp's transfer S - C split over N channels that each move at most what
# sftp's one channel moves: (C + (S - C) / N) / S. It leaves out what opening the extra
# channels costs. A measured ratio near its floor means the link and the connection, not the
# client, decide the time.
#
# Usage: bench/wan.sh [path/to/sftpx]   (by hand; needs openssh-client, -server, lftp, time)
# Settings from the environment, with their defaults:
#   RTTS="0 20 50 100"  round trips in ms        ROUNDS=5      rounds per case
#   BIG_MIB=256         size of the large file   TREE_FILES=2000 TREE_KIB=4   the tree
#   LIST_ENTRIES=20000  entries of the listing   WORKLOADS="connect get put get-r put-r ls"
#   SFTPX_VARIANTS="default;-n 4"  sftpx's options per variant, ";" between them (by default
#                       the variants other than "default" that this sftpx accepts)
#   SFTP_VARIANTS="default;-B 32768 -R 31" ("none": no sftp)   RUN_TIMEOUT=3600  seconds for one run
#   BASELINE=           another sftpx build (an older commit's), run with its defaults as
#                       "baseline" beside the others
#   SERVER=shell        how sshd starts the server for each session: "shell" runs sftp-server
#                       through the user's login shell (sshd's usual Subsystem line), "internal"
#                       runs sshd's internal-sftp, which starts no shell. A shell's start-up
#                       files can be slow and can serialise (root's ~/.bashrc running
#                       "pyenv init", whose rehash takes a lock, makes the sessions that -n opens
#                       side by side wait for each other).
# Variants with -n (several channels for one file) run for get and put only, and sftp's
# variants beyond its default only there too: a small file or a listing does not use them.
# lftp runs as the peer it is strongest as: ls and pwd for connect, "pget -n 4" (4 connections)
# for get, "mirror -P 16" for get -r and "mirror -R -P 16" for put -r (16 files at once, each
# on a connection of its own).
# A quick run: RTTS="0 20" ROUNDS=2 BIG_MIB=64 bench/wan.sh (about 20 minutes, most of it sftp's
# trees at 20 ms, some 4 round trips a file). The defaults take hours for the same reason.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
sftpx=$(realpath "${1:-$here/build/tools/sftpx/sftpx}")
delayline=$(realpath "${DELAYLINE:-$here/build/bench/delayline}")
rtts=${RTTS:-0 20 50 100}
rounds=${ROUNDS:-5}
big_mib=${BIG_MIB:-256}
tree_files=${TREE_FILES:-2000}
tree_kib=${TREE_KIB:-4}
list_entries=${LIST_ENTRIES:-20000}
workloads=${WORKLOADS:-connect get put get-r put-r ls}
run_timeout=${RUN_TIMEOUT:-3600}
case ${SERVER:-shell} in
  shell) subsystem=/usr/lib/openssh/sftp-server ;;
  internal) subsystem=internal-sftp ;;
  *) echo "SERVER: shell or internal, not ${SERVER}" >&2; exit 1 ;;
esac
for tool in "$sftpx" "$delayline"; do
  [ -x "$tool" ] || { echo "$tool: not built" >&2; exit 1; }
done

missing=()
for p in openssh-client openssh-server openssh-sftp-server lftp time; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
if [ ${#missing[@]} -gt 0 ]; then
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}"
fi

# The options of each sftpx variant, kept when this sftpx accepts them (a usage error
# otherwise); the probe runs its local server.
IFS=';' read -r -a wanted <<< "${SFTPX_VARIANTS:-default;-n 4}"
sftpx_variants=()
for v in "${wanted[@]}"; do
  if [ "$v" = default ] || "$sftpx" -q $v -c lpwd < /dev/null > /dev/null 2>&1; then
    sftpx_variants+=("$v")
  elif [ -n "${SFTPX_VARIANTS:-}" ]; then
    echo "sftpx does not accept: $v" >&2
    exit 1
  fi
done
IFS=';' read -r -a sftp_variants <<< "${SFTP_VARIANTS:-default;-B 32768 -R 31}"
[ "${sftp_variants[*]}" != none ] || sftp_variants=()

# Files live in memory, so that the disk's write-back does not decide.
tmp=$(mktemp -d -p "$( [ -w /dev/shm ] && echo /dev/shm || echo /tmp )")
sshd_pid=""
cleanup() {
  if [ -n "$sshd_pid" ]; then kill "$sshd_pid" 2>/dev/null || true; wait "$sshd_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# sshd on 127.0.0.1 with a host key and a user key made for this run, stopped by its pid.
. "$(dirname "$0")/sshd.sh"
start_sshd "$tmp/ssh" "$subsystem" || exit 1

# Every client reaches the host "bench" through this configuration alone (ssh -F), rewritten
# for each round trip.
config=$tmp/ssh/config
write_config() {  # round trip in ms
  cat > "$config" <<CONF
Host bench
  HostName 127.0.0.1
  Port $port
  User $(id -un)
  IdentityFile $tmp/ssh/user
  IdentitiesOnly yes
  BatchMode yes
  StrictHostKeyChecking no
  UserKnownHostsFile /dev/null
  LogLevel ERROR
  Ciphers aes128-gcm@openssh.com
  ProxyCommand $delayline $(awk -v r="$1" 'BEGIN {print r / 2}') 127.0.0.1 $port
CONF
}

# Each client runs ssh through this, which records ssh's own peak memory: what /usr/bin/time
# reports for a client is the larger of its own and that of the ssh it waits for.
cat > "$tmp/ssh/ssh" <<SH
#!/bin/sh
exec /usr/bin/time -a -f %M -o "$tmp/ssh/mem" ssh "\$@"
SH
chmod +x "$tmp/ssh/ssh"

echo "making the files in $tmp" >&2
head -c $((big_mib << 20)) /dev/urandom > "$tmp/big.bin"
mkdir "$tmp/tree" "$tmp/list"
head -c $((tree_files * tree_kib << 10)) /dev/urandom | split -b $((tree_kib << 10)) -a 6 -d - "$tmp/tree/f"
(cd "$tmp/list" && seq -f "entry%06g" "$list_entries" | xargs touch)

# The command line of one workload, remote and local paths alike in $tmp (one machine).
command_of() {
  case $1 in
    connect) echo "pwd" ;;
    get) echo "get $tmp/big.bin $tmp/out.bin" ;;
    put) echo "put $tmp/big.bin $tmp/out.bin" ;;
    get-r) echo "get -r $tmp/tree $tmp/out.tree" ;;
    put-r) echo "put -r $tmp/tree $tmp/out.tree" ;;
    ls) echo "ls -l $tmp/list" ;;
  esac
}
# lftp's form of a workload with its options: its ls prints the server's long names; it
# connects only when a command needs the server, which its pwd does not; pget and mirror take
# the large file and the tree, mirror -R from this side.
lftp_command_of() {  # workload options
  case $1 in
    connect) echo "cd ~; pwd" ;;
    ls) echo "ls $tmp/list" ;;
    get) echo "$2 $tmp/big.bin -o $tmp/out.bin" ;;
    get-r | put-r) echo "$2 $tmp/tree $tmp/out.tree" ;;
  esac
}
# Whether the run made the copy or the listing, all of it, or printed the server's answer to
# pwd (the remote home is this machine's).
home=$(cd ~ && pwd -P)
check() {
  case $1 in
    connect) [[ $(tail -n 1 "$tmp/out") == *"$home" ]] ;;
    get | put) cmp -s "$tmp/big.bin" "$tmp/out.bin" ;;
    get-r | put-r) diff -r -q "$tmp/tree" "$tmp/out.tree" > /dev/null ;;
    ls) [ "$(grep -c -E '[ /]entry[0-9]+$' "$tmp/out")" -eq "$list_entries" ] ;;
  esac
}

# A client is "tool options" ("sftpx -n 4", "sftp default", "lftp mirror -P 16"); its name in
# the results drops the spaces.
name_of() { local n=${1// default/}; echo "${n// /}"; }
clients_of() {
  local v
  for v in "${sftpx_variants[@]}"; do
    case $1 in get | put) ;; *) [[ $v == *-n* ]] && continue ;; esac
    echo "sftpx $v"
  done
  [ -z "${BASELINE:-}" ] || echo "baseline default"
  for v in "${sftp_variants[@]}"; do
    case $1 in get | put) ;; *) [ "$v" = default ] || continue ;; esac
    echo "sftp $v"
  done
  case $1 in
    connect | ls) echo "lftp default" ;;
    get) echo "lftp pget -n 4" ;;
    get-r) echo "lftp mirror -P 16" ;;
    put-r) echo "lftp mirror -R -P 16" ;;
  esac
}

declare -A times=() peaks=() own_peaks=() ssh_peaks=() failed=()
run() {  # key client workload
  local key=$1 tool=${2%% *} opts=${2#* } cmd
  cmd=$(command_of "$3")
  [ "$opts" != default ] || opts=""
  rm -rf "$tmp/out.bin" "$tmp/out.tree" "$tmp/out" "$tmp/ssh/mem"
  local argv=() input=""
  case $tool in
    sftpx) argv=("$sftpx" -q -S "$tmp/ssh/ssh" -F "$config" $opts -c "$cmd" bench) ;;
    baseline) argv=("$BASELINE" -q -S "$tmp/ssh/ssh" -F "$config" -c "$cmd" bench) ;;
    sftp) argv=(sftp -q -S "$tmp/ssh/ssh" -F "$config" $opts -b - bench); input=$cmd ;;
    lftp) argv=(lftp -c "set cmd:fail-exit yes; set net:max-retries 1;
                set sftp:connect-program '$tmp/ssh/ssh -a -x -F $config'; open sftp://bench;
                $(lftp_command_of "$3" "$opts")") ;;
  esac
  local start=$EPOCHREALTIME
  timeout "$run_timeout" /usr/bin/time -f %M -o "$tmp/mem" "${argv[@]}" \
    <<< "$input" > "$tmp/out" 2> "$tmp/err" &
  # The client's own peak (VmHWM), its children left out: timeout runs time, which runs it.
  local waiter=$! client="" own=0 v status=0
  while kill -0 "$waiter" 2> /dev/null; do
    [ -n "$client" ] || client=$(cat /proc/$(cat /proc/$waiter/task/*/children 2> /dev/null | awk '{print $1}')/task/*/children 2> /dev/null | awk '{print $1}')
    v=$(awk '/^VmHWM/ {print $2}' "/proc/${client:-none}/status" 2> /dev/null || true)
    [ -z "$v" ] || [ "$v" -le "$own" ] || own=$v
    sleep 0.02
  done
  wait "$waiter" || status=$?
  if [ "$status" -ne 0 ] || ! check "$3"; then
    echo "$key: failed" >&2
    head -c 2000 "$tmp/err" >&2
    failed[$key]=1
    return
  fi
  local secs kib ssh_kib
  secs=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.3f", b - a}')
  kib=$(tail -n 1 "$tmp/mem")
  ssh_kib=$(sort -g "$tmp/ssh/mem" 2> /dev/null | tail -n 1)
  echo "$key: $secs s, $kib KiB, own $own KiB, ssh ${ssh_kib:-?} KiB" >&2
  times[$key]+="$secs "
  peaks[$key]=$(( ${peaks[$key]:-0} > kib ? ${peaks[$key]:-0} : kib ))
  own_peaks[$key]=$(( ${own_peaks[$key]:-0} > own ? ${own_peaks[$key]:-0} : own ))
  # lftp ends its ssh with a signal, which takes the recording with it: no figure.
  [ -z "$ssh_kib" ] || ssh_peaks[$key]=$(( ${ssh_peaks[$key]:-0} > ssh_kib ? ${ssh_peaks[$key]:-0} : ssh_kib ))
}
stats() {  # median min max of the times given
  tr ' ' '\n' | grep . | sort -g | awk '{a[NR] = $1}
    END {m = NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2
         printf "%8.3f %8.3f %8.3f", m, a[1], a[NR]}'
}

keys=()
for rtt in $rtts; do
  write_config "$rtt"
  for w in $workloads; do
    mapfile -t clients < <(clients_of "$w")
    for ((i = 0; i < rounds; i++)); do
      for c in "${clients[@]}"; do
        key="$rtt $w $(name_of "$c")"
        [ $i -gt 0 ] || keys+=("$key")
        [ -n "${failed[$key]:-}" ] || run "$key" "$c" "$w"
      done
    done
  done
done

echo "cores: $(nproc); rounds: $rounds; $big_mib MiB; $tree_files files of $tree_kib KiB;" \
     "$list_entries entries; sftpx variants: $(printf '[%s] ' "${sftpx_variants[@]}");" \
     "server: ${SERVER:-shell} (Subsystem sftp $subsystem)"
echo "times in seconds; peak RSS in KiB: of the client or of an ssh it ran, whichever is larger,"
echo "of the client alone (sampled every 20 ms; 0 for a run too short to sample), and of the ssh alone"
printf '%-6s %-7s %-18s %8s %8s %8s %9s %9s %9s\n' rtt case client median min max peak own ssh
for key in "${keys[@]}"; do
  read -r rtt w client <<< "$key"
  if [ -n "${failed[$key]:-}" ]; then
    printf '%-6s %-7s %-18s %s\n' "$rtt" "$w" "$client" FAILED
  else
    printf '%-6s %-7s %-18s %s %9s %9s %9s\n' "$rtt" "$w" "$client" "$(stats <<< "${times[$key]}")" \
      "${peaks[$key]}" "${own_peaks[$key]}" "${ssh_peaks[$key]:-?}"
  fi
done
echo "ratios of medians (below 1: sftpx is faster)"
for key in "${keys[@]}"; do
  read -r rtt w client <<< "$key"
  [[ $client == sftpx* && -z "${failed[$key]:-}" ]] || continue
  x=$(stats <<< "${times[$key]}" | awk '{print $1}')
  for ref in "${keys[@]}"; do
    read -r r_rtt r_w r_client <<< "$ref"
    [[ $r_rtt == "$rtt" && $r_w == "$w" && $r_client != sftpx* && -z "${failed[$ref]:-}" ]] || continue
    y=$(stats <<< "${times[$ref]}" | awk '{print $1}')
    awk -v a="$x" -v b="$y" -v n="$rtt ms $w: $client / $r_client" 'BEGIN {printf "%-44s %6.2f\n", n, a / b}'
  done
done
# The floor of each sftpx variant with -n N: see the header. It needs sftp's connect and
# transfer at the same round trip.
median_of() { [ -n "${times[$1]:-}" ] && [ -z "${failed[$1]:-}" ] && stats <<< "${times[$1]}" | awk '{print $1}'; }
floors=()
for key in "${keys[@]}"; do
  read -r rtt w client <<< "$key"
  [[ $w == get || $w == put ]] && [[ $client =~ ^sftpx.*-n([0-9]+) ]] || continue
  n=${BASH_REMATCH[1]}
  c=$(median_of "$rtt connect sftp") && s=$(median_of "$rtt $w sftp") || continue
  x=$(median_of "$key") || x=""
  floors+=("$(awk -v c="$c" -v s="$s" -v n="$n" -v x="$x" -v l="$rtt ms $w: $client / sftp" \
    'BEGIN {printf "%-44s %6.2f %9s", l, (c + (s - c) / n) / s, x == "" ? "FAILED" : sprintf("%.2f", x / s)}')")
done
if [ ${#floors[@]} -gt 0 ]; then
  echo "floor with N channels against sftp's default: (C + (S - C) / N) / S, C sftp's connect, S its"
  echo "get or put (medians); each channel moves at most what sftp's one does, the connection is paid once"
  printf '%-44s %6s %9s\n' "" floor measured
  printf '%s\n' "${floors[@]}"
fi
[ ${#failed[@]} -eq 0 ]
