#!/usr/bin/env bash
# The Python package installed the offline way that works on Debian: a fresh venv with the
# system's site-packages (for setuptools and wheel), pip without build isolation, from a
# directory outside the checkout and with no SFTPENGINE_LIBRARY, so that only the library built
# into the package can be found. Then the same with a wheel made by `pip wheel`, installed into
# a second venv. Each install runs a session with OpenSSH's sftp-server. PYTHON picks the
# interpreter (Debian's python3 by default).
set -euo pipefail
checkout=$(cd "$(dirname "$0")/.." && pwd)
python=${PYTHON:-/usr/bin/python3}
unset SFTPENGINE_LIBRARY SFTPENGINE_BUNDLE

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/outside"
cd "$work/outside"

# Everything the installs may leave in the checkout shows here, ignored files included.
status() {
  git -C "$checkout" status --porcelain --untracked-files=all
  git -C "$checkout" status --porcelain --untracked-files=all --ignored -- python
}
before=$(status)

# A session through the venv's package: a file up and back, the directory listed, and the
# library the one inside the venv's package.
round_trip() {
  local venv=$1
  mkdir "$work/files-${venv##*/}"
  "$venv/bin/python" - "$work/files-${venv##*/}" <<'EOF'
import os, sys, sysconfig
import sftpengine

here = sys.argv[1]
package = os.path.realpath(os.path.join(sysconfig.get_path("platlib"), "sftpengine"))
loaded = os.path.realpath(sftpengine.library_path)
assert os.path.dirname(loaded) == package, f"{loaded} is not the library inside {package}"
data = os.urandom(300_000)
with open(os.path.join(here, "src"), "wb") as f:
    f.write(data)
with sftpengine.connect_local("/usr/lib/openssh/sftp-server") as s:
    assert s.put(os.path.join(here, "src"), os.path.join(here, "up")) == len(data)
    assert s.get(os.path.join(here, "up"), os.path.join(here, "down")) == len(data)
    assert sorted(s.listdir(here)) == ["down", "src", "up"], s.listdir(here)
with open(os.path.join(here, "down"), "rb") as f:
    assert f.read() == data
print(f"{sys.prefix}: sftpengine {sftpengine.library_version} from {sftpengine.library_path}")
EOF
}

"$python" -m venv --system-site-packages "$work/venv"
"$work/venv/bin/python" -m pip install --no-build-isolation "$checkout/python"
round_trip "$work/venv"

"$work/venv/bin/python" -m pip wheel --no-build-isolation --no-deps -w "$work/wheels" \
  "$checkout/python"
wheel=$(echo "$work"/wheels/sftpengine-*.whl)
case $wheel in
  *-none-any.whl)
    echo "python-install.sh: ${wheel##*/} carries a native library but names no platform" >&2
    exit 1 ;;
esac
"$python" -m venv --system-site-packages "$work/venv-wheel"
"$work/venv-wheel/bin/python" -m pip install --no-index "$wheel"
round_trip "$work/venv-wheel"

after=$(status)
if [ "$before" != "$after" ]; then
  echo "python-install.sh: the installs changed the checkout:" >&2
  diff <(echo "$before") <(echo "$after") >&2 || true
  exit 1
fi
echo "python-install.sh: ok (${wheel##*/})"
