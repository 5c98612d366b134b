#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "FakeHost.h"
#include "Replies.h"

namespace {

using Start = std::function<unsigned char(CSftpSubsystem&)>;

unsigned IdOf(const Bytes& packet) {
  Reader r{packet, 5};
  return r.u32();
}

Event Finished(SFTP_ACTION action, int result, void* transfer) {
  return TransferEnd(action, transfer, result);
}

Event Completion(SFTP_ACTION action, int result) {
  Event e;
  e.action = action;
  e.result = result;
  return e;
}

Event RealPath(int result, const char* path) {
  Event e = Completion(SFTP_ACTION_REAL_PATH, result);
  e.has_text = path != nullptr;
  if (path) e.text = path;
  return e;
}

struct RequestCase {
  const char* name;
  unsigned version;
  unsigned id;  // the counter's value when the operation starts
  Start start;
  Bytes wire;
};

TEST(PathOps, RequestsAreExactBytesInBothVersions) {
  const RequestCase cases[] = {
      {"REALPATH, version 3", 3, 5, [](CSftpSubsystem& e) { return e.GetRealPath("."); },
       {0x00, 0x00, 0x00, 0x0a,  // length
        0x10,                    // SSH_FXP_REALPATH
        0x00, 0x00, 0x00, 0x05,  // request id
        0x00, 0x00, 0x00, 0x01, '.'}},
      {"REALPATH, version 4", 4, 5, [](CSftpSubsystem& e) { return e.GetRealPath("."); },
       {0x00, 0x00, 0x00, 0x0a, 0x10, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01, '.'}},
      {"MKDIR, version 4", 4, 7, [](CSftpSubsystem& e) { return e.CreateDir("d"); },
       {0x00, 0x00, 0x00, 0x0f,  // length
        0x0e,                    // SSH_FXP_MKDIR
        0x00, 0x00, 0x00, 0x07,  // request id
        0x00, 0x00, 0x00, 0x01, 'd',
        0x00, 0x00, 0x00, 0x00,  // attribute flags
        0x02}},                  // SSH_FILEXFER_TYPE_DIRECTORY
      {"MKDIR, version 3", 3, 7, [](CSftpSubsystem& e) { return e.CreateDir("d"); },
       {0x00, 0x00, 0x00, 0x0e, 0x0e, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x01, 'd',
        0x00, 0x00, 0x00, 0x00}},
      {"SETSTAT, version 3", 3, 1, [](CSftpSubsystem& e) { return e.ChangePermission("f", 0x1a4); },
       {0x00, 0x00, 0x00, 0x12,  // length
        0x09,                    // SSH_FXP_SETSTAT
        0x00, 0x00, 0x00, 0x01,  // request id
        0x00, 0x00, 0x00, 0x01, 'f',
        0x00, 0x00, 0x00, 0x04,  // SSH_FILEXFER_ATTR_PERMISSIONS
        0x00, 0x00, 0x01, 0xa4}},
      {"SETSTAT, version 4", 4, 1, [](CSftpSubsystem& e) { return e.ChangePermission("f", 0x1a4); },
       {0x00, 0x00, 0x00, 0x13, 0x09, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 'f',
        0x00, 0x00, 0x00, 0x04,
        0x05,                    // SSH_FILEXFER_TYPE_UNKNOWN
        0x00, 0x00, 0x01, 0xa4}},
      {"SETSTAT keeps file-type bits", 4, 0,
       [](CSftpSubsystem& e) { return e.ChangePermission("f", 0x81ff); },
       {0x00, 0x00, 0x00, 0x13, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 'f',
        0x00, 0x00, 0x00, 0x04, 0x05, 0x00, 0x00, 0x81, 0xff}},
      {"OPEN of a new file, version 4", 4, 2, [](CSftpSubsystem& e) { return e.NewFile("n"); },
       {0x00, 0x00, 0x00, 0x13,  // length
        0x03,                    // SSH_FXP_OPEN
        0x00, 0x00, 0x00, 0x02,  // request id
        0x00, 0x00, 0x00, 0x01, 'n',
        0x00, 0x00, 0x00, 0x1a,  // WRITE | CREAT | TRUNC
        0x00, 0x00, 0x00, 0x00,  // attribute flags
        0x01}},                  // SSH_FILEXFER_TYPE_REGULAR
      {"OPEN of a new file, version 3", 3, 2, [](CSftpSubsystem& e) { return e.NewFile("n"); },
       {0x00, 0x00, 0x00, 0x12, 0x03, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 'n',
        0x00, 0x00, 0x00, 0x1a, 0x00, 0x00, 0x00, 0x00}},
      {"OPEN of a touched file, never truncating", 4, 2,
       [](CSftpSubsystem& e) { return e.TouchFile("n"); },
       {0x00, 0x00, 0x00, 0x13,  // length
        0x03,                    // SSH_FXP_OPEN
        0x00, 0x00, 0x00, 0x02,  // request id
        0x00, 0x00, 0x00, 0x01, 'n',
        0x00, 0x00, 0x00, 0x0a,  // WRITE | CREAT
        0x00, 0x00, 0x00, 0x00,  // attribute flags
        0x01}},                  // SSH_FILEXFER_TYPE_REGULAR
      {"RMDIR", 3, 0, [](CSftpSubsystem& e) { return e.RemoveDir("/a"); },
       {0x00, 0x00, 0x00, 0x0b, 0x0f, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, '/', 'a'}},
      {"REMOVE", 4, 0x01020304, [](CSftpSubsystem& e) { return e.RemoveFile("/a"); },
       {0x00, 0x00, 0x00, 0x0b, 0x0d, 0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x00, 0x02, '/', 'a'}},
      {"RENAME sends both paths byte for byte", 3, 0,
       [](CSftpSubsystem& e) { return e.RenameFile("a", "b\xc3\xa9"); },
       {0x00, 0x00, 0x00, 0x11,  // length
        0x12,                    // SSH_FXP_RENAME
        0x00, 0x00, 0x00, 0x00,  // request id
        0x00, 0x00, 0x00, 0x01, 'a',
        0x00, 0x00, 0x00, 0x03, 'b', 0xc3, 0xa9}},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.name);
    Session s(c.version);
    s.c().next_request_id = c.id;
    EXPECT_EQ(c.start(s.engine), 1);
    EXPECT_EQ(s.host.packets, std::vector<Bytes>{c.wire});
    EXPECT_TRUE(s.host.events.empty());
  }
}

