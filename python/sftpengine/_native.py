"""The C interface of libsftpengine, declared for ctypes, and where the library is found."""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
from pathlib import Path
from typing import Iterator, Optional

# Event kinds.
EVENT_VERSION = 0
EVENT_REALPATH = 1
EVENT_RMDIR = 2
EVENT_MKDIR = 3
EVENT_LIST_DIRECTORY = 4
EVENT_CHMOD = 5
EVENT_REMOVE = 6
EVENT_RECEIVE_FILE = 7
EVENT_SEND_FILE = 8
EVENT_RENAME = 9
EVENT_SEND_PROGRESS = 11
EVENT_NEW_FILE = 12
EVENT_PACKET_TOO_LARGE = 13
EVENT_STAT = 14
EVENT_SETSTAT = 15
EVENT_READLINK = 16
EVENT_SYMLINK = 17
EVENT_HARDLINK = 18
EVENT_POSIX_RENAME = 19
EVENT_STATVFS = 20
EVENT_EXPAND_PATH = 21
EVENT_COPY_DATA = 22

# Results.
RESULT_OK = 0
RESULT_NO_SUCH_FILE = 3
RESULT_PERMISSION_DENIED = 6

# Attribute fields.
FIELD_SIZE = 1
FIELD_PERMISSIONS = 2
FIELD_MTIME = 4
FIELD_OWNER = 8
FIELD_ATIME = 16
FIELD_UIDGID = 32

LIST_DANGLING_LINKS = 1
LIST_LINKS_AS_LINKS = 2
RECEIVE_FILE_SIZE = 1
SEND_FSYNC = 2

c_uint = ctypes.c_uint
c_int = ctypes.c_int
c_u64 = ctypes.c_ulonglong
c_void_p = ctypes.c_void_p
c_char_p = ctypes.c_char_p


class VersionInfo(ctypes.Structure):
    _fields_ = [("version", c_uint), ("newline", c_char_p), ("newline_ignored", c_int),
                ("max_packet_length", c_u64), ("max_read_length", c_u64),
                ("max_write_length", c_u64), ("max_open_handles", c_u64)]


class PathInfo(ctypes.Structure):
    _fields_ = [("path", c_char_p)]


class Entry(ctypes.Structure):
    _fields_ = [("name", c_void_p), ("name_length", c_uint), ("longname", c_char_p),
                ("fields", c_uint), ("size", c_u64), ("mtime", c_u64), ("atime", c_u64),
                ("permissions", c_uint), ("owner", c_char_p), ("group", c_char_p),
                ("is_link", c_int), ("is_directory", c_int), ("type", c_uint)]


class ReceiveInfo(ctypes.Structure):
    # Pointers as plain addresses: a block is viewed in place, never converted.
    _fields_ = [("data", c_void_p), ("length", c_uint), ("raw_length", c_uint),
                ("file_size_known", c_int), ("file_size", c_u64)]


class SendInfo(ctypes.Structure):
    _fields_ = [("buffer", c_void_p), ("length", c_uint)]


class ProgressInfo(ctypes.Structure):
    _fields_ = [("length", c_uint)]


class StatInfo(ctypes.Structure):
    _fields_ = [("fields", c_uint), ("size", c_u64), ("permissions", c_uint), ("atime", c_u64),
                ("mtime", c_u64), ("uid", c_uint), ("gid", c_uint), ("owner", c_char_p),
                ("group", c_char_p), ("type", c_uint), ("is_link", c_int),
                ("is_directory", c_int)]


class StatVfsInfo(ctypes.Structure):
    _fields_ = [(name, c_u64) for name in ("bsize", "frsize", "blocks", "bfree", "bavail",
                                           "files", "ffree", "favail", "fsid", "flag",
                                           "namemax")]


class UsersGroupsInfo(ctypes.Structure):
    _fields_ = [("user_names", c_void_p), ("user_count", c_uint), ("group_names", c_void_p),
                ("group_count", c_uint)]


class ExtendedInfo(ctypes.Structure):
    _fields_ = [("reply", c_int), ("data", c_void_p), ("length", c_uint)]


class EventUnion(ctypes.Union):
    _fields_ = [("version", VersionInfo), ("path", PathInfo), ("entry", Entry),
                ("receive", ReceiveInfo), ("send", SendInfo), ("progress", ProgressInfo),
                ("stat", StatInfo), ("statvfs", StatVfsInfo), ("users_groups", UsersGroupsInfo),
                ("extended", ExtendedInfo)]


