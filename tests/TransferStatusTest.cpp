// The transfers' request handles and statuses, the download's size (SFTP_RECEIVE_FILE_SIZE) and
// the upload's fsync (SFTP_SEND_FSYNC), on the wire in versions 3 and 4.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "FakeHost.h"
#include "Replies.h"

namespace {

constexpr unsigned kBlock = 32768;

// What a transfer event carries beyond FakeHost's copy: its handle, status and size.
struct Seen {
  int action = -1;
  int result = 0;
  bool finished = false;
  bool request_is_transfer = false;
  unsigned code = 0;
  std::string message;
  std::string language;
  unsigned from_server = 0;
  bool size_known = false;
  unsigned long long size = 0;
  unsigned length = 0;
};

struct Status_ {
  unsigned code;
  std::string message;
  std::string language;
  unsigned from_server;
};
bool operator==(const Status_& a, const Seen& b) {
  return a.code == b.code && a.message == b.message && a.language == b.language &&
         a.from_server == b.from_server;
}
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{action " << s.action << ", result " << s.result << ", finished " << s.finished
            << ", status " << s.code << " \"" << s.message << "\" \"" << s.language << "\" "
            << s.from_server << ", size " << s.size_known << "/" << s.size << "}";
}
std::ostream& operator<<(std::ostream& os, const Status_& s) {
  return os << "{" << s.code << " \"" << s.message << "\" \"" << s.language << "\" "
            << s.from_server << "}";
}

const Status_ kNone{0, "", "", 0};
Status_ Engine(const std::string& message) { return {SFTP_FX_FAILURE, message, "en", 0}; }
const std::string kNotAnAnswer = "the server's reply does not answer the request";

Bytes ExtendedReply(unsigned id, const std::string& data) {
  return Writer().u8(201).u32(id).raw(ToBytes(data)).Framed();
}
Bytes SizeAttrs(unsigned version, unsigned long long size) {
  Writer w;
  w.u32(SSH_FILEXFER_ATTR_SIZE);
  if (version >= 4) w.u8(SSH_FILEXFER_TYPE_REGULAR);
  return w.u64(size).body;
}
Bytes Write(unsigned id, const std::string& handle, unsigned long long offset,
            const std::string& data) {
  return Writer().u8(SSH_FXP_WRITE).u32(id).str(handle).u64(offset).str(data).Framed();
}
Bytes Fsync(unsigned id, const std::string& handle) {
  return Writer().u8(SSH_FXP_EXTENDED).u32(id).str("fsync@openssh.com").str(handle).Framed();
}

// An engine past the version exchange that records what every transfer event carries. An upload
// takes its data from `chunks`, one a request, and the data ends when they run out.
struct Recording : Session {
  std::vector<Seen> seen;
  std::deque<std::string> chunks;
  void* job = nullptr;
  unsigned char answer = 1;  // to every event

  explicit Recording(Split s, unsigned version = 3, bool offers_fsync = false)
      : Session(version, offers_fsync ? Extensions{{"fsync@openssh.com", "1"}} : Extensions{},
                s) {
    host.answer = [this](CSftpSubsystemEvent* e) { return Record(e); };
  }
  unsigned char Record(CSftpSubsystemEvent* e) {
    Seen s;
    s.action = e->action;
    s.result = e->result;
    if (e->action == SFTP_ACTION_RECEIVE_FILE) {
      auto* w = static_cast<CSftpWriteFileEvent*>(e);
      s.finished = w->finished;
      s.request_is_transfer = w->request == w->transfer && w->transfer == job;
      s.code = w->status.code;
      s.message = w->status.message;
      s.language = w->status.language;
      s.from_server = w->status.from_server;
      s.size_known = w->file_size_known;
      s.size = w->file_size;
      s.length = w->length;
    } else {
      auto* r = static_cast<CSftpReadFileEvent*>(e);
      s.finished = r->finished;
      s.request_is_transfer = r->request == r->transfer && r->transfer == job;
      s.code = r->status.code;
      s.message = r->status.message;
      s.language = r->status.language;
      s.from_server = r->status.from_server;
      s.length = r->length;
      if (r->buffer != nullptr && !r->finished) {
        if (chunks.empty()) {
          r->finished = true;
        } else {
          r->length = static_cast<unsigned>(chunks.front().size());
          chunks.front().copy(reinterpret_cast<char*>(r->buffer), r->length);
          chunks.pop_front();
        }
      }
    }
    seen.push_back(s);
    return answer;
  }
  const Seen& Last() { return seen.back(); }
  // Every event carried the transfer as its request, and only the last one ended it.
  void ExpectOneTransfer() {
    ASSERT_FALSE(seen.empty());
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_TRUE(seen[i].request_is_transfer) << i;
      EXPECT_EQ(seen[i].finished, i + 1 == seen.size()) << i;
      if (i + 1 < seen.size()) {
        EXPECT_TRUE(kNone == seen[i]) << "event " << i << ": " << seen[i];
      }
    }
  }
};


