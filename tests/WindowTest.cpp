// The wide transfer window: the server's limits asked for at the version exchange, READs and
// WRITEs of the window's block refilled one for one, and listings reading ahead.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "FakeHost.h"
#include "Replies.h"

namespace {

constexpr unsigned kEof = 1, kNoSuchFile = 2, kUnsupported = 8;
constexpr unsigned kFileMode = 0x81a4, kLinkMode = 0xa1ff;

const Extensions kOffersLimits = {{"limits@openssh.com", "1"}};

struct Limits {
  unsigned long long packet = 0, read = 0, write = 0, handles = 0;
};

Bytes LimitsRequest(unsigned id) {
  return Writer().u8(200).u32(id).str("limits@openssh.com").Framed();
}
Bytes LimitsReply(unsigned id, const Limits& l) {
  return Writer().u8(201).u32(id).u64(l.packet).u64(l.read).u64(l.write).u64(l.handles).Framed();
}

Event VersionEvent(unsigned version, const Limits& l = {}, const std::string& newline = "\r\n") {
  Event e;
  e.action = SFTP_ACTION_INIT_VERSION;
  e.version = version;
  e.text = newline;
  e.has_text = true;
  e.limits[0] = l.packet;
  e.limits[1] = l.read;
  e.limits[2] = l.write;
  e.limits[3] = l.handles;
  return e;
}

// An engine with a window set before the version exchange, past it; a server offering the
// limits answers them with limits. The request counter then stands at 1, else at 0.
struct Windowed : Session {
  explicit Windowed(unsigned block, unsigned requests, const Limits* limits = nullptr,
                    unsigned version = 3)
      : Session(Unstarted{}) {
    engine.SetTransferWindow(block, requests);
    Exchange(version, limits ? kOffersLimits : Extensions{});
    if (limits) {
      Feed(engine, LimitsReply(0, *limits));
      host.Forget();
    }
  }
};

TEST(Window, LimitsAreAskedForOnlyUnderAWideWindowTheServerOffersThemFor) {
  struct Case {
    const char* what;
    unsigned block, requests;
    bool offered;
    bool asked;
  } cases[] = {
      {"protocol window, limits offered", 0, 0, true, false},
      {"wide window, limits not offered", 0, 8, false, false},
      {"wide block, limits offered", 65536, 0, true, true},
      {"wide requests, limits offered", 0, 8, true, true},
  };
  const Limits limits{262144, 261120, 261120, 64};
  for (const Case& k : cases) {
    for (Split split : kSplits) {
      SCOPED_TRACE(testing::Message() << k.what << ", " << Name(split));
      FakeHost host;
      TestEngine engine(&host);
      engine.SetTransferWindow(k.block, k.requests);
      Extensions extensions = {{"newline", "\n"}};
      if (k.offered) extensions.push_back(kOffersLimits.front());
      Feed(engine, Version(3, extensions), split);
      if (!k.asked) {
        EXPECT_TRUE(host.packets.empty());
        EXPECT_EQ(host.events, std::vector<Event>{VersionEvent(3, {}, "\n")});
        if (k.requests != 0) continue;
        // The protocol's window, whatever the server offers: a batch of 16 READs of 32768.
        engine.ReceiveFile("/f", 0, SFTP_DATATYPE_BINARY);
        host.Forget();
        Feed(engine, Handle(0, "h"));
        std::vector<Bytes> batch;
        for (unsigned i = 0; i < 16; ++i) batch.push_back(ReadRequest(2 + i, "h", 32768ull * i));
        EXPECT_EQ(host.packets, batch);
        continue;
      }
      // The exchange is done only once the answer is in.
      EXPECT_EQ(host.packets, std::vector<Bytes>{LimitsRequest(0)});
      EXPECT_TRUE(host.events.empty());
      Feed(engine, Status(7, SSH_FX_OK), split);  // answers nothing that was asked
      EXPECT_TRUE(host.events.empty());
      Feed(engine, LimitsReply(0, limits), split);
      EXPECT_EQ(host.events, std::vector<Event>{VersionEvent(3, limits, "\n")});
      EXPECT_EQ(host.packets.size(), 1u);
      // Requests go on from the next id.
      engine.GetRealPath(".");
      ASSERT_EQ(host.packets.size(), 2u);
      Reader realpath{host.packets[1]};
      EXPECT_EQ(realpath.u8(), SSH_FXP_REALPATH);
      EXPECT_EQ(realpath.u32(), 1u);
    }
  }
}

// Whatever answers the limits request ends the exchange; only a whole EXTENDED_REPLY tells
// limits, each 0 meaning unknown, and the blocks follow what is known.
TEST(Window, TheLimitsAnswerDecidesTheInitEventAndTheBlocks) {
  const Bytes cut = [] {
    Bytes whole = LimitsReply(0, {1 << 20, 1 << 20, 1 << 20, 9});
    Bytes shorter(whole.begin(), whole.end() - 1);
    shorter[3] = static_cast<unsigned char>(shorter[3] - 1);
    return shorter;
  }();
  struct Case {
    const char* what;
    Bytes answer;
    Limits reported;
    unsigned read_block;
  } cases[] = {
      {"limits", LimitsReply(0, {300000, 200000, 100000, 16}), {300000, 200000, 100000, 16},
       200000},
      {"unsupported", Status(0, kUnsupported), {}, 32768},
      {"cut short", cut, {}, 32768},
      {"all unknown", LimitsReply(0, {}), {}, 32768},
      {"only the packet", LimitsReply(0, {100000, 0, 0, 0}), {100000, 0, 0, 0}, 100000 - 13},
      {"a DATA", Data(0, "x"), {}, 32768},
  };
  for (const Case& k : cases) {
    for (bool glued : {false, true}) {
      SCOPED_TRACE(testing::Message() << k.what << (glued ? ", glued to the VERSION" : ""));
      FakeHost host;
      TestEngine engine(&host);
      engine.SetTransferWindow(1 << 20, 4);
      if (glued) {
        Feed(engine, Glue({Version(3, kOffersLimits), k.answer}));
      } else {
        Feed(engine, Version(3, kOffersLimits));
        Feed(engine, k.answer);
      }
      EXPECT_EQ(host.events, std::vector<Event>{VersionEvent(3, k.reported)});
      host.Forget();
      engine.ReceiveFile("/f", 0, SFTP_DATATYPE_BINARY);
      Feed(engine, Handle(1, "h"));
      ASSERT_EQ(host.packets.size(), 3u);  // the OPEN, and the 2 READs a ramp starts with
      EXPECT_EQ(host.packets[1], ReadRequest(3, "h", 0, k.read_block));
    }
  }
}

// The first READ and the first data request of a window of 1 MiB blocks, whatever the limits.
TEST(Window, BlocksStayWithinTheServersLimits) {
  struct Case {
    const char* what;
    unsigned block;
    bool offered;
    Limits limits;
    unsigned read, write;  // the handle is "h": a WRITE takes 26 bytes beside its data
  } cases[] = {
      {"not offered", 262144, false, {}, 32768, 32768},
      {"OpenSSH's", 262144, true, {262144, 261120, 261120, 64}, 261120, 261120},
      {"host's block is smaller", 16384, true, {262144, 261120, 261120, 64}, 16384, 16384},
      {"only the packet", 262144, true, {65536, 0, 0, 0}, 65536 - 13, 65536 - 26},
      {"only the lengths", 262144, true, {0, 100000, 50000, 0}, 100000, 50000},
      {"tiny lengths", 262144, true, {0, 10, 10, 0}, 64, 64},
      {"beyond 256 KiB", 1 << 20, true, {2 << 20, 1 << 20, 1 << 20, 0}, 1 << 20, 1 << 20},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Windowed s(k.block, 2, k.offered ? &k.limits : nullptr);
    const unsigned first = k.offered ? 1 : 0;
    s.engine.ReceiveFile("/f", 0, SFTP_DATATYPE_BINARY);
    Feed(s.engine, Handle(first, "h"));
    ASSERT_EQ(s.host.packets.size(), 3u);
    EXPECT_EQ(s.host.packets[1], ReadRequest(first + 2, "h", 0, k.read));
    EXPECT_EQ(s.host.packets[2], ReadRequest(first + 3, "h", k.read, k.read));

    s.host.Forget();
    std::vector<unsigned> asked;
    s.host.answer = [&asked](CSftpSubsystemEvent* e) {
      auto* r = static_cast<CSftpReadFileEvent*>(e);
      if (e->action == SFTP_ACTION_SEND_FILE && r->buffer) {
        asked.push_back(r->length);
        std::memset(r->buffer, 'w', r->length);  // the whole area is ours to fill
      }
      return static_cast<unsigned char>(1);
    };
    s.engine.SendFile("/u", 0, SFTP_DATATYPE_BINARY);
    Feed(s.engine, Handle(first + 4, "h"));
    EXPECT_EQ(asked, (std::vector<unsigned>{k.write, k.write}));
    ASSERT_EQ(s.host.packets.size(), 3u);
    const Bytes write = Writer().u8(SSH_FXP_WRITE).u32(first + 6).str("h").u64(0)
                            .str(std::string(k.write, 'w')).Framed();
    EXPECT_EQ(s.host.packets[1], write);
    if (k.limits.packet != 0) {
      EXPECT_LE(s.host.packets[1].size(), k.limits.packet);
    }
  }
}

// SetTransferWindow's zeros and excess: a block of 0 is 32768 bytes, 0 requests are 64, and
// beyond 16 MiB and 1024 requests the window stays at those.
TEST(Window, ZerosAndExcessTakeTheirDocumentedValues) {
  const Limits roomy{64u << 20, 64u << 20, 64u << 20, 0};
  struct Case {
    const char* what;
    unsigned block, requests;
    bool limits;
    unsigned read_length, reads_out;
  } cases[] = {
      {"block 0", 0, 3, false, 32768, 3},
      {"requests 0", 8192, 0, false, 8192, 64},
      {"1024 requests", 8192, 1024, false, 8192, 1024},
      {"more than 1024 requests", 8192, 1025, false, 8192, 1024},
      {"far more than 1024 requests", 8192, 100000, false, 8192, 1024},
      {"a block of 16 MiB", 16u << 20, 1, true, 16u << 20, 1},
      {"a block above 16 MiB", (16u << 20) + 1, 1, true, 16u << 20, 1},
      {"a block of 4 GiB less one", 0xFFFFFFFFu, 1, true, 16u << 20, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Windowed s(k.block, k.requests, k.limits ? &roomy : nullptr);
    const unsigned first = k.limits ? 1 : 0;
    void* job = s.engine.ReceiveFile("/f", 0, SFTP_DATATYPE_BINARY);
    ASSERT_NE(job, nullptr);
    s.engine.HintReceiveSize(job, 1ull << 50);  // a size told: the whole window from the start
    s.host.Forget();
    Feed(s.engine, Handle(first, "h"));
    ASSERT_EQ(s.host.packets.size(), k.reads_out);
    unsigned long long offset = 0;
    for (const Bytes& packet : s.host.packets) {
      Reader r{packet};
      ASSERT_EQ(r.u8(), unsigned{SSH_FXP_READ});
      r.u32();
      EXPECT_EQ(r.str(), "h");
      EXPECT_EQ(r.u64(), offset);
      EXPECT_EQ(r.u32(), k.read_length);
      offset += k.read_length;
    }
  }
}

// A DATA reply of a block above 256 KiB passes the framing once such a block is asked for.
TEST(Window, FramingTakesTheLargestDataReplyAskedFor) {
  const Limits limits{2 << 20, 1 << 20, 1 << 20, 0};
  for (Split split : kSplits) {
    SCOPED_TRACE(Name(split));
    Windowed s(1 << 20, 1, &limits);
    void* job = s.engine.ReceiveFile("/f", 0, SFTP_DATATYPE_BINARY);
    Feed(s.engine, Handle(1, "h"));
    const std::string block(1 << 20, 'd');
    Feed(s.engine, Data(3, block), split);
    ASSERT_FALSE(s.host.events.empty());
    EXPECT_EQ(s.host.events[0].action, SFTP_ACTION_RECEIVE_FILE);
    EXPECT_EQ(s.host.events[0].transfer, job);
    EXPECT_EQ(s.host.events[0].length, 1u << 20);
    EXPECT_EQ(s.host.packets.back(), ReadRequest(4, "h", 1 << 20, 1 << 20));
  }
}

// Each answer brings exactly the READs that keep the window full: one for a block, the rest of
// a short block and none beside it, none for a block held ahead of a gap beyond the window.
TEST(Window, DownloadRefillsOneForOne) {
  Windowed s(8192, 4);
  void* job = s.engine.ReceiveFile("/f", 0, SFTP_DATATYPE_BINARY);
  s.engine.HintReceiveSize(job, 1ull << 50);  // a size told: the whole window from the start
  s.host.Forget();
  Feed(s.engine, Handle(0, "h"));
  EXPECT_EQ(s.host.packets, (std::vector<Bytes>{
                                ReadRequest(2, "h", 0, 8192), ReadRequest(3, "h", 8192, 8192),
                                ReadRequest(4, "h", 16384, 8192), ReadRequest(5, "h", 24576, 8192)}));
  const std::string a(8192, 'a'), b(8192, 'b'), c(8192, 'c');
  struct Step {
    Bytes reply;
    std::vector<Bytes> sent;
    std::vector<std::string> delivered;
  } steps[] = {
      {Data(2, a), {ReadRequest(6, "h", 32768, 8192)}, {a}},
      // Held ahead of id 3: nothing is asked beyond 4 blocks above the lowest READ out, 8192.
      {Data(4, c), {}, {}},
      {Data(3, b), {ReadRequest(7, "h", 40960, 8192), ReadRequest(8, "h", 49152, 8192)}, {b, c}},
      // Short: the rest under a new id fills the window by itself.
      {Data(5, "xyz"), {ReadRequest(9, "h", 24576 + 3, 8192 - 3)}, {"xyz"}},
      {Status(6, kEof), {}, {}},
      {Status(7, kEof), {}, {}},
      {Status(8, kEof), {}, {}},
      {Status(9, kEof), {CloseRequest(13, "h")}, {}},
  };
  for (const Step& step : steps) {
    s.host.Forget();
    Feed(s.engine, step.reply);
    EXPECT_EQ(s.host.packets, step.sent);
    std::vector<std::string> delivered;
    for (const Event& e : s.host.events) delivered.emplace_back(e.data.begin(), e.data.end());
    EXPECT_EQ(delivered, step.delivered);
  }
  s.host.Forget();
  Feed(s.engine, Status(13, SSH_FX_OK));
  EXPECT_EQ(s.host.events, std::vector<Event>{TransferEnd(SFTP_ACTION_RECEIVE_FILE, job, 0)});
  EXPECT_TRUE(s.Quiet());
}

// A server answering the READs out in any order and short: the file arrives whole and in order,
// never more than the window's READs are out, and what is held stays below the window's size.
TEST(Window, DownloadReassemblesTheFileAtAnyWindow) {
  struct Case {
    unsigned block, requests;
  } windows[] = {{4096, 1}, {4096, 7}, {1000, 64}, {32768, 40}};
  std::mt19937 rng(3);
  for (const Case& w : windows) {
    for (unsigned long long size : {0ull, 4095ull, 4096ull * 7, 300000ull}) {
      for (bool shuffled : {false, true}) {
        for (bool short_reads : {false, true}) {
          SCOPED_TRACE(testing::Message() << w.block << " x " << w.requests << ", " << size
                                          << " bytes" << (shuffled ? ", shuffled" : "")
                                          << (short_reads ? ", short reads" : ""));
          std::string file(size, '\0');
          for (char& ch : file) ch = static_cast<char>(rng());
          Windowed s(w.block, w.requests);
          s.engine.ReceiveFile("/f", 0, SFTP_DATATYPE_BINARY);
          struct Read {
            unsigned id;
            unsigned long long offset;
            unsigned length;
          };
          std::vector<Read> out;
          std::string received;
          unsigned long long delivered = 0;
          size_t seen = 0;
          Feed(s.engine, Handle(0, "h"));
          for (;;) {
            for (; seen < s.host.packets.size(); ++seen) {
              Reader r{s.host.packets[seen]};
              if (r.u8() != SSH_FXP_READ) continue;
              Read read{r.u32(), 0, 0};
              r.str();
              read.offset = r.u64();
              read.length = r.u32();
              EXPECT_LE(read.length, w.block);
              // What a server can make the engine hold lies below this.
              EXPECT_LE(read.offset + read.length, delivered + 1ull * w.requests * w.block);
              out.push_back(read);
            }
            EXPECT_LE(out.size(), w.requests);
            if (out.empty() || HasFailure()) break;
            const size_t pick =
                shuffled ? std::uniform_int_distribution<size_t>(0, out.size() - 1)(rng) : 0;
            const Read read = out[pick];
            out.erase(out.begin() + static_cast<long>(pick));
            if (read.offset >= size) {
              Feed(s.engine, Status(read.id, kEof));
              continue;
            }
            unsigned n = static_cast<unsigned>(std::min<unsigned long long>(read.length, size - read.offset));
            if (short_reads) n = std::uniform_int_distribution<unsigned>(1, n)(rng);
            const size_t before = s.host.events.size();
            Feed(s.engine, Data(read.id, file.substr(read.offset, n)));
            for (size_t i = before; i < s.host.events.size(); ++i) {
              received.append(s.host.events[i].data.begin(), s.host.events[i].data.end());
              delivered += s.host.events[i].raw_length;
            }
          }
          // The CLOSE is the last packet; answer it.
          Reader close{s.host.packets.back()};
          ASSERT_EQ(close.u8(), SSH_FXP_CLOSE);
          Feed(s.engine, Status(close.u32(), SSH_FX_OK));
          EXPECT_TRUE(received == file) << received.size() << " of " << file.size() << " bytes";
          EXPECT_EQ(s.host.events.back().result, 0);
          EXPECT_TRUE(s.host.events.back().finished);
          EXPECT_TRUE(s.Quiet());
          if (HasFailure()) return;
        }
      }
    }
  }
}

// Version 4 text keeps one READ of 32768 bytes out, whatever the window.
TEST(Window, ServerSideTextStaysSerial) {
  Windowed s(65536, 8, nullptr, 4);
  s.engine.ReceiveFile("/f", 0, SFTP_DATATYPE_TEXT);
  s.host.Forget();
  Feed(s.engine, Handle(0, "h"));
  EXPECT_EQ(s.host.packets, std::vector<Bytes>{ReadRequest(2, "h", 0)});
  s.host.Forget();
  Feed(s.engine, Data(2, "abc"));
  EXPECT_EQ(s.host.packets, std::vector<Bytes>{ReadRequest(3, "h", 3, 32768 - 3)});
}

Bytes Write(unsigned id, unsigned long long offset, const std::string& data) {
  return Writer().u8(SSH_FXP_WRITE).u32(id).str("h").u64(offset).str(data).Framed();
}

Event UploadEvent(SFTP_ACTION action, void* job, unsigned length, bool has_buffer) {
  Event e;
  e.action = action;
  e.transfer = job;
  e.length = length;
  e.has_buffer = has_buffer;
  return e;
}

// Every acknowledgement brings one progress step of a block and one data request of a block,
// in an area the host fills to its end; the end of the data closes once every WRITE is in.
TEST(Window, UploadRefillsOneForOneWithLargeAreas) {
  const Limits limits{262144, 261120, 261120, 0};
  constexpr unsigned kBlock = 261120;
  Windowed s(262144, 3, &limits);
  unsigned supplied = 0;
  const unsigned kBlocks = 5;
  s.host.answer = [&](CSftpSubsystemEvent* e) {
    auto* r = static_cast<CSftpReadFileEvent*>(e);
    if (e->action != SFTP_ACTION_SEND_FILE || !r->buffer) return static_cast<unsigned char>(1);
    if (supplied == kBlocks) {
      r->finished = true;
    } else {
      std::memset(r->buffer, 'a' + static_cast<int>(supplied++), r->length);
    }
    return static_cast<unsigned char>(1);
  };
  void* job = s.engine.SendFile("/u", 0, SFTP_DATATYPE_BINARY);
  s.host.Forget();
  const Event request = UploadEvent(SFTP_ACTION_SEND_FILE, job, kBlock, true);
  const Event progress = UploadEvent(SFTP_ACTION_SEND_PROGRESS, job, kBlock, false);
  auto block = [](unsigned i) { return std::string(kBlock, static_cast<char>('a' + i)); };

  Feed(s.engine, Handle(1, "h"));
  EXPECT_EQ(s.host.events, std::vector<Event>(3, request));
  EXPECT_EQ(s.host.packets, (std::vector<Bytes>{Write(3, 0, block(0)), Write(4, kBlock, block(1)),
                                                Write(5, 2 * kBlock, block(2))}));
  struct Step {
    unsigned ack;
    std::vector<Event> events;
    std::vector<Bytes> sent;
  } steps[] = {
      {3, {progress, request}, {Write(7, 3 * kBlock, block(3))}},
      {4, {progress, request}, {Write(9, 4 * kBlock, block(4))}},
      {5, {progress, request}, {CloseRequest(11, "h")}},  // the data ends
      {7, {UploadEvent(SFTP_ACTION_SEND_PROGRESS, job, 2 * kBlock, false)}, {}},
      {9, {UploadEvent(SFTP_ACTION_SEND_PROGRESS, job, 0, false)}, {}},
      {11,
       {UploadEvent(SFTP_ACTION_SEND_PROGRESS, job, 0, false),
        TransferEnd(SFTP_ACTION_SEND_FILE, job, 0)},
       {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.ack);
    s.host.Forget();
    Feed(s.engine, Status(step.ack, SSH_FX_OK));
    EXPECT_EQ(s.host.events, step.events);
    EXPECT_EQ(s.host.packets, step.sent);
  }
  EXPECT_TRUE(s.Quiet());
}

// The host may not claim more bytes of the engine's area than it holds, at any block size.
TEST(Window, UploadLengthBeyondTheLargeAreaFails) {
  const Limits limits{0, 100000, 100000, 0};
  Windowed s(1 << 20, 2, &limits);
  s.host.answer = [](CSftpSubsystemEvent* e) {
    auto* r = static_cast<CSftpReadFileEvent*>(e);
    if (e->action == SFTP_ACTION_SEND_FILE && r->buffer) r->length = 100001;
    return static_cast<unsigned char>(1);
  };
  s.engine.SendFile("/u", 0, SFTP_DATATYPE_BINARY);
  s.host.Forget();
  Feed(s.engine, Handle(1, "h"));
  EXPECT_EQ(s.host.packets, std::vector<Bytes>{CloseRequest(3, "h")});
}

Bytes OpenDir(unsigned id) { return Writer().u8(SSH_FXP_OPENDIR).u32(id).str("/d").Framed(); }
Bytes ReadDir(unsigned id) { return Writer().u8(SSH_FXP_READDIR).u32(id).str("h").Framed(); }
Bytes Stat(unsigned id, const std::string& path) {
  return Writer().u8(SSH_FXP_STAT).u32(id).str(path).Framed();
}
Bytes Names(unsigned id, const std::vector<std::pair<std::string, unsigned>>& entries) {
  std::vector<NameEntry> list;
  for (const auto& [name, mode] : entries)
    list.push_back({name, "", Writer().u32(SSH_FILEXFER_ATTR_PERMISSIONS).u32(mode).body});
  return Name(id, 3, list);
}
Event Entry(const std::string& name, unsigned mode, bool is_link = false) {
  Event e;
  e.action = SFTP_ACTION_LIST_DIRECTORY;
  e.text = name;
  e.has_text = true;
  e.permissions = mode;
  e.is_link = is_link;
  e.fields = SFTP_FIELD_PERMISSIONS;
  return e;
}
Event ListingEnd(int result) {
  Event e;
  e.action = SFTP_ACTION_LIST_DIRECTORY;
  e.result = result;
  e.finished = true;
  return e;
}

enum class Feeding { PerReply, Glued, ByteByByte };
void Serve(Windowed& s, const std::vector<Bytes>& replies, Feeding how) {
  if (how == Feeding::Glued) {
    Bytes all;
    for (const Bytes& r : replies) all.insert(all.end(), r.begin(), r.end());
    Feed(s.engine, all);
    return;
  }
  for (const Bytes& r : replies)
    Feed(s.engine, r, how == Feeding::ByteByByte ? Split::ByteByByte : Split::Whole);
}

// Three READDIRs out on the handle; answers that overtake an earlier one wait for it, the end
// of the directory closes it once, and the READDIRs past the end are answered with EOF.
TEST(Window, ListingReadsAheadAndReportsInTheServersOrder) {
  // Declares two entries and holds one.
  const Bytes cut_name = Writer().u8(SSH_FXP_NAME).u32(4).u32(2).str("b").str("")
                             .u32(SSH_FILEXFER_ATTR_PERMISSIONS).u32(kFileMode).Framed();
  struct Case {
    const char* what;
    std::vector<Bytes> replies;
    std::vector<Bytes> packets;
    std::vector<Event> events;
  } cases[] = {
      {"in order",
       {Names(3, {{"a", kFileMode}}), Names(4, {{"b", kFileMode}}),
        Status(5, kEof), Status(6, kEof), Status(7, kEof), Status(10, SSH_FX_OK)},
       {ReadDir(6), ReadDir(7), CloseRequest(10, "h")},
       {Entry("a", kFileMode), Entry("b", kFileMode), ListingEnd(0)}},
      {"a NAME overtakes an earlier one",
       {Names(4, {{"b", kFileMode}}), Names(3, {{"a", kFileMode}}),
        Status(5, kEof), Status(7, kEof), Status(8, kEof), Status(11, SSH_FX_OK)},
       {ReadDir(7), ReadDir(8), CloseRequest(11, "h")},
       {Entry("a", kFileMode), Entry("b", kFileMode), ListingEnd(0)}},
      {"the end overtakes a NAME",
       {Status(4, kEof), Status(5, kEof), Names(3, {{"a", kFileMode}}),
        Status(8, SSH_FX_OK)},
       {CloseRequest(8, "h")},
       {Entry("a", kFileMode), ListingEnd(0)}},
      // A server that read the directory in another order than the READDIRs came.
      {"a NAME behind the end",
       {Names(4, {{"b", kFileMode}}), Status(3, kEof), Status(5, kEof),
        Status(8, SSH_FX_OK)},
       {CloseRequest(8, "h")},
       {Entry("b", kFileMode), ListingEnd(0)}},
      {"a NAME cut short behind the end",
       {Status(3, kEof), cut_name, Status(5, kEof), Status(8, SSH_FX_OK)},
       {CloseRequest(8, "h")},
       {Entry("b", kFileMode), ListingEnd(8)}},
      {"a failure behind the end",
       {Status(3, kEof), Status(4, 4), Status(5, 4), Status(8, SSH_FX_OK)},
       {CloseRequest(8, "h")},
       {ListingEnd(0)}},
      {"a failure before the end",
       {Status(4, kEof), Status(3, 4), Status(5, kEof), Status(8, SSH_FX_OK)},
       {CloseRequest(8, "h")},
       {ListingEnd(8)}},
  };
  for (const Case& k : cases) {
    for (Feeding how : {Feeding::PerReply, Feeding::Glued, Feeding::ByteByByte}) {
      SCOPED_TRACE(testing::Message() << k.what << ", feeding " << static_cast<int>(how));
      Windowed s(0, 3);
      s.engine.ListDirectory("/d");
      // Two NAMEs in order widen the READDIRs out from one to the window's three: 3, 4 and 5.
      std::vector<Bytes> replies{Handle(0, "h"), Names(1, {{"p", kFileMode}}),
                                 Names(2, {{"q", kFileMode}})};
      replies.insert(replies.end(), k.replies.begin(), k.replies.end());
      std::vector<Bytes> packets{OpenDir(0), ReadDir(1), ReadDir(2), ReadDir(3), ReadDir(4),
                                 ReadDir(5)};
      packets.insert(packets.end(), k.packets.begin(), k.packets.end());
      std::vector<Event> events{Entry("p", kFileMode), Entry("q", kFileMode)};
      events.insert(events.end(), k.events.begin(), k.events.end());
      Serve(s, replies, how);
      EXPECT_EQ(s.host.packets, packets);
      EXPECT_EQ(s.host.events, events);
      EXPECT_TRUE(s.Quiet());
    }
  }
}

// Under a wide window a listing starts with one READDIR and adds one for each NAME that brings
// entries, up to the window, doubling them each round trip: a small directory is sent a few
// READDIRs past its end, not the window's 64. A server answers, each round, every READDIR out in
// order: a NAME of one entry while the directory lasts, then SSH_FX_EOF.
TEST(Window, ListingReadDirsWidenFromOne) {
  struct Case {
    unsigned names;
    std::vector<unsigned> rounds;  // READDIRs out in each round trip
  } cases[] = {
      {0, {1}}, {1, {1, 2}}, {2, {1, 2, 2}}, {20, {1, 2, 4, 8, 16, 10}},
      {200, {1, 2, 4, 8, 16, 32, 64, 64, 64, 9}},
  };
  for (const Case& k : cases) {
    for (Split split : kSplits) {
      SCOPED_TRACE(testing::Message() << k.names << " NAMEs, " << Name(split));
      Windowed s(0, 64);
      s.engine.ListDirectory("/d");
      s.host.Forget();
      Feed(s.engine, Handle(0, "h"), split);
      unsigned served = 0;
      std::vector<unsigned> rounds;
      for (int round = 0; round < 100 && !s.host.packets.empty(); ++round) {
        Bytes replies;
        unsigned out = 0;
        for (const Bytes& packet : s.host.packets) {
          Reader in{packet};
          const unsigned type = in.u8(), id = in.u32();
          if (type == SSH_FXP_CLOSE) {
            replies = Glue({replies, Status(id, SSH_FX_OK)});
            continue;
          }
          ASSERT_EQ(type, unsigned{SSH_FXP_READDIR});
          ++out;
          replies = Glue({replies, served < k.names
                                       ? Names(id, {{"e" + std::to_string(served++), kFileMode}})
                                       : Status(id, kEof)});
        }
        if (out != 0) rounds.push_back(out);
        s.host.packets.clear();
        Feed(s.engine, replies, split);
      }
      EXPECT_EQ(rounds, k.rounds);
      ASSERT_EQ(s.host.events.size(), k.names + 1);
      EXPECT_EQ(s.host.events.back(), ListingEnd(0));
      EXPECT_TRUE(s.Quiet());
    }
  }
}

// Five links, two look-ups out at a time, each answer sending the next; the last link first.
TEST(Window, LinkLookupsStayWithinTheWindow) {
  const Bytes target = Writer().u32(SSH_FILEXFER_ATTR_PERMISSIONS).u32(kFileMode).body;
  Windowed s(0, 2);
  s.engine.ListDirectory("/d");
  Serve(s,
        {Handle(0, "h"),
         Names(1, {{"l1", kLinkMode}, {"l2", kLinkMode}, {"f", kFileMode}, {"l3", kLinkMode},
                   {"l4", kLinkMode}, {"l5", kLinkMode}}),
         Status(2, kEof), Status(3, kEof), Status(5, SSH_FX_OK)},
        Feeding::PerReply);
  EXPECT_EQ(s.host.packets, (std::vector<Bytes>{OpenDir(0), ReadDir(1), ReadDir(2), ReadDir(3),
                                                CloseRequest(5, "h"), Stat(7, "/d/l5"),
                                                Stat(8, "/d/l4")}));
  struct Step {
    Bytes reply;
    std::vector<Bytes> sent;
    std::vector<Event> events;
  } steps[] = {
      {Attrs(7, target), {Stat(9, "/d/l3")}, {Entry("l5", 0xa1a4, true)}},
      {Status(8, kNoSuchFile), {Stat(11, "/d/l2")}, {}},  // the STATUS draws 10
      {Attrs(11, target), {Stat(12, "/d/l1")}, {Entry("l2", 0xa1a4, true)}},
      {Attrs(9, target), {}, {Entry("l3", 0xa1a4, true)}},
      {Attrs(12, target), {}, {Entry("l1", 0xa1a4, true), ListingEnd(0)}},
  };
  for (const Step& step : steps) {
    s.host.Forget();
    Feed(s.engine, step.reply);
    EXPECT_EQ(s.host.packets, step.sent);
    EXPECT_EQ(s.host.events, step.events);
  }
  EXPECT_TRUE(s.Quiet());
}

}  // namespace
