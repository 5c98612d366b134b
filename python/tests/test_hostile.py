"""Servers that lie, hang up or go silent, scripted in scripted_server.py."""

import errno
import stat
import threading
import time

import pytest

import sftpengine
from conftest import scripted


def test_extensions_not_offered(tmp_path):
    log = tmp_path / "log"
    with scripted("bare", log) as s:
        with pytest.raises(OSError) as e:
            s.statvfs("/")
        assert e.value.errno == errno.ENOTSUP
        s.rename("/a", "/b")
    # INIT and a plain SSH_FXP_RENAME: nothing was sent for statvfs.
    assert log.read_text().split() == ["1", "18"]


def test_a_version_the_engine_does_not_speak_fails_the_connect():
    with pytest.raises(sftpengine.SFTPConnectionError):
        scripted("badversion")


def test_server_text_is_escaped_for_the_terminal():
    with scripted("escape") as s:
        with pytest.raises(FileNotFoundError) as e:
            s.stat("/x")
    err = e.value
    assert err.server_message == "gone\x1b[2J\x07\udcff"
    assert err.strerror == "gone\\x1b[2J\\x07\\udcff"
    assert "\x1b" not in str(err)


def test_hangup_mid_download_is_a_failure(tmp_path):
    with scripted("hangup") as s:
        with pytest.raises(ConnectionError) as e:
            s.get("/f", str(tmp_path / "out"))
        assert isinstance(e.value, sftpengine.SFTPConnectionError)
        # The session is over for every call after it.
        with pytest.raises(ConnectionError):
            s.stat("/f")


def test_packet_too_large_ends_the_session():
    with scripted("huge") as s:
        with pytest.raises(sftpengine.SFTPConnectionError):
            s.stat("/x")
        with pytest.raises(sftpengine.SFTPConnectionError):
            s.mkdir("/y")


def test_a_silent_server_times_out():
    with scripted("silent", timeout=0.3) as s:
        with pytest.raises(TimeoutError):
            s.stat("/x")


def test_close_from_another_thread_ends_a_call_on_a_silent_server():
    s = scripted("silent")  # no timeout: the call would wait for ever
    outcome = []

    def call():
        try:
            s.stat("/x")
        except BaseException as e:  # noqa: B902 - the main thread looks at it
            outcome.append(e)

    t = threading.Thread(target=call, daemon=True)
    t.start()
    time.sleep(0.2)
    s.close()
    t.join(10)
    assert not t.is_alive()
    assert len(outcome) == 1 and isinstance(outcome[0], sftpengine.SFTPConnectionError)


def test_listing_leaves_out_dot_entries_and_names_with_nul():
    with scripted("listing") as s:
        # A control sequence is a name like any other: returned as is, never printed by us.
        assert s.listdir("/d") == ["ok", "\x1b]0;title\x07"]


@pytest.mark.parametrize("scenario", ["endless", "longnames"])
def test_a_listing_past_its_bound_in_bytes_fails(monkeypatch, scenario):
    # Short names without end reach the bound through each entry's fixed cost; 200 names of
    # 120 000 bytes (24 MB of names and as much of long names) pass no count of entries.
    from sftpengine import _operations
    monkeypatch.setattr(_operations.Listing, "max_bytes", 4 << 20)
    with scripted(scenario) as s:
        for call in (s.listdir, s.listdir_attr):
            with pytest.raises(OSError) as e:
                call("/d")
            assert e.value.errno == errno.ENOBUFS


# Version 4 sends the file type in a byte of its own; ProFTPD's permissions lack the type bits.
V4_TYPES = {1: stat.S_IFREG, 2: stat.S_IFDIR, 3: stat.S_IFLNK, 4: 0, 5: 0, 6: stat.S_IFSOCK,
            7: stat.S_IFCHR, 8: stat.S_IFBLK, 9: stat.S_IFIFO}


def test_version_4_file_types_reach_st_mode():
    with scripted("v4types") as s:
        assert s.version == 4
        for ftype, bits in V4_TYPES.items():
            assert s.stat(f"/t/{ftype}").st_mode == bits | 0o644, ftype
            assert s.lstat(f"/t/{ftype}").st_mode == bits | 0o644, ftype
        assert s.stat("/t/1").is_file() and s.stat("/t/2").is_dir()
        entries = {e.filename: e for e in s.listdir_attr("/d")}
        assert entries["dir"].is_dir() and entries["dir"].st_mode == stat.S_IFDIR | 0o755
        assert entries["link"].is_link and stat.S_ISLNK(entries["link"].st_mode)
        assert entries["file"].is_file() and entries["file"].st_mode == stat.S_IFREG | 0o644
        assert entries["pipe"].st_mode == stat.S_IFIFO | 0o600


