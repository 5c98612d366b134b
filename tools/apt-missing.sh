#!/usr/bin/env bash
# Installs those of the named Debian packages that are not installed yet, through sudo unless
# run as root; options before the names (such as --no-install-recommends) go to apt-get install.
#
#   ./tools/apt-missing.sh [apt-get option...] package...
set -euo pipefail
options=()
while [ $# -gt 0 ] && [ "${1#-}" != "$1" ]; do options+=("$1"); shift; done
missing=()
for p in "$@"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -gt 0 ] || exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q ${options[@]+"${options[@]}"} "${missing[@]}"
