#!/bin/sh
# Runs a Windows program (under its emulator) with its standard streams joined to an SFTP
# server's, and gives it a fresh directory of that server to work in; then checks the size of
# the file it uploaded there.
#   c_session.sh <server> <emulator and program...>
set -eu
server=$1
shift
dir=$(mktemp -d /tmp/sftpe-win-XXXXXX)
pipes=$(mktemp -d /tmp/sftpe-win-pipes-XXXXXX)
trap 'rm -rf "$dir" "$pipes"' EXIT
mkfifo "$pipes/to-server"
# The server's output is the program's input; the program's output comes back through the fifo.
"$server" < "$pipes/to-server" | "$@" "$dir" > "$pipes/to-server"
size=$(wc -c < "$dir/c.bin")
if [ "$size" -ne 1000003 ]; then
  echo "the uploaded file has $size bytes" >&2
  exit 1
fi
