#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "FakeHost.h"
#include "Replies.h"

namespace {

constexpr unsigned kChunk = 32768;

// The host's answer to one data request.
struct Supply {
  std::string bytes;
  bool finished = false;
  unsigned char answer = 1;
  bool lend = false;  // buffer pointed at the host's own storage, of any length
};
Supply Chunk(std::string bytes) { return {std::move(bytes)}; }
Supply Abort() { return {"", false, 0}; }

// An engine past the version exchange whose host answers data requests from a queue of
// supplies and sets finished once the queue is empty. hook runs first on every event.
struct Uploader : Session {
  std::deque<Supply> supplies;
  std::function<void(CSftpSubsystemEvent*)> hook;
  std::string lent;  // the host's own storage for a lending supply

  explicit Uploader(unsigned version = 3, const char* newline = nullptr)
      : Session(version, newline ? Extensions{{"newline", newline}} : Extensions{}) {
    host.answer = [this](CSftpSubsystemEvent* e) { return Answer(e); };
  }
  unsigned char Answer(CSftpSubsystemEvent* e) {
    if (hook) hook(e);
    if (e->action != SFTP_ACTION_SEND_FILE) return 1;
    auto* r = static_cast<CSftpReadFileEvent*>(e);
    if (r->buffer == nullptr) return 1;  // the final event
    if (supplies.empty()) {
      r->finished = true;
      return 1;
    }
    const Supply s = supplies.front();
    supplies.pop_front();
    if (s.lend) {
      lent = s.bytes;
      r->buffer = reinterpret_cast<unsigned char*>(lent.data());
    } else {
      std::memcpy(r->buffer, s.bytes.data(), s.bytes.size());
    }
    r->length = static_cast<unsigned>(s.bytes.size());
    r->finished = s.finished;
    return s.answer;
  }
};

Event DataRequest(void* job) {
  Event e;
  e.action = SFTP_ACTION_SEND_FILE;
  e.transfer = job;
  e.length = kChunk;
  e.has_buffer = true;
  return e;
}
Event Progress(void* job, unsigned length) {
  Event e;
  e.action = SFTP_ACTION_SEND_PROGRESS;
  e.transfer = job;
  e.length = length;
  return e;
}
Event Final(void* job, int result, SFTP_ACTION action = SFTP_ACTION_SEND_FILE) {
  return TransferEnd(action, job, result);
}
std::vector<Event> Requests(void* job, unsigned n) { return std::vector<Event>(n, DataRequest(job)); }

Bytes Open(unsigned id, const std::string& path, unsigned pflags, const Bytes& attrs) {
  return Writer().u8(SSH_FXP_OPEN).u32(id).str(path).u32(pflags).raw(attrs).Framed();
}
Bytes Write(unsigned id, const std::string& handle, unsigned long long offset,
            const std::string& data) {
  return Writer().u8(SSH_FXP_WRITE).u32(id).str(handle).u64(offset).str(data).Framed();
}
Bytes Close(unsigned id, const std::string& handle) {
  return Writer().u8(SSH_FXP_CLOSE).u32(id).str(handle).Framed();
}
Bytes Setstat(unsigned id, const std::string& path, const Bytes& attrs) {
  return Writer().u8(SSH_FXP_SETSTAT).u32(id).str(path).raw(attrs).Framed();
}
const Bytes kNoAttrs3 = {0, 0, 0, 0};
const Bytes kNoAttrs4 = {0, 0, 0, 0, 1};

// One request the engine sent, read back with a reader of the test's own.
struct Sent {
  unsigned char type = 0;
  unsigned id = 0;
  unsigned long long offset = 0;  // WRITE only
  std::string data;               // WRITE only
};
Sent Parse(const Bytes& p) {
  Reader r{p};
  Sent s;
  s.type = static_cast<unsigned char>(r.u8());
  s.id = r.u32();
  if (s.type == SSH_FXP_WRITE) {
    r.str();  // handle
    s.offset = r.u64();
    s.data = r.str();
  }
  return s;
}

// A server that answers every request not yet answered, oldest first, with the code that
// code_of picks, one reply per InputData round; it rebuilds the remote file from the WRITEs.
struct Server {
  std::size_t answered = 0;
  std::string file;
  unsigned most_outstanding = 0;
  std::function<unsigned(const Sent&)> code_of = [](const Sent&) { return SSH_FX_OK; };

  void Run(Uploader& s, Split split = Split::Whole) {
    while (answered < s.host.packets.size()) {
      const Sent sent = Parse(s.host.packets[answered++]);
      if (sent.type == SSH_FXP_WRITE) {
        if (file.size() < sent.offset + sent.data.size())
          file.resize(sent.offset + sent.data.size(), '\0');
        file.replace(sent.offset, sent.data.size(), sent.data);
      }
      most_outstanding = std::max(most_outstanding, s.c().requests.used);
      Feed(s.engine, Status(sent.id, code_of(sent)), split);
    }
  }
};

// Bytes with every value, CR and LF included, in no pattern that lines up with the chunks.
std::string FileOf(std::size_t size) {
  std::string file(size, '\0');
  unsigned x = 12345;
  for (char& c : file) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 16);
  }
  return file;
}
std::deque<Supply> InChunks(const std::string& file, std::size_t chunk = kChunk) {
  std::deque<Supply> out;
  for (std::size_t at = 0; at < file.size(); at += chunk) out.push_back(Chunk(file.substr(at, chunk)));
  return out;
}

// Both orders of delivery, plus the replies glued into one InputData call.
enum class Delivery { Whole, ByteByByte, Glued };
const char* DeliveryName(Delivery d) {
  return d == Delivery::Whole ? "whole" : d == Delivery::ByteByByte ? "byte by byte" : "glued";
}
void Deliver(Uploader& s, const std::vector<Bytes>& replies, Delivery d) {
  if (d == Delivery::Glued) {
    Bytes all;
    for (const Bytes& r : replies) all.insert(all.end(), r.begin(), r.end());
    Feed(s.engine, all);
    return;
  }
  for (const Bytes& r : replies)
    Feed(s.engine, r, d == Delivery::Whole ? Split::Whole : Split::ByteByByte);
}