// Answers every packet from index next on as a server at the end of the file would: READs with
// SSH_FX_EOF, anything else (a CLOSE, a SETSTAT) with SSH_FX_OK; answers draw more packets.
void AnswerTheRest(Recording& s, std::size_t next) {
  for (; next < s.host.packets.size(); ++next) {
    Reader r{s.host.packets[next]};
    const unsigned type = r.u8();
    const unsigned id = r.u32();
    s.Reply(Status(id, type == SSH_FXP_READ ? SSH_FX_EOF : SSH_FX_OK));
  }
}

// The events of two sessions compared: their transfer handles differ.
std::vector<Event> WithoutHandles(std::vector<Event> events) {
  for (Event& e : events) e.transfer = nullptr;
  return events;
}

std::vector<Bytes> Statuses(unsigned first, unsigned last, unsigned code) {
  std::vector<Bytes> out;
  for (unsigned id = first; id <= last; ++id) out.push_back(Status(id, code));
  return out;
}
std::vector<Bytes> operator+(std::vector<Bytes> a, const std::vector<Bytes>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---- Status in the final event

// How each download ends, and what its final event says decided it. ReceiveFile draws 0 (OPEN),
// the HANDLE 1, the READs 2 to 17.
TEST(TransferStatus, DownloadFinalStatus) {
  struct Case {
    const char* name;
    std::vector<Bytes> replies;  // after the OPEN
    int result;
    Status_ status;
  };
  const std::vector<Bytes> open = {Handle(0, "h")};
  const std::vector<Bytes> rest = Statuses(3, 17, SSH_FX_EOF) + Statuses(18, 18, SSH_FX_OK);
  const Case cases[] = {
      {"open refused", {Status(0, SSH_FX_PERMISSION_DENIED, "denied", "de")},
       SFTP_RESULT_OPEN_FAILED, {SFTP_FX_PERMISSION_DENIED, "denied", "de", 1}},
      {"open answered with OK", {Status(0, SSH_FX_OK, "ok")}, SFTP_RESULT_OPEN_FAILED,
       Engine("the server answered the open with no handle")},
      {"open answered with DATA", {Data(0, "x")}, SFTP_RESULT_OPEN_FAILED, Engine(kNotAnAnswer)},
      {"end of file tells no status", open + std::vector<Bytes>{Status(2, SSH_FX_EOF, "EOF")} + rest,
       SFTP_RESULT_OK, kNone},
      // The first failure decides; the later READs' and the CLOSE's codes are not kept.
      {"a read fails, then others",
       open + std::vector<Bytes>{Status(2, SSH_FX_NO_SUCH_FILE, "gone", "en"),
                                 Status(3, SSH_FX_PERMISSION_DENIED, "later")} +
           Statuses(4, 17, SSH_FX_EOF) + std::vector<Bytes>{Status(18, SSH_FX_FAILURE, "close")},
       SFTP_RESULT_FAILURE, {SFTP_FX_NO_SUCH_FILE, "gone", "en", 1}},
      {"a read answered with OK", open + std::vector<Bytes>{Status(2, SSH_FX_OK, "ok")} + rest,
       SFTP_RESULT_FAILURE, Engine("the server answered a read with no data")},
      {"a read answered with a NAME",
       open + std::vector<Bytes>{Name(2, 3, {{"n", "l", {0, 0, 0, 0}}})} + rest,
       SFTP_RESULT_FAILURE, Engine(kNotAnAnswer)},
      {"a block longer than asked",
       open + std::vector<Bytes>{Data(2, std::string(kBlock + 1, 'x'))} + rest,
       SFTP_RESULT_FAILURE, Engine("the server's data does not answer the read")},
  };
  for (unsigned version : {3u, 4u}) {
    for (Split split : kSplits) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", version " + std::to_string(version) + ", " +
                     Name(split));
        Recording s(split, version);
        s.job = s.engine.ReceiveFile("/f", 0, SFTP_DATATYPE_BINARY);
        for (const Bytes& r : c.replies) s.Reply(r);
        ASSERT_TRUE(s.Quiet());
        s.ExpectOneTransfer();
        EXPECT_EQ(s.Last().result, c.result);
        EXPECT_EQ(c.status, s.Last()) << s.Last();
      }
    }
  }
}