// The event that ends each operation, for every status code from SSH_FX_OK to
// SSH_FX_OP_UNSUPPORTED. A new file is answered at its OPEN or, after a HANDLE, at its CLOSE.
TEST(PathOps, EveryStatusCodeGivesItsResult) {
  struct Case {
    const char* name;
    Start start;
    bool at_close;
    int results[9];
  };
  const Case cases[] = {
      // SSH_FX_EOF (the second column) ends no reading here: it is a failure.
      {"RMDIR", [](CSftpSubsystem& e) { return e.RemoveDir("/d"); }, false,
       {0, 12, 12, 6, 12, 12, 12, 12, 12}},
      {"MKDIR", [](CSftpSubsystem& e) { return e.CreateDir("/d"); }, false,
       {0, 12, 12, 6, 12, 12, 12, 12, 12}},
      {"REMOVE", [](CSftpSubsystem& e) { return e.RemoveFile("/f"); }, false,
       {0, 12, 12, 6, 12, 12, 12, 12, 12}},
      {"SETSTAT", [](CSftpSubsystem& e) { return e.ChangePermission("/f", 0644); }, false,
       {0, 12, 12, 6, 12, 12, 12, 12, 12}},
      {"RENAME", [](CSftpSubsystem& e) { return e.RenameFile("/a", "/b"); }, false,
       {0, 12, 3, 12, 12, 12, 12, 12, 12}},
      {"REALPATH", [](CSftpSubsystem& e) { return e.GetRealPath("."); }, false,
       {4, 4, 4, 4, 4, 4, 4, 4, 4}},
      {"new file refused at OPEN", [](CSftpSubsystem& e) { return e.NewFile("/n"); }, false,
       {0, 12, 12, 6, 12, 12, 12, 12, 12}},
      {"new file answered at CLOSE", [](CSftpSubsystem& e) { return e.NewFile("/n"); }, true,
       {0, 12, 12, 6, 12, 12, 12, 12, 12}},
  };
  for (const Case& c : cases) {
    for (unsigned code = 0; code <= 8; ++code) {
      SCOPED_TRACE(std::string(c.name) + ", status " + std::to_string(code));
      Session s;
      c.start(s.engine);
      CSftpJob* job = s.Newest();
      const SFTP_ACTION action = job->action;
      unsigned id = 0;
      if (c.at_close) {
        Feed(s.engine, Handle(0, "h"));
        id = 1;
      }
      const std::size_t sent = s.host.packets.size();
      Feed(s.engine, Status(id, code, "message", "en"));

      Event expected;
      if (action == SFTP_ACTION_NEW_FILE)
        expected = Finished(SFTP_ACTION_SEND_FILE, c.results[code], job);
      else if (action == SFTP_ACTION_REAL_PATH)
        expected = RealPath(c.results[code], nullptr);
      else
        expected = Completion(action, c.results[code]);
      EXPECT_EQ(s.host.events, std::vector<Event>{expected});
      EXPECT_EQ(s.host.packets.size(), sent);  // nothing is sent in answer, no CLOSE either
      EXPECT_TRUE(s.Quiet());
    }
  }
}

