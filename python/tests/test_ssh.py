"""Through a real sshd started here on a local port, with a host key and a user key of its own:
each way a connection fails raises its own exception with ssh's words, and the host key
arguments map to ssh's checks."""

import errno
import socket

import pytest

import sftpengine
from conftest import ONLY_THE_KEY, free_port
from sftpengine import aio

def dial(sshd, port=None, key="user", known="known", policy="strict", host="127.0.0.1"):
    d = sshd["dir"]
    return sftpengine.connect(host, port=port or sshd["port"], identity=d / key,
                              options=ONLY_THE_KEY,
                              known_hosts=None if known is None else d / known,
                              host_key_policy=policy, connect_timeout=20)


# Each failure: what it is asked with, the exception, its errno, and what ssh said of it.
FAILURES = {
    "wrong-key": (dict(key="stranger"), sftpengine.AuthenticationError, errno.EACCES,
                  "Permission denied"),
    "refused-port": (dict(port="free"), ConnectionRefusedError, errno.ECONNREFUSED,
                     "Connection refused"),
    "unknown-host-key": (dict(known="empty"), sftpengine.HostKeyUnknownError, None,
                         "Host key verification failed"),
    "changed-host-key": (dict(known="changed"), sftpengine.HostKeyChangedError, None,
                         "REMOTE HOST IDENTIFICATION HAS CHANGED"),
    "missing-subsystem": (dict(port="bare"), sftpengine.SubsystemUnavailableError,
                          errno.ENOENT, "subsystem request failed"),
    "unresolved-name": (dict(host="no-such-host.invalid"), sftpengine.HostNotFoundError,
                        socket.EAI_NONAME, "Could not resolve hostname"),
}


@pytest.mark.parametrize("args, cls, err, said", FAILURES.values(), ids=FAILURES.keys())
def test_a_failed_connection_says_why(sshd, args, cls, err, said):
    args = dict(args)
    if args.get("port") == "free":
        args["port"] = free_port()
    elif args.get("port") == "bare":
        args["port"] = sshd["bare_port"]
    (sshd["dir"] / "empty").write_text("")
    with pytest.raises(cls) as e:
        dial(sshd, **args)
    error = e.value
    assert isinstance(error, sftpengine.SFTPConnectionError) and isinstance(error, OSError)
    assert err is None or error.errno == err
    assert said in error.ssh_stderr  # ssh's own words, as it wrote them
    # strerror says what it is and ends with ssh's last line, safe to print.
    assert error.strerror.isprintable()
    last = [line for line in error.ssh_stderr.splitlines() if line.strip()][-1].strip()
    assert error.strerror.endswith(last)
    # Nothing else failed that way: the same call with what was changed put right works.
    if "host" not in args:
        with dial(sshd) as s:
            assert s.normalize(".")


def test_host_key_policies(sshd):
    d = sshd["dir"]
    # accept-new records an unknown key and takes it; strict then finds it there.
    (d / "new").write_text("")
    with dial(sshd, known="new", policy="accept-new") as s:
        assert s.version == 3
    assert (d / "host.pub").read_text().split()[1] in (d / "new").read_text()
    with dial(sshd, known="new", policy="strict") as s:
        assert s.stat("/").is_dir()
    # accept-new still refuses a changed key.
    with pytest.raises(sftpengine.HostKeyChangedError):
        dial(sshd, known="changed", policy="accept-new")
    # known_hosts=None: any key, nothing recorded (no policy is needed).
    with dial(sshd, known=None, policy=None) as s:
        assert s.listdir("/")
    with pytest.raises(ValueError):
        dial(sshd, policy="sometimes")


def test_asyncio_connect_says_why_too(sshd):
    import asyncio
    d = sshd["dir"]

    async def main():
        with pytest.raises(sftpengine.AuthenticationError) as e:
            await aio.connect("127.0.0.1", port=sshd["port"], identity=d / "stranger",
                              options=ONLY_THE_KEY, known_hosts=d / "known")
        assert "Permission denied" in e.value.ssh_stderr
        async with aio.connect("127.0.0.1", port=sshd["port"], identity=d / "user",
                               options=ONLY_THE_KEY, known_hosts=d / "known") as s:
            assert await s.isdir("/")
    asyncio.run(main())


def test_a_local_server_program_that_is_missing():
    with pytest.raises(FileNotFoundError):
        sftpengine.connect_local("/nonexistent/sftp-server")
