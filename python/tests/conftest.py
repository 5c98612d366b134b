import os
import shutil
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

import sftpengine  # noqa: E402

HERE = Path(__file__).resolve().parent
OPENSSH = "/usr/lib/openssh/sftp-server"
GESFTP = next((p for p in ("/usr/libexec/gesftpserver", "/usr/lib/gesftpserver",
                           "/usr/lib/sftp-server/gesftpserver") if os.path.exists(p)), None)

# (id, command line, version asked for): the versions each server speaks.
SERVERS = [("openssh-v3", [OPENSSH], 3)]
if GESFTP:
    SERVERS += [("gesftp-v3", [GESFTP], 3), ("gesftp-v4", [GESFTP], 4)]


@pytest.fixture(params=SERVERS, ids=[s[0] for s in SERVERS])
def server(request):
    if not os.path.exists(request.param[1][0]):
        pytest.skip(f"{request.param[1][0]} is not installed")
    return request.param


@pytest.fixture
def session(server):
    with sftpengine.connect_local(server[1], version=server[2]) as s:
        assert s.version == server[2]
        yield s


@pytest.fixture
def work(tmp_path):
    """A directory both sides see (the servers run here)."""
    d = tmp_path / "w"
    d.mkdir()
    yield d
    shutil.rmtree(d, ignore_errors=True)


def scripted(scenario, log=None, **kw):
    argv = [sys.executable, str(HERE / "scripted_server.py"), scenario]
    if log is not None:
        argv.append(str(log))
    return sftpengine.connect_local(argv, **kw)


SSHD = "/usr/sbin/sshd"
# The options every connection here takes: this run's key only, nothing from an agent.
ONLY_THE_KEY = ("IdentitiesOnly=yes", "IdentityAgent=none", "PasswordAuthentication=no")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def keygen(path):
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(path)], check=True)


def start_sshd(d, subsystem):
    """An sshd on a free port of 127.0.0.1 serving d's keys; subsystem: the sftp line."""
    for _ in range(5):
        port = free_port()
        config = d / f"sshd_config_{port}"
        config.write_text(f"Port {port}\nListenAddress 127.0.0.1\nHostKey {d}/host\n"
                          f"AuthorizedKeysFile {d}/authorized_keys\nStrictModes no\n"
                          "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                          "UsePAM no\nPidFile none\n" + subsystem)
        proc = subprocess.Popen([SSHD, "-f", str(config), "-D", "-E", str(d / "sshd.log")])
        for _ in range(50):
            try:
                socket.create_connection(("127.0.0.1", port), 0.2).close()
                return proc, port
            except OSError:
                if proc.poll() is not None:
                    break
                time.sleep(0.1)
        proc.kill()
        proc.wait()
    pytest.skip("sshd did not start: " + (d / "sshd.log").read_text(errors="replace"))


@pytest.fixture(scope="session")
def sshd(tmp_path_factory):
    """An sshd with its own host key and authorized user key, and one with no sftp
    subsystem; the known_hosts files "known" (their key) and "changed" (another)."""
    if not os.access(SSHD, os.X_OK) or shutil.which("ssh") is None:
        pytest.skip("needs openssh-server and openssh-client")
    os.makedirs("/run/sshd", exist_ok=True)  # the privilege separation directory
    d = tmp_path_factory.mktemp("sshd")
    for name in ("host", "other_host", "user", "stranger"):
        keygen(d / name)
    shutil.copy(d / "user.pub", d / "authorized_keys")
    with_sftp, port = start_sshd(d, "Subsystem sftp /usr/lib/openssh/sftp-server\n")
    without, bare_port = start_sshd(d, "")
    host_key = (d / "host.pub").read_text().split()[:2]
    other_key = (d / "other_host.pub").read_text().split()[:2]
    (d / "known").write_text("".join(f"[127.0.0.1]:{p} {' '.join(host_key)}\n"
                                     for p in (port, bare_port)))
    (d / "changed").write_text(f"[127.0.0.1]:{port} {' '.join(other_key)}\n")
    yield {"dir": d, "port": port, "bare_port": bare_port}
    for proc in (with_sftp, without):
        proc.kill()
        proc.wait()