TEST(PathOps, RealPathReportsTheFirstNameOfANameReply) {
  const std::vector<unsigned char> attrs3 = {0, 0, 0, 0};
  struct Case {
    const char* name;
    unsigned version;
    Bytes reply;
    const char* path;  // null: the path could not be found
  };
  const Case cases[] = {
      {"one entry, version 3", 3,
       Name(0, 3, {{"/home/u", "drwxr-xr-x 2 u u 4096 Jan 1 12:00 u", attrs3}}), "/home/u"},
      {"one entry, version 4", 4, Name(0, 4, {{"/home/u", "", {0, 0, 0, 0, 2}}}), "/home/u"},
      {"only the first of two entries", 3,
       Name(0, 3, {{"/first", "", attrs3}, {"/second", "", attrs3}}), "/first"},
      // A reply that names no path is a failure, not the path "".
      {"count 0 and nothing behind it", 3, Name(0, 3, {}), nullptr},
      {"count 1 and nothing behind it", 3, Writer().u8(104).u32(0).u32(1).Framed(), nullptr},
      {"the first entry cut off", 3, Writer().u8(104).u32(0).u32(1).str("/home/u").Framed(),
       nullptr},
  };
  for (const Case& c : cases) {
    for (Split split : kSplits) {
      SCOPED_TRACE(std::string(c.name) + ", " + Name(split));
      Session s(c.version);
      s.engine.GetRealPath(".");
      Feed(s.engine, c.reply, split);
      EXPECT_EQ(s.host.events, std::vector<Event>{c.path ? RealPath(0, c.path) : RealPath(4, nullptr)});
      EXPECT_EQ(s.host.packets.size(), 1u);
      EXPECT_TRUE(s.Quiet());
    }
  }
}

