"""sftpengine: an SFTP client (versions 3 and 4) over the sftpengine library's C interface.

    import sftpengine
    with sftpengine.connect("user@host", identity="~/.ssh/id_ed25519") as s:
        s.put("report.pdf", "incoming/report.pdf")
        print(s.listdir("incoming"))

The engine does no I/O; this package runs ssh (or a local sftp-server) as a child on a
socketpair and moves the bytes. sftpengine.aio has the same calls for asyncio.
"""

from ._operations import SFTPAttributes
from ._native import lib as _lib
from .client import SFTPClient, connect, connect_local
from .errors import (AuthenticationError, HostKeyChangedError, HostKeyError, HostKeyUnknownError,
                     HostNotFoundError, SFTPConnectionError, SFTPConnectionRefusedError,
                     SFTPError, SFTPFileExistsError, SFTPFileNotFoundError,
                     SFTPIsADirectoryError, SFTPNotADirectoryError, SFTPPermissionError,
                     SFTPTimeoutError, SubsystemUnavailableError)

__version__ = "1.0.0"
library_version: str = _lib.sftpe_library_version().decode("ascii")
library_path: str = _lib.path

__all__ = ["AuthenticationError", "HostKeyChangedError", "HostKeyError", "HostKeyUnknownError",
           "HostNotFoundError", "SFTPAttributes", "SFTPClient", "SFTPConnectionError",
           "SFTPConnectionRefusedError", "SFTPError", "SFTPFileExistsError",
           "SFTPFileNotFoundError", "SFTPIsADirectoryError", "SFTPNotADirectoryError",
           "SFTPPermissionError", "SFTPTimeoutError", "SubsystemUnavailableError", "connect",
           "connect_local", "library_path", "library_version"]