BLOCK = 256 << 10


def pattern(n):
    return bytes(i % 251 for i in range(n))


@pytest.mark.parametrize("scenario, prefix, said", [
    # Two ranges of two blocks each. The last range ends early, and the first still completes.
    ("file-short", 3 * BLOCK + 100, f"ended at {3 * BLOCK + 100} bytes"),
    ("file-hole", BLOCK, "bad sector in block 1"),  # the first range fails after one block
    # The second range fails while the first waits for its first block: the first goes on.
    ("file-late-hole", 2 * BLOCK, "bad sector in block 2"),
    # The failure told is the first by offset, not the first to arrive.
    ("file-late-holes", BLOCK, "bad sector in block 1"),
])
def test_a_split_download_that_falls_short_fails_and_keeps_its_whole_prefix(
        tmp_path, monkeypatch, scenario, prefix, said):
    monkeypatch.setattr(sftpengine.client, "SPLIT_SIZE", 1)
    out = tmp_path / "out"
    with scripted(scenario, channels=2) as s:
        with pytest.raises(OSError) as e:
            s.get("/f", str(out))
        assert not isinstance(e.value, ConnectionError)
        assert said in e.value.strerror
        assert len(s._more) == 1
    # What is there is the file's, from its start: no hole of zeros past a failed range.
    assert out.read_bytes() == pattern(prefix)


def test_each_range_of_a_split_download_reads_only_its_own_bytes(tmp_path, monkeypatch):
    monkeypatch.setattr(sftpengine.client, "SPLIT_SIZE", 1)
    log = tmp_path / "log"
    with scripted("file-whole", log, channels=2) as s:
        assert s.get("/f", str(tmp_path / "out")) == 4 * BLOCK
    reads = {}
    for line in log.read_text().splitlines():
        if line.startswith("5 "):
            _, pid, offset, count = map(int, line.split())
            reads.setdefault(pid, []).append((offset, offset + count))
    # No READ of either channel reaches past its range's end, the file's end included.
    spans = sorted((min(a for a, _ in r), max(b for _, b in r)) for r in reads.values())
    assert spans == [(0, 2 * BLOCK), (2 * BLOCK, 4 * BLOCK)]


def test_a_split_download_whose_channels_see_different_files_fails(tmp_path, monkeypatch):
    monkeypatch.setattr(sftpengine.client, "SPLIT_SIZE", 1)
    out = tmp_path / "out"
    out.write_bytes(b"precious")
    with scripted("file-moving", channels=2) as s:
        with pytest.raises(OSError) as e:
            s.get("/f", str(out))
        assert "another file" in e.value.strerror
    assert out.read_bytes() == b"precious"


@pytest.mark.parametrize("scenario, said", [
    ("symlink-swapped", "made the link at /t pointing to /l"),
    ("symlink-other", "made the link at /l pointing to elsewhere"),
    ("symlink-none", "made no link at /l"),
])
def test_a_symlink_the_server_did_not_make_as_asked_fails(scenario, said):
    with scripted(scenario) as s:
        with pytest.raises(OSError) as e:
            s.symlink("/t", "/l")
        assert said in e.value.strerror and e.value.filename == "/l"


def test_a_symlink_made_as_asked_passes():
    with scripted("symlink-right") as s:
        s.symlink("/t", "/l")
        assert s.readlink("/l") == "/t"


def test_a_server_that_ends_at_once_is_told_by_its_own_words_escaped():
    # Its standard error may hold anything: kept as written, shown escaped.
    words = "no config\x1b[2J\x07 here"
    with pytest.raises(sftpengine.SFTPConnectionError) as e:
        sftpengine.connect_local(["sh", "-c", f"printf '{words}\\n' >&2; exit 3"])
    assert e.value.ssh_stderr == words + "\n"
    assert e.value.strerror.isprintable() and "no config\\x1b[2J\\x07 here" in e.value.strerror