// 32768 + 100 bytes: the acknowledgement of the first WRITE arrives while closing and reports
// everything; the later replies report 0 bytes, the CLOSE's reply ends the upload.
TEST(Upload, OneChunkAndAHundredBytesFromOpenToFinalEvent) {
  const std::string a(kChunk, 'a'), b(100, 'b');
  for (Delivery d : {Delivery::Whole, Delivery::ByteByByte, Delivery::Glued}) {
    SCOPED_TRACE(DeliveryName(d));
    Uploader s;
    s.supplies = {Chunk(a), Chunk(b)};
    void* job = s.engine.SendFile("/up/f", 0, SFTP_DATATYPE_BINARY);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(s.host.packets, (std::vector<Bytes>{{
                                  0x00, 0x00, 0x00, 0x16,  // length
                                  0x03,                    // SSH_FXP_OPEN
                                  0x00, 0x00, 0x00, 0x00,  // request id
                                  0x00, 0x00, 0x00, 0x05, '/', 'u', 'p', '/', 'f',
                                  0x00, 0x00, 0x00, 0x1a,  // WRITE | CREAT | TRUNC
                                  0x00, 0x00, 0x00, 0x00,  // attribute flags
                              }}));
    EXPECT_TRUE(s.host.events.empty());

    Deliver(s, {Handle(0, "H")}, d);
    ASSERT_EQ(s.host.packets.size(), 4u);
    EXPECT_EQ(Bytes(s.host.packets[1].begin(), s.host.packets[1].begin() + 22),
              (Bytes{0x00, 0x00, 0x80, 0x16,  // length: 22 bytes of fields, then 32768
                     0x06,                    // SSH_FXP_WRITE
                     0x00, 0x00, 0x00, 0x02,  // the first pass's id (the HANDLE drew 1)
                     0x00, 0x00, 0x00, 0x01, 'H',
                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));  // offset
    EXPECT_EQ(s.host.packets[1], Write(2, "H", 0, a));
    EXPECT_EQ(s.host.packets[2], Write(3, "H", kChunk, b));
    EXPECT_EQ(s.host.packets[3], (Bytes{0x00, 0x00, 0x00, 0x0a,  // length
                                        0x04,                    // SSH_FXP_CLOSE
                                        0x00, 0x00, 0x00, 0x04,  // the third pass's id
                                        0x00, 0x00, 0x00, 0x01, 'H'}));
    EXPECT_EQ(s.host.events, Requests(job, 3));

    s.host.Forget();
    Deliver(s, {Status(2, SSH_FX_OK), Status(3, SSH_FX_OK), Status(4, SSH_FX_OK)}, d);
    EXPECT_EQ(s.host.events, (std::vector<Event>{Progress(job, kChunk + 100), Progress(job, 0),
                                                 Progress(job, 0), Final(job, 0)}));
    EXPECT_TRUE(s.host.packets.empty());
    EXPECT_TRUE(s.Quiet());
  }
}

// Acknowledged one at a time, oldest first: each brings one progress step of a chunk, and a
// batch of 16 follows the step whenever no more than 15 remain outstanding.
TEST(Upload, LargeFileKeepsBetweenSixteenAndThirtyOneWritesOut) {
  Uploader s;
  s.supplies = InChunks(std::string(100 * kChunk, 'x'));
  void* job = s.engine.SendFile("/f", 0, SFTP_DATATYPE_BINARY);
  CSftpJob* j = static_cast<CSftpJob*>(job);
  Feed(s.engine, Handle(0, "h"));
  EXPECT_EQ(s.host.events, Requests(job, 16));
  EXPECT_EQ(j->outstanding, 16u);
  std::size_t answered = 1;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    s.host.events.clear();
    const Sent sent = Parse(s.host.packets.at(answered++));
    ASSERT_EQ(sent.type, SSH_FXP_WRITE);
    const unsigned before = j->outstanding;
    Feed(s.engine, Status(sent.id, SSH_FX_OK));
    std::vector<Event> expected{Progress(job, kChunk)};
    if (before - 1 <= 15) {
      const auto batch = Requests(job, 16);
      expected.insert(expected.end(), batch.begin(), batch.end());
    }
    EXPECT_EQ(s.host.events, expected);
    EXPECT_GE(j->outstanding, 16u);
    EXPECT_LE(j->outstanding, 31u);
  }
  for (std::size_t i = 1; i < s.host.packets.size(); ++i)
    EXPECT_EQ(Parse(s.host.packets[i]).offset, (i - 1) * kChunk);
}

// The WRITEs, placed at their offsets, give back the host's file, however its size falls on
// the chunks and batches; progress adds up to the host's bytes and never steps past a chunk
// while writing.
TEST(Upload, WritesReassembleTheHostsFile) {
  struct Case {
    const char* name;
    std::size_t size;
    unsigned long long offset;
  };
  const Case cases[] = {
      {"empty", 0, 0},
      {"one byte", 1, 0},
      {"a chunk less one", kChunk - 1, 0},
      {"one chunk", kChunk, 0},
      {"a chunk and one", kChunk + 1, 0},
      {"fifteen chunks", 15 * kChunk, 0},
      {"one batch", 16 * kChunk, 0},
      {"a batch and one byte", 16 * kChunk + 1, 0},
      {"31 chunks", 31 * kChunk, 0},
      {"47 chunks and a tail", 47 * kChunk + 4321, 0},
      {"resumed at 1000", 3 * kChunk + 5, 1000},
  };
  for (const Case& c : cases) {
    for (Split split : kSplits) {
      SCOPED_TRACE(std::string(c.name) + ", " + Name(split));
      Uploader s;
      const std::string file = FileOf(c.size);
      s.supplies = InChunks(file);
      unsigned long long progress = 0;
      bool step_too_big = false;
      s.hook = [&](CSftpSubsystemEvent* e) {
        if (e->action != SFTP_ACTION_SEND_PROGRESS) return;
        const auto* r = static_cast<CSftpReadFileEvent*>(e);
        progress += r->length;
        const auto* job = static_cast<const CSftpJob*>(r->transfer);
        step_too_big |= job->state == SFTP_JOB_WRITING && r->length > kChunk;
      };
      void* job = s.engine.SendFile("/f", c.offset, SFTP_DATATYPE_BINARY);
      Feed(s.engine, Handle(0, "h"), split);
      Server server;
      server.answered = 1;
      server.Run(s, split);
      EXPECT_EQ(server.file, std::string(c.offset, '\0') + file);
      EXPECT_LE(server.most_outstanding, 31u);
      EXPECT_EQ(progress, c.size);
      EXPECT_FALSE(step_too_big);
      EXPECT_EQ(s.host.events.back(), Final(job, 0));
      EXPECT_TRUE(s.Quiet());
    }
  }
}

