"""The ctypes declarations against the C header: every struct's size and every field's offset
and size, as the C compiler lays them out."""

import ctypes
import shutil
import subprocess
from pathlib import Path

import pytest

from sftpengine import _native

INCLUDE = Path(__file__).resolve().parents[2] / "include"
STRUCTS = {
    "sftpe_event": _native.Event,
    "sftpe_version_info": _native.VersionInfo,
    "sftpe_path_info": _native.PathInfo,
    "sftpe_entry": _native.Entry,
    "sftpe_receive_info": _native.ReceiveInfo,
    "sftpe_send_info": _native.SendInfo,
    "sftpe_progress_info": _native.ProgressInfo,
    "sftpe_stat_info": _native.StatInfo,
    "sftpe_statvfs_info": _native.StatVfsInfo,
    "sftpe_users_groups_info": _native.UsersGroupsInfo,
    "sftpe_extended_info": _native.ExtendedInfo,
    "sftpe_stat_change": _native.StatChange,
    "sftpe_callbacks": _native.Callbacks,
}


@pytest.mark.skipif(shutil.which("cc") is None or not (INCLUDE / "sftpengine.h").exists(),
                    reason="needs a C compiler and the checkout's include/")
def test_structs_match_the_header(tmp_path):
    lines = ['#include <stdio.h>', '#include <stddef.h>', '#include "sftpengine.h"',
             "int main(void) {"]
    expected = []
    for cname, cls in STRUCTS.items():
        lines.append(f'  printf("%zu\\n", sizeof({cname}));')
        expected.append(ctypes.sizeof(cls))
        for field, _ in cls._fields_:
            lines.append(f'  printf("%zu %zu\\n", offsetof({cname}, {field}), '
                         f'sizeof((({cname}*)0)->{field}));')
            expected += [getattr(cls, field).offset, getattr(cls, field).size]
    lines += ["  return 0;", "}"]
    (tmp_path / "layout.c").write_text("\n".join(lines))
    subprocess.run(["cc", "-std=c99", "-I", str(INCLUDE), "-o", str(tmp_path / "layout"),
                    str(tmp_path / "layout.c")], check=True)
    got = subprocess.run([str(tmp_path / "layout")], check=True, capture_output=True,
                         text=True).stdout.split()
    assert [int(x) for x in got] == expected
