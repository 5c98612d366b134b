// A download of one range of a file: no READ reaches past the range, and the transfer ends once
// the range is in or the file ends before it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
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
    engine.HintReceiveSize(job, 1ull << 50);  // a size told: the whole window from the start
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

// A server holding one file: each round answers every READ out, in order, with the file's bytes
// there (at most cap of them) or SSH_FX_EOF, until the CLOSE, which it answers too. It records
// every READ's offset and length, how many READs each round found out, and what the host was
// handed.
struct FileServer {
  std::string file;
  unsigned cap = ~0u;
  std::vector<std::pair<unsigned long long, unsigned>> reads;
  std::vector<unsigned> rounds;
  std::string delivered;
  bool finished_ok = false;

  void Serve(Range& r, Split split) {
    Feed(r.engine, Handle(0, "h"), split);
    for (int round = 0; round < 1000 && !r.host.packets.empty(); ++round) {
      Bytes replies;
      unsigned out = 0;
      for (const Bytes& packet : r.host.packets) {
        Reader in{packet};
        const unsigned type = in.u8(), id = in.u32();
        if (type == SSH_FXP_CLOSE) {
          replies = Glue({replies, Status(id, SSH_FX_OK)});
          continue;
        }
        ASSERT_EQ(type, unsigned{SSH_FXP_READ});
        in.str();
        const unsigned long long offset = in.u64();
        const unsigned length = in.u32();
        reads.emplace_back(offset, length);
        ++out;
        replies = Glue({replies, offset >= file.size()
                                     ? Status(id, kEof)
                                     : Data(id, file.substr(offset, std::min(length, cap)))});
      }
      if (out != 0) rounds.push_back(out);
      for (const Event& e : r.host.events) {
        delivered.append(e.data.begin(), e.data.end());
        if (e.finished) finished_ok = e.result == SFTP_RESULT_OK;
      }
      r.host.Forget();
      Feed(r.engine, replies, split);
    }
    for (const Event& e : r.host.events) {
      delivered.append(e.data.begin(), e.data.end());
      if (e.finished) finished_ok = e.result == SFTP_RESULT_OK;
    }
  }
};

std::string FileOf(unsigned long long size) {
  std::string file(size, '\0');
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>('a' + i * 7 % 26);
  return file;
}

// With the file's size told, no READ asks for a byte at or past the size plus one block: the
// READs below it are cut at it, and one whole block from it notices a file that grew, which is
// then read on to its end. A hint too high ends at the file's end of file, one too low (a file
// that grew, or a start past it) still gets the whole file: the copy is whole whatever the hint.
TEST(HintReceiveSize, NoReadAtOrPastTheSizeAndABlock) {
  using Reads = std::vector<std::pair<unsigned long long, unsigned>>;
  struct Case {
    const char* what;
    unsigned block, requests;
    unsigned long long offset, length, hint, file;
    Reads reads;  // every READ, in order; empty: not checked, only the copy
  } cases[] = {
      {"4 KiB, the protocol's window", 0, 0, 0, ~0ull, 4096, 4096, {{0, 4096}, {4096, 32768}}},
      {"an empty file", 0, 0, 0, ~0ull, 0, 0, {{0, 32768}}},
      {"whole blocks, a wide window", 8192, 8, 0, ~0ull, 16384, 16384,
       {{0, 8192}, {8192, 8192}, {16384, 8192}}},
      {"from an offset", 8192, 8, 1000, ~0ull, 5000, 5000, {{1000, 4000}, {5000, 8192}}},
      {"a range ending below the hint", 0, 0, 0, 1000, 4096, 4096, {{0, 1000}}},
      {"a file shorter than the hint", 0, 0, 0, ~0ull, 70000, 4096,
       {{0, 32768}, {32768, 32768}, {65536, 4464}, {70000, 32768}, {4096, 28672}}},
      {"a file that grew by a block and more", 8192, 8, 0, ~0ull, 4096, 50000, {}},
      {"a file that grew inside the block past the hint", 8192, 8, 0, ~0ull, 4096, 6000, {}},
      {"a hint below the start", 0, 0, 100, ~0ull, 50, 40000, {}},
  };
  for (const Case& k : cases) {
    for (Split split : kSplits) {
      SCOPED_TRACE(std::string(k.what) + ", " + Name(split));
      Range r(k.block, k.requests, k.offset, k.length);
      EXPECT_EQ(r.engine.HintReceiveSize(r.job, k.hint), 1);
      FileServer server;
      server.file = FileOf(k.file);
      server.Serve(r, split);
      if (!k.reads.empty()) {
        EXPECT_EQ(server.reads, k.reads);
      }
      const unsigned long long end = std::min<unsigned long long>(
          k.file, k.length == ~0ull ? ~0ull : k.offset + k.length);
      EXPECT_EQ(server.delivered, server.file.substr(k.offset, end - k.offset));
      EXPECT_TRUE(server.finished_ok);
      EXPECT_TRUE(r.Quiet());
    }
  }
}

