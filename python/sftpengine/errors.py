"""Errors of the server and of the session, as OSError subclasses with errno set."""

from __future__ import annotations

import errno
import re
import socket
from typing import List, Optional, Type

from . import _native

# SSH_FX_ status code -> errno. Codes past version 3 come from version 4 servers only; a code no
# table has reads as EIO.
_ERRNO = {
    1: errno.EIO,  # SSH_FX_EOF where data was expected
    2: errno.ENOENT,
    3: errno.EACCES,
    4: errno.EIO,
    5: errno.EBADMSG,
    6: errno.ENOTCONN,
    7: errno.ECONNABORTED,
    8: errno.ENOTSUP,
    9: errno.EBADF,
    10: errno.ENOENT,
    11: errno.EEXIST,
    12: errno.EROFS,
    13: getattr(errno, "ENOMEDIUM", errno.EIO),
    14: errno.ENOSPC,
    15: getattr(errno, "EDQUOT", errno.ENOSPC),
    16: errno.EINVAL,
    17: errno.ENOLCK,
    18: errno.ENOTEMPTY,
    19: errno.ENOTDIR,
    20: errno.EINVAL,
    21: errno.ELOOP,
    22: errno.EPERM,
    23: errno.EINVAL,
    24: errno.EISDIR,
}

# The engine's summary, for an event that carries no status code.
_RESULT_ERRNO = {
    _native.RESULT_NO_SUCH_FILE: errno.ENOENT,
    _native.RESULT_PERMISSION_DENIED: errno.EACCES,
}


class SFTPError(OSError):
    """An operation failed. errno is set from the SSH_FX_ code.

    status: the SSH_FX_ code; server_message: the server's own text, unescaped (None when the
    engine or the session decided); strerror holds the message with control characters escaped,
    safe to print.
    """

    status: int = 0
    server_message: Optional[str] = None


class SFTPFileNotFoundError(SFTPError, FileNotFoundError):
    """SSH_FX_NO_SUCH_FILE, SSH_FX_NO_SUCH_PATH."""


class SFTPPermissionError(SFTPError, PermissionError):
    """SSH_FX_PERMISSION_DENIED, SSH_FX_CANNOT_DELETE."""


class SFTPFileExistsError(SFTPError, FileExistsError):
    """SSH_FX_FILE_ALREADY_EXISTS (version 4 servers; version 3 says only SSH_FX_FAILURE)."""


class SFTPNotADirectoryError(SFTPError, NotADirectoryError):
    """SSH_FX_NOT_A_DIRECTORY."""


class SFTPIsADirectoryError(SFTPError, IsADirectoryError):
    """SSH_FX_FILE_IS_A_DIRECTORY."""


class SFTPConnectionError(SFTPError, ConnectionError):
    """The session cannot go on: the server closed the channel or broke the protocol.

    ssh_stderr: the last lines ssh (or a local server) wrote on its standard error, as they
    came (None when none were kept); strerror ends with the last of them, escaped.
    """

    ssh_stderr: Optional[str] = None


class SFTPTimeoutError(SFTPConnectionError, TimeoutError):
    """ETIMEDOUT: the connection (connect_timeout) or a call (timeout) waited too long, or ssh
    timed out connecting. The session is closed."""


class AuthenticationError(SFTPConnectionError, PermissionError):
    """EACCES: the server took none of the keys or methods ssh offered."""


class HostKeyError(SFTPConnectionError):
    """ssh did not accept the server's host key."""


class HostKeyUnknownError(HostKeyError):
    """The host key is not in known_hosts, and the policy asks for it to be there."""


class HostKeyChangedError(HostKeyError):
    """known_hosts holds another key for the host."""


class SFTPConnectionRefusedError(SFTPConnectionError, ConnectionRefusedError):
    """ECONNREFUSED: nothing listens on the port."""


class HostNotFoundError(SFTPConnectionError, socket.gaierror):
    """The host name did not resolve; errno is socket.EAI_NONAME, as getaddrinfo's."""


class SubsystemUnavailableError(SFTPConnectionError):
    """ENOENT: the server has no SFTP subsystem, or its program is missing."""


_CLASSES = {
    errno.ENOENT: SFTPFileNotFoundError,
    errno.EACCES: SFTPPermissionError,
    errno.EPERM: SFTPPermissionError,
    errno.EEXIST: SFTPFileExistsError,
    errno.ENOTDIR: SFTPNotADirectoryError,
    errno.EISDIR: SFTPIsADirectoryError,
    errno.ECONNABORTED: SFTPConnectionError,
    errno.ECONNRESET: SFTPConnectionError,
    errno.EPROTO: SFTPConnectionError,
}