// A cancel is the engine's reason, with a code of the protocol's: the engine's own code for it
// never reaches the host as if the server had sent it.
TEST(TransferStatus, CancelledDownload) {
  for (Split split : kSplits) {
    SCOPED_TRACE(Name(split));
    Recording s(split);
    s.job = s.engine.ReceiveFile("/f", 0, SFTP_DATATYPE_BINARY);
    s.Reply(Handle(0, "h"));
    s.engine.CancelTransfer(s.job);
    s.Reply(Data(2, "abc"));  // still reaches the host; the CLOSE goes out
    EXPECT_EQ(s.host.packets.back(), CloseRequest(18, "h"));
    s.Reply(Status(3, SSH_FX_EOF));
    ASSERT_TRUE(s.Quiet());
    s.ExpectOneTransfer();
    EXPECT_EQ(s.seen.size(), 2u);
    EXPECT_EQ(s.Last().result, SFTP_RESULT_FAILURE);
    EXPECT_EQ(Engine("cancelled"), s.Last()) << s.Last();
  }
}

// How each upload ends. SendFile draws 0 (OPEN), the HANDLE 1. One chunk goes as WRITE 2 and
// the end of the data as CLOSE 3, so its answers come while closing; seventeen chunks fill a
// batch of WRITEs (2 to 17) and the upload is still writing when the first is answered.
TEST(TransferStatus, UploadFinalStatus) {
  struct Case {
    const char* name;
    unsigned chunks;
    unsigned long long time;
    std::vector<Bytes> replies;  // after the OPEN
    int result;
    Status_ status;
  };
  const std::vector<Bytes> open = {Handle(0, "h")};
  const Case cases[] = {
      {"open refused", 1, 0, {Status(0, SSH_FX_NO_SUCH_FILE, "no dir", "en")},
       SFTP_RESULT_FAILURE, {SFTP_FX_NO_SUCH_FILE, "no dir", "en", 1}},
      {"open answered with OK", 1, 0, {Status(0, SSH_FX_OK)}, SFTP_RESULT_FAILURE,
       Engine("the server answered the open with no handle")},
      {"all well", 1, 0, open + std::vector<Bytes>{Status(2, SSH_FX_OK, "ok"), Status(3, SSH_FX_OK, "ok")},
       SFTP_RESULT_OK, kNone},
      {"the SETSTAT of the time does not count", 1, 7,
       open + std::vector<Bytes>{Status(2, SSH_FX_OK), Status(3, SSH_FX_OK),
                                 Status(6, SSH_FX_PERMISSION_DENIED, "no")},
       SFTP_RESULT_OK, kNone},
      {"a write denied while closing", 1, 0,
       open + std::vector<Bytes>{Status(2, SSH_FX_PERMISSION_DENIED, "read-only", "en"),
                                 Status(3, SSH_FX_OK)},
       SFTP_RESULT_PERMISSION_DENIED, {SFTP_FX_PERMISSION_DENIED, "read-only", "en", 1}},
      {"a version 4 code while writing", 17, 0,
       open + std::vector<Bytes>{Status(2, SFTP_FX_NO_SPACE_ON_FILESYSTEM, "full")} +
           Statuses(3, 18, SSH_FX_OK),
       SFTP_RESULT_FAILURE, {SFTP_FX_NO_SPACE_ON_FILESYSTEM, "full", "", 1}},
      // A failure while closing replaces the one before, as the result has it.
      {"a write denied, then the close fails", 17, 0,
       open + std::vector<Bytes>{Status(2, SSH_FX_PERMISSION_DENIED, "ro")} +
           Statuses(3, 17, SSH_FX_OK) + std::vector<Bytes>{Status(18, SSH_FX_FAILURE, "close")},
       SFTP_RESULT_FAILURE, {SFTP_FX_FAILURE, "close", "", 1}},
      {"a write answered with DATA while writing", 17, 0,
       open + std::vector<Bytes>{Data(2, "x")} + Statuses(3, 18, SSH_FX_OK), SFTP_RESULT_FAILURE,
       Engine(kNotAnAnswer)},
  };
  for (unsigned version : {3u, 4u}) {
    for (Split split : kSplits) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", version " + std::to_string(version) + ", " +
                     Name(split));
        Recording s(split, version);
        s.chunks.assign(c.chunks, "abc");
        s.job = c.time ? s.engine.SendFile("f", 0, SFTP_DATATYPE_BINARY, c.time)
                       : s.engine.SendFile("f", 0, SFTP_DATATYPE_BINARY);
        for (const Bytes& r : c.replies) s.Reply(r);
        ASSERT_TRUE(s.Quiet());
        s.ExpectOneTransfer();
        EXPECT_EQ(s.Last().result, c.result);
        EXPECT_EQ(c.status, s.Last()) << s.Last();
      }
    }
  }
}