TEST(Upload, OpenFlagsFollowModeVersionAndResume) {
  struct Case {
    const char* name;
    unsigned version;
    SFTP_DATATYPE type;
    unsigned long long offset;
    unsigned pflags;
  };
  const Case cases[] = {
      {"binary, version 3", 3, SFTP_DATATYPE_BINARY, 0, 0x1a},
      {"binary, version 4", 4, SFTP_DATATYPE_BINARY, 0, 0x1a},
      {"binary resumed", 4, SFTP_DATATYPE_BINARY, 1000, 0x02},
      {"text, version 4", 4, SFTP_DATATYPE_TEXT, 0, 0x5a},
      {"text resumed, version 4", 4, SFTP_DATATYPE_TEXT, 1000, 0x42},
      {"text, version 3 has no TEXT flag", 3, SFTP_DATATYPE_TEXT, 0, 0x1a},
      {"text resumed, version 3", 3, SFTP_DATATYPE_TEXT, 1, 0x02},
      {"an unknown type is binary", 4, static_cast<SFTP_DATATYPE>(7), 0, 0x1a},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Uploader s(c.version);
    s.c().next_request_id = 9;
    s.engine.SendFile("f", c.offset, c.type);
    EXPECT_EQ(s.host.packets,
              std::vector<Bytes>{Open(9, "f", c.pflags, c.version == 4 ? kNoAttrs4 : kNoAttrs3)});
  }
}

TEST(Upload, ResumedUploadWritesFromTheStartOffset) {
  Uploader s;
  s.supplies = {Chunk("abc"), Chunk("de")};
  s.engine.SendFile("f", 1000, SFTP_DATATYPE_BINARY);
  Feed(s.engine, Handle(0, "h"));
  EXPECT_EQ(s.host.packets,
            (std::vector<Bytes>{Open(0, "f", 0x02, kNoAttrs3), Write(2, "h", 1000, "abc"),
                                Write(3, "h", 1003, "de"), Close(4, "h")}));
}

