// A download of one range of a file: no READ reaches past the range, and the transfer ends once
// the range is in or the file ends before it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakeHost.h"
#include "Replies.h"

namespace {

constexpr unsigned kEof = 1;

Event Block(void* job, const std::string& data) {
  Event e;
  e.action = SFTP_ACTION_RECEIVE_FILE;
  e.transfer = job;
  e.data = ToBytes(data);
  e.length = e.raw_length = static_cast<unsigned>(data.size());
  return e;
}

Event Final(void* job) { return TransferEnd(SFTP_ACTION_RECEIVE_FILE, job, SFTP_RESULT_OK); }

// An engine past a version 3 exchange without limits, its window set first; the OPEN of the
// range carries id 0 and its first READ id 2.
struct Range : Session {
  void* job = nullptr;
  Range(unsigned block, unsigned requests, unsigned long long offset, unsigned long long length)
      : Session(Unstarted{}) {
    engine.SetTransferWindow(block, requests);
    Exchange(3);
    job = engine.ReceiveFileRange("/f", offset, length, SFTP_DATATYPE_BINARY, 0);
    host.Forget();
  }
};

// The protocol's window: one batch, its last READ cut to the range's end, which falls inside a
// block; once every READ is answered the file is closed and the transfer ends well.
TEST(DownloadRange, ProtocolWindowCutsTheLastReadAtTheRangesEnd) {
  const std::string a(32768, 'a'), b(32768, 'b'), c(32768, 'c'), d(5000, 'd');
  for (Split split : kSplits) {
    SCOPED_TRACE(Name(split));
    Range r(0, 0, 1000, 3 * 32768 + 5000);
    ASSERT_NE(r.job, nullptr);
    Feed(r.engine, Handle(0, "h"), split);
    EXPECT_EQ(r.host.packets, (std::vector<Bytes>{ReadRequest(2, "h", 1000),
                                                  ReadRequest(3, "h", 33768),
                                                  ReadRequest(4, "h", 66536),
                                                  ReadRequest(5, "h", 99304, 5000)}));
    r.host.Forget();
    Feed(r.engine, Glue({Data(2, a), Data(3, b), Data(4, c), Data(5, d)}), split);
    EXPECT_EQ(r.host.packets, std::vector<Bytes>{CloseRequest(6, "h")});
    Feed(r.engine, Status(6, SSH_FX_OK), split);
    EXPECT_EQ(r.host.events, (std::vector<Event>{Block(r.job, a), Block(r.job, b),
                                                 Block(r.job, c), Block(r.job, d),
                                                 Final(r.job)}));
    EXPECT_TRUE(r.Quiet());
  }
}

// A wide window stops refilling at the range's end; a short block's rest is asked for within
// the range, and the range ends once the rest is in.
TEST(DownloadRange, WideWindowStopsRefillingAtTheRangesEnd) {
  const std::string a(8192, 'a'), b(8192, 'b'), rest(3613, 'e');
  struct Step {
    Bytes reply;
    std::vector<Bytes> sent;
    std::vector<std::string> delivered;
  } steps[] = {
      {Data(2, a), {}, {a}},
      {Data(4, "xyz"), {ReadRequest(5, "h", 16387, 3613)}, {}},
      {Data(3, b), {}, {b, "xyz"}},
      {Data(5, rest), {CloseRequest(6, "h")}, {rest}},
  };
  Range r(8192, 4, 0, 20000);
  Feed(r.engine, Handle(0, "h"));
  EXPECT_EQ(r.host.packets, (std::vector<Bytes>{ReadRequest(2, "h", 0, 8192),
                                                ReadRequest(3, "h", 8192, 8192),
                                                ReadRequest(4, "h", 16384, 3616)}));
  for (const Step& step : steps) {
    r.host.Forget();
    Feed(r.engine, step.reply);
    EXPECT_EQ(r.host.packets, step.sent);
    std::vector<std::string> delivered;
    for (const Event& e : r.host.events) delivered.emplace_back(e.data.begin(), e.data.end());
    EXPECT_EQ(delivered, step.delivered);
  }
  r.host.Forget();
  Feed(r.engine, Status(6, SSH_FX_OK));
  EXPECT_EQ(r.host.events, std::vector<Event>{Final(r.job)});
  EXPECT_TRUE(r.Quiet());
}

// A file that ends inside the range: the range ends well with the bytes there are, as a whole
// download does; the host tells the shortfall from the count.
TEST(DownloadRange, EndOfFileBeforeTheRangesEndEndsItWell) {
  const std::string a(32768, 'a'), b(7232, 'b');
  for (Split split : kSplits) {
    SCOPED_TRACE(Name(split));
    Range r(0, 0, 0, 10 * 32768);
    Feed(r.engine, Handle(0, "h"), split);
    ASSERT_EQ(r.host.packets.size(), 10u);
    EXPECT_EQ(r.host.packets.back(), ReadRequest(11, "h", 9 * 32768));
    r.host.Forget();
    Feed(r.engine, Glue({Data(2, a), Data(3, b)}), split);
    EXPECT_EQ(r.host.packets, std::vector<Bytes>{ReadRequest(12, "h", 40000, 25536)});
    // Statuses 4 to 11 draw ids 13 to 20; the last EOF's id, 21, is the CLOSE's.
    Bytes eofs;
    for (unsigned id = 4; id <= 12; ++id) eofs = Glue({eofs, Status(id, kEof)});
    Feed(r.engine, eofs, split);
    EXPECT_EQ(r.host.packets.back(), CloseRequest(21, "h"));
    Feed(r.engine, Status(21, SSH_FX_OK), split);
    EXPECT_EQ(r.host.events,
              (std::vector<Event>{Block(r.job, a), Block(r.job, b), Final(r.job)}));
    EXPECT_TRUE(r.Quiet());
  }
}

TEST(DownloadRange, WhatItTakes) {
  {
    SCOPED_TRACE("before the version exchange");
    FakeHost host;
    TestEngine engine(&host);
    EXPECT_EQ(engine.ReceiveFileRange("/f", 0, 10, SFTP_DATATYPE_BINARY, 0), nullptr);
    EXPECT_TRUE(host.packets.empty());
  }
  struct Case {
    const char* what;
    SFTP_DATATYPE type;
    unsigned options;
    bool taken;
  } cases[] = {
      {"text", SFTP_DATATYPE_TEXT, 0, false},
      {"an upload's option", SFTP_DATATYPE_BINARY, SFTP_SEND_FSYNC, false},
      {"the file's size", SFTP_DATATYPE_BINARY, SFTP_RECEIVE_FILE_SIZE, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    FakeHost host;
    TestEngine engine(&host);
    Feed(engine, Version(3));
    void* job = engine.ReceiveFileRange("/f", 0, 10, k.type, k.options);
    EXPECT_EQ(job != nullptr, k.taken);
    EXPECT_EQ(host.packets.size(), k.taken ? 1u : 0u);
    if (!k.taken) continue;
    host.Forget();
    Feed(engine, Handle(0, "h"));
    ASSERT_EQ(host.packets.size(), 2u);
    EXPECT_EQ(Reader{host.packets[0]}.u8(), SSH_FXP_FSTAT);
    EXPECT_EQ(host.packets[1], ReadRequest(2, "h", 0, 10));
  }
  {
    SCOPED_TRACE("an empty range: opened and closed, nothing read");
    Range r(0, 0, 100, 0);
    Feed(r.engine, Handle(0, "h"));
    EXPECT_EQ(r.host.packets, std::vector<Bytes>{CloseRequest(1, "h")});
    Feed(r.engine, Status(1, SSH_FX_OK));
    EXPECT_EQ(r.host.events, std::vector<Event>{Final(r.job)});
  }
  {
    SCOPED_TRACE("a range past the top of the offsets reads as far as a whole download");
    Range r(0, 0, 5, ~0ull);
    Feed(r.engine, Handle(0, "h"));
    ASSERT_EQ(r.host.packets.size(), 16u);
    EXPECT_EQ(r.host.packets.back(), ReadRequest(17, "h", 5 + 15 * 32768));
  }
}

// Lowering the end of a running download hands the rest of the file to someone else: no READ
// is sent at or past the new end, not even for a short block's rest, a block held ahead of a gap
// is cut to it, a block straddling it is delivered only up to it, and the download ends well
// once the bytes below it are in, whatever READs past it are still out.
TEST(LimitReceive, NothingAtOrPastTheLoweredEndIsAskedForOrDelivered) {
  const std::string a(8192, 'a'), b(8192, 'b'), c(1000, 'c'), e(8192, 'e');
  for (Split split : kSplits) {
    SCOPED_TRACE(Name(split));
    FakeHost host;
    TestEngine engine(&host);
    engine.SetTransferWindow(8192, 4);
    Feed(engine, Version(3));
    void* job = engine.ReceiveFile("/f", 0, SFTP_DATATYPE_BINARY);
    Feed(engine, Handle(0, "h"), split);
    ASSERT_EQ(host.packets.size(), 5u);  // the OPEN, READs 2 to 5 of 8192 from 0
    host.Forget();
    Feed(engine, Data(3, b), split);  // held: the block at 0 is still out
    EXPECT_EQ(engine.LimitReceive(job, 12000), 1);
    EXPECT_EQ(engine.LimitReceive(job, 20000), 1) << "a higher end changes nothing";
    Feed(engine, Data(4, c), split);  // short, and wholly past the end: no rest is asked for
    EXPECT_TRUE(host.packets.empty());
    Feed(engine, Data(2, a), split);
    EXPECT_EQ(host.packets, std::vector<Bytes>{CloseRequest(6, "h")});
    Feed(engine, Glue({Data(5, e), Status(6, SSH_FX_OK)}), split);
    EXPECT_EQ(host.events, (std::vector<Event>{Block(job, a), Block(job, b.substr(0, 3808)),
                                               Final(job)}));
    EXPECT_TRUE(Quiet(engine));
  }
}

// A block already asked for that arrives across the lowered end, next in line or ahead of a
// gap, is delivered up to the end only.
TEST(LimitReceive, ABlockArrivingAcrossTheEndIsCutToIt) {
  const std::string a(8192, 'a'), b(8192, 'b');
  for (bool in_order : {true, false}) {
    for (Split split : kSplits) {
      SCOPED_TRACE(std::string(in_order ? "in order, " : "ahead of a gap, ") + Name(split));
      Range r(8192, 2, 0, ~0ull);
      Feed(r.engine, Handle(0, "h"), split);  // READs 2 and 3, of 8192 from 0
      r.host.Forget();
      const unsigned long long end = in_order ? 5000 : 12000;
      EXPECT_EQ(r.engine.LimitReceive(r.job, end), 1);
      Feed(r.engine, in_order ? Glue({Data(2, a), Data(3, b)}) : Glue({Data(3, b), Data(2, a)}),
           split);
      EXPECT_EQ(r.host.packets, std::vector<Bytes>{CloseRequest(4, "h")});
      Feed(r.engine, Status(4, SSH_FX_OK), split);
      const std::vector<Event> want =
          in_order ? std::vector<Event>{Block(r.job, a.substr(0, 5000)), Final(r.job)}
                   : std::vector<Event>{Block(r.job, a), Block(r.job, b.substr(0, 12000 - 8192)),
                                        Final(r.job)};
      EXPECT_EQ(r.host.events, want);
      EXPECT_TRUE(r.Quiet());
    }
  }
}

// A short block below the end has its rest asked for up to the end only.
TEST(LimitReceive, AShortBlocksRestStopsAtTheEnd) {
  Range r(8192, 2, 0, ~0ull);
  Feed(r.engine, Handle(0, "h"));
  r.host.Forget();
  EXPECT_EQ(r.engine.LimitReceive(r.job, 10000), 1);
  Feed(r.engine, Data(3, std::string(1000, 'b')));  // 8192 to 9192; its rest is 808 bytes
  EXPECT_EQ(r.host.packets, std::vector<Bytes>{ReadRequest(4, "h", 9192, 808)});
  r.host.Forget();
  Feed(r.engine, Glue({Data(2, std::string(8192, 'a')), Data(4, std::string(808, 'c'))}));
  EXPECT_EQ(r.host.packets, std::vector<Bytes>{CloseRequest(5, "h")});
  Feed(r.engine, Status(5, SSH_FX_OK));
  ASSERT_EQ(r.host.events.size(), 4u);
  EXPECT_EQ(r.host.events.back(), Final(r.job));
}

TEST(LimitReceive, WhatItTakes) {
  {
    SCOPED_TRACE("lowered before the HANDLE to where it starts: opened, closed, nothing read");
    Range r(0, 0, 100, 1000);
    EXPECT_EQ(r.engine.LimitReceive(r.job, 0), 1);  // below the start: the start
    Feed(r.engine, Handle(0, "h"));
    EXPECT_EQ(r.host.packets, std::vector<Bytes>{CloseRequest(1, "h")});
    Feed(r.engine, Status(1, SSH_FX_OK));
    EXPECT_EQ(r.host.events, std::vector<Event>{Final(r.job)});
  }
  {
    SCOPED_TRACE("below what was delivered: the download ends with what it delivered");
    Range r(8192, 2, 0, ~0ull);
    Feed(r.engine, Handle(0, "h"));
    Feed(r.engine, Data(2, std::string(8192, 'a')));
    ASSERT_EQ(r.host.events.size(), 1u);
    r.host.Forget();
    EXPECT_EQ(r.engine.LimitReceive(r.job, 10), 1);
    Feed(r.engine, Data(3, std::string(8192, 'b')));
    EXPECT_EQ(r.host.packets, std::vector<Bytes>{CloseRequest(5, "h")});
    Feed(r.engine, Glue({Data(4, std::string(8192, 'c')), Status(5, SSH_FX_OK)}));
    EXPECT_EQ(r.host.events, std::vector<Event>{Final(r.job)}) << "nothing past the first block";
  }
  FakeHost host;
  TestEngine engine(&host);
  Feed(engine, Version(3));
  void* upload = engine.SendFile("/u", 0, SFTP_DATATYPE_BINARY);
  void* text = engine.ReceiveFile("/t", 0, SFTP_DATATYPE_TEXT);
  void* listing = engine.StartListDirectory("/");
  int local = 0;
  for (void* other : {upload, text, listing, static_cast<void*>(&local), static_cast<void*>(nullptr)})
    EXPECT_EQ(engine.LimitReceive(other, 0), 0);
}

}  // namespace