// The engine's reasons: a cancel while writing and while closing, and a block the host hands
// over that would run past the data area.
TEST(TransferStatus, UploadEndsForTheEnginesReasons) {
  for (unsigned chunks : {1u, 17u}) {
    SCOPED_TRACE(chunks == 1 ? "cancelled while closing" : "cancelled while writing");
    Recording s(Split::Whole);
    s.chunks.assign(chunks, "abc");
    s.job = s.engine.SendFile("f", 0, SFTP_DATATYPE_BINARY);
    s.Reply(Handle(0, "h"));
    s.engine.CancelTransfer(s.job);
    for (unsigned id = 2; !s.Quiet() && id < 40; ++id) s.Reply(Status(id, SSH_FX_OK));
    ASSERT_TRUE(s.Quiet());
    s.ExpectOneTransfer();
    EXPECT_EQ(s.Last().result, SFTP_RESULT_FAILURE);
    EXPECT_EQ(Engine("cancelled"), s.Last()) << s.Last();
  }
  {
    SCOPED_TRACE("past the data area");
    Recording s(Split::Whole);
    s.chunks = {"x"};
    s.job = s.engine.SendFile("f", 0, SFTP_DATATYPE_BINARY);
    s.host.answer = [&s](CSftpSubsystemEvent* e) {
      const unsigned char go_on = s.Record(e);
      auto* r = static_cast<CSftpReadFileEvent*>(e);
      if (r->buffer != nullptr && !r->finished) {
        r->buffer += 1;  // inside the area, but a whole block from there runs past it
        r->length = kBlock;
      }
      return go_on;
    };
    s.Reply(Handle(0, "h"));
    EXPECT_EQ(s.host.packets.back(), CloseRequest(2, "h"));
    s.Reply(Status(2, SSH_FX_OK));
    ASSERT_TRUE(s.Quiet());
    EXPECT_EQ(s.Last().result, SFTP_RESULT_FAILURE);
    EXPECT_EQ(Engine("the host's block runs past the data area"), s.Last()) << s.Last();
  }
}

// ---- The download's size

Bytes FstatRequest(unsigned version) {
  if (version == 3)
    return {0x00, 0x00, 0x00, 0x0a,  // length
            0x08,                    // SSH_FXP_FSTAT
            0x00, 0x00, 0x00, 0x01,  // request id: the one the HANDLE drew
            0x00, 0x00, 0x00, 0x01, 'h'};
  return {0x00, 0x00, 0x00, 0x0e, 0x08, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 'h',
          0x00, 0x00, 0x00, 0x01};  // the flags word: SSH_FILEXFER_ATTR_SIZE
}

void* SizedDownload(Recording& s, unsigned long long offset = 0) {
  s.job = s.engine.ReceiveFile("/f", offset, SFTP_DATATYPE_BINARY, SFTP_RECEIVE_FILE_SIZE);
  return s.job;
}

TEST(TransferStatus, SizeIsAskedBeforeTheReadsAndToldInEveryEvent) {
  const unsigned long long size = 0x100000005ull;  // above 4 GiB
  for (unsigned version : {3u, 4u}) {
    for (Split split : kSplits) {
      SCOPED_TRACE(std::string("version ") + std::to_string(version) + ", " + Name(split));
      Recording plain(split, version);  // the same download without the option
      plain.engine.ReceiveFile("/f", 1000, SFTP_DATATYPE_BINARY);
      plain.Reply(Handle(0, "h"));

      Recording s(split, version);
      ASSERT_NE(SizedDownload(s, 1000), nullptr);
      EXPECT_EQ(s.host.packets, std::vector<Bytes>{plain.host.packets.at(0)});
      s.Reply(Handle(0, "h"));
      std::vector<Bytes> expected = plain.host.packets;
      expected.insert(expected.begin() + 1, FstatRequest(version));
      EXPECT_EQ(s.host.packets, expected) << "the FSTAT, then the READs as without it";
      s.Reply(Glue({Attrs(1, SizeAttrs(version, size)), Data(2, std::string(kBlock, 'a')),
                    Data(3, "b")}));
      AnswerTheRest(s, 2);
      ASSERT_TRUE(s.Quiet());
      s.ExpectOneTransfer();
      ASSERT_EQ(s.seen.size(), 3u);
      for (const Seen& e : s.seen) {
        EXPECT_TRUE(e.size_known);
        EXPECT_EQ(e.size, size);
      }
      EXPECT_EQ(s.Last().result, SFTP_RESULT_OK);
    }
  }
}