// The file time goes in the OPEN's attributes and, when it is not 0, in a SETSTAT sent once the
// CLOSE and every WRITE are answered, under an id of its own; the SETSTAT's reply ends the upload.
TEST(Upload, FileTimeGoesInTheOpenAndInASetstatAfterTheClose) {
  const unsigned long long kTime = 0x1122334455667788ULL;
  struct Case {
    const char* name;
    unsigned version;
    unsigned long long time;
    Bytes attrs;
  };
  const Case cases[] = {
      {"version 3", 3, kTime,
       {0x00, 0x00, 0x00, 0x08,    // SSH_FILEXFER_ATTR_ACMODTIME
        0x55, 0x66, 0x77, 0x88,    // access time: the low 32 bits
        0x55, 0x66, 0x77, 0x88}},  // modification time
      {"version 4", 4, kTime,
       {0x00, 0x00, 0x00, 0x20,  // SSH_FILEXFER_ATTR_MODIFYTIME
        0x01,                    // SSH_FILEXFER_TYPE_REGULAR
        0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}},
      {"time 0 is still sent, and never set", 4, 0,
       {0x00, 0x00, 0x00, 0x20, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    for (Split split : kSplits) {
      SCOPED_TRACE(std::string(c.name) + ", " + Name(split));
      Uploader s(c.version);
      s.supplies = {Chunk("xy")};
      void* job = s.engine.SendFile("/t", 0, SFTP_DATATYPE_BINARY, c.time);
      Feed(s.engine, Handle(0, "h"), split);
      // A WRITE is still out when the CLOSE goes: the time waits for its reply too.
      Feed(s.engine, Status(2, SSH_FX_OK), split);
      std::vector<Bytes> packets{Open(0, "/t", 0x1a, c.attrs), Write(2, "h", 0, "xy"),
                                 Close(3, "h")};
      EXPECT_EQ(s.host.packets, packets);
      Feed(s.engine, Status(3, SSH_FX_OK), split);
      std::vector<Event> events = Requests(job, 2);
      events.push_back(Progress(job, 2));
      events.push_back(Progress(job, 0));
      if (c.time != 0) {
        packets.push_back(Setstat(6, "/t", c.attrs));  // the two STATUS replies drew 4 and 5
        EXPECT_EQ(s.host.packets, packets);
        EXPECT_EQ(s.host.events, events);
        Feed(s.engine, Status(6, SSH_FX_OK), split);  // brings no progress: it is no WRITE
      }
      events.push_back(Final(job, 0));
      EXPECT_EQ(s.host.events, events);
      EXPECT_EQ(s.host.packets, packets);
      EXPECT_TRUE(s.Quiet());
    }
  }
}

// How the host ends a batch, what goes out for it, and the progress the replies bring.
TEST(Upload, HostAnswersToDataRequests) {
  struct Case {
    const char* name;
    std::deque<Supply> supplies;
    std::vector<Bytes> after_open;
    std::vector<unsigned> progress;  // one per reply, oldest request first
  };
  const Case cases[] = {
      {"empty file: the CLOSE follows the handle", {}, {Close(2, "h")}, {0}},
      {"bytes placed with finished are not written", {{std::string(100, 'z'), true}},
       {Close(2, "h")}, {0}},
      {"false with finished is the normal end", {{"", true, 0}}, {Close(2, "h")}, {0}},
      {"length 0 ends the data as read(2) does", {Chunk(""), Chunk("ab")}, {Close(2, "h")}, {0}},
      {"length 0 after data", {Chunk("ab"), Chunk(""), Chunk("cd")},
       {Write(2, "h", 0, "ab"), Close(3, "h")}, {2, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Uploader s;
    s.supplies = c.supplies;
    void* job = s.engine.SendFile("f", 0, SFTP_DATATYPE_BINARY);
    Feed(s.engine, Handle(0, "h"));
    std::vector<Bytes> packets{Open(0, "f", 0x1a, kNoAttrs3)};
    packets.insert(packets.end(), c.after_open.begin(), c.after_open.end());
    EXPECT_EQ(s.host.packets, packets);
    EXPECT_EQ(s.host.events, Requests(job, static_cast<unsigned>(c.after_open.size())));
    s.host.events.clear();
    Server server;
    server.answered = 1;
    server.Run(s);
    std::vector<Event> events;
    for (unsigned n : c.progress) events.push_back(Progress(job, n));
    events.push_back(Final(job, 0));
    EXPECT_EQ(s.host.events, events);
    EXPECT_TRUE(s.Quiet());
  }
}

// A host that never sets finished and keeps answering with 0 bytes: its first such answer ends
// the data, instead of empty WRITEs without end.
TEST(Upload, HostAnsweringZeroBytesEndsTheData) {
  Uploader s;
  unsigned requests = 0;
  s.host.answer = [&](CSftpSubsystemEvent* e) -> unsigned char {
    auto* r = static_cast<CSftpReadFileEvent*>(e);
    if (e->action != SFTP_ACTION_SEND_FILE || r->buffer == nullptr) return 1;
    r->length = 0;
    r->finished = ++requests > 100;  // stops a pipeline that would not
    return 1;
  };
  void* job = s.engine.SendFile("f", 0, SFTP_DATATYPE_BINARY);
  Feed(s.engine, Handle(0, "h"));
  EXPECT_EQ(s.host.packets, (std::vector<Bytes>{Open(0, "f", 0x1a, kNoAttrs3), Close(2, "h")}));
  EXPECT_EQ(requests, 1u);
  Feed(s.engine, Status(2, SSH_FX_OK));
  EXPECT_EQ(s.host.events,
            (std::vector<Event>{DataRequest(job), Progress(job, 0), Final(job, 0)}));
  EXPECT_TRUE(s.Quiet());
}

// false without finished: status 12, the CLOSE (and a SETSTAT when there is a time) still
// go out, and the host hears nothing more of the transfer.
TEST(Upload, AbortedUploadClosesSilently) {
  for (unsigned long long time : {0ULL, 77ULL}) {
    SCOPED_TRACE(time);
    Uploader s;
    s.supplies = {Chunk("ab"), Abort()};
    void* job = time ? s.engine.SendFile("f", 0, SFTP_DATATYPE_BINARY, time)
                     : s.engine.SendFile("f", 0, SFTP_DATATYPE_BINARY);
    Feed(s.engine, Handle(0, "h"));
    EXPECT_EQ(s.host.events, Requests(job, 2));
    EXPECT_EQ(static_cast<CSftpJob*>(job)->status, SFTP_STATUS_REFUSED);
    Feed(s.engine, Glue({Status(2, SSH_FX_OK), Status(3, SSH_FX_OK)}));
    const Bytes attrs = {0, 0, 0, 8, 0, 0, 0, 77, 0, 0, 0, 77};
    std::vector<Bytes> packets{Open(0, "f", 0x1a, time ? attrs : kNoAttrs3),
                               Write(2, "h", 0, "ab"), Close(3, "h")};
    if (time) {
      packets.push_back(Setstat(6, "f", attrs));  // once both are answered, which drew 4 and 5
      Feed(s.engine, Status(6, SSH_FX_OK));
    }
    EXPECT_EQ(s.host.packets, packets);
    EXPECT_EQ(s.host.events, Requests(job, 2));
    EXPECT_TRUE(s.Quiet());
  }
}

// The final result from the stored status: a failed WRITE (answered while writing) stores its
// code, a nonzero code while closing replaces it, and codes after the SETSTAT do not count.
// Unlike a download, SSH_FX_EOF is a failure here.
TEST(Upload, FinalResultComesFromTheStoredStatus) {
  struct Case {
    const char* name;
    unsigned first_write;
    unsigned close;
    unsigned long long time;
    unsigned setstat;
    int result;
  };
  const Case cases[] = {
      {"all well", 0, 0, 0, 0, 0},
      {"WRITE answered EOF", 1, 0, 0, 0, 12},
      {"WRITE answered no such file", 2, 0, 0, 0, 12},
      {"WRITE denied", 3, 0, 0, 0, 6},
      {"WRITE failed", 4, 0, 0, 0, 12},
      {"WRITE denied, CLOSE failed", 3, 4, 0, 0, 12},
      {"CLOSE denied", 0, 3, 0, 0, 6},
      {"SETSTAT failed does not count", 0, 0, 5, 4, 0},
      {"WRITE denied, then SETSTAT", 3, 0, 5, 0, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Uploader s;
    s.supplies = InChunks(std::string(16, 'x'), 1);  // a whole batch: the upload is writing
    void* job = c.time ? s.engine.SendFile("f", 0, SFTP_DATATYPE_BINARY, c.time)
                       : s.engine.SendFile("f", 0, SFTP_DATATYPE_BINARY);
    Feed(s.engine, Handle(0, "h"));
    ASSERT_EQ(static_cast<CSftpJob*>(job)->state, SFTP_JOB_WRITING);
    Server server;
    server.answered = 1;
    bool first = true;
    server.code_of = [&](const Sent& sent) -> unsigned {
      if (sent.type == SSH_FXP_CLOSE) return c.close;
      if (sent.type == SSH_FXP_SETSTAT) return c.setstat;
      if (!first) return SSH_FX_OK;
      first = false;
      return c.first_write;
    };
    server.Run(s);
    EXPECT_EQ(s.host.events.back(), Final(job, c.result));
    EXPECT_TRUE(s.Quiet());
    if (c.first_write != 0) {
      // No data request after the failure, and its CLOSE carries the STATUS's id.
      EXPECT_EQ(std::count(s.host.events.begin(), s.host.events.end(), DataRequest(job)), 16);
      EXPECT_EQ(s.host.packets.at(17), Close(18, "h"));
    }
  }
}

// The host ends its data while both WRITEs are out, so every answer comes while closing, in
// whatever order the server sends them: a failed WRITE or CLOSE decides the result. A SETSTAT of
// the time goes out only once all three are answered, under an id of its own.
TEST(Upload, EveryWriteAndCloseAnswerCountsAfterTheEndOfTheData) {
  struct Case {
    const char* name;
    std::vector<std::pair<unsigned, unsigned>> replies;  // request id and status code
    int result;
  };
  const Case cases[] = {
      {"all well", {{2, 0}, {3, 0}, {4, 0}}, 0},
      {"the last WRITE fails", {{2, 0}, {3, 4}, {4, 0}}, 12},
      {"the last WRITE is denied", {{2, 0}, {3, 3}, {4, 0}}, 6},
      {"the CLOSE fails", {{2, 0}, {3, 0}, {4, 4}}, 12},
      {"the CLOSE is answered first, a WRITE fails last", {{4, 0}, {2, 0}, {3, 4}}, 12},
  };
  const Bytes attrs = {0, 0, 0, 8, 0, 0, 0, 7, 0, 0, 0, 7};
  for (const Case& c : cases) {
    for (unsigned long long time : {0ULL, 7ULL}) {
      for (Split split : kSplits) {
        SCOPED_TRACE(std::string(c.name) + (time ? ", with a time, " : ", ") + Name(split));
        Uploader s;
        s.supplies = {Chunk("ab"), Chunk("cd")};
        void* job = time ? s.engine.SendFile("f", 0, SFTP_DATATYPE_BINARY, time)
                         : s.engine.SendFile("f", 0, SFTP_DATATYPE_BINARY);
        Feed(s.engine, Handle(0, "h"), split);
        std::vector<Bytes> packets{Open(0, "f", 0x1a, time ? attrs : kNoAttrs3),
                                   Write(2, "h", 0, "ab"), Write(3, "h", 2, "cd"),
                                   Close(4, "h")};
        std::vector<Event> events = Requests(job, 3);
        for (std::size_t i = 0; i < c.replies.size(); ++i) {
          Feed(s.engine, Status(c.replies[i].first, c.replies[i].second), split);
          events.push_back(Progress(job, i == 0 ? 4 : 0));
          if (i + 1 < c.replies.size()) {
            EXPECT_EQ(s.host.packets, packets) << "nothing goes out while answers are owed";
            EXPECT_EQ(s.host.events, events);
          }
        }
        if (time) {
          packets.push_back(Setstat(8, "f", attrs));  // the three answers drew 5 to 7
          EXPECT_EQ(s.host.packets, packets);
          EXPECT_EQ(s.host.events, events);
          Feed(s.engine, Status(8, SSH_FX_OK), split);
        }
        events.push_back(Final(job, c.result));
        EXPECT_EQ(s.host.packets, packets);
        EXPECT_EQ(s.host.events, events);
        EXPECT_TRUE(s.Quiet());
      }
    }
  }
}

// Closing because a WRITE was denied, with a time: a WRITE that fails later, after another one
// succeeded, still counts, and the SETSTAT waits for every answer.
TEST(Upload, WriteFailingWhileClosingForAnEarlierFailureCounts) {
  Uploader s;
  s.supplies = InChunks(std::string(16, 'x'), 1);  // a whole batch: the upload is writing
  void* job = s.engine.SendFile("f", 0, SFTP_DATATYPE_BINARY, 7);
  Feed(s.engine, Handle(0, "h"));
  Server server;
  server.answered = 1;
  server.code_of = [](const Sent& sent) -> unsigned {
    if (sent.id == 2) return SSH_FX_PERMISSION_DENIED;
    return sent.id == 4 ? SSH_FX_FAILURE : SSH_FX_OK;
  };
  server.Run(s);
  // The 16 WRITEs take 2 to 17, the CLOSE 18; their 17 answers draw 18 to 34.
  ASSERT_EQ(s.host.packets.size(), 1u + 16 + 1 + 1);
  EXPECT_EQ(s.host.packets[17], Close(18, "h"));
  EXPECT_EQ(s.host.packets[18], Setstat(35, "f", Bytes{0, 0, 0, 8, 0, 0, 0, 7, 0, 0, 0, 7}));
  EXPECT_EQ(s.host.events.back(), Final(job, 12));
  EXPECT_TRUE(s.Quiet());
}

// An OPEN answered by SSH_FX_OK gave no handle, so nothing was written: it fails too.
TEST(Upload, RefusedOpenIsTheOnlyEvent) {
  const int results[] = {12, 12, 12, 6, 12, 12, 12, 12, 12};
  for (unsigned code = 0; code <= 8; ++code) {
    SCOPED_TRACE(code);
    Uploader s;
    void* job = s.engine.SendFile("f", 1000, SFTP_DATATYPE_BINARY, 5);
    Feed(s.engine, Status(0, code, "no", "en"));
    EXPECT_EQ(s.host.events, std::vector<Event>{Final(job, results[code])});
    EXPECT_EQ(s.host.packets.size(), 1u);
    EXPECT_TRUE(s.Quiet());
  }
}

TEST(Upload, CancelledBeforeTheHandleClosesInsteadOfAskingForData) {
  Uploader s;
  void* job = s.engine.SendFile("f", 0, SFTP_DATATYPE_BINARY);
  EXPECT_EQ(s.engine.CancelTransfer(job), 1);
  EXPECT_EQ(s.host.packets.size(), 1u);  // cancelling sends nothing by itself
  Feed(s.engine, Handle(0, "h"));
  EXPECT_EQ(s.host.packets.back(), Close(2, "h"));  // the HANDLE drew 1, the CLOSE its own
  EXPECT_TRUE(s.host.events.empty());
  Feed(s.engine, Status(2, SSH_FX_OK));
  EXPECT_EQ(s.host.events, (std::vector<Event>{Progress(job, 0), Final(job, 12)}));
  EXPECT_TRUE(s.Quiet());
  EXPECT_EQ(s.engine.CancelTransfer(job), 0);
}

// Once the CLOSE is out for another reason, a cancellation only stops the waiting; as the
// replies it does not wait for might have failed, it fails the upload.
TEST(Upload, CancelledAfterFinishedEndsAtTheNextReply) {
  Uploader s;
  s.supplies = {Chunk("ab"), Chunk("cd")};
  void* job = s.engine.SendFile("f", 0, SFTP_DATATYPE_BINARY);
  Feed(s.engine, Handle(0, "h"));
  s.engine.CancelTransfer(job);
  s.host.Forget();
  Feed(s.engine, Status(3, SSH_FX_OK));
  EXPECT_EQ(s.host.events, (std::vector<Event>{Progress(job, 4), Final(job, 12)}));
  EXPECT_TRUE(s.Quiet());
  Feed(s.engine, Glue({Status(2, SSH_FX_OK), Status(4, SSH_FX_OK)}));  // dropped
  EXPECT_EQ(s.host.events.size(), 2u);
  EXPECT_TRUE(s.host.packets.empty());
}

// The host cancels from inside a progress event while writing: the CLOSE goes out at once
// with status 9, and the next reply ends the transfer. The time of a file left unfinished is
// not set.
TEST(Upload, CancelFromInsideAProgressEvent) {
  for (unsigned long long time : {0ULL, 9ULL}) {
    SCOPED_TRACE(time);
    Uploader s;
    s.supplies = InChunks(std::string(20, 'x'), 1);
    void* job = time ? s.engine.SendFile("f", 0, SFTP_DATATYPE_BINARY, time)
                     : s.engine.SendFile("f", 0, SFTP_DATATYPE_BINARY);
    Feed(s.engine, Handle(0, "h"));
    s.hook = [&](CSftpSubsystemEvent* e) {
      if (e->action == SFTP_ACTION_SEND_PROGRESS) s.engine.CancelTransfer(job);
    };
    s.host.Forget();
    Feed(s.engine, Status(2, SSH_FX_OK));
    EXPECT_EQ(s.host.events, std::vector<Event>{Progress(job, 16)});
    EXPECT_EQ(s.host.packets, std::vector<Bytes>{Close(19, "h")});  // STATUS drew 18
    EXPECT_EQ(static_cast<CSftpJob*>(job)->status, SFTP_STATUS_CANCELLED);
    Feed(s.engine, Status(3, SSH_FX_OK));
    EXPECT_EQ(s.host.packets, std::vector<Bytes>{Close(19, "h")});
    EXPECT_EQ(s.host.events,
              (std::vector<Event>{Progress(job, 16), Progress(job, 0), Final(job, 12)}));
    EXPECT_TRUE(s.Quiet());
  }
}

// The host starts an operation inside a data request and another upload inside the final
// event: their requests go out at once with the next ids, between the upload's own.
TEST(Upload, HostStartsOperationsFromInsideEvents) {
  Uploader s;
  s.supplies = {Chunk("ab"), Chunk("cd")};
  void* second = nullptr;
  int requests = 0;
  void* job = s.engine.SendFile("f", 0, SFTP_DATATYPE_BINARY);
  s.hook = [&](CSftpSubsystemEvent* e) {
    if (e->action != SFTP_ACTION_SEND_FILE) return;
    const auto* r = static_cast<CSftpReadFileEvent*>(e);
    if (r->transfer != job) return;
    if (r->buffer && ++requests == 2) s.engine.RemoveFile("/x");
    if (r->finished && !r->buffer) second = s.engine.SendFile("g", 0, SFTP_DATATYPE_BINARY);
  };
  Feed(s.engine, Handle(0, "h"));
  EXPECT_EQ(s.host.packets,
            (std::vector<Bytes>{Open(0, "f", 0x1a, kNoAttrs3), Write(2, "h", 0, "ab"),
                                Writer().u8(SSH_FXP_REMOVE).u32(4).str("/x").Framed(),
                                Write(3, "h", 2, "cd"), Close(5, "h")}));
  Feed(s.engine, Glue({Status(4, SSH_FX_OK), Status(2, SSH_FX_OK), Status(3, SSH_FX_OK),
                       Status(5, SSH_FX_OK)}));
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(s.host.packets.back(), Open(10, "g", 0x1a, kNoAttrs3));
  const std::vector<Event> tail(s.host.events.end() - 4, s.host.events.end());
  EXPECT_EQ(tail, (std::vector<Event>{Progress(job, 4), Progress(job, 0), Progress(job, 0),
                                      Final(job, 0)}));
  ASSERT_NE(s.c().jobs, nullptr);
  EXPECT_EQ(s.c().jobs->job, second);
  EXPECT_EQ(s.c().jobs->next, nullptr);
}

// A HANDLE answers nothing an upload asks for once it is writing, closing or setting the
// time: the transfer ends with a download-shaped final event, and no CLOSE goes out.
// A WRITE or CLOSE is done only when a STATUS answers it: any other reply fails it as
// SSH_FX_FAILURE would. The handle we hold is closed; a SETSTAT of the time may fail silently.
TEST(Upload, RepliesOfTheWrongTypeFailTheirRequest) {
  struct Case {
    const char* name;
    std::deque<Supply> supplies;
    unsigned long long time;
    std::vector<Bytes> before;  // replies that lead to the state
    Bytes stray;
    std::vector<Bytes> after;  // the answers still owed
    int result;
  };
  auto oks = [](unsigned from, unsigned to, unsigned skip) {
    std::vector<Bytes> replies;
    for (unsigned id = from; id <= to; ++id)
      if (id != skip) replies.push_back(Status(id, SSH_FX_OK));
    return replies;
  };
  const Case cases[] = {
      {"WRITE answered by HANDLE", InChunks(std::string(16, 'x'), 1), 0, {}, Handle(5, "other"),
       oks(2, 18, 5), 12},
      {"WRITE answered by DATA", InChunks(std::string(16, 'x'), 1), 0, {}, Data(5, "zz"),
       oks(2, 18, 5), 12},
      {"WRITE answered by NAME", InChunks(std::string(16, 'x'), 1), 0, {}, Name(5, 3, {}),
       oks(2, 18, 5), 12},
      {"WRITE answered by ATTRS", InChunks(std::string(16, 'x'), 1), 0, {},
       Attrs(5, {0, 0, 0, 0}), oks(2, 18, 5), 12},
      {"CLOSE answered by HANDLE", {}, 0, {}, Handle(2, "other"), {}, 12},
      {"SETSTAT answered by HANDLE", {}, 7, {Status(2, SSH_FX_OK)}, Handle(4, "other"), {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Uploader s;
    s.supplies = c.supplies;
    void* job = c.time ? s.engine.SendFile("f", 0, SFTP_DATATYPE_BINARY, c.time)
                       : s.engine.SendFile("f", 0, SFTP_DATATYPE_BINARY);
    Feed(s.engine, Handle(0, "h"));
    for (const Bytes& r : c.before) Feed(s.engine, r);
    Feed(s.engine, c.stray);
    for (const Bytes& r : c.after) Feed(s.engine, r);
    ASSERT_FALSE(s.host.events.empty());
    EXPECT_EQ(s.host.events.back(), Final(job, c.result));
    EXPECT_TRUE(s.Quiet());
  }
}

// A length past the engine's 32768-byte area would read beyond it: the chunk is not written,
// the upload fails with SSH_FX_FAILURE and the host is told. Storage of the host's own is
// taken at its length.
TEST(Upload, LengthBeyondTheDataAreaFailsTheUpload) {
  static unsigned char own[40000];
  std::memset(own, 'o', sizeof own);
  struct Case {
    const char* name;
    long shift;  // the second chunk's buffer: area + shift, or the host's own when negative
    unsigned length;
    bool written;
  };
  const Case cases[] = {
      {"the whole area", 0, kChunk, true},
      {"one past the area", 0, kChunk + 1, false},
      {"inside the area, running past its end", 1, kChunk, false},
      {"inside the area, ending at its end", 100, kChunk - 100, true},
      {"the host's own storage, longer than a chunk", -1, 40000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Uploader s;
    int requests = 0;
    s.host.answer = [&](CSftpSubsystemEvent* e) {
      if (e->action != SFTP_ACTION_SEND_FILE) return 1;
      auto* r = static_cast<CSftpReadFileEvent*>(e);
      if (r->buffer == nullptr) return 1;
      switch (++requests) {
        case 1:
          std::memcpy(r->buffer, "ab", 2);
          r->length = 2;
          break;
        case 2:
          std::memset(r->buffer, 'a', kChunk);
          r->buffer = c.shift < 0 ? own : r->buffer + c.shift;
          r->length = c.length;
          break;
        default:
          r->finished = true;
      }
      return 1;
    };
    void* job = s.engine.SendFile("f", 0, SFTP_DATATYPE_BINARY);
    Feed(s.engine, Handle(0, "h"));
    std::vector<Bytes> packets{Open(0, "f", 0x1a, kNoAttrs3), Write(2, "h", 0, "ab")};
    if (c.written)
      packets.insert(packets.end(), {Write(3, "h", 2, std::string(c.length, c.shift < 0 ? 'o' : 'a')),
                                     Close(4, "h")});
    else
      packets.push_back(Close(3, "h"));
    EXPECT_EQ(s.host.packets, packets);
    Server server;
    server.answered = 1;
    server.Run(s);
    EXPECT_EQ(s.host.events.back(), Final(job, c.written ? 0 : 12));
    EXPECT_TRUE(s.Quiet());
  }
}

// One WRITE must fit in a packet of 262144 bytes, the most the engine takes itself: with the
// handle "h" its fields take 22, leaving 262122 for the data. A chunk whose converted bytes
// would not fit is not written, and the upload fails; whatever the server's line end, the size
// is known before anything is built. The line end is set straight into the engine, past the
// bound the version exchange puts on it.
TEST(Upload, ChunkThatWouldNotFitOnePacketFailsTheUpload) {
  auto line_ends = [](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += "\r\n";
    return s;
  };
  struct Case {
    const char* name;
    SFTP_DATATYPE type;
    std::string newline;
    Supply supply;
    std::string written;  // empty: the chunk fails the upload
  };
  const Case cases[] = {
      {"one line end grows past a packet", SFTP_DATATYPE_TEXT, std::string(261889, 'n'),
       Chunk("x\r\n" + std::string(300, 'y')), ""},
      {"a size that wraps in 32 bits, from the host's storage", SFTP_DATATYPE_TEXT,
       std::string(65538, 'n'), {line_ends(65536), false, 1, true}, ""},
      {"a packet's worth exactly", SFTP_DATATYPE_TEXT, std::string(262122, 'n'), Chunk("\r\n"),
       std::string(262122, 'n')},
      {"one byte more", SFTP_DATATYPE_TEXT, std::string(262123, 'n'), Chunk("\r\n"), ""},
      {"the host's storage, shrinking to fit", SFTP_DATATYPE_TEXT, "\n",
       {line_ends(131072), false, 1, true}, std::string(131072, '\n')},
      {"binary from the host's storage, a packet's worth", SFTP_DATATYPE_BINARY, "\n",
       {std::string(262122, 'b'), false, 1, true}, std::string(262122, 'b')},
      {"binary from the host's storage, one byte more", SFTP_DATATYPE_BINARY, "\n",
       {std::string(262123, 'b'), false, 1, true}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Uploader s(4);
    s.c().server_newline = CSftpString(c.newline.c_str());
    s.supplies = {c.supply};
    void* job = s.engine.SendFile("f", 0, c.type);
    Feed(s.engine, Handle(0, "h"));
    std::vector<Bytes> packets{s.host.packets.front()};
    if (c.written.empty()) {
      packets.push_back(Close(2, "h"));  // under the id of the pass that failed
    } else {
      packets.push_back(Write(2, "h", 0, c.written));
      packets.push_back(Close(3, "h"));
    }
    EXPECT_EQ(s.host.packets, packets);
    Server server;
    server.answered = 1;
    server.Run(s);
    EXPECT_EQ(s.host.events.back(), Final(job, c.written.empty() ? 12 : 0));
    EXPECT_TRUE(s.Quiet());
  }
}

// Text mode: CR LF in the host's bytes becomes the server's line end, also when a chunk ends
// between CR and LF; a CR still held when the host finishes goes out as it is before the CLOSE.
// The offset advances by the bytes written, progress by the host's bytes.
TEST(Upload, TextModeConvertsLineEndsAcrossChunks) {
  struct Case {
    const char* name;
    unsigned version;
    const char* newline;
    std::vector<std::string> chunks;
    std::vector<std::string> writes;  // at consecutive offsets from 0
  };
  const Case cases[] = {
      {"version 3", 3, nullptr, {"x\r\ny"}, {"x\ny"}},
      {"version 3, two in a chunk", 3, nullptr, {"x\r\ny\r\n"}, {"x\ny\n"}},
      {"version 4, no newline announced", 4, nullptr, {"x\r\ny"}, {"x\r\ny"}},
      {"version 4, server CR LF", 4, "\r\n", {"x\r", "\ny"}, {"x\r", "\ny"}},
      {"version 4, server LF", 4, "\n", {"x\r\ny"}, {"x\ny"}},
      {"version 4, server CR", 4, "\r", {"x\r\ny"}, {"x\ry"}},
      {"version 4, server LF, lone CR stays", 4, "\n", {"x\ry"}, {"x\ry"}},
      {"CR LF split between chunks", 3, nullptr, {"a\r", "\nb"}, {"a", "\nb"}},
      {"CR at the end goes out as it is", 3, nullptr, {"a\r"}, {"a", "\r"}},
      {"an empty chunk ends the data, a held CR goes out", 3, nullptr, {"a\r", "", "\nb"},
       {"a", "\r"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Uploader s(c.version, c.newline);
    unsigned host_bytes = 0;
    bool asked = true;  // no chunk after an empty one is asked for
    for (const std::string& chunk : c.chunks) {
      s.supplies.push_back(Chunk(chunk));
      if (asked) host_bytes += static_cast<unsigned>(chunk.size());
      asked &= !chunk.empty();
    }
    void* job = s.engine.SendFile("t", 0, SFTP_DATATYPE_TEXT);
    Feed(s.engine, Handle(0, "h"));
    std::vector<Bytes> packets{s.host.packets.front()};
    unsigned id = 2;
    unsigned long long offset = 0;
    for (const std::string& w : c.writes) {
      packets.push_back(Write(id++, "h", offset, w));
      offset += w.size();
    }
    // The held CR's WRITE takes the finishing pass's id, so the CLOSE draws a new one.
    packets.push_back(Close(id, "h"));
    EXPECT_EQ(s.host.packets, packets);
    EXPECT_EQ(static_cast<CSftpJob*>(job)->request_offset, offset);
    Server server;
    server.answered = 1;
    server.Run(s);
    unsigned reported = 0;
    for (const Event& e : s.host.events)
      if (e.action == SFTP_ACTION_SEND_PROGRESS) reported += e.length;
    EXPECT_EQ(reported, host_bytes);
    EXPECT_EQ(s.host.events.back(), Final(job, 0));
  }
}

// A text file with line ends at every position relative to the chunk edges arrives with each
// CR LF turned into LF, and nothing else changed.
TEST(Upload, TextModeFileReassemblesConverted) {
  std::string file;
  for (unsigned i = 0; file.size() < 2 * kChunk + 5000; ++i)
    file += std::string(i % 37, 'a') + "\r\n\r";
  std::string expected;
  for (std::size_t i = 0; i < file.size(); ++i) {
    if (file[i] == '\r' && i + 1 < file.size() && file[i + 1] == '\n') continue;
    expected += file[i];
  }
  for (std::size_t chunk : {std::size_t{kChunk}, std::size_t{kChunk - 1}, std::size_t{3}}) {
    SCOPED_TRACE(chunk);
    Uploader s;
    s.supplies = InChunks(file, chunk);
    s.engine.SendFile("t", 0, SFTP_DATATYPE_TEXT);
    Feed(s.engine, Handle(0, "h"));
    Server server;
    server.answered = 1;
    server.Run(s);
    EXPECT_EQ(server.file, expected);
    EXPECT_TRUE(s.Quiet());
  }
}

TEST(Upload, BinaryModeLeavesLineEndsAlone) {
  Uploader s(3);
  s.supplies = {Chunk("a\r"), Chunk("\nb\r\n")};
  s.engine.SendFile("t", 0, SFTP_DATATYPE_BINARY);
  Feed(s.engine, Handle(0, "h"));
  EXPECT_EQ(s.host.packets.at(1), Write(2, "h", 0, "a\r"));
  EXPECT_EQ(s.host.packets.at(2), Write(3, "h", 2, "\nb\r\n"));
  EXPECT_EQ(s.host.packets.at(3), Close(4, "h"));
}

}  // namespace

// A binary block placed in the data area leaves from there: the WRITE handed to the host is the
// area with its fields in front, not a copy.
TEST(Upload, BinaryBlocksLeaveFromTheDataArea) {
  struct Host : FakeHost {
    const unsigned char* write = nullptr;  // where the WRITE was handed over
    void OutputData(const unsigned char* d, unsigned int n) override {
      if (n > 4 && d[4] == 6) write = d;
      FakeHost::OutputData(d, n);
    }
  } host;
  TestEngine engine{&host};
  Feed(engine, Version(3));
  unsigned char* area = nullptr;
  host.answer = [&](CSftpSubsystemEvent* e) {
    auto* r = static_cast<CSftpReadFileEvent*>(e);
    if (e->action != SFTP_ACTION_SEND_FILE || r->buffer == nullptr || r->finished)
      return static_cast<unsigned char>(1);
    if (area != nullptr) {
      r->finished = true;
    } else {
      area = r->buffer;
      std::memcpy(r->buffer, "abc", 3);
      r->length = 3;
    }
    return static_cast<unsigned char>(1);
  };
  ASSERT_NE(engine.SendFile("/f", 0, SFTP_DATATYPE_BINARY), nullptr);
  host.packets.clear();
  Feed(engine, Handle(0, "h"));
  ASSERT_NE(host.write, nullptr);
  ASSERT_FALSE(host.packets.empty());
  const Bytes& write = host.packets.at(0);
  ASSERT_EQ(write.at(4), 6u);
  EXPECT_EQ(host.write + (write.size() - 3), area);
  EXPECT_EQ(Bytes(write.end() - 3, write.end()), Bytes({'a', 'b', 'c'}));
}
