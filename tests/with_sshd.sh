#!/usr/bin/env bash
# Runs a command with SFTPX_TEST_SSH_PORT, _KEY and _USER naming an sshd on 127.0.0.1: the one
# they name when they are set, else one started here with keys made for it and stopped by its
# pid when the command ends (tests/run-all.sh runs under it).
set -euo pipefail
if [ -n "${SFTPX_TEST_SSH_PORT:-}" ] && [ -n "${SFTPX_TEST_SSH_KEY:-}" ]; then
  export SFTPX_TEST_SSH_USER=${SFTPX_TEST_SSH_USER:-$(id -un)}
  exec "$@"
fi
dir=$(mktemp -d)
pid=""
trap '[ -z "$pid" ] || kill "$pid" 2>/dev/null || true; rm -rf "$dir"' EXIT
ssh-keygen -q -t ed25519 -N '' -f "$dir/host"
ssh-keygen -q -t ed25519 -N '' -f "$dir/user"
cp "$dir/user.pub" "$dir/authorized_keys"
[ -d /run/sshd ] || mkdir -p /run/sshd 2>/dev/null || true  # sshd's privilege separation directory
for attempt in 1 2 3 4 5; do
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
Subsystem sftp /usr/lib/openssh/sftp-server
CONF
  /usr/sbin/sshd -f "$dir/sshd_config" -D -E "$dir/sshd.log" &
  pid=$!
  for _ in $(seq 50); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      SFTPX_TEST_SSH_PORT=$port SFTPX_TEST_SSH_KEY=$dir/user SFTPX_TEST_SSH_USER=$(id -un) "$@"
      exit $?
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=""
done
echo "sshd did not start:" >&2
cat "$dir/sshd.log" >&2
exit 1