// Whatever the window, the READs go as they would without the FSTAT: one at a time for a version
// 4 text download, the host's count for a wide window.
TEST(TransferStatus, TheSizeTakesNoRoomInTheWindow) {
  struct Case {
    const char* name;
    unsigned version;
    SFTP_DATATYPE type;
    unsigned requests;  // of a wide window, 0 for the protocol's
  };
  const Case cases[] = {
      {"version 4 text", 4, SFTP_DATATYPE_TEXT, 0},
      {"a wide window of 3", 3, SFTP_DATATYPE_BINARY, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> sent[2];
    for (unsigned options : {0u, unsigned{SFTP_RECEIVE_FILE_SIZE}}) {
      FakeHost host;
      CSftpSubsystem engine(&host);
      if (c.requests != 0) engine.SetTransferWindow(8192, c.requests);
      Feed(engine, Version(c.version));
      engine.ReceiveFile("/f", 0, c.type, options);
      Feed(engine, Handle(0, "h"));
      sent[options != 0] = host.packets;
    }
    sent[0].insert(sent[0].begin() + 1, FstatRequest(c.version));
    EXPECT_EQ(sent[1], sent[0]);
  }
}

// A server that answers a READ before the FSTAT: that block goes to the host at once, size
// unknown; the events after the ATTRS tell it.
TEST(TransferStatus, BlocksAheadOfTheSizeAreNotHeldBack) {
  for (Split split : kSplits) {
    SCOPED_TRACE(Name(split));
    Recording s(split, 4);
    SizedDownload(s);
    s.Reply(Handle(0, "h"));
    s.Reply(Data(2, std::string(kBlock, 'a')));
    ASSERT_EQ(s.seen.size(), 1u);
    EXPECT_FALSE(s.seen[0].size_known);
    EXPECT_EQ(s.seen[0].length, kBlock);
    s.Reply(Attrs(1, SizeAttrs(4, 40000)));
    s.Reply(Data(3, std::string(40000 - kBlock, 'b')));
    AnswerTheRest(s, 2);
    ASSERT_TRUE(s.Quiet());
    ASSERT_EQ(s.seen.size(), 3u);
    EXPECT_TRUE(s.seen[1].size_known && s.seen[2].size_known);
    EXPECT_EQ(s.seen[2].size, 40000u);
    EXPECT_EQ(s.Last().result, SFTP_RESULT_OK);
  }
}

// Whatever answers the FSTAT besides an ATTRS with a size, the download goes on and ends well,
// the size unknown.
TEST(TransferStatus, AnUnansweredSizeDoesNotFailTheDownload) {
  struct Case {
    const char* name;
    Bytes reply;
  };
  Writer cut;
  cut.u8(105).u32(1).u32(SSH_FILEXFER_ATTR_SIZE).u32(0);  // the size cut off after 4 bytes
  const Case cases[] = {
      {"refused", Status(1, SFTP_FX_OP_UNSUPPORTED, "no")},
      {"answered with EOF", Status(1, SSH_FX_EOF)},
      {"answered with DATA", Data(1, "x")},
      {"answered with a HANDLE", Handle(1, "g")},
      {"attributes without a size", Attrs(1, {0, 0, 0, 0})},
      {"attributes cut short", cut.Framed()},
  };
  for (Split split : kSplits) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + Name(split));
      Recording s(split);
      SizedDownload(s);
      s.Reply(Handle(0, "h"));
      s.Reply(c.reply);
      s.Reply(Data(2, "abc"));
      AnswerTheRest(s, 2);
      ASSERT_TRUE(s.Quiet());
      s.ExpectOneTransfer();
      ASSERT_EQ(s.seen.size(), 2u);
      EXPECT_EQ(s.seen[0].length, 3u);
      EXPECT_FALSE(s.seen[0].size_known || s.seen[1].size_known);
      EXPECT_EQ(s.Last().result, SFTP_RESULT_OK);
      EXPECT_TRUE(kNone == s.Last());
    }
  }
}