// A grown file's bytes past the hint lift it: reading goes on past the block at the hint.
TEST(HintReceiveSize, AFileThatGrewIsReadOn) {
  const std::string a(4096, 'a'), g(8192, 'g');
  for (Split split : kSplits) {
    SCOPED_TRACE(Name(split));
    Range r(8192, 4, 0, ~0ull);
    EXPECT_EQ(r.engine.HintReceiveSize(r.job, 4096), 1);
    Feed(r.engine, Handle(0, "h"), split);
    EXPECT_EQ(r.host.packets,
              (std::vector<Bytes>{ReadRequest(2, "h", 0, 4096), ReadRequest(3, "h", 4096, 8192)}));
    r.host.Forget();
    Feed(r.engine, Data(2, a), split);
    EXPECT_TRUE(r.host.packets.empty()) << "nothing past the block at the hint";
    Feed(r.engine, Data(3, g), split);
    ASSERT_FALSE(r.host.packets.empty());
    EXPECT_EQ(r.host.packets.front(), ReadRequest(4, "h", 12288, 8192));
  }
}

// Under a wide window a download of unknown size starts with 2 READs and adds one for each block
// that comes whole, up to the window, doubling them each round trip: a small file costs 2 READs
// and a short block's rest, not a window of READs past its end. A server answering below the
// block size widens it as well, each answer as long as the last short one counting as whole.
TEST(DownloadRamp, ReadsWidenFromTwoToTheWindow) {
  using Reads = std::vector<std::pair<unsigned long long, unsigned>>;
  struct Case {
    const char* what;
    unsigned long long file;
    unsigned cap;
    Reads reads;                  // every READ, in order; empty: not checked
    std::vector<unsigned> rounds;  // READs out in each round trip
  } cases[] = {
      {"an empty file", 0, ~0u, {{0, 8192}, {8192, 8192}}, {2}},
      {"4 KiB", 4096, ~0u, {{0, 8192}, {8192, 8192}, {4096, 4096}}, {2, 1}},
      {"40 blocks", 40 * 8192, ~0u, {}, {2, 4, 8, 16, 16, 10}},
      {"a server answering 2000 bytes at most", 60000, 2000, {}, {2, 3, 6, 12, 12, 6, 4, 1}},
  };
  for (const Case& k : cases) {
    for (Split split : kSplits) {
      SCOPED_TRACE(std::string(k.what) + ", " + Name(split));
      Range r(8192, 16, 0, ~0ull);
      FileServer server;
      server.file = FileOf(k.file);
      server.cap = k.cap;
      server.Serve(r, split);
      if (!k.reads.empty()) {
        EXPECT_EQ(server.reads, k.reads);
      }
      EXPECT_EQ(server.rounds, k.rounds);
      EXPECT_EQ(server.delivered, server.file);
      EXPECT_TRUE(server.finished_ok);
      EXPECT_TRUE(r.Quiet());
    }
  }
}

// The size an FSTAT of SFTP_RECEIVE_FILE_SIZE brings is a hint from its answer on: the ramp's
// 2 READs widen to the window up to it, and nothing past it and a block is asked for.
TEST(HintReceiveSize, TheFstatsSizeIsAHint) {
  const std::string a(8192, 'a'), b(8192, 'b'), c(3616, 'c');
  Bytes size_attrs = Writer().u32(SSH_FILEXFER_ATTR_SIZE).u64(20000).body;
  for (Split split : kSplits) {
    SCOPED_TRACE(Name(split));
    FakeHost host;
    TestEngine engine(&host);
    engine.SetTransferWindow(8192, 8);
    Feed(engine, Version(3));
    void* job = engine.ReceiveFile("/f", 0, SFTP_DATATYPE_BINARY, SFTP_RECEIVE_FILE_SIZE);
    host.Forget();
    Feed(engine, Handle(0, "h"), split);
    ASSERT_EQ(host.packets.size(), 3u);  // the FSTAT under id 1, READs 2 and 3
    EXPECT_EQ(host.packets[2], ReadRequest(3, "h", 8192, 8192));
    host.Forget();
    Feed(engine, Attrs(1, size_attrs), split);  // draws id 4
    EXPECT_EQ(host.packets, (std::vector<Bytes>{ReadRequest(5, "h", 16384, 3616),
                                                ReadRequest(6, "h", 20000, 8192)}));
    host.Forget();
    Feed(engine, Glue({Data(2, a), Data(3, b), Data(5, c)}), split);
    EXPECT_TRUE(host.packets.empty());
    Feed(engine, Status(6, kEof), split);
    EXPECT_EQ(host.packets, std::vector<Bytes>{CloseRequest(7, "h")});
    Feed(engine, Status(7, SSH_FX_OK), split);
    EXPECT_EQ(host.events,
              (std::vector<Event>{Block(job, a), Block(job, b), Block(job, c), Final(job)}));
    EXPECT_TRUE(Quiet(engine));
  }
}

TEST(HintReceiveSize, WhatItTakes) {
  FakeHost host;
  TestEngine engine(&host);
  Feed(engine, Version(3));
  void* binary = engine.ReceiveFile("/b", 0, SFTP_DATATYPE_BINARY);
  void* range = engine.ReceiveFileRange("/r", 0, 10, SFTP_DATATYPE_BINARY, 0);
  void* upload = engine.SendFile("/u", 0, SFTP_DATATYPE_BINARY);
  void* text = engine.ReceiveFile("/t", 0, SFTP_DATATYPE_TEXT);
  void* listing = engine.StartListDirectory("/");
  EXPECT_EQ(engine.HintReceiveSize(binary, 5), 1);
  EXPECT_EQ(engine.HintReceiveSize(range, 5), 1);
  for (void* other : {upload, text, listing, static_cast<void*>(nullptr)})
    EXPECT_EQ(engine.HintReceiveSize(other, 5), 0);
  Feed(engine, Handle(0, "h"));  // the first READs are out: too late
  EXPECT_EQ(engine.HintReceiveSize(binary, 5), 0);
}

}  // namespace