// The HANDLE's id goes into the CLOSE; the handle's bytes go back unchanged, zero byte and all.
// TouchFile differs from NewFile only in its OPEN flags.
TEST(PathOps, NewFileAndTouchFileCloseTheirHandleAndEndLikeAnUpload) {
  const std::string handle("h\0\x01", 3);
  const Bytes close = {0x00, 0x00, 0x00, 0x0c,  // length
                       0x04,                    // SSH_FXP_CLOSE
                       0x00, 0x00, 0x00, 0x01,  // the id drawn on the HANDLE's arrival
                       0x00, 0x00, 0x00, 0x03, 'h', 0x00, 0x01};
  enum Mode { kWhole, kByteByByte, kGlued };
  for (auto start : {&CSftpSubsystem::NewFile, &CSftpSubsystem::TouchFile})
  for (Mode mode : {kWhole, kByteByByte, kGlued}) {
    SCOPED_TRACE(mode == kWhole ? "whole" : mode == kByteByByte ? "byte by byte" : "glued");
    Session s(4);
    (s.engine.*start)("n");
    CSftpJob* job = s.Newest();
    if (mode == kGlued) {
      Feed(s.engine, Glue({Handle(0, handle), Status(1, SSH_FX_OK)}));
    } else {
      const Split split = mode == kWhole ? Split::Whole : Split::ByteByByte;
      Feed(s.engine, Handle(0, handle), split);
      ASSERT_EQ(s.host.packets.size(), 2u);
      EXPECT_TRUE(s.host.events.empty());
      Feed(s.engine, Status(1, SSH_FX_OK), split);
    }
    ASSERT_EQ(s.host.packets.size(), 2u);
    EXPECT_EQ(s.host.packets[1], close);
    EXPECT_EQ(s.host.events, std::vector<Event>{Finished(SFTP_ACTION_SEND_FILE, 0, job)});
    EXPECT_TRUE(s.Quiet());
    // OPEN took 0, the HANDLE 1 (the CLOSE), the CLOSE's STATUS 2: the next request gets 3.
    s.engine.RemoveFile("x");
    EXPECT_EQ(IdOf(s.host.packets.at(2)), 3u);
  }
}

// A STATUS that ends before its code tells nothing was done: it must not read as SSH_FX_OK.
TEST(PathOps, StatusWithoutItsCodeIsAFailure) {
  for (Bytes reply : {Writer().u8(101).u32(0).Framed(), Writer().u8(101).u32(0).u8(0).Framed()}) {
    for (Split split : kSplits) {
      SCOPED_TRACE(Name(split));
      Session s;
      s.engine.RemoveFile("f");
      Feed(s.engine, reply, split);
      EXPECT_EQ(s.host.events, std::vector<Event>{Completion(SFTP_ACTION_REMOVE_FILE, 12)});
      EXPECT_TRUE(s.Quiet());
    }
  }
}

// A HANDLE cannot answer a CLOSE: the new file fails as if the CLOSE had.
TEST(PathOps, NewFileGivenAHandleWhileClosingFails) {
  Session s;
  s.engine.NewFile("n");
  CSftpJob* job = s.Newest();
  Feed(s.engine, Handle(0, "h1"));
  Feed(s.engine, Handle(1, "h2"));
  EXPECT_EQ(s.host.events, std::vector<Event>{Finished(SFTP_ACTION_SEND_FILE, 12, job)});
  EXPECT_EQ(s.host.packets.size(), 2u);  // OPEN and CLOSE, nothing for the second handle
  EXPECT_TRUE(s.Quiet());
  Feed(s.engine, Status(1, SSH_FX_OK));  // the job is gone: nothing more is reported
  EXPECT_EQ(s.host.events.size(), 1u);
}

TEST(PathOps, RequestIdsRiseByOneAndStatusRepliesDrawOne) {
  Session s;
  s.engine.RemoveDir("a");
  s.engine.RemoveFile("b");
  ASSERT_EQ(s.host.packets.size(), 2u);
  EXPECT_EQ(IdOf(s.host.packets[0]), 0u);
  EXPECT_EQ(IdOf(s.host.packets[1]), 1u);
  // Answered out of order: each status reaches the job that sent its id.
  Feed(s.engine, Status(1, SSH_FX_NO_SUCH_FILE));
  Feed(s.engine, Status(0, SSH_FX_OK));
  EXPECT_EQ(s.host.events, (std::vector<Event>{Completion(SFTP_ACTION_REMOVE_FILE, 12),
                                               Completion(SFTP_ACTION_REMOVE_DIR, 0)}));
  EXPECT_TRUE(s.Quiet());
  s.engine.GetRealPath(".");  // the two replies drew 2 and 3
  EXPECT_EQ(IdOf(s.host.packets.at(2)), 4u);
}