// While the FSTAT is out the CLOSE waits: for the end of the file, a cancel, a refused block
// and a start at the top of the offset range; a block that arrives meanwhile ends nothing.
TEST(TransferStatus, TheCloseWaitsForTheSize) {
  struct Case {
    const char* name;
    unsigned long long offset;
    std::vector<Bytes> before;  // replies before the ATTRS
    bool cancel;
    unsigned char answer;  // the host's, to every event
    int result;
    std::size_t events;
  };
  const Case cases[] = {
      {"end of file", 0, Statuses(2, 17, SSH_FX_EOF), false, 1, SFTP_RESULT_OK, 1},
      {"cancelled", 0, {Data(2, "abc"), Data(3, "def")}, true, 1, SFTP_RESULT_FAILURE, 2},
      {"refused", 0, {Data(2, "abc"), Data(3, "def")}, false, 0, 0, 1},
      {"top of the offset range", ~0ull, {}, false, 1, SFTP_RESULT_OK, 1},
  };
  for (Split split : kSplits) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + Name(split));
      Recording s(split);
      s.answer = c.answer;
      SizedDownload(s, c.offset);
      s.Reply(Handle(0, "h"));
      if (c.cancel) s.engine.CancelTransfer(s.job);
      for (const Bytes& r : c.before) s.Reply(r);
      const std::size_t sent = s.host.packets.size();
      for (const Bytes& p : s.host.packets) EXPECT_NE(p.at(4), SSH_FXP_CLOSE);
      EXPECT_FALSE(s.Quiet());
      s.Reply(Attrs(1, SizeAttrs(3, 6)));
      ASSERT_EQ(s.host.packets.size(), sent + 1);
      EXPECT_EQ(s.host.packets.back().at(4), SSH_FXP_CLOSE);
      EXPECT_FALSE(s.Quiet());
      AnswerTheRest(s, 2);
      ASSERT_TRUE(s.Quiet());
      ASSERT_EQ(s.seen.size(), c.events);
      if (c.answer == 0) continue;  // a refusing host hears nothing more
      EXPECT_TRUE(s.Last().finished);
      EXPECT_EQ(s.Last().result, c.result);
      EXPECT_TRUE(s.Last().size_known);
      EXPECT_EQ(s.Last().size, 6u);
    }
  }
}

// ---- The upload's fsync

void* FsyncUpload(Recording& s, unsigned long long time = 0) {
  s.job = s.engine.SendFile("f", 0, SFTP_DATATYPE_BINARY, time, SFTP_SEND_FSYNC);
  return s.job;
}

TEST(TransferStatus, FsyncOnlyWhenTheServerOffersIt) {
  Recording s(Split::Whole, 3, false);
  EXPECT_EQ(FsyncUpload(s), nullptr);
  EXPECT_EQ(s.engine.SendFile("f", 0, SFTP_DATATYPE_BINARY, 7, SFTP_SEND_FSYNC), nullptr);
  EXPECT_TRUE(s.host.packets.empty());
  EXPECT_TRUE(s.seen.empty());
  EXPECT_TRUE(s.Quiet());
}

