// Remote file handles on the wire, in versions 3 and 4: OpenFile and the requests on its handle,
// what each reply makes of them, and the handle's lifetime (close, cancel, a broken stream).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "OpsHost.h"

namespace {

// A final event of a file request, copied flat.
struct FileOutcome {
  int action = -1;
  int result = -1;
  void* request = nullptr;
  unsigned code = 0;
  std::string message;
  unsigned from_server = 0;
  void* file = nullptr;
  unsigned long long offset = 0;
  bool has_data = false;
  std::string data;
  unsigned length = 0;
  bool has_attr = false;  // FSTAT
  unsigned long long size = 0;
  unsigned permissions = 0;
  std::vector<unsigned long long> vfs;  // FSTATVFS
};

std::ostream& operator<<(std::ostream& os, const FileOutcome& o) {
  return os << "{action " << o.action << ", result " << o.result << ", code " << o.code << " \""
            << o.message << "\" from server " << o.from_server << ", length " << o.length
            << ", data \"" << o.data << "\"}";
}

FileOutcome CopyFile(const CSftpSubsystemEvent& base) {
  FileOutcome o;
  o.action = base.action;
  o.result = base.result;
  o.request = SftpEventRequest(&base);
  const CSftpStatus* status = SftpEventStatus(&base);
  o.code = status->code;
  o.message = status->message;
  o.from_server = status->from_server;
  if (base.action == SFTP_ACTION_FSTAT) {
    const auto& e = static_cast<const CSftpStatEvent&>(base);
    o.has_attr = e.attr != nullptr;
    o.size = e.size;
    o.permissions = e.permissions;
  } else if (base.action == SFTP_ACTION_FSTATVFS) {
    const auto& e = static_cast<const CSftpStatVfsEvent&>(base);
    o.vfs = {e.bsize, e.frsize, e.blocks, e.bfree, e.bavail, e.files,
             e.ffree, e.favail, e.fsid,   e.flag,  e.namemax};
  } else {
    const auto& e = static_cast<const CSftpFileEvent&>(base);
    o.file = e.file;
    o.offset = e.offset;
    o.has_data = e.data != nullptr;
    if (e.data) o.data.assign(reinterpret_cast<const char*>(e.data), e.length);
    o.length = e.length;
  }
  return o;
}

// An engine past the version exchange that records the final events of file requests.
struct FileSession : Session {
  std::vector<FileOutcome> outcomes;
  explicit FileSession(unsigned version, const Extensions& extensions = {},
                       Split s = Split::Whole)
      : Session(version, extensions, s) {
    Record();
  }
  // Version 3 under a wide window, the server's limits told: max-packet-length, max-read-length
  // and max-write-length.
  struct Limits {
    unsigned long long packet, read, write;
  };
  FileSession(const Limits& limits, Split s) : Session(Unstarted{}) {
    split = s;
    Record();
    engine.SetTransferWindow(1 << 20, 4);
    Exchange(3, {{"limits@openssh.com", "1"}});
    Reply(Writer().u8(201).u32(0).u64(limits.packet).u64(limits.read).u64(limits.write).u64(0)
              .Framed());
    host.Forget();
  }
  void Record() {
    host.answer = [this](CSftpSubsystemEvent* e) {
      if (e->action >= SFTP_ACTION_OPEN_FILE) outcomes.push_back(CopyFile(*e));
      return static_cast<unsigned char>(1);
    };
  }
  // The id of the request in the engine's packet at index (the last one by default).
  unsigned IdOf(std::size_t index) {
    Reader r{host.packets.at(index)};
    r.u8();
    return r.u32();
  }
  unsigned LastId() { return IdOf(host.packets.size() - 1); }
  // A file opened for reading and writing under the server's handle.
  void* Open(const std::string& handle = "H") {
    void* request = engine.OpenFile("/f", SFTP_OPEN_READ | SFTP_OPEN_WRITE);
    EXPECT_NE(request, nullptr);
    Reply(Handle(LastId(), handle));
    EXPECT_EQ(outcomes.size(), 1u);
    void* file = outcomes.empty() ? nullptr : outcomes.back().file;
    EXPECT_NE(file, nullptr);
    host.Forget();
    outcomes.clear();
    return file;
  }
};

// A packet with its id (the 4 bytes after the type) replaced: the engine draws ids as it goes.
Bytes WithId(Bytes packet, unsigned id) {
  for (unsigned i = 0; i < 4; ++i)
    packet.at(5 + i) = static_cast<unsigned char>(id >> (24 - 8 * i));
  return packet;
}

CSftpStatChange Permissions(unsigned mode) {
  CSftpStatChange change;
  change.fields = SFTP_FIELD_PERMISSIONS;
  change.permissions = mode;
  return change;
}

using FileCall = std::function<void*(CSftpSubsystem&, void* file)>;

struct WireCase {
  const char* name;
  unsigned version;
  FileCall call;
  Bytes wire;  // the request, its id aside
};

TEST(FileHandle, RequestsAreExactBytes) {
  const unsigned char bytes[] = {'a', 'b', 'c'};
  const WireCase cases[] = {
      {"READ", 3, [](CSftpSubsystem& e, void* f) { return e.ReadAt(f, 0x100000002ull, 1000); },
       ReadRequest(1, "H", 0x100000002ull, 1000)},
      {"WRITE", 4, [&](CSftpSubsystem& e, void* f) { return e.WriteAt(f, 7, bytes, 3); },
       Writer().u8(6).u32(1).str("H").u64(7).str("abc").Framed()},
      {"FSTAT, version 3", 3, [](CSftpSubsystem& e, void* f) { return e.FStat(f); },
       Writer().u8(8).u32(1).str("H").Framed()},
      // Version 4 asks for what the event carries, as STAT does.
      {"FSTAT, version 4", 4, [](CSftpSubsystem& e, void* f) { return e.FStat(f); },
       Writer().u8(8).u32(1).str("H").u32(0xAD).Framed()},
      {"FSETSTAT of the size, version 3", 3,
       [](CSftpSubsystem& e, void* f) {
         CSftpStatChange change;
         change.fields = SFTP_FIELD_SIZE;
         change.size = 10;
         return e.FSetStat(f, change);
       },
       Writer().u8(10).u32(1).str("H").u32(1).u64(10).Framed()},
      {"FSETSTAT of the permissions, version 4", 4,
       [](CSftpSubsystem& e, void* f) { return e.FSetStat(f, Permissions(0600)); },
       Writer().u8(10).u32(1).str("H").u32(4).u8(5).u32(0600).Framed()},
      {"fsync@openssh.com", 3, [](CSftpSubsystem& e, void* f) { return e.FSync(f); },
       Writer().u8(200).u32(1).str("fsync@openssh.com").str("H").Framed()},
      {"fstatvfs@openssh.com", 4, [](CSftpSubsystem& e, void* f) { return e.FStatVfs(f); },
       Writer().u8(200).u32(1).str("fstatvfs@openssh.com").str("H").Framed()},
      {"CLOSE", 3, [](CSftpSubsystem& e, void* f) { return e.CloseFile(f); },
       CloseRequest(1, "H")},
  };
  for (const WireCase& c : cases) {
    SCOPED_TRACE(c.name);
    FileSession s(c.version, OpenSshExtensions());
    void* file = s.Open();
    void* request = c.call(s.engine, file);
    ASSERT_NE(request, nullptr);
    ASSERT_EQ(s.host.packets.size(), 1u);
    EXPECT_EQ(s.host.packets[0], WithId(c.wire, s.LastId()));
  }
}

// Both versions send the flags as pflags (version 4 adds TEXT to them, which a handle never
// gets) and the attributes in the version's layout.
TEST(FileHandle, OpenSendsPflagsAndAttributes) {
  const CSftpStatChange mode = Permissions(0640);
  const struct {
    const char* name;
    unsigned version;
    unsigned flags;
    const CSftpStatChange* attributes;
    Bytes wire;
  } cases[] = {
      {"read, version 3", 3, SFTP_OPEN_READ, nullptr,
       Writer().u8(3).u32(0).str("/f").u32(1).u32(0).Framed()},
      {"read, version 4", 4, SFTP_OPEN_READ, nullptr,
       Writer().u8(3).u32(0).str("/f").u32(1).u32(0).u8(1).Framed()},
      {"every flag, version 3", 3, 63, nullptr,
       Writer().u8(3).u32(0).str("/f").u32(63).u32(0).Framed()},
      {"create exclusive with a mode, version 3", 3,
       SFTP_OPEN_WRITE | SFTP_OPEN_CREATE | SFTP_OPEN_EXCLUSIVE, &mode,
       Writer().u8(3).u32(0).str("/f").u32(0x2A).u32(4).u32(0640).Framed()},
      {"append with a mode, version 4", 4, SFTP_OPEN_WRITE | SFTP_OPEN_APPEND, &mode,
       Writer().u8(3).u32(0).str("/f").u32(6).u32(4).u8(5).u32(0640).Framed()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileSession s(c.version);
    ASSERT_NE(s.engine.OpenFile("/f", c.flags, c.attributes), nullptr);
    ASSERT_EQ(s.host.packets.size(), 1u);
    EXPECT_EQ(s.host.packets[0], c.wire);
  }
}

TEST(FileHandle, WhatCannotBeSentReturnsNullAndSendsNothing) {
  CSftpStatChange one_time;
  one_time.fields = SFTP_FIELD_ATIME;
  const struct {
    const char* name;
    Extensions extensions;
    FileCall call;
  } cases[] = {
      {"open for neither reading nor writing", {},
       [](CSftpSubsystem& e, void*) { return e.OpenFile("/g", SFTP_OPEN_CREATE); }},
      {"an unknown open flag", {},
       [](CSftpSubsystem& e, void*) { return e.OpenFile("/g", SFTP_OPEN_READ | 64); }},
      {"attributes version 3 cannot carry", {},
       [&](CSftpSubsystem& e, void*) { return e.OpenFile("/g", SFTP_OPEN_WRITE, &one_time); }},
      {"a null path", {}, [](CSftpSubsystem& e, void*) { return e.OpenFile(nullptr, 1); }},
      {"a read of nothing", {}, [](CSftpSubsystem& e, void* f) { return e.ReadAt(f, 0, 0); }},
      {"a write of nothing", {},
       [](CSftpSubsystem& e, void* f) {
         const unsigned char b = 0;
         return e.WriteAt(f, 0, &b, 0);
       }},
      {"a write of null data", {},
       [](CSftpSubsystem& e, void* f) { return e.WriteAt(f, 0, nullptr, 1); }},
      // Its last bytes would wrap around to offset 0 and overwrite the file's start.
      {"a write past the top of the offset range", {},
       [](CSftpSubsystem& e, void* f) {
         static const unsigned char two[] = {1, 2};
         return e.WriteAt(f, ~0ull, two, 2);
       }},
      {"fsync not announced", {}, [](CSftpSubsystem& e, void* f) { return e.FSync(f); }},
      {"fstatvfs not announced", {}, [](CSftpSubsystem& e, void* f) { return e.FStatVfs(f); }},
      {"a change version 3 cannot carry", {},
       [&](CSftpSubsystem& e, void* f) { return e.FSetStat(f, one_time); }},
      {"a file that was never opened", OpenSshExtensions(),
       [](CSftpSubsystem& e, void* f) { return e.ReadAt(static_cast<char*>(f) + 1, 0, 1); }},
      {"a null file", OpenSshExtensions(),
       [](CSftpSubsystem& e, void*) { return e.FStat(nullptr); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileSession s(3, c.extensions);
    void* file = s.Open();
    EXPECT_EQ(c.call(s.engine, file), nullptr);
    EXPECT_TRUE(s.host.packets.empty());
    EXPECT_TRUE(s.outcomes.empty());
  }
}

// What each reply makes of a request on the file (its id is put in the reply).
struct ReplyCase {
  const char* name;
  FileCall call;
  Bytes reply;
  FileOutcome want;
};

FileOutcome Want(SFTP_ACTION action, int result, unsigned code, unsigned from_server,
                 std::string message = "") {
  FileOutcome o;
  o.action = action;
  o.result = result;
  o.code = code;
  o.from_server = from_server;
  o.message = std::move(message);
  return o;
}

FileOutcome WithData(FileOutcome o, const std::string& data, unsigned long long offset) {
  o.has_data = true;
  o.data = data;
  o.length = static_cast<unsigned>(data.size());
  o.offset = offset;
  return o;
}

TEST(FileHandle, RepliesDecideEachRequest) {
  const auto read10 = [](CSftpSubsystem& e, void* f) { return e.ReadAt(f, 100, 10); };
  const auto stat = [](CSftpSubsystem& e, void* f) { return e.FStat(f); };
  const auto close = [](CSftpSubsystem& e, void* f) { return e.CloseFile(f); };
  const auto write3 = [](CSftpSubsystem& e, void* f) {
    static const unsigned char abc[] = {'a', 'b', 'c'};
    return e.WriteAt(f, 5, abc, 3);
  };
  FileOutcome eof = Want(SFTP_ACTION_READ_AT, SFTP_RESULT_OK, SFTP_FX_EOF, 1, "end");
  eof.offset = 100;
  FileOutcome written = Want(SFTP_ACTION_WRITE_AT, SFTP_RESULT_OK, 0, 1);
  written.offset = 5;
  written.length = 3;
  FileOutcome write_failed =
      Want(SFTP_ACTION_WRITE_AT, SFTP_RESULT_NO_SUCH_FILE, SFTP_FX_NO_SUCH_FILE, 1, "gone");
  write_failed.offset = 5;
  write_failed.length = 3;
  FileOutcome stat_ok = Want(SFTP_ACTION_FSTAT, SFTP_RESULT_OK, 0, 1);
  stat_ok.has_attr = true;
  stat_ok.size = 42;
  stat_ok.permissions = 0100644;
  FileOutcome read_failed = Want(SFTP_ACTION_READ_AT, SFTP_RESULT_FAILURE, SFTP_FX_FAILURE, 0);
  read_failed.offset = 100;
  FileOutcome vfs = Want(SFTP_ACTION_FSTATVFS, SFTP_RESULT_OK, 0, 1);
  vfs.vfs = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  FileOutcome vfs_failed = Want(SFTP_ACTION_FSTATVFS, SFTP_RESULT_FAILURE, SFTP_FX_FAILURE, 0);
  vfs_failed.vfs.assign(11, 0);
  Writer figures;
  figures.u8(201).u32(1);
  for (unsigned i = 1; i <= 11; ++i) figures.u64(i);
  const ReplyCase cases[] = {
      {"DATA in full", read10, Data(1, "0123456789"),
       WithData(Want(SFTP_ACTION_READ_AT, SFTP_RESULT_OK, 0, 1), "0123456789", 100)},
      {"a short read", read10, Data(1, "012"),
       WithData(Want(SFTP_ACTION_READ_AT, SFTP_RESULT_OK, 0, 1), "012", 100)},
      {"the end of the file", read10, Status(1, SFTP_FX_EOF, "end"), eof},
      // Hostile answers fail the read, never read as data.
      {"DATA longer than asked", read10, Data(1, "0123456789A"), read_failed},
      {"DATA of no byte", read10, Data(1, ""), read_failed},
      {"DATA cut short", read10, Writer().u8(103).u32(1).u32(10).str("abc").Framed(),
       read_failed},
      {"SSH_FX_OK to a READ", read10, Status(1, SFTP_FX_OK), read_failed},
      {"ATTRS to a READ", read10, Attrs(1, Writer().u32(0).body), read_failed},
      {"an unknown handle", read10, Status(1, SFTP_FX_INVALID_HANDLE, "bad handle"),
       [] {
         FileOutcome o = Want(SFTP_ACTION_READ_AT, SFTP_RESULT_FAILURE, SFTP_FX_INVALID_HANDLE,
                              1, "bad handle");
         o.offset = 100;
         return o;
       }()},
      {"a WRITE done", write3, Status(1, SFTP_FX_OK), written},
      {"a WRITE refused", write3, Status(1, SFTP_FX_NO_SUCH_FILE, "gone"), write_failed},
      {"EOF to a WRITE", write3, Status(1, SFTP_FX_EOF),
       [&] {
         FileOutcome o = write_failed;
         o.result = SFTP_RESULT_FAILURE;
         o.code = SFTP_FX_FAILURE;
         o.from_server = 0;
         return o;
       }()},
      {"ATTRS", stat,
       Attrs(1, Writer().u32(5).u8(1).u64(42).u32(0100644).body),  // SIZE | PERMISSIONS
       stat_ok},
      {"ATTRS cut short", stat, Attrs(1, Writer().u32(5).u32(0).body),
       Want(SFTP_ACTION_FSTAT, SFTP_RESULT_FAILURE, SFTP_FX_FAILURE, 0)},
      {"SSH_FX_OK to an FSTAT", stat, Status(1, SFTP_FX_OK),
       Want(SFTP_ACTION_FSTAT, SFTP_RESULT_FAILURE, SFTP_FX_FAILURE, 0)},
      {"the figures", [](CSftpSubsystem& e, void* f) { return e.FStatVfs(f); },
       figures.Framed(), vfs},
      {"figures cut short", [](CSftpSubsystem& e, void* f) { return e.FStatVfs(f); },
       Writer().u8(201).u32(1).u64(1).Framed(), vfs_failed},
      // An end of file is a read's outcome only: to any other request it is a failure.
      {"EOF to an FSTATVFS", [](CSftpSubsystem& e, void* f) { return e.FStatVfs(f); },
       Status(1, SFTP_FX_EOF),
       [&] {
         FileOutcome o = vfs_failed;
         o.code = SFTP_FX_EOF;
         o.from_server = 1;
         return o;
       }()},
      {"fsync done", [](CSftpSubsystem& e, void* f) { return e.FSync(f); }, Status(1, 0),
       Want(SFTP_ACTION_FSYNC, SFTP_RESULT_OK, 0, 1)},
      {"FSETSTAT refused",
       [](CSftpSubsystem& e, void* f) { return e.FSetStat(f, Permissions(0600)); },
       Status(1, SFTP_FX_PERMISSION_DENIED, "no"),
       Want(SFTP_ACTION_FSETSTAT, SFTP_RESULT_PERMISSION_DENIED, SFTP_FX_PERMISSION_DENIED, 1,
            "no")},
      {"CLOSE done", close, Status(1, 0), Want(SFTP_ACTION_CLOSE_FILE, SFTP_RESULT_OK, 0, 1)},
      {"CLOSE failed", close, Status(1, SFTP_FX_FAILURE, "lost"),
       Want(SFTP_ACTION_CLOSE_FILE, SFTP_RESULT_FAILURE, SFTP_FX_FAILURE, 1, "lost")},
  };
  for (const ReplyCase& c : cases) {
    for (Arrival arrival : kArrivals) {
      SCOPED_TRACE(std::string(c.name) + ", " + Name(arrival));
      FileSession s(4, OpenSshExtensions());
      void* file = s.Open();
      void* request = c.call(s.engine, file);
      ASSERT_NE(request, nullptr);
      Deliver(s.engine, WithId(c.reply, s.LastId()), arrival);
      ASSERT_EQ(s.outcomes.size(), 1u);
      const FileOutcome& got = s.outcomes[0];
      EXPECT_EQ(got.request, request);
      EXPECT_EQ(got.action, c.want.action) << got;
      EXPECT_EQ(got.result, c.want.result) << got;
      EXPECT_EQ(got.code, c.want.code) << got;
      EXPECT_EQ(got.from_server, c.want.from_server) << got;
      if (c.want.from_server) EXPECT_EQ(got.message, c.want.message) << got;
      else EXPECT_FALSE(got.message.empty()) << "the engine says why: " << got;
      if (got.action != SFTP_ACTION_FSTAT && got.action != SFTP_ACTION_FSTATVFS) {
        EXPECT_EQ(got.file, file);
      }
      EXPECT_EQ(got.offset, c.want.offset);
      EXPECT_EQ(got.has_data, c.want.has_data);
      EXPECT_EQ(got.data, c.want.data);
      EXPECT_EQ(got.length, c.want.length);
      EXPECT_EQ(got.has_attr, c.want.has_attr);
      EXPECT_EQ(got.size, c.want.size);
      EXPECT_EQ(got.permissions, c.want.permissions);
      EXPECT_EQ(got.vfs, c.want.vfs);
      // No request of the family waits on: a CLOSE ends the file, the others leave it open.
      EXPECT_EQ(s.c().requests.used, 0u);
      if (got.action == SFTP_ACTION_CLOSE_FILE) {
        EXPECT_TRUE(s.Quiet());
      }
    }
  }
}

TEST(FileHandle, OpenOutcomes) {
  const struct {
    const char* name;
    Bytes reply;
    int result;
    unsigned code;
    unsigned from_server;
    bool opens;
  } cases[] = {
      {"a handle", Handle(0, "h1"), SFTP_RESULT_OK, 0, 1, true},
      {"no such file", Status(0, SFTP_FX_NO_SUCH_FILE), SFTP_RESULT_NO_SUCH_FILE,
       SFTP_FX_NO_SUCH_FILE, 1, false},
      {"SSH_FX_OK without a handle", Status(0, SFTP_FX_OK), SFTP_RESULT_FAILURE, SFTP_FX_FAILURE,
       0, false},
      {"an empty handle", Handle(0, ""), SFTP_RESULT_FAILURE, SFTP_FX_FAILURE, 0, false},
      {"a handle cut short", Writer().u8(102).u32(0).u32(9).Framed(), SFTP_RESULT_FAILURE,
       SFTP_FX_FAILURE, 0, false},
      {"DATA to an OPEN", Data(0, "x"), SFTP_RESULT_FAILURE, SFTP_FX_FAILURE, 0, false},
  };
  for (const auto& c : cases) {
    for (Arrival arrival : kArrivals) {
      SCOPED_TRACE(std::string(c.name) + ", " + Name(arrival));
      FileSession s(3);
      void* request = s.engine.OpenFile("/f", SFTP_OPEN_READ);
      Deliver(s.engine, c.reply, arrival);
      ASSERT_EQ(s.outcomes.size(), 1u);
      const FileOutcome& got = s.outcomes[0];
      EXPECT_EQ(got.action, SFTP_ACTION_OPEN_FILE);
      EXPECT_EQ(got.request, request);
      EXPECT_EQ(got.result, c.result);
      EXPECT_EQ(got.code, c.code);
      EXPECT_EQ(got.from_server, c.from_server);
      EXPECT_EQ(got.file != nullptr, c.opens);
      EXPECT_EQ(s.c().files.size(), c.opens ? 1u : 0u);
      EXPECT_TRUE(s.Quiet());
      if (!c.opens) continue;
      // The handle the server sent goes back as it came.
      s.host.Forget();
      ASSERT_NE(s.engine.FStat(got.file), nullptr);
      EXPECT_EQ(s.host.packets[0], WithId(Writer().u8(8).u32(0).str("h1").Framed(), s.LastId()));
    }
  }
}

// Replies may come in any order, for requests on many handles at once.
TEST(FileHandle, ManyRequestsOnManyHandles) {
  FileSession s(3);
  void* a = s.Open("A");
  void* b = s.Open("B");
  void* ra = s.engine.ReadAt(a, 0, 4);
  void* rb = s.engine.ReadAt(b, 0, 4);
  void* ra2 = s.engine.ReadAt(a, 4, 4);
  EXPECT_EQ(s.host.packets[0], ReadRequest(s.IdOf(0), "A", 0, 4));
  EXPECT_EQ(s.host.packets[1], ReadRequest(s.IdOf(1), "B", 0, 4));
  EXPECT_EQ(s.host.packets[2], ReadRequest(s.IdOf(2), "A", 4, 4));
  s.Reply(Glue({Data(s.IdOf(2), "a4a4"), Data(s.IdOf(1), "b0b0"), Status(s.IdOf(0), SFTP_FX_EOF)}));
  ASSERT_EQ(s.outcomes.size(), 3u);
  EXPECT_EQ(s.outcomes[0].request, ra2);
  EXPECT_EQ(s.outcomes[0].data, "a4a4");
  EXPECT_EQ(s.outcomes[0].offset, 4u);
  EXPECT_EQ(s.outcomes[1].request, rb);
  EXPECT_EQ(s.outcomes[1].file, b);
  EXPECT_EQ(s.outcomes[1].data, "b0b0");
  EXPECT_EQ(s.outcomes[2].request, ra);
  EXPECT_EQ(s.outcomes[2].code, SFTP_FX_EOF);
  EXPECT_EQ(s.c().requests.used, 0u);
}

// A READ never asks for more than the server takes: the read comes back short instead.
TEST(FileHandle, ReadsAndWritesStayWithinTheServersLimits) {
  {
    SCOPED_TRACE("no limits told: 32768 bytes");
    FileSession s(3);
    void* file = s.Open();
    ASSERT_NE(s.engine.ReadAt(file, 0, 100000), nullptr);
    EXPECT_EQ(s.host.packets[0], ReadRequest(s.LastId(), "H", 0, 32768));
  }
  for (Split split : kSplits) {
    SCOPED_TRACE(std::string("max-read-length and max-write-length told, ") + Name(split));
    FileSession s(FileSession::Limits{300000, 200000, 1000}, split);
    void* file = s.Open();
    // Above the 262144 bytes taken by default: the DATA must still get through.
    ASSERT_NE(s.engine.ReadAt(file, 0, 250000), nullptr);
    EXPECT_EQ(s.host.packets[0], ReadRequest(s.LastId(), "H", 0, 200000));
    s.Reply(Data(s.LastId(), std::string(200000, 'd')));
    ASSERT_EQ(s.outcomes.size(), 1u);
    EXPECT_EQ(s.outcomes[0].length, 200000u);
    EXPECT_EQ(s.outcomes[0].result, SFTP_RESULT_OK);
    s.outcomes.clear();
    s.host.Forget();
    // A write above max-write-length goes as several WRITEs, and ends when all are answered,
    // with the first failure.
    const std::string data(2500, 'w');
    void* write = s.engine.WriteAt(file, 10, reinterpret_cast<const unsigned char*>(data.data()),
                                   2500);
    ASSERT_EQ(s.host.packets.size(), 3u);
    const auto packet = [&](std::size_t i, unsigned long long offset, std::size_t n) {
      return Writer().u8(6).u32(s.IdOf(i)).str("H").u64(offset).str(data.substr(0, n)).Framed();
    };
    EXPECT_EQ(s.host.packets[0], packet(0, 10, 1000));
    EXPECT_EQ(s.host.packets[1], packet(1, 1010, 1000));
    EXPECT_EQ(s.host.packets[2], packet(2, 2010, 500));
    s.Reply(Glue({Status(s.IdOf(1), SFTP_FX_OK), Status(s.IdOf(2), SFTP_FX_FAILURE, "disk full")}));
    EXPECT_TRUE(s.outcomes.empty()) << "one WRITE is still out";
    s.Reply(Status(s.IdOf(0), SFTP_FX_OK));
    ASSERT_EQ(s.outcomes.size(), 1u);
    EXPECT_EQ(s.outcomes[0].request, write);
    EXPECT_EQ(s.outcomes[0].code, SFTP_FX_FAILURE);
    EXPECT_EQ(s.outcomes[0].message, "disk full");
    EXPECT_EQ(s.outcomes[0].length, 2500u);
  }
}

// CloseFile ends what is still out on the file before its own event, sends one CLOSE, and the
// file takes no call from then on; answers that come late find nothing.
TEST(FileHandle, CloseEndsWhatIsOutAndTheFile) {
  for (Split split : kSplits) {
    SCOPED_TRACE(Name(split));
    FileSession s(3, OpenSshExtensions(), split);
    void* file = s.Open();
    void* other = s.Open("K");
    void* read = s.engine.ReadAt(file, 0, 8);
    void* stat = s.engine.FStat(file);
    void* kept = s.engine.ReadAt(other, 0, 8);  // on the other file
    void* close = s.engine.CloseFile(file);
    ASSERT_NE(close, nullptr);
    const unsigned read_id = s.IdOf(0), stat_id = s.IdOf(1), kept_id = s.IdOf(2);
    const unsigned close_id = s.IdOf(3);
    EXPECT_EQ(s.host.packets.back(), CloseRequest(close_id, "H"));
    // Closing, the file takes nothing more, not even a second CLOSE.
    EXPECT_EQ(s.engine.CloseFile(file), nullptr);
    EXPECT_EQ(s.engine.ReadAt(file, 0, 1), nullptr);
    EXPECT_EQ(s.engine.FSync(file), nullptr);
    EXPECT_EQ(s.host.packets.size(), 4u);
    EXPECT_TRUE(s.outcomes.empty()) << "the ended requests' events come on the next input";
    s.Reply(Glue({Data(read_id, "late"), Attrs(stat_id, Writer().u32(0).body),
                  Status(close_id, SFTP_FX_OK)}));
    ASSERT_EQ(s.outcomes.size(), 3u);
    EXPECT_EQ(s.outcomes[0].request, read);
    EXPECT_EQ(s.outcomes[0].message, "file closed");
    EXPECT_EQ(s.outcomes[0].from_server, 0u);
    EXPECT_EQ(s.outcomes[0].result, SFTP_RESULT_FAILURE);
    EXPECT_FALSE(s.outcomes[0].has_data);
    EXPECT_EQ(s.outcomes[1].request, stat);
    EXPECT_EQ(s.outcomes[1].message, "file closed");
    EXPECT_EQ(s.outcomes[2].request, close);
    EXPECT_EQ(s.outcomes[2].action, SFTP_ACTION_CLOSE_FILE);
    EXPECT_EQ(s.outcomes[2].result, SFTP_RESULT_OK);
    EXPECT_EQ(s.outcomes[2].file, file);
    // Gone: nothing names it, and the other file goes on.
    EXPECT_EQ(s.c().files.size(), 1u);
    EXPECT_EQ(s.engine.FStat(file), nullptr);
    s.Reply(Data(kept_id, "k"));
    ASSERT_EQ(s.outcomes.size(), 4u);
    EXPECT_EQ(s.outcomes[3].request, kept);
    EXPECT_EQ(s.outcomes[3].data, "k");
    EXPECT_TRUE(s.Quiet());
  }
}

TEST(FileHandle, CancelEndsTheRequestAndKeepsTheFile) {
  FileSession s(3);
  void* file = s.Open();
  void* read = s.engine.ReadAt(file, 0, 8);
  EXPECT_EQ(s.engine.CancelRequest(read), 1);
  s.engine.Pump();
  ASSERT_EQ(s.outcomes.size(), 1u);
  EXPECT_EQ(s.outcomes[0].request, read);
  EXPECT_EQ(s.outcomes[0].message, "cancelled");
  EXPECT_EQ(s.outcomes[0].result, SFTP_RESULT_FAILURE);
  s.Reply(Data(s.LastId(), "late"));  // dropped
  EXPECT_EQ(s.outcomes.size(), 1u);
  void* again = s.engine.ReadAt(file, 0, 8);
  s.Reply(Data(s.LastId(), "now"));
  ASSERT_EQ(s.outcomes.size(), 2u);
  EXPECT_EQ(s.outcomes[1].request, again);
  EXPECT_EQ(s.outcomes[1].data, "now");
  EXPECT_TRUE(s.Quiet());
}

// A cancelled OpenFile ends at once; a handle the server still sends is closed, silently, and
// a refusal leaves nothing to close.
TEST(FileHandle, CancelledOpenClosesTheLateHandle) {
  for (Split split : kSplits) {
    SCOPED_TRACE(Name(split));
    FileSession s(4, {}, split);
    void* open = s.engine.OpenFile("/f", SFTP_OPEN_READ);
    EXPECT_EQ(s.engine.CancelRequest(open), 1);
    s.engine.Pump();
    ASSERT_EQ(s.outcomes.size(), 1u);
    EXPECT_EQ(s.outcomes[0].request, open);
    EXPECT_EQ(s.outcomes[0].message, "cancelled");
    EXPECT_EQ(s.outcomes[0].file, nullptr);
    s.host.Forget();
    s.Reply(Handle(0, "late"));
    ASSERT_EQ(s.host.packets.size(), 1u);
    EXPECT_EQ(s.host.packets[0], CloseRequest(s.LastId(), "late"));
    EXPECT_TRUE(s.c().files.empty());
    s.Reply(Status(s.LastId(), SFTP_FX_OK));
    EXPECT_EQ(s.outcomes.size(), 1u);
    EXPECT_TRUE(s.Quiet());

    void* refused = s.engine.OpenFile("/g", SFTP_OPEN_READ);
    s.engine.CancelRequest(refused);
    const unsigned id = s.LastId();
    s.host.Forget();
    s.Reply(Status(id, SFTP_FX_NO_SUCH_FILE));
    EXPECT_TRUE(s.host.packets.empty());
    EXPECT_EQ(s.outcomes.size(), 2u);
    EXPECT_TRUE(s.Quiet());
  }
}

// Cancelling the CLOSE ends it at once, and the file with it.
TEST(FileHandle, CancelledCloseEndsTheFile) {
  FileSession s(3);
  void* file = s.Open();
  void* close = s.engine.CloseFile(file);
  EXPECT_EQ(s.engine.CancelRequest(close), 1);
  s.engine.Pump();
  ASSERT_EQ(s.outcomes.size(), 1u);
  EXPECT_EQ(s.outcomes[0].message, "cancelled");
  EXPECT_TRUE(s.c().files.empty());
  s.Reply(Status(s.LastId(), SFTP_FX_OK));
  EXPECT_EQ(s.outcomes.size(), 1u);
  EXPECT_TRUE(s.Quiet());
}

// A broken stream ends every request on every file; no call sends anything after.
TEST(FileHandle, BrokenStreamEndsFileRequests) {
  FileSession s(3);
  void* file = s.Open();
  void* read = s.engine.ReadAt(file, 0, 8);
  void* close = s.engine.CloseFile(s.Open("K"));
  s.host.Forget();
  Feed(s.engine, Version(3));
  ASSERT_EQ(s.outcomes.size(), 2u);
  for (const FileOutcome& o : s.outcomes) {
    EXPECT_TRUE(o.request == read || o.request == close);
    EXPECT_EQ(o.result, SFTP_RESULT_FAILURE);
    EXPECT_EQ(o.from_server, 0u);
  }
  EXPECT_EQ(s.engine.ReadAt(file, 0, 8), nullptr);
  EXPECT_EQ(s.engine.CloseFile(file), nullptr);
  EXPECT_TRUE(s.host.packets.empty());
  EXPECT_TRUE(s.Quiet());
}

// ---- Read-ahead and write-behind

std::string Bytes1(std::size_t n, char c) { return std::string(n, c); }

// A file under a read-ahead of three READs of 1000 bytes (the transfer window's).
struct AheadSession : FileSession {
  void* file = nullptr;
  std::vector<unsigned> slots;  // the ids of the READs sent, in order
  explicit AheadSession(Split s, unsigned long long from = 100) : FileSession(3, {}, s) {
    engine.SetTransferWindow(1000, 3);
    file = Open();
    EXPECT_EQ(engine.ReadAhead(file, from, 0), 1);
    TakeReads();
  }
  // The READs sent since the last look, checked for the handle and length.
  std::vector<unsigned long long> TakeReads() {
    std::vector<unsigned long long> offsets;
    for (const Bytes& p : host.packets) {
      Reader r{p};
      EXPECT_EQ(r.u8(), 5u);
      slots.push_back(r.u32());
      EXPECT_EQ(r.str(), "H");
      offsets.push_back(r.u64());
      EXPECT_EQ(r.u32(), 1000u);
    }
    host.Forget();
    return offsets;
  }
};

TEST(FileHandle, ReadAheadAnswersTheSequentialReader) {
  for (Split split : kSplits) {
    SCOPED_TRACE(Name(split));
    AheadSession s(split);
    ASSERT_EQ(s.slots.size(), 3u);
    // Asked before its block came: no READ of its own, the event with the block.
    void* first = s.engine.ReadAt(s.file, 100, 1000);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(s.host.packets.empty());
    s.Reply(Data(s.slots[0], Bytes1(1000, 'a')));
    ASSERT_EQ(s.outcomes.size(), 1u);
    EXPECT_EQ(s.outcomes[0].request, first);
    EXPECT_EQ(s.outcomes[0].data, Bytes1(1000, 'a'));
    EXPECT_EQ(s.outcomes[0].offset, 100u);
    EXPECT_EQ(s.TakeReads(), std::vector<unsigned long long>{3100}) << "the window is refilled";
    // Two reads share a block, each getting its own part, in order.
    void* half = s.engine.ReadAt(s.file, 1100, 400);
    void* rest = s.engine.ReadAt(s.file, 1500, 2000);  // at most the block's 600 left
    s.Reply(Data(s.slots[1], Bytes1(400, 'b') + Bytes1(600, 'c')));
    ASSERT_EQ(s.outcomes.size(), 3u);
    EXPECT_EQ(s.outcomes[1].request, half);
    EXPECT_EQ(s.outcomes[1].data, Bytes1(400, 'b'));
    EXPECT_EQ(s.outcomes[2].request, rest);
    EXPECT_EQ(s.outcomes[2].data, Bytes1(600, 'c'));
    EXPECT_EQ(s.outcomes[2].offset, 1500u);
    EXPECT_EQ(s.TakeReads(), std::vector<unsigned long long>{4100});
    // A block in before it is asked for: the read's event comes on the next Pump.
    s.Reply(Data(s.slots[2], Bytes1(1000, 'd')));
    EXPECT_EQ(s.outcomes.size(), 3u);
    void* late = s.engine.ReadAt(s.file, 2100, 1000);
    EXPECT_EQ(s.outcomes.size(), 3u);
    s.engine.Pump();
    ASSERT_EQ(s.outcomes.size(), 4u);
    EXPECT_EQ(s.outcomes[3].request, late);
    EXPECT_EQ(s.outcomes[3].data, Bytes1(1000, 'd'));
    EXPECT_EQ(s.TakeReads(), std::vector<unsigned long long>{5100});
    // The end of the file ends the refills; the reader finds the end, and again at the same place.
    s.Reply(Glue({Data(s.slots[3], Bytes1(300, 'e')), Status(s.slots[4], SFTP_FX_EOF),
                  Status(s.slots[5], SFTP_FX_EOF)}));
    EXPECT_TRUE(s.host.packets.empty());
    void* short_read = s.engine.ReadAt(s.file, 3100, 1000);
    s.engine.Pump();
    ASSERT_EQ(s.outcomes.size(), 5u);
    EXPECT_EQ(s.outcomes[4].request, short_read);
    EXPECT_EQ(s.outcomes[4].data, Bytes1(300, 'e'));
    // After the short read the reader goes on where it ended, and reads the rest on its own.
    void* gap = s.engine.ReadAt(s.file, 3400, 1000);
    ASSERT_EQ(s.host.packets.size(), 1u);
    EXPECT_EQ(s.host.packets[0], ReadRequest(s.LastId(), "H", 3400, 700));
    s.Reply(Status(s.LastId(), SFTP_FX_EOF));
    ASSERT_EQ(s.outcomes.size(), 6u);
    EXPECT_EQ(s.outcomes[5].request, gap);
    EXPECT_EQ(s.outcomes[5].code, SFTP_FX_EOF);
    s.host.Forget();
    for (int i = 0; i < 2; ++i) {
      void* end = s.engine.ReadAt(s.file, 4100, 1000);
      s.engine.Pump();
      EXPECT_EQ(s.outcomes.back().request, end);
      EXPECT_EQ(s.outcomes.back().code, SFTP_FX_EOF);
      EXPECT_EQ(s.outcomes.back().result, SFTP_RESULT_OK);
    }
    EXPECT_TRUE(s.host.packets.empty());
    ASSERT_NE(s.engine.CloseFile(s.file), nullptr);
    s.Reply(Status(s.LastId(), SFTP_FX_OK));
    EXPECT_TRUE(s.Quiet());
  }
}

// The read-ahead stops at the top of the offset range: no READ offset wraps around to 0.
TEST(FileHandle, ReadAheadStopsAtTheTopOfTheRange) {
  AheadSession s(Split::Whole, ~0ull - 1500);
  EXPECT_EQ(s.slots.size(), 1u) << "one block fits below the top, the next would not";
  void* first = s.engine.ReadAt(s.file, ~0ull - 1500, 1000);
  void* top = s.engine.ReadAt(s.file, ~0ull - 500, 1000);
  ASSERT_EQ(s.host.packets.size(), 1u) << "the last bytes are read on their own";
  EXPECT_EQ(s.host.packets[0], ReadRequest(s.LastId(), "H", ~0ull - 500, 1000));
  s.Reply(Glue({Data(s.slots[0], Bytes1(1000, 't')), Status(s.LastId(), SFTP_FX_EOF)}));
  ASSERT_EQ(s.outcomes.size(), 2u);
  EXPECT_EQ(s.outcomes[0].request, first);
  EXPECT_EQ(s.outcomes[1].request, top);
  EXPECT_EQ(s.outcomes[1].code, SFTP_FX_EOF);
}

// A read elsewhere drops the read-ahead: a read waiting on it reads on its own, and the answers
// to the dropped READs find nothing.
TEST(FileHandle, ReadAheadEndsAtASeek) {
  for (Split split : kSplits) {
    SCOPED_TRACE(Name(split));
    AheadSession s(split, 0);
    void* waiting = s.engine.ReadAt(s.file, 0, 1000);
    void* seek = s.engine.ReadAt(s.file, 50000, 10);
    ASSERT_EQ(s.host.packets.size(), 2u);
    const unsigned waiting_id = s.IdOf(0), seek_id = s.IdOf(1);
    EXPECT_EQ(s.host.packets[0], ReadRequest(waiting_id, "H", 0, 1000));
    EXPECT_EQ(s.host.packets[1], ReadRequest(seek_id, "H", 50000, 10));
    s.Reply(Glue({Data(s.slots[0], "old"), Data(s.slots[1], "old"), Data(seek_id, "0123456789"),
                  Data(waiting_id, "new")}));
    ASSERT_EQ(s.outcomes.size(), 2u);
    EXPECT_EQ(s.outcomes[0].request, seek);
    EXPECT_EQ(s.outcomes[1].request, waiting);
    EXPECT_EQ(s.outcomes[1].data, "new");
    s.Reply(Data(s.slots[2], "old"));
    EXPECT_EQ(s.outcomes.size(), 2u);
    EXPECT_EQ(s.c().requests.used, 0u);
    // ReadAhead(file, ~0) ends one too.
    EXPECT_EQ(s.engine.ReadAhead(s.file, 0, 0), 1);
    EXPECT_EQ(s.c().requests.used, 3u);
    EXPECT_EQ(s.engine.ReadAhead(s.file, ~0ull, 0), 1);
    EXPECT_EQ(s.c().requests.used, 0u);
    EXPECT_EQ(s.c().jobs, nullptr);
  }
}

// The read-ahead's answers are checked as a read's are, and fail the reads that wait on them.
TEST(FileHandle, ReadAheadAnswersThatFail) {
  const struct {
    const char* name;
    std::function<Bytes(unsigned id)> reply;
    unsigned code;
    unsigned from_server;
  } cases[] = {
      {"DATA longer than asked", [](unsigned id) { return Data(id, Bytes1(1001, 'x')); },
       SFTP_FX_FAILURE, 0},
      {"SSH_FX_OK", [](unsigned id) { return Status(id, SFTP_FX_OK); }, SFTP_FX_FAILURE, 0},
      {"a refusal", [](unsigned id) { return Status(id, SFTP_FX_PERMISSION_DENIED, "no"); },
       SFTP_FX_PERMISSION_DENIED, 1},
      {"ATTRS", [](unsigned id) { return Attrs(id, Writer().u32(0).body); }, SFTP_FX_FAILURE, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AheadSession s(Split::Whole, 0);
    void* read = s.engine.ReadAt(s.file, 0, 1000);
    s.Reply(c.reply(s.slots[0]));
    ASSERT_EQ(s.outcomes.size(), 1u);
    EXPECT_EQ(s.outcomes[0].request, read);
    EXPECT_NE(s.outcomes[0].result, SFTP_RESULT_OK);
    EXPECT_EQ(s.outcomes[0].code, c.code);
    EXPECT_EQ(s.outcomes[0].from_server, c.from_server);
    EXPECT_FALSE(s.outcomes[0].has_data);
    EXPECT_TRUE(s.host.packets.empty()) << "no refill after a failure";
  }
}

// CloseFile ends the reads waiting on the read-ahead; its READs' answers find nothing.
TEST(FileHandle, CloseEndsTheReadAhead) {
  AheadSession s(Split::Whole, 0);
  void* waiting = s.engine.ReadAt(s.file, 0, 1000);
  void* close = s.engine.CloseFile(s.file);
  s.Reply(Glue({Data(s.slots[0], "late"), Status(s.LastId(), SFTP_FX_OK)}));
  ASSERT_EQ(s.outcomes.size(), 2u);
  EXPECT_EQ(s.outcomes[0].request, waiting);
  EXPECT_EQ(s.outcomes[0].message, "file closed");
  EXPECT_EQ(s.outcomes[1].request, close);
  EXPECT_TRUE(s.Quiet());
}

// A server may answer the CLOSE in the very input that holds the event its host closes the
// file from: the reads that waited on the read-ahead still end, after the file is gone.
TEST(FileHandle, CloseAnsweredInTheSameInputAsTheEventItCameFrom) {
  AheadSession s(Split::Whole, 0);
  void* waiting = s.engine.ReadAt(s.file, 0, 1000);
  void* cancelled = s.engine.ReadAt(s.file, 1000, 1000);  // waits too, cancelled with the close
  void* stat = s.engine.FStat(s.file);
  const unsigned stat_id = s.LastId();
  void* close = nullptr;
  s.host.answer = [&](CSftpSubsystemEvent* e) {
    s.outcomes.push_back(CopyFile(*e));
    if (e->action != SFTP_ACTION_FSTAT) return static_cast<unsigned char>(1);
    s.engine.CancelRequest(cancelled);
    close = s.engine.CloseFile(s.file);
    return static_cast<unsigned char>(1);
  };
  s.Reply(Glue({Attrs(stat_id, Writer().u32(0).body), Status(stat_id + 1, SFTP_FX_OK)}));
  ASSERT_NE(close, nullptr);
  s.engine.Pump();
  ASSERT_EQ(s.outcomes.size(), 4u);
  EXPECT_EQ(s.outcomes[0].request, stat);
  EXPECT_EQ(s.outcomes[1].request, close);
  EXPECT_EQ(s.outcomes[2].request, cancelled);
  EXPECT_EQ(s.outcomes[2].message, "cancelled");
  EXPECT_EQ(s.outcomes[3].request, waiting);
  EXPECT_EQ(s.outcomes[3].message, "file closed");
  EXPECT_TRUE(s.Quiet());
}

// Written behind, a write's event comes at once; the window bounds what is unanswered, and the
// first WRITE that fails fails the next call on the file.
TEST(FileHandle, WriteBehindReportsAFailedWriteOnTheNextCall) {
  const std::string k(1000, 'k');
  const auto* bytes = reinterpret_cast<const unsigned char*>(k.data());
  for (Split split : kSplits) {
    SCOPED_TRACE(Name(split));
    FileSession s(3, OpenSshExtensions(), split);
    void* file = s.Open();
    EXPECT_EQ(s.engine.WriteBehind(file, 2500), 1);
    void* a = s.engine.WriteAt(file, 0, bytes, 1000);
    void* b = s.engine.WriteAt(file, 1000, bytes, 1000);
    void* c = s.engine.WriteAt(file, 2000, bytes, 1000);  // past the window: waits
    ASSERT_EQ(s.host.packets.size(), 3u);
    EXPECT_EQ(s.host.packets[2],
              Writer().u8(6).u32(s.IdOf(2)).str("H").u64(2000).str(k).Framed());
    s.engine.Pump();
    ASSERT_EQ(s.outcomes.size(), 2u);
    EXPECT_EQ(s.outcomes[0].request, a);
    EXPECT_EQ(s.outcomes[1].request, b);
    EXPECT_EQ(s.outcomes[1].result, SFTP_RESULT_OK);
    EXPECT_EQ(s.outcomes[1].from_server, 0u);
    s.Reply(Glue({Status(s.IdOf(0), SFTP_FX_OK),
                  Status(s.IdOf(1), SFTP_FX_NO_SPACE_ON_FILESYSTEM, "full"),
                  Status(s.IdOf(2), SFTP_FX_OK)}));
    ASSERT_EQ(s.outcomes.size(), 3u);
    EXPECT_EQ(s.outcomes[2].request, c);
    EXPECT_EQ(s.outcomes[2].result, SFTP_RESULT_OK);
    // The next write fails with the server's status, and sends nothing; once.
    s.host.Forget();
    void* d = s.engine.WriteAt(file, 3000, bytes, 10);
    EXPECT_TRUE(s.host.packets.empty());
    s.engine.Pump();
    ASSERT_EQ(s.outcomes.size(), 4u);
    EXPECT_EQ(s.outcomes[3].request, d);
    EXPECT_EQ(s.outcomes[3].code, SFTP_FX_NO_SPACE_ON_FILESYSTEM);
    EXPECT_EQ(s.outcomes[3].message, "full");
    EXPECT_EQ(s.outcomes[3].from_server, 1u);
    EXPECT_NE(s.outcomes[3].result, SFTP_RESULT_OK);
    s.engine.WriteAt(file, 3000, bytes, 10);
    EXPECT_EQ(s.host.packets.size(), 1u) << "reported once, then written again";
    s.Reply(Status(s.LastId(), SFTP_FX_OK));
    EXPECT_EQ(s.outcomes.size(), 5u);
    EXPECT_TRUE(s.Quiet()) << "nothing is left out once every WRITE is answered";
  }
}

TEST(FileHandle, WriteBehindFailureReachesFSyncAndClose) {
  const unsigned char x = 'x';
  for (bool by_close : {false, true}) {
    SCOPED_TRACE(by_close ? "CloseFile" : "FSync");
    FileSession s(3, OpenSshExtensions());
    void* file = s.Open();
    s.engine.WriteBehind(file, 100);
    s.engine.WriteAt(file, 0, &x, 1);
    void* call = by_close ? s.engine.CloseFile(file) : s.engine.FSync(file);
    ASSERT_EQ(s.host.packets.size(), 2u);
    // The WRITE's failure comes before the answer of the call, which it fails.
    s.Reply(Glue({Status(s.IdOf(0), SFTP_FX_FAILURE, "io"), Status(s.IdOf(1), SFTP_FX_OK)}));
    ASSERT_EQ(s.outcomes.size(), 2u);
    EXPECT_EQ(s.outcomes[1].request, call);
    EXPECT_EQ(s.outcomes[1].code, SFTP_FX_FAILURE);
    EXPECT_EQ(s.outcomes[1].message, "io");
    EXPECT_EQ(s.outcomes[1].from_server, 1u);
    EXPECT_TRUE(!by_close || s.Quiet());
  }
}

// A server may answer out of order: an FSYNC or a CLOSE answered before a WRITE written behind
// ahead of it cannot tell the data landed, so it is no success, whatever the WRITE says later.
TEST(FileHandle, AnAnswerBeforeTheWritesAheadOfItIsNoSuccess) {
  const unsigned char x = 'x';
  for (bool by_close : {false, true}) {
    SCOPED_TRACE(by_close ? "CloseFile" : "FSync");
    FileSession s(3, OpenSshExtensions());
    void* file = s.Open();
    s.engine.WriteBehind(file, 100);
    s.engine.WriteAt(file, 0, &x, 1);
    void* call = by_close ? s.engine.CloseFile(file) : s.engine.FSync(file);
    ASSERT_EQ(s.host.packets.size(), 2u);
    s.Reply(Glue({Status(s.IdOf(1), SFTP_FX_OK), Status(s.IdOf(0), SFTP_FX_FAILURE, "io")}));
    ASSERT_GE(s.outcomes.size(), 2u);
    EXPECT_EQ(s.outcomes[1].request, call);
    EXPECT_NE(s.outcomes[1].result, SFTP_RESULT_OK);
    EXPECT_EQ(s.outcomes[1].from_server, 0u);
    EXPECT_EQ(s.outcomes[1].message, "the server answered before the writes sent ahead");
    EXPECT_TRUE(!by_close || s.Quiet());
  }
}

}  // namespace