class Event(ctypes.Structure):
    _fields_ = [("kind", c_int), ("result", c_int), ("request", c_void_p), ("finished", c_int),
                ("status_code", c_uint), ("status_message", c_char_p),
                ("status_language", c_char_p), ("status_from_server", c_int),
                ("u", EventUnion)]


OUTPUT = ctypes.CFUNCTYPE(None, c_void_p, c_void_p, c_uint)
EVENT = ctypes.CFUNCTYPE(c_int, c_void_p, ctypes.POINTER(Event))


class StatChange(ctypes.Structure):
    _fields_ = [("fields", c_uint), ("size", c_u64), ("permissions", c_uint), ("atime", c_u64),
                ("mtime", c_u64), ("uid", c_uint), ("gid", c_uint), ("owner", c_char_p),
                ("group", c_char_p)]


class Callbacks(ctypes.Structure):
    _fields_ = [("output", OUTPUT), ("event", EVENT)]


_SIGNATURES = {
    "sftpe_library_version": (c_char_p, []),
    "sftpe_new": (c_void_p, [ctypes.POINTER(Callbacks), c_void_p]),
    "sftpe_free": (None, [c_void_p]),
    "sftpe_init_version": (None, [c_void_p, c_int]),
    "sftpe_input": (c_int, [c_void_p, c_void_p, c_uint]),
    "sftpe_version": (c_uint, [c_void_p]),
    "sftpe_set_utf8": (None, [c_void_p, c_int]),
    "sftpe_set_transfer_window": (None, [c_void_p, c_uint, c_uint]),
    "sftpe_pump": (None, [c_void_p]),
    "sftpe_get_extension": (c_int, [c_void_p, c_char_p, c_void_p, c_void_p]),
    "sftpe_status_text": (c_char_p, [c_uint]),
    "sftpe_realpath": (c_void_p, [c_void_p, c_char_p]),
    "sftpe_mkdir": (c_void_p, [c_void_p, c_char_p]),
    "sftpe_rmdir": (c_void_p, [c_void_p, c_char_p]),
    "sftpe_remove": (c_void_p, [c_void_p, c_char_p]),
    "sftpe_rename": (c_void_p, [c_void_p, c_char_p, c_char_p]),
    "sftpe_chmod": (c_void_p, [c_void_p, c_char_p, c_uint]),
    "sftpe_list_directory": (c_void_p, [c_void_p, c_char_p, c_uint]),
    "sftpe_receive_file": (c_void_p, [c_void_p, c_char_p, c_u64, c_int, c_uint]),
    "sftpe_receive_file_range": (c_void_p, [c_void_p, c_char_p, c_u64, c_u64, c_uint]),
    "sftpe_hint_receive_size": (c_int, [c_void_p, c_void_p, c_u64]),
    "sftpe_send_file": (c_void_p, [c_void_p, c_char_p, c_u64, c_int, c_u64, c_uint]),
    "sftpe_cancel": (c_int, [c_void_p, c_void_p]),
    "sftpe_stat": (c_void_p, [c_void_p, c_char_p]),
    "sftpe_lstat": (c_void_p, [c_void_p, c_char_p]),
    "sftpe_readlink": (c_void_p, [c_void_p, c_char_p]),
    "sftpe_symlink": (c_void_p, [c_void_p, c_char_p, c_char_p]),
    "sftpe_posix_rename": (c_void_p, [c_void_p, c_char_p, c_char_p]),
    "sftpe_statvfs": (c_void_p, [c_void_p, c_char_p]),
    "sftpe_setstat": (c_void_p, [c_void_p, c_char_p, ctypes.POINTER(StatChange), c_int]),
    "sftpe_hardlink": (c_void_p, [c_void_p, c_char_p, c_char_p]),
    "sftpe_copy_data": (c_void_p, [c_void_p, c_char_p, c_u64, c_u64, c_char_p, c_u64]),
}

_NAMES = ("libsftpengine.so.1", "libsftpengine.so", "libsftpengine.dylib", "sftpengine.dll")