// With fsync the end of the data waits for every WRITE's answer, then the fsync goes, then the
// CLOSE and the SETSTAT of a time. An empty file is synced at once.
TEST(TransferStatus, FsyncAfterEveryWriteIsAnsweredThenClose) {
  const Bytes fsync = {0x00, 0x00, 0x00, 0x1f,  // length
                       0xc8,                    // SSH_FXP_EXTENDED
                       0x00, 0x00, 0x00, 0x07,  // request id
                       0x00, 0x00, 0x00, 0x11, 'f', 's', 'y', 'n', 'c', '@', 'o', 'p', 'e', 'n',
                       's', 's', 'h', '.', 'c', 'o', 'm',  // the extension's name
                       0x00, 0x00, 0x00, 0x01, 'h'};      // the handle
  EXPECT_EQ(fsync, Fsync(7, "h"));
  for (unsigned version : {3u, 4u}) {
    for (unsigned long long time : {0ull, 9ull}) {
      for (Split split : kSplits) {
        SCOPED_TRACE(std::string("version ") + std::to_string(version) + (time ? ", a time, " : ", ") +
                     Name(split));
        {
          SCOPED_TRACE("two chunks");
          Recording s(split, version, true);
          Recording plain(split, version);  // the same upload without fsync
          s.chunks = plain.chunks = {"ab", "cd"};
          ASSERT_NE(FsyncUpload(s, time), nullptr);
          plain.job = time ? plain.engine.SendFile("f", 0, SFTP_DATATYPE_BINARY, time)
                           : plain.engine.SendFile("f", 0, SFTP_DATATYPE_BINARY);
          EXPECT_EQ(s.host.packets, plain.host.packets);
          s.Reply(Handle(0, "h"));
          ASSERT_EQ(s.host.packets.size(), 3u) << "the WRITEs, and no CLOSE while they are out";
          EXPECT_EQ(s.host.packets[2], Write(3, "h", 2, "cd"));
          s.Reply(Status(3, SSH_FX_OK));  // draws 5
          EXPECT_EQ(s.host.packets.size(), 3u);
          s.Reply(Status(2, SSH_FX_OK));  // draws 6
          ASSERT_EQ(s.host.packets.size(), 4u);
          EXPECT_EQ(s.host.packets[3], fsync);
          s.Reply(Status(7, SSH_FX_OK));  // draws 8, which the CLOSE carries
          ASSERT_EQ(s.host.packets.size(), 5u);
          EXPECT_EQ(s.host.packets[4], CloseRequest(8, "h"));
          AnswerTheRest(s, 4);
          ASSERT_TRUE(s.Quiet());
          EXPECT_EQ(s.host.packets.size(), time ? 6u : 5u);
          if (time) {
            EXPECT_EQ(s.host.packets[5].at(4), SSH_FXP_SETSTAT);
          }
          s.ExpectOneTransfer();
          EXPECT_EQ(s.Last().result, SFTP_RESULT_OK);
          // The host saw the events an upload without fsync has.
          plain.Reply(Handle(0, "h"));
          AnswerTheRest(plain, 1);
          EXPECT_EQ(WithoutHandles(s.host.events), WithoutHandles(plain.host.events));
        }
        {
          SCOPED_TRACE("empty file");
          Recording s(split, version, true);
          FsyncUpload(s, time);
          s.Reply(Handle(0, "h"));
          ASSERT_EQ(s.host.packets.size(), 2u);
          EXPECT_EQ(s.host.packets[1], Fsync(2, "h"));
          s.Reply(Status(2, SSH_FX_OK));
          EXPECT_EQ(s.host.packets.back(), CloseRequest(3, "h"));
          AnswerTheRest(s, 2);
          ASSERT_TRUE(s.Quiet());
          EXPECT_EQ(s.Last().result, SFTP_RESULT_OK);
        }
      }
    }
  }
}

// A failed fsync fails the upload with its status and the file is closed all the same; a WRITE
// that fails leaves the fsync unsent; a cancel while the fsync is out still closes after it.
TEST(TransferStatus, FsyncFailures) {
  struct Case {
    const char* name;
    Bytes fsync_answer;  // to the fsync, 7; empty when none is sent
    Bytes write_answer;  // to the WRITE 2
    bool cancel;
    int result;
    Status_ status;
  };
  const Case cases[] = {
      {"refused", Status(7, SFTP_FX_OP_UNSUPPORTED, "no fsync", "en"), Status(2, SSH_FX_OK),
       false, SFTP_RESULT_FAILURE, {SFTP_FX_OP_UNSUPPORTED, "no fsync", "en", 1}},
      {"denied", Status(7, SSH_FX_PERMISSION_DENIED, "ro"), Status(2, SSH_FX_OK), false,
       SFTP_RESULT_PERMISSION_DENIED, {SFTP_FX_PERMISSION_DENIED, "ro", "", 1}},
      {"answered with an EXTENDED_REPLY", ExtendedReply(7, "xyz"), Status(2, SSH_FX_OK), false,
       SFTP_RESULT_FAILURE, Engine(kNotAnAnswer)},
      {"a write failed", {}, Status(2, SSH_FX_FAILURE, "io"), false, SFTP_RESULT_FAILURE,
       {SFTP_FX_FAILURE, "io", "", 1}},
      {"cancelled while it is out", Status(7, SSH_FX_OK), Status(2, SSH_FX_OK), true,
       SFTP_RESULT_FAILURE, Engine("cancelled")},
  };
  for (unsigned version : {3u, 4u}) {
    for (Split split : kSplits) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", version " + std::to_string(version) + ", " +
                     Name(split));
        Recording s(split, version, true);
        s.chunks = {"ab", "cd"};
        ASSERT_NE(FsyncUpload(s), nullptr);
        s.Reply(Handle(0, "h"));
        s.Reply(Status(3, SSH_FX_OK));
        s.Reply(c.write_answer);
        if (c.fsync_answer.empty()) {
          EXPECT_EQ(s.host.packets.back(), CloseRequest(6, "h"));
        } else {
          EXPECT_EQ(s.host.packets.back(), Fsync(7, "h"));
          if (c.cancel) s.engine.CancelTransfer(s.job);
          s.Reply(c.fsync_answer);
          EXPECT_EQ(s.host.packets.back(), CloseRequest(8, "h")) << "closed all the same";
        }
        EXPECT_FALSE(s.Quiet());
        AnswerTheRest(s, s.host.packets.size() - 1);
        ASSERT_TRUE(s.Quiet());
        if (c.fsync_answer.empty()) {
          for (const Bytes& p : s.host.packets) EXPECT_NE(p.at(4), SSH_FXP_EXTENDED);
        }
        s.ExpectOneTransfer();
        EXPECT_EQ(s.Last().result, c.result);
        EXPECT_EQ(c.status, s.Last()) << s.Last();
      }
    }
  }
}

