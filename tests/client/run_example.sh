#!/usr/bin/env bash
# Runs the README's client example (the program built from it, $1) against the sshd that
# with_sshd.sh names. The ssh on its PATH gives the real one that sshd's port and key, as a
# user's ~/.ssh/config would.
set -euo pipefail
example=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/bin"
cat > "$dir/bin/ssh" <<EOF
#!/bin/sh
exec ssh -p "$SFTPX_TEST_SSH_PORT" -i "$SFTPX_TEST_SSH_KEY" -o StrictHostKeyChecking=no \
  -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR "\$@"
EOF
chmod +x "$dir/bin/ssh"
sed -i "s|^exec ssh|exec $(command -v ssh)|" "$dir/bin/ssh"
printf 'what the server holds\n' > "$dir/remote.txt"
host="$SFTPX_TEST_SSH_USER@127.0.0.1"
out=$(PATH="$dir/bin:$PATH" "$example" "$host" "$dir/remote.txt" "$dir/copy.txt")
if [ "$out" != "$dir/copy.txt: 22 bytes" ]; then
  echo "the example said: $out" >&2
  exit 1
fi
cmp "$dir/remote.txt" "$dir/copy.txt"
# A file that is not there: the server's word for it, and a failing exit status.
if PATH="$dir/bin:$PATH" "$example" "$host" "$dir/missing" "$dir/none" 2> "$dir/err"; then
  echo "the example succeeded on a missing file" >&2
  exit 1
fi
grep -q "No such file" "$dir/err" || { cat "$dir/err" >&2; exit 1; }
echo "the README's client example: ok"