def _candidates() -> Iterator[str]:
    """The places the library is looked for, in order.

    SFTPENGINE_LIBRARY alone when set; else the library the package was installed with; else a
    build tree beside this package's checkout (an instrumented build is passed over: its runtime
    cannot be loaded into a plain interpreter); else the installed prefixes.
    """
    explicit = os.environ.get("SFTPENGINE_LIBRARY")
    if explicit:
        yield explicit
        return
    here = Path(__file__).resolve().parent
    for name in _NAMES:
        if (here / name).is_file():
            yield str(here / name)
    builds = sorted(here.parent.parent.glob("build*"), key=lambda d: (d.name != "build", d.name))
    for d in builds:
        if "san" in d.name or "fuzz" in d.name:
            continue
        for name in _NAMES:
            if (d / name).is_file():
                yield str(d / name)
    found = ctypes.util.find_library("sftpengine")
    if found:
        yield found
    prefixes = [sys.prefix, "/usr/local", "/usr"]
    for prefix in dict.fromkeys(prefixes):
        for lib in ("lib", "lib64", "lib/x86_64-linux-gnu", "lib/aarch64-linux-gnu"):
            for name in _NAMES:
                p = Path(prefix, lib, name)
                if p.is_file():
                    yield str(p)


def _load() -> ctypes.CDLL:
    tried = []
    for path in _candidates():
        try:
            lib = ctypes.CDLL(path)
        except OSError as e:
            tried.append(f"{path}: {e}")
            continue
        for name, (restype, argtypes) in _SIGNATURES.items():
            f = getattr(lib, name)
            f.restype = restype
            f.argtypes = argtypes
        lib.path = os.path.abspath(path) if os.sep in path else path
        return lib
    where = "; ".join(tried) or "no candidate found"
    raise ImportError("libsftpengine not found (install the package with pip, which builds the "
                      "library into it, or set SFTPENGINE_LIBRARY to its path): " + where)


lib: ctypes.CDLL = _load()


def status_text(code: int) -> str:
    """The meaning of an SSH_FX_ status code in English."""
    return lib.sftpe_status_text(code).decode("ascii", "replace")


def text(value: Optional[bytes]) -> str:
    """A text of the server's as str; bytes that are not UTF-8 kept as surrogates, as os does."""
    return value.decode("utf-8", "surrogateescape") if value else ""


def view(address: int, length: int) -> memoryview:
    """The engine's bytes in place, as a plain byte buffer (format "B", which slicing and
    assignment in Python code take): no copy."""
    return memoryview((ctypes.c_char * length).from_address(address)).cast("B")


# ---- Remote file handles.

EVENT_OPEN_FILE = 25
EVENT_READ_AT = 26
EVENT_WRITE_AT = 27
EVENT_FSTAT = 28
EVENT_FSETSTAT = 29
EVENT_FSYNC = 30
EVENT_FSTATVFS = 31
EVENT_CLOSE_FILE = 32

OPEN_READ = 1
OPEN_WRITE = 2
OPEN_APPEND = 4
OPEN_CREATE = 8
OPEN_TRUNCATE = 16
OPEN_EXCLUSIVE = 32


class FileInfo(ctypes.Structure):
    _fields_ = [("file", c_void_p)]


class ReadInfo(ctypes.Structure):
    _fields_ = [("data", c_void_p), ("length", c_uint), ("offset", c_u64)]


def union_as(ev: Event, cls: type) -> ctypes.Structure:
    """ev's union read as cls, one of the members that follow EventUnion's own."""
    return cls.from_address(ctypes.addressof(ev.u))


for _name, (_restype, _argtypes) in {
    "sftpe_open_file": (c_void_p, [c_void_p, c_char_p, c_uint, c_void_p]),
    "sftpe_read_at": (c_void_p, [c_void_p, c_void_p, c_u64, c_uint]),
    "sftpe_write_at": (c_void_p, [c_void_p, c_void_p, c_u64, c_void_p, c_uint]),
    "sftpe_fstat": (c_void_p, [c_void_p, c_void_p]),
    "sftpe_fsetstat": (c_void_p, [c_void_p, c_void_p, c_void_p]),
    "sftpe_fsync": (c_void_p, [c_void_p, c_void_p]),
    "sftpe_fstatvfs": (c_void_p, [c_void_p, c_void_p]),
    "sftpe_close_file": (c_void_p, [c_void_p, c_void_p]),
    "sftpe_read_ahead": (c_int, [c_void_p, c_void_p, c_u64, c_uint]),
    "sftpe_write_behind": (c_int, [c_void_p, c_void_p, c_uint]),
}.items():
    _f = getattr(lib, _name)
    _f.restype, _f.argtypes = _restype, _argtypes