// ---- The forms with options

// Options 0 are the older forms byte for byte: the download's three arguments; the upload's
// four with a nonzero time and three with none. Before the version exchange and with bits a
// direction does not have, nothing is sent.
TEST(TransferStatus, OptionFormsAndTheOlderOnes) {
  for (unsigned version : {3u, 4u}) {
    SCOPED_TRACE(version);
    auto run = [version](const std::function<void*(CSftpSubsystem&)>& start) {
      Recording s(Split::Whole, version, true);
      s.chunks = {"abc"};
      s.job = start(s.engine);
      if (s.job == nullptr) ADD_FAILURE() << "nothing sent";
      s.Reply(Handle(0, "h"));
      s.Reply(Data(2, "xyz"));
      AnswerTheRest(s, 1);
      EXPECT_TRUE(s.Quiet());
      return std::make_pair(s.host.packets, WithoutHandles(s.host.events));
    };
    EXPECT_EQ(run([](CSftpSubsystem& e) { return e.ReceiveFile("/f", 5, SFTP_DATATYPE_TEXT, 0u); }),
              run([](CSftpSubsystem& e) { return e.ReceiveFile("/f", 5, SFTP_DATATYPE_TEXT); }));
    EXPECT_EQ(run([](CSftpSubsystem& e) { return e.SendFile("f", 5, SFTP_DATATYPE_TEXT, 0, 0); }),
              run([](CSftpSubsystem& e) { return e.SendFile("f", 5, SFTP_DATATYPE_TEXT); }));
    EXPECT_EQ(run([](CSftpSubsystem& e) { return e.SendFile("f", 0, SFTP_DATATYPE_BINARY, 7, 0); }),
              run([](CSftpSubsystem& e) { return e.SendFile("f", 0, SFTP_DATATYPE_BINARY, 7); }));
  }
  {
    SCOPED_TRACE("bits of the other direction");
    Recording s(Split::Whole, 3, true);
    EXPECT_EQ(s.engine.ReceiveFile("/f", 0, SFTP_DATATYPE_BINARY, SFTP_SEND_FSYNC), nullptr);
    EXPECT_EQ(s.engine.SendFile("f", 0, SFTP_DATATYPE_BINARY, 0, SFTP_RECEIVE_FILE_SIZE), nullptr);
    EXPECT_TRUE(s.host.packets.empty());
    EXPECT_TRUE(s.Quiet());
  }
  {
    SCOPED_TRACE("before the version exchange");
    FakeHost host;
    CSftpSubsystem engine(&host);
    EXPECT_EQ(engine.ReceiveFile("/f", 0, SFTP_DATATYPE_BINARY, SFTP_RECEIVE_FILE_SIZE), nullptr);
    EXPECT_EQ(engine.ReceiveFile("/f", 0, SFTP_DATATYPE_BINARY, 0u), nullptr);
    EXPECT_EQ(engine.SendFile("f", 0, SFTP_DATATYPE_BINARY, 0, 0), nullptr);
    EXPECT_TRUE(host.packets.empty());
  }
}
}  // namespace
