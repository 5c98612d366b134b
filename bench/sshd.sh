# Sourced by the benchmarks: start_sshd DIR SUBSYSTEM starts an sshd on 127.0.0.1 with a host
# key and a user key made in DIR (DIR/user is the key to log in with) and the server SUBSYSTEM
# for sftp, and sets port and sshd_pid; the caller stops it by its pid. One cipher for every
# client, so that the cipher does not decide.
start_sshd() {
  local dir=$1 subsystem=$2 sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  mkdir -m 700 "$dir"
  ssh-keygen -q -t ed25519 -N '' -f "$dir/host"
  ssh-keygen -q -t ed25519 -N '' -f "$dir/user"
  cp "$dir/user.pub" "$dir/authorized_keys"
  $sudo mkdir -p /run/sshd  # the privilege separation directory sshd insists on
  for _attempt in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 20000))
    cat > "$dir/sshd_config" <<CONF
Port $port
ListenAddress 127.0.0.1
HostKey $dir/host
AuthorizedKeysFile $dir/authorized_keys
StrictModes no
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
PidFile none
Subsystem sftp $subsystem
Ciphers aes128-gcm@openssh.com
# lftp's mirror -P 16 logs in 16 connections at once, past the 10 that sshd lets wait by default
MaxStartups 64
CONF
    /usr/sbin/sshd -f "$dir/sshd_config" -D -E "$dir/sshd.log" &
    sshd_pid=$!
    for _ in $(seq 50); do
      (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
      kill -0 "$sshd_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$sshd_pid" 2>/dev/null || true
    wait "$sshd_pid" 2>/dev/null || true
    sshd_pid=""
  done
  echo "sshd did not start:" >&2
  cat "$dir/sshd.log" >&2
  return 1
}