# ssh's standard error -> the error it stands for, the first pattern that matches; a changed
# host key's banner comes before "Host key verification failed", which both cases end with.
_SSH_FAILURES: "List[tuple[str, Type[SFTPConnectionError], int, str]]" = [
    (r"REMOTE HOST IDENTIFICATION HAS CHANGED|Host key for .* has changed",
     HostKeyChangedError, errno.ECONNABORTED, "the server's host key has changed"),
    (r"host key is known for|Host key verification failed",
     HostKeyUnknownError, errno.ECONNABORTED, "the server's host key is not known"),
    (r"Permission denied \(|Too many authentication failures",
     AuthenticationError, errno.EACCES, "authentication failed"),
    (r"Connection refused", SFTPConnectionRefusedError, errno.ECONNREFUSED,
     "the connection was refused"),
    (r"timed out|Connection timeout", SFTPTimeoutError, errno.ETIMEDOUT,
     "the connection timed out"),
    (r"Could not resolve hostname|Name or service not known|nodename nor servname",
     HostNotFoundError, socket.EAI_NONAME, "the host name did not resolve"),
    (r"subsystem request failed|^(?!Warning).*(No such file or directory|command not found)",
     SubsystemUnavailableError, errno.ENOENT, "the server has no SFTP server program"),
]
# What is kept of a child's standard error, and the lines of it a message shows.
STDERR_KEPT = 8192
STDERR_SHOWN = 3


def session_error(cls: Type[SFTPConnectionError], err: int, summary: str,
                  stderr: Optional[str]) -> SFTPConnectionError:
    """cls(err) saying summary and the last lines of stderr."""
    lines = [line.strip() for line in (stderr or "").splitlines() if line.strip()]
    shown = summary + (": " + " / ".join(lines[-STDERR_SHOWN:]) if lines else "")
    e = cls(err, printable(shown))
    e.status = 7
    e.ssh_stderr = stderr or None
    return e


def child_failure(stderr: Optional[str], summary: str) -> SFTPConnectionError:
    """The session's end, told by the child's standard error where it says why."""
    for pattern, cls, err, what in _SSH_FAILURES:
        if stderr and re.search(pattern, stderr, re.MULTILINE):
            return session_error(cls, err, what, stderr)
    return session_error(SFTPConnectionError, errno.ECONNABORTED, summary, stderr)


def printable(message: str) -> str:
    """message with every character that could steer a terminal written as an escape."""
    if message.isprintable():
        return message
    return "".join(c if c.isprintable() else f"\\x{ord(c):02x}" if ord(c) < 0x100
                   else f"\\u{ord(c):04x}" for c in message)


def make_error(code: int, message: str, filename: Optional[str] = None,
               filename2: Optional[str] = None, *, from_server: bool = False,
               err: Optional[int] = None) -> SFTPError:
    """The error for SSH_FX_ code; message is the server's when from_server, else our own."""
    if err is None:
        err = _ERRNO.get(code, errno.EIO)
    shown = printable(message) if message else _native.status_text(code)
    cls = _CLASSES.get(err, SFTPError)
    e = cls(err, shown, filename, None, filename2) if filename2 else cls(err, shown, filename)
    e.status = code
    e.server_message = message if from_server else None
    return e


def event_error(ev: "_native.Event", filename: Optional[str] = None,
                filename2: Optional[str] = None) -> SFTPError:
    """The error that a failed final event stands for."""
    code = ev.status_code
    message = _native.text(ev.status_message)
    if code == 0:
        # No code (a failure reported by result alone): the result says what it can.
        err = _RESULT_ERRNO.get(ev.result, errno.EIO)
        code = {errno.ENOENT: 2, errno.EACCES: 3}.get(err, 4)
        return make_error(code, message, filename, filename2, err=err,
                          from_server=bool(ev.status_from_server))
    return make_error(code, message, filename, filename2,
                      from_server=bool(ev.status_from_server))


def unsupported(what: str, filename: Optional[str] = None) -> SFTPError:
    """OSError(ENOTSUP) for an operation this server does not offer."""
    return make_error(8, f"the server does not offer {what}", filename)


def timed_out(why: str, stderr: Optional[str] = None) -> SFTPTimeoutError:
    e = session_error(SFTPTimeoutError, errno.ETIMEDOUT, why, stderr)
    assert isinstance(e, SFTPTimeoutError)
    return e


def connection_lost(why: str) -> SFTPConnectionError:
    e = make_error(7, why, err=errno.ECONNABORTED)
    assert isinstance(e, SFTPConnectionError)
    return e


__all__ = ["AuthenticationError", "HostKeyChangedError", "HostKeyError", "HostKeyUnknownError",
           "HostNotFoundError", "SFTPConnectionError", "SFTPConnectionRefusedError", "SFTPError",
           "SFTPFileExistsError", "SFTPFileNotFoundError", "SFTPIsADirectoryError",
           "SFTPNotADirectoryError", "SFTPPermissionError", "SFTPTimeoutError",
           "SubsystemUnavailableError"]
