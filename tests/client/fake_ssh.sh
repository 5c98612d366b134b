#!/bin/sh
# Stands in for ssh: writes its arguments to $FAKE_SSH_ARGV, one a line, and runs the server
# $FAKE_SSH_SERVER on its standard streams.
printf '%s\n' "$@" > "$FAKE_SSH_ARGV"
exec "$FAKE_SSH_SERVER"