// A reply the job does not wait for is consumed: the job sends nothing, reports nothing, and
// having no request left, never ends.
// A reply of a type the request cannot have takes its table entry; waiting on would never end,
// so the operation fails as if the server had answered SSH_FX_FAILURE.
TEST(PathOps, UnexpectedRepliesFailTheOperation) {
  const Bytes name = Name(0, 3, {{"x", "", {0, 0, 0, 0}}});
  struct Case {
    const char* name;
    Start start;
    Bytes reply;
  };
  const Case cases[] = {
      {"RMDIR answered by HANDLE", [](CSftpSubsystem& e) { return e.RemoveDir("d"); },
       Handle(0, "h")},
      {"MKDIR answered by NAME", [](CSftpSubsystem& e) { return e.CreateDir("d"); }, name},
      {"REMOVE answered by DATA", [](CSftpSubsystem& e) { return e.RemoveFile("f"); },
       Data(0, "x")},
      {"RENAME answered by ATTRS", [](CSftpSubsystem& e) { return e.RenameFile("a", "b"); },
       Attrs(0, {0, 0, 0, 0})},
      {"SETSTAT answered by HANDLE",
       [](CSftpSubsystem& e) { return e.ChangePermission("f", 0600); }, Handle(0, "h")},
      {"REALPATH answered by HANDLE", [](CSftpSubsystem& e) { return e.GetRealPath("."); },
       Handle(0, "h")},
      {"REALPATH answered by ATTRS", [](CSftpSubsystem& e) { return e.GetRealPath("."); },
       Attrs(0, {0, 0, 0, 0})},
      {"new file answered by NAME", [](CSftpSubsystem& e) { return e.NewFile("n"); }, name},
      {"new file answered by DATA", [](CSftpSubsystem& e) { return e.NewFile("n"); },
       Data(0, "x")},
      {"RMDIR answered by an unknown type", [](CSftpSubsystem& e) { return e.RemoveDir("d"); },
       Writer().u8(150).u32(0).Framed()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    c.start(s.engine);
    CSftpJob* job = s.Newest();
    const SFTP_ACTION action = job->action;
    Feed(s.engine, c.reply);
    Event expected = Completion(action, 12);
    if (action == SFTP_ACTION_NEW_FILE) expected = Finished(SFTP_ACTION_SEND_FILE, 12, job);
    if (action == SFTP_ACTION_REAL_PATH) expected = RealPath(4, nullptr);
    EXPECT_EQ(s.host.events, std::vector<Event>{expected});
    EXPECT_EQ(s.host.packets.size(), 1u);  // no handle came, so nothing to close
    EXPECT_TRUE(s.Quiet());
  }
}

// The host may start an operation from inside a completion event: the finished job goes, the
// new one, now at the head of the job list, stays and gets its own reply.
TEST(PathOps, OperationStartedFromACompletionEventSurvivesIt) {
  Session s;
  bool started = false;
  s.host.answer = [&](CSftpSubsystemEvent*) {
    if (!started) s.engine.CreateDir("x");
    started = true;
    return static_cast<unsigned char>(1);
  };
  s.engine.RemoveDir("a");
  Feed(s.engine, Status(0, SSH_FX_OK));
  ASSERT_EQ(s.host.packets.size(), 2u);
  EXPECT_EQ(IdOf(s.host.packets[1]), 2u);
  ASSERT_NE(s.Newest(), nullptr);
  EXPECT_EQ(s.Newest()->action, SFTP_ACTION_CREATE_DIR);
  EXPECT_EQ(s.c().jobs->next, nullptr);
  Feed(s.engine, Status(2, SSH_FX_PERMISSION_DENIED));
  EXPECT_EQ(s.host.events, (std::vector<Event>{Completion(SFTP_ACTION_REMOVE_DIR, 0),
                                               Completion(SFTP_ACTION_CREATE_DIR, 6)}));
  EXPECT_TRUE(s.Quiet());
}

}  // namespace
