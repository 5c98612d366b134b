/*
 * Checks that the event ending a request carries that request's handle and says what decided its
 * result: the server's status, a fitting answer or the engine's own reason. The tests start
 * operations on an engine, feed it hand-built replies and compare the events and packets its host
 * recorded. Replies are matched by request id, so they must carry the ids the engine draws,
 * counted from 0 in a new session. The last two tests need no engine: they call the lookups from
 * event to request and status, and from status code to text.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "FakeHost.h"
#include "Replies.h"

namespace {

using Start = std::function<void*(CSftpSubsystem&)>;

// What the final event says of the request's end.
struct Ending {
  int action;
  // Kept apart from the protocol's code below: a removal refused with code 2 and one refused with
  // code 18 both end in result 12.
  int result;
  unsigned code;
  // 1 when the server's answer decided, 0 when the engine did. Code 4 occurs with both, so the
  // code alone cannot tell them apart.
  unsigned from_server;
  std::string message;
  std::string language;
};

// The fields are filled by position, so their order here must follow the struct's.
Ending EndingOf(const Event& e) {
  return {e.action, e.result, e.status_code, e.from_server, e.status_message, e.status_language};
}

// Compares the texts as well as the numbers, so a reworded engine message fails the table below.
bool operator==(const Ending& a, const Ending& b) {
  return a.action == b.action && a.result == b.result && a.code == b.code &&
         a.from_server == b.from_server && a.message == b.message && a.language == b.language;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Ending. Without it a failed comparison would print raw bytes.
void PrintTo(const Ending& e, std::ostream* os) {
  *os << "{action " << e.action << ", result " << e.result << ", code " << e.code
      << ", from server " << e.from_server << ", \"" << e.message << "\" [" << e.language
      << "]}";
}

const std::string kNoAnswer = "the server's reply does not answer the request";

// The code that decided the result is the one reported: the server's STATUS with its texts, an
// answer that was what was asked for (code 0 from the server, no texts), or the engine's reason
// when the engine decided.
TEST(Status, PathOperationsReportWhatDecidedTheirResult) {
  struct Case {
    const char* name;
    unsigned version;
    Start start;
    // Fed in this order. A new file needs two: the HANDLE for its OPEN, id 0, then the answer to
    // its CLOSE, id 1.
    std::vector<Bytes> replies;
    Ending ending;
  };
  const Start rmdir = [](CSftpSubsystem& e) { return e.StartRemoveDir("/d"); };
  const Start realpath = [](CSftpSubsystem& e) { return e.StartRealPath("."); };
  const Start newfile = [](CSftpSubsystem& e) { return e.StartNewFile("/n"); };
  // Code 0 does not by itself mean success: REALPATH answered by OK reports the server's 0 but
  // result 4, since no path came back. The SETSTAT message is built with an explicit length of 7
  // because a plain literal would end at its NUL; the host must see just "no", without the
  // terminal escape behind it. The cut STATUS is written by hand: type 101, id 0, then one byte
  // where the code needs four.
  const Case cases[] = {
      {"RMDIR done", 3, rmdir, {Status(0, SSH_FX_OK, "Success", "en")},
       {SFTP_ACTION_REMOVE_DIR, 0, 0, 1, "Success", "en"}},
      {"RMDIR of a full directory, version 4", 4, rmdir,
       {Status(0, SFTP_FX_DIR_NOT_EMPTY, "Directory not empty", "en-GB")},
       {SFTP_ACTION_REMOVE_DIR, 12, 18, 1, "Directory not empty", "en-GB"}},
      {"MKDIR of an existing name", 4, [](CSftpSubsystem& e) { return e.StartCreateDir("/d"); },
       {Status(0, SFTP_FX_FILE_ALREADY_EXISTS, "exists")},
       {SFTP_ACTION_CREATE_DIR, 12, 11, 1, "exists", ""}},
      {"REMOVE of a missing file", 3, [](CSftpSubsystem& e) { return e.StartRemoveFile("/f"); },
       {Status(0, SFTP_FX_NO_SUCH_FILE, "No such file", "en")},
       {SFTP_ACTION_REMOVE_FILE, 12, 2, 1, "No such file", "en"}},
      {"RENAME refused", 3, [](CSftpSubsystem& e) { return e.StartRenameFile("/a", "/b"); },
       {Status(0, SFTP_FX_PERMISSION_DENIED, "denied", "en")},
       {SFTP_ACTION_RENAME_FILE, 12, 3, 1, "denied", "en"}},
      {"SETSTAT, message cut at a NUL byte", 3,
       [](CSftpSubsystem& e) { return e.StartChangePermission("/f", 0600); },
       {Status(0, SFTP_FX_PERMISSION_DENIED, std::string("no\0\x1b[2J", 7), "en")},
       {SFTP_ACTION_CHANGE_PERMISSION, 6, 3, 1, "no", "en"}},
      {"RMDIR answered by a HANDLE", 3, rmdir, {Handle(0, "h")},
       {SFTP_ACTION_REMOVE_DIR, 12, 4, 0, kNoAnswer, "en"}},
      {"RMDIR answered by end of file", 3, rmdir, {Status(0, SFTP_FX_EOF, "eof", "en")},
       {SFTP_ACTION_REMOVE_DIR, 12, 4, 0,
        "the server answered end of file to a request that reads nothing", "en"}},
      {"RMDIR answered by a STATUS cut before its code", 3, rmdir,
       {Writer().u8(101).u32(0).u8(0).Framed()},
       {SFTP_ACTION_REMOVE_DIR, 12, 4, 0, "the server's status reply ends before its code", "en"}},
      {"REALPATH answered by its NAME", 3, realpath,
       {Name(0, 3, {{"/home/u", "drwx------ 1 u u 0 Jan 1 12:00 u", {0, 0, 0, 0}}})},
       {SFTP_ACTION_REAL_PATH, 0, 0, 1, "", ""}},
      {"REALPATH of a missing path, version 4", 4, realpath,
       {Status(0, SFTP_FX_NO_SUCH_PATH, "No such path", "en")},
       {SFTP_ACTION_REAL_PATH, 4, 10, 1, "No such path", "en"}},
      {"REALPATH answered by OK", 3, realpath, {Status(0, SSH_FX_OK)},
       {SFTP_ACTION_REAL_PATH, 4, 0, 1, "", ""}},
      {"REALPATH answered by a NAME naming nothing", 3, realpath, {Name(0, 3, {})},
       {SFTP_ACTION_REAL_PATH, 4, 4, 0, "the server's reply names no whole path", "en"}},
      {"new file refused at OPEN", 4, newfile,
       {Status(0, SFTP_FX_NO_SPACE_ON_FILESYSTEM, "full", "en")},
       {SFTP_ACTION_SEND_FILE, 12, 14, 1, "full", "en"}},
      {"new file failing at CLOSE", 3, newfile,
       {Handle(0, "h"), Status(1, SSH_FX_FAILURE, "close failed", "en")},
       {SFTP_ACTION_SEND_FILE, 12, 4, 1, "close failed", "en"}},
      {"new file closed", 3, [](CSftpSubsystem& e) { return e.StartTouchFile("/n"); },
       {Handle(0, "h"), Status(1, SSH_FX_OK, "Success", "en")},
       {SFTP_ACTION_SEND_FILE, 0, 0, 1, "Success", "en"}},
      {"new file given a HANDLE at its CLOSE", 3, newfile, {Handle(0, "h"), Handle(1, "h")},
       {SFTP_ACTION_SEND_FILE, 12, 4, 0, kNoAnswer, "en"}},
  };
  for (const Case& c : cases) {
    // The ending must not depend on how the reply's bytes are divided between calls.
    for (Split split : kSplits) {
      SCOPED_TRACE(std::string(c.name) + ", " + Name(split));
      // A new session for each run restarts the ids at 0, which the replies in the table count on.
      Session s(c.version);
      void* request = c.start(s.engine);
      ASSERT_NE(request, nullptr);
      for (const Bytes& reply : c.replies) Feed(s.engine, reply, split);
      // Exactly one event: the HANDLE in the middle of a new file must raise none. The assertion
      // is fatal because the next lines index the first event.
      ASSERT_EQ(s.host.events.size(), 1u);
      EXPECT_EQ(EndingOf(s.host.events[0]), c.ending);
      EXPECT_EQ(s.host.events[0].request, request);
      EXPECT_TRUE(s.Quiet());
    }
  }
}

// The unnamed forms go through the same code: their events name the job they started.
TEST(Status, UnnamedFormsNameTheirRequestToo) {
  Session s;
  s.engine.RemoveFile("/a");
  // The unnamed form returns no handle, so it is read from the head of the job list. This must
  // happen before the next start, which puts its own job there.
  void* job = s.engine.ctx().jobs->job;
  s.engine.NewFile("/n");
  void* new_file = s.engine.ctx().jobs->job;
  // The ids run on across both jobs: REMOVE is 0 and OPEN is 1, the answer to the REMOVE draws 2,
  // and the HANDLE draws 3, which the CLOSE carries. All three replies arrive in one piece, so the
  // CLOSE is sent and answered within the same input.
  Feed(s.engine, Glue({Status(0, SFTP_FX_NO_SUCH_FILE, "gone", "en"), Handle(1, "h"),
                       Status(3, SSH_FX_OK)}));
  ASSERT_EQ(s.host.events.size(), 2u);
  EXPECT_EQ(s.host.events[0].request, job);
  EXPECT_EQ(s.host.events[0].status_code, 2u);
  EXPECT_EQ(s.host.events[0].status_message, "gone");
  EXPECT_EQ(s.host.events[1].request, new_file);
  // A new file is also a transfer, so both handles name the same job.
  EXPECT_EQ(s.host.events[1].transfer, new_file);
  EXPECT_TRUE(s.Quiet());
}

// The named forms send nothing before the version exchange, where the unnamed ones always sent.
TEST(Status, NamedFormsWaitForTheVersionExchange) {
  const Start starts[] = {
      [](CSftpSubsystem& e) { return e.StartRealPath("."); },
      [](CSftpSubsystem& e) { return e.StartCreateDir("d"); },
      [](CSftpSubsystem& e) { return e.StartRemoveDir("d"); },
      [](CSftpSubsystem& e) { return e.StartRemoveFile("f"); },
      [](CSftpSubsystem& e) { return e.StartRenameFile("a", "b"); },
      [](CSftpSubsystem& e) { return e.StartChangePermission("f", 0600); },
      [](CSftpSubsystem& e) { return e.StartNewFile("n"); },
      [](CSftpSubsystem& e) { return e.StartTouchFile("n"); },
      [](CSftpSubsystem& e) { return e.StartListDirectory("/", 0); },
  };
  for (const Start& start : starts) {
    FakeHost host;
    // Built directly rather than through Session, which has already finished the version exchange.
    TestEngine engine(&host);
    EXPECT_EQ(start(engine), nullptr);
    EXPECT_TRUE(host.packets.empty());
    // A refused start must leave no job behind, besides sending no packet.
    EXPECT_TRUE(Quiet(engine));
  }
  FakeHost host;
  CSftpSubsystem engine(&host);
  EXPECT_EQ(engine.RemoveFile("f"), 1);  // as always: sent before the exchange
  EXPECT_EQ(host.packets.size(), 1u);
}

// Each action's record class, found by action alone; the events that end no request have none.
TEST(Status, EventRequestAndStatusByAction) {
  // Only the address of this variable matters, as a handle that nothing else could equal.
  int request = 0;
  // Takes the event by value with its full type, so event.status is the member of that very class.
  // Comparing addresses shows that the lookup chose the right class: a cast to one laid out
  // differently would point elsewhere in the object.
  auto check = [&](auto event) {
    SCOPED_TRACE(event.action);
    event.request = &request;
    EXPECT_EQ(SftpEventRequest(&event), &request);
    EXPECT_EQ(SftpEventStatus(&event), &event.status);
  };
  check(CSftpRealPathEvent());
  // One record class can serve several actions, so the action is replaced after construction and
  // the lookup must still find the same members.
  for (SFTP_ACTION a : {SFTP_ACTION_READ_LINK, SFTP_ACTION_EXPAND_PATH}) {
    CSftpRealPathEvent e;
    e.action = a;
    check(e);
  }
  for (SFTP_ACTION a :
       {SFTP_ACTION_REMOVE_DIR, SFTP_ACTION_CREATE_DIR, SFTP_ACTION_CHANGE_PERMISSION,
        SFTP_ACTION_REMOVE_FILE, SFTP_ACTION_RENAME_FILE, SFTP_ACTION_SET_STAT,
        SFTP_ACTION_SYMLINK, SFTP_ACTION_HARDLINK, SFTP_ACTION_POSIX_RENAME,
        SFTP_ACTION_COPY_DATA})
    check(CSftpPathEvent(a));
  check(CSftpListDirectoryEvent());
  check(CSftpWriteFileEvent());
  check(CSftpReadFileEvent());
  // Progress of an upload travels in the same class as its requests for data.
  CSftpReadFileEvent progress;
  progress.action = SFTP_ACTION_SEND_PROGRESS;
  check(progress);
  check(CSftpStatEvent());
  check(CSftpStatVfsEvent());
  check(CSftpUsersGroupsEvent());
  check(CSftpExtendedEvent());
  for (SFTP_ACTION a : {SFTP_ACTION_OPEN_FILE, SFTP_ACTION_READ_AT, SFTP_ACTION_WRITE_AT,
                        SFTP_ACTION_FSETSTAT, SFTP_ACTION_FSYNC, SFTP_ACTION_CLOSE_FILE})
    check(CSftpFileEvent(a));
  CSftpStatEvent fstat;
  fstat.action = SFTP_ACTION_FSTAT;
  check(fstat);
  CSftpStatVfsEvent fstatvfs;
  fstatvfs.action = SFTP_ACTION_FSTATVFS;
  check(fstatvfs);

  for (SFTP_ACTION a : {SFTP_ACTION_INIT_VERSION, SFTP_ACTION_PACKET_TOO_LARGE,
                        SFTP_ACTION_RESERVED, SFTP_ACTION_NEW_FILE, static_cast<SFTP_ACTION>(33),
                        static_cast<SFTP_ACTION>(-1)}) {
    // A plain base event has no request or status of its own, so treating it as a record class
    // would read past the object. The cast values check that an unlisted action gives null too.
    CSftpSubsystemEvent e(a);
    EXPECT_EQ(SftpEventRequest(&e), nullptr) << a;
    EXPECT_EQ(SftpEventStatus(&e), nullptr) << a;
  }
  EXPECT_EQ(SftpEventRequest(nullptr), nullptr);
}

TEST(Status, TextOfEachCode) {
  // 31 and 32 sit on either side of the last code with a text, and 0xffffffff is the largest a
  // 32-bit code can hold. Both codes past the end must give the fallback, not null.
  const std::pair<unsigned, const char*> cases[] = {
      {0, "Success"},
      {1, "End of file"},
      {2, "No such file or directory"},
      {3, "Permission denied"},
      {4, "Failure"},
      {8, "Operation not supported by the server"},
      {10, "No such path"},
      {11, "File already exists"},
      {18, "Directory not empty"},
      {24, "Is a directory"},
      {31, "No matching byte range lock"},
      {32, "Unknown status"},
      {0xffffffffu, "Unknown status"},
  };
  for (const auto& [code, text] : cases) EXPECT_STREQ(SftpStatusText(code), text) << code;
}

}  // namespace
