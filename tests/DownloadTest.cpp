#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "FakeHost.h"
#include "Replies.h"

namespace {

constexpr unsigned kBlock = 32768;
constexpr unsigned long long kWindow = 31ull * kBlock;

// count READs of full blocks with consecutive ids and offsets.
std::vector<Bytes> Batch(unsigned first_id, unsigned long long first_offset, unsigned count = 16) {
  std::vector<Bytes> packets;
  for (unsigned i = 0; i < count; ++i)
    packets.push_back(ReadRequest(first_id + i, "h", first_offset + 1ull * i * kBlock));
  return packets;
}

std::vector<Bytes> operator+(std::vector<Bytes> a, const std::vector<Bytes>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Event Block(void* job, const std::string& data, unsigned raw_length) {
  Event e;
  e.action = SFTP_ACTION_RECEIVE_FILE;
  e.transfer = job;
  e.data = ToBytes(data);
  e.length = static_cast<unsigned>(data.size());
  e.raw_length = raw_length;
  return e;
}
Event Block(void* job, const std::string& data) {
  return Block(job, data, static_cast<unsigned>(data.size()));
}

Event Final(void* job, int result) { return TransferEnd(SFTP_ACTION_RECEIVE_FILE, job, result); }

Bytes Eofs(unsigned first_id, unsigned count) {
  Bytes all;
  for (unsigned i = 0; i < count; ++i) {
    const Bytes one = Status(first_id + i, SSH_FX_EOF);
    all.insert(all.end(), one.begin(), one.end());
  }
  return all;
}

// A session for downloads of "/f", with the replies fed whole or byte by byte.
struct Downloader : Session {
  void* job = nullptr;

  explicit Downloader(Split s, unsigned version = 3, const Extensions& extensions = {})
      : Session(version, extensions, s) {}
  void Start(unsigned long long offset = 0, SFTP_DATATYPE type = SFTP_DATATYPE_BINARY) {
    job = engine.ReceiveFile("/f", offset, type);
  }
  // ReceiveFile with the OPEN answered: ids 0 and 1 are used, the first READ carries id 2.
  void Open(unsigned long long offset = 0, SFTP_DATATYPE type = SFTP_DATATYPE_BINARY) {
    Start(offset, type);
    Reply(Handle(0, "h"));
  }
};

TEST(Download, OpenByVersionAndMode) {
  struct Case {
    const char* name;
    unsigned version;
    SFTP_DATATYPE type;
    Bytes open;
  };
  const Case cases[] = {
      {"version 3, binary", 3, SFTP_DATATYPE_BINARY,
       {0x00, 0x00, 0x00, 0x13,     // length
        0x03,                       // SSH_FXP_OPEN
        0x00, 0x00, 0x00, 0x00,     // request id
        0x00, 0x00, 0x00, 0x02, '/', 'f',
        0x00, 0x00, 0x00, 0x01,     // SSH_FXF_READ
        0x00, 0x00, 0x00, 0x00}},   // attribute flags
      {"version 3, text converts but does not ask the server to", 3, SFTP_DATATYPE_TEXT,
       {0x00, 0x00, 0x00, 0x13, 0x03, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x02, '/', 'f',
        0x00, 0x00, 0x00, 0x01,
        0x00, 0x00, 0x00, 0x00}},
      {"version 4, binary", 4, SFTP_DATATYPE_BINARY,
       {0x00, 0x00, 0x00, 0x14, 0x03, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x02, '/', 'f',
        0x00, 0x00, 0x00, 0x01,
        0x00, 0x00, 0x00, 0x00,     // attribute flags
        0x01}},                     // SSH_FILEXFER_TYPE_REGULAR
      {"version 4, text", 4, SFTP_DATATYPE_TEXT,
       {0x00, 0x00, 0x00, 0x14, 0x03, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x02, '/', 'f',
        0x00, 0x00, 0x00, 0x41,     // SSH_FXF_READ | SSH_FXF_TEXT
        0x00, 0x00, 0x00, 0x00, 0x01}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Downloader s(Split::Whole, c.version);
    s.Start(0, c.type);
    EXPECT_EQ(s.host.packets, std::vector<Bytes>{c.open});
    EXPECT_TRUE(s.host.events.empty());
    EXPECT_NE(s.job, nullptr);
  }
}

TEST(Download, HandleSendsSixteenReadsFromTheStartOffset) {
  const Bytes first_read = {0x00, 0x00, 0x00, 0x16,                          // length
                            0x05,                                            // SSH_FXP_READ
                            0x00, 0x00, 0x00, 0x02,                          // request id
                            0x00, 0x00, 0x00, 0x01, 'h',                     // handle
                            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0xe8,  // offset 1000
                            0x00, 0x00, 0x80, 0x00};                         // length 32768
  const unsigned long long offsets[] = {1000, 0xFFFFFF00ull};  // the second crosses 4 GiB
  for (unsigned long long offset : offsets) {
    SCOPED_TRACE(offset);
    Downloader s(Split::ByteByByte);
    s.Open(offset);
    ASSERT_EQ(s.host.packets.size(), 17u);
    if (offset == 1000) {
      EXPECT_EQ(s.host.packets.at(1), first_read);
    }
    EXPECT_EQ(std::vector<Bytes>(s.host.packets.begin() + 1, s.host.packets.end()),
              Batch(2, offset));
    EXPECT_TRUE(s.host.events.empty());
  }
}

TEST(Download, WalkThroughOfOneBlockAndAHundredBytes) {
  const std::string first(kBlock, 'a');
  const std::string second(100, 'b');
  for (Split split : kSplits) {
    SCOPED_TRACE(Name(split));
    Downloader s(split);
    s.Open();
    s.Reply(Data(2, first));  // 15 left outstanding: the next batch goes out
    s.Reply(Data(3, second));  // short: the rest is asked for under a new id, no batch
    EXPECT_EQ(s.host.packets, std::vector<Bytes>{s.host.packets.at(0)} + Batch(2, 0) +
                                  Batch(18, 16ull * kBlock) +
                                  std::vector<Bytes>{ReadRequest(34, "h", 32868, 32668)});
    // The READs at 65536 and up, then the rest, all answered with EOF; each STATUS draws an id.
    s.Reply(Glue({Eofs(4, 14), Eofs(18, 16)}));
    EXPECT_EQ(s.host.packets.size(), 34u) << "no CLOSE while the rest is still out";
    s.Reply(Status(34, SSH_FX_EOF));
    EXPECT_EQ(s.host.packets.back(), CloseRequest(65, "h"));
    EXPECT_FALSE(s.Quiet());
    s.Reply(Status(65, SSH_FX_OK));
    EXPECT_EQ(s.host.events,
              (std::vector<Event>{Block(s.job, first), Block(s.job, second), Final(s.job, 0)}));
    EXPECT_EQ(s.host.packets.size(), 35u);
    EXPECT_TRUE(s.Quiet());
  }
}

TEST(Download, EmptyFileAndWholeBlocks) {
  for (Split split : kSplits) {
    SCOPED_TRACE(Name(split));
    {
      SCOPED_TRACE("empty file");
      Downloader s(split);
      s.Open();
      s.Reply(Status(2, SSH_FX_EOF));  // draws id 18, which the CLOSE carries
      s.Reply(Eofs(3, 15));
      EXPECT_EQ(s.host.packets.size(), 18u);
      EXPECT_EQ(s.host.packets.back(), CloseRequest(18, "h"));
      EXPECT_TRUE(s.host.events.empty());
      s.Reply(Status(18, SSH_FX_OK));
      EXPECT_EQ(s.host.events, std::vector<Event>{Final(s.job, 0)});
      EXPECT_TRUE(s.Quiet());
    }
    {
      SCOPED_TRACE("65536 bytes");
      Downloader s(split);
      s.Open();
      const std::string a(kBlock, 'a'), b(kBlock, 'b');
      s.Reply(Glue({Data(2, a), Data(3, b), Status(4, SSH_FX_EOF)}));
      EXPECT_EQ(s.host.packets.back(), CloseRequest(34, "h"));
      s.Reply(Glue({Eofs(5, 13), Eofs(18, 16)}));
      EXPECT_FALSE(s.Quiet());
      s.Reply(Status(34, SSH_FX_OK));
      EXPECT_EQ(s.host.events,
                (std::vector<Event>{Block(s.job, a), Block(s.job, b), Final(s.job, 0)}));
      EXPECT_EQ(s.host.packets.size(), 1u + 32u + 1u);
      EXPECT_TRUE(s.Quiet());
    }
  }
}

// No copy between the host's bytes and its data event when a DATA arrives whole; cut by the end
// of a call, it is gathered once and the block points there.
TEST(Download, InOrderBinaryBlocksPointIntoTheReceivedBytes) {
  Downloader s(Split::Whole);
  s.Open();
  const unsigned char* data = nullptr;
  s.host.answer = [&data](CSftpSubsystemEvent* e) {
    data = static_cast<CSftpWriteFileEvent*>(e)->data;
    return static_cast<unsigned char>(1);
  };
  const Bytes whole = Data(2, std::string(kBlock, 'x'));
  s.engine.InputData(whole.data(), static_cast<unsigned>(whole.size()));
  EXPECT_EQ(data, whole.data() + 13);  // length, type, id, data length

  const Bytes cut = Data(3, std::string(kBlock, 'y'));
  s.engine.InputData(cut.data(), 100);
  s.engine.InputData(cut.data() + 100, static_cast<unsigned>(cut.size()) - 100);
  const std::vector<unsigned char>& partial = s.engine.ctx().partial;
  EXPECT_EQ(data, partial.data() + 9);  // type, id, data length
}

TEST(Download, RepliesOutOfOrderReachTheHostInFileOrder) {
  const std::string a(kBlock, 'a'), b(kBlock, 'b'), c(10, 'c');
  for (Split split : kSplits) {
    SCOPED_TRACE(Name(split));
    Downloader s(split);
    s.Open();
    s.Reply(Status(5, SSH_FX_EOF));  // the file ends at or before 98304
    s.Reply(Data(4, c));  // offset 65536, short: its rest goes out at once, the block is held
    EXPECT_EQ(s.host.packets.at(17), ReadRequest(19, "h", 65546, kBlock - 10));
    s.Reply(Data(3, b));  // offset 32768: held too
    EXPECT_TRUE(s.host.events.empty());
    s.Reply(Data(2, a));
    EXPECT_EQ(s.host.events,
              (std::vector<Event>{Block(s.job, a), Block(s.job, b), Block(s.job, c)}));
    // Nothing at or past the end is asked for any more: no batch went out.
    EXPECT_EQ(s.host.packets.size(), 18u);
    s.Reply(Status(19, SSH_FX_EOF));  // the rest: the file ends at 65546, everything is here
    EXPECT_EQ(s.host.packets.back(), CloseRequest(20, "h"));
    s.Reply(Eofs(6, 12));
    s.Reply(Status(20, SSH_FX_OK));
    EXPECT_EQ(s.host.events.back(), Final(s.job, 0));
    EXPECT_TRUE(s.Quiet());
  }
}

TEST(Download, DataAtOrPastTheEndOfFileIsDropped) {
  const std::string a(kBlock, 'a');
  struct Case {
    const char* name;
    Bytes replies;  // the READ at 32768 ends the file; one at 65536 brings data anyway
    unsigned close_id;
  };
  const Case cases[] = {
      {"data after the end of file", Glue({Status(3, SSH_FX_EOF), Data(4, "beyond")}), 19},
      // The short block asks for its rest (id 18) before the end is known.
      {"data held before the end of file", Glue({Data(4, "beyond"), Status(3, SSH_FX_EOF)}), 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Downloader s(Split::Whole);
    s.Open();
    s.Reply(c.replies);
    s.Reply(Data(2, a));  // everything below the end is here: the CLOSE goes out
    EXPECT_EQ(s.host.events, std::vector<Event>{Block(s.job, a)});
    EXPECT_EQ(s.host.packets.back(), CloseRequest(c.close_id, "h"));
  }
}

TEST(Download, BlocksThatAnswerNoReadFailTheTransfer) {
  struct Case {
    const char* name;
    std::string data;
  };
  const Case cases[] = {{"more than asked", std::string(kBlock + 1, 'x')}, {"empty", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Downloader s(Split::Whole);
    s.Open();
    s.Reply(Data(2, c.data));
    EXPECT_EQ(s.host.packets.back(), CloseRequest(18, "h"));
    EXPECT_TRUE(s.host.events.empty());
    s.Reply(Glue({Eofs(3, 15), Status(18, SSH_FX_OK)}));
    EXPECT_EQ(s.host.events, std::vector<Event>{Final(s.job, SFTP_RESULT_FAILURE)});
    EXPECT_TRUE(s.Quiet());
  }
}

TEST(Download, FinalResults) {
  struct Case {
    const char* name;
    bool on_open;  // the STATUS answers the OPEN, else the first READ
    unsigned code;
    int result;
  };
  const Case cases[] = {
      {"open refused", true, SSH_FX_PERMISSION_DENIED, SFTP_RESULT_OPEN_FAILED},
      {"open answered with OK", true, SSH_FX_OK, SFTP_RESULT_OPEN_FAILED},
      {"end of file", false, SSH_FX_EOF, SFTP_RESULT_OK},
      {"read denied", false, SSH_FX_PERMISSION_DENIED, SFTP_RESULT_PERMISSION_DENIED},
      {"read failed", false, SSH_FX_FAILURE, SFTP_RESULT_FAILURE},
      {"no such file", false, SSH_FX_NO_SUCH_FILE, SFTP_RESULT_FAILURE},
      // OK does not answer a READ: the data never came, so it is not a success.
      {"read answered with OK", false, SSH_FX_OK, SFTP_RESULT_FAILURE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Downloader s(Split::ByteByByte);
    if (c.on_open) {
      s.Start();
      s.Reply(Status(0, c.code));
      EXPECT_EQ(s.host.packets.size(), 1u);
    } else {
      s.Open();
      s.Reply(Status(2, c.code));
      EXPECT_EQ(s.host.packets.back(), CloseRequest(18, "h"));
      // The codes of the other READs' replies and of the CLOSE's are not kept.
      s.Reply(Glue({Eofs(3, 14), Status(17, SSH_FX_FAILURE)}));
      EXPECT_TRUE(s.host.events.empty());
      s.Reply(Status(18, SSH_FX_FAILURE));
    }
    EXPECT_EQ(s.host.events, std::vector<Event>{Final(s.job, c.result)});
    EXPECT_TRUE(s.Quiet());
  }
}

TEST(Download, HostRefusesABlock) {
  for (Split split : kSplits) {
    SCOPED_TRACE(Name(split));
    Downloader s(split);
    s.Open();
    s.host.answer = [](CSftpSubsystemEvent*) { return static_cast<unsigned char>(0); };
    s.Reply(Data(2, "abc"));  // short: its rest READ (18) goes out before the host sees it
    EXPECT_EQ(s.host.packets.back(), CloseRequest(19, "h"));
    s.Reply(Glue({Eofs(3, 15), Status(18, SSH_FX_EOF), Status(19, SSH_FX_OK)}));
    EXPECT_EQ(s.host.events, std::vector<Event>{Block(s.job, "abc")});  // nothing after it
    EXPECT_EQ(s.host.packets.size(), 19u);
    EXPECT_TRUE(s.Quiet());
  }
}

TEST(Download, Cancellation) {
  const std::string a(kBlock, 'a');
  for (Split split : kSplits) {
    SCOPED_TRACE(Name(split));
    {
      SCOPED_TRACE("before the handle");
      Downloader s(split);
      s.Start();
      EXPECT_EQ(s.engine.CancelTransfer(s.job), 1);
      s.Reply(Handle(0, "h"));
      EXPECT_EQ(s.host.packets.back(), CloseRequest(2, "h"));
      s.Reply(Status(2, SSH_FX_OK));
      EXPECT_EQ(s.host.events, std::vector<Event>{Final(s.job, SFTP_RESULT_FAILURE)});
      EXPECT_TRUE(s.Quiet());
    }
    {
      SCOPED_TRACE("from inside a block event");
      Downloader s(split);
      s.Open();
      s.host.answer = [&s](CSftpSubsystemEvent*) {
        s.engine.CancelTransfer(s.job);
        return static_cast<unsigned char>(1);
      };
      s.Reply(Data(2, a));
      EXPECT_EQ(s.host.packets.size(), 33u);  // the batch went out before the host saw the block
      s.Reply(Data(3, a));  // still delivered, but a CLOSE goes out instead of READs
      EXPECT_EQ(s.host.packets.back(), CloseRequest(34, "h"));
      s.Reply(Status(4, SSH_FX_EOF));  // 30 READs still out: ends the waiting anyway
      EXPECT_EQ(s.host.events,
                (std::vector<Event>{Block(s.job, a), Block(s.job, a),
                                    Final(s.job, SFTP_RESULT_FAILURE)}));
      EXPECT_EQ(s.host.packets.size(), 34u);
      EXPECT_TRUE(s.Quiet());
    }
    {
      SCOPED_TRACE("cancelled, then the next block refused: the file is closed once");
      Downloader s(split);
      s.Open();
      s.Reply(Data(2, a));
      s.engine.CancelTransfer(s.job);
      s.host.answer = [](CSftpSubsystemEvent*) { return static_cast<unsigned char>(0); };
      s.Reply(Data(3, "short"));  // no READ for its rest either: the transfer is stopping
      EXPECT_EQ(s.host.packets.size(), 34u);
      EXPECT_EQ(s.host.packets.back(), CloseRequest(34, "h"));
      s.Reply(Status(34, SSH_FX_OK));
      EXPECT_EQ(s.host.events, (std::vector<Event>{Block(s.job, a), Block(s.job, "short")}));
      EXPECT_TRUE(s.Quiet());
    }
    {
      SCOPED_TRACE("after the reading ended on its own");
      Downloader s(split);
      s.Open();
      s.Reply(Status(2, SSH_FX_EOF));
      EXPECT_EQ(s.host.packets.back(), CloseRequest(18, "h"));
      s.engine.CancelTransfer(s.job);
      s.Reply(Status(3, SSH_FX_EOF));
      EXPECT_EQ(s.host.events, std::vector<Event>{Final(s.job, SFTP_RESULT_OK)});
      EXPECT_EQ(s.host.packets.size(), 18u);
      EXPECT_TRUE(s.Quiet());
    }
  }
}

// A READ answered by a reply that carries neither data nor a status: its bytes never come, so
// the transfer fails instead of waiting forever for them.
// A READ answered by anything but DATA or STATUS failed: its bytes would be awaited forever.
TEST(Download, ReadAnsweredByAStrayReplyFailsTheTransfer) {
  struct Case {
    const char* name;
    Bytes stray;
  };
  const Case cases[] = {
      {"NAME", Writer().u8(104).u32(2).u32(0).Framed()},
      {"ATTRS", Attrs(2, Writer().u32(0).body)},
      {"HANDLE", Handle(2, "other")},
      {"type 106", Writer().u8(106).u32(2).Framed()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Downloader s(Split::Whole);
    s.Open();
    s.Reply(c.stray);
    EXPECT_EQ(s.host.packets.back(), CloseRequest(18, "h"));
    s.Reply(Glue({Eofs(3, 15), Status(18, SSH_FX_OK)}));
    EXPECT_EQ(s.host.events, std::vector<Event>{Final(s.job, SFTP_RESULT_FAILURE)});
    EXPECT_TRUE(s.Quiet());
  }
}

// A stray reply to a READ other than the lowest one out: behind a block held back, it fails the
// transfer and the held block never reaches the host; past the end of file it says nothing, and
// the file ends there whole.
TEST(Download, StrayRepliesOutsideFileOrder) {
  const std::string a(kBlock, 'a'), b(kBlock, 'b');
  struct Case {
    const char* name;
    Bytes before;  // replies to the first READs
    Bytes stray;   // answers a READ above the lowest one out
    Bytes after;   // the rest, the CLOSE's answer included
    unsigned close_id;
    bool whole;
  };
  const Case cases[] = {
      // The held block lets a second batch out: READs 18 to 32.
      {"behind a held block", Data(3, b), Handle(4, "other"),
       Glue({Eofs(2, 1), Eofs(5, 28), Status(33, SSH_FX_OK)}), 33, false},
      {"past the end of file", Status(3, SSH_FX_EOF), Writer().u8(106).u32(5).Framed(),
       Glue({Data(2, a), Eofs(4, 1), Eofs(6, 12), Status(20, SSH_FX_OK)}), 20, true},
  };
  for (const Case& c : cases) {
    for (Split split : kSplits) {
      SCOPED_TRACE(std::string(c.name) + ", " + Name(split));
      Downloader s(split);
      s.Open();
      s.Reply(c.before);
      s.Reply(c.stray);
      s.Reply(c.after);
      EXPECT_EQ(s.host.packets.back(), CloseRequest(c.close_id, "h"));
      const std::vector<Event> events =
          c.whole ? std::vector<Event>{Block(s.job, a), Final(s.job, SFTP_RESULT_OK)}
                  : std::vector<Event>{Final(s.job, SFTP_RESULT_FAILURE)};
      EXPECT_EQ(s.host.events, events);
      EXPECT_TRUE(s.Quiet());
    }
  }
}

// A HANDLE answers no READ: it counts as a failed one, and the handle we hold is closed.
TEST(Download, HandleWhileReadingOrClosingIsAFailedRead) {
  {
    SCOPED_TRACE("reading: the file cannot be whole");
    Downloader s(Split::ByteByByte);
    s.Open();
    s.Reply(Data(2, std::string(kBlock, 'a')));
    s.Reply(Handle(3, "other"));
    EXPECT_EQ(s.host.packets.back(), CloseRequest(34, "h"));
    s.Reply(Glue({Eofs(4, 30), Status(34, SSH_FX_OK)}));
    EXPECT_EQ(s.host.events.back(), Final(s.job, SFTP_RESULT_FAILURE));
    EXPECT_EQ(s.host.events.size(), 2u);
    EXPECT_EQ(s.host.packets.size(), 34u);
    EXPECT_TRUE(s.Quiet());
  }
  {
    SCOPED_TRACE("closing after the end of file");
    Downloader s(Split::ByteByByte);
    s.Open();
    s.Reply(Status(2, SSH_FX_EOF));
    s.Reply(Handle(3, "other"));
    s.Reply(Glue({Eofs(4, 14), Status(18, SSH_FX_OK)}));
    EXPECT_EQ(s.host.events, std::vector<Event>{Final(s.job, SFTP_RESULT_OK)});
    EXPECT_EQ(s.host.packets.size(), 18u);
    EXPECT_TRUE(s.Quiet());
  }
}

TEST(Download, DataWhileClosingEndsAtOnceUndelivered) {
  Downloader s(Split::Whole);
  s.Open();
  s.Reply(Status(2, SSH_FX_FAILURE));
  s.Reply(Data(3, "late"));
  EXPECT_EQ(s.host.events, std::vector<Event>{Final(s.job, SFTP_RESULT_FAILURE)});
  EXPECT_TRUE(s.Quiet());
}

TEST(Download, TextConversionByVersion) {
  struct Case {
    const char* name;
    unsigned version;
    Extensions extensions;
    std::string raw;
    std::string host;
  };
  const Case cases[] = {
      {"version 3: CR LF and lone LF arrive as CR LF", 3, {}, "x\ny\r\nz", "x\r\ny\r\nz"},
      {"version 4, server newline LF", 4, {{"newline", "\n"}}, "x\ny", "x\r\ny"},
      {"version 4, server newline CR LF", 4, {{"newline", "\r\n"}}, "x\ny\r\n", "x\ny\r\n"},
      {"version 4, no newline announced", 4, {}, "x\ny\r\n", "x\ny\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Downloader s(Split::Whole, c.version, c.extensions);
    s.Open(0, SFTP_DATATYPE_TEXT);
    s.Reply(Data(2, c.raw));
    ASSERT_FALSE(s.host.events.empty());
    EXPECT_EQ(s.host.events.front(),
              Block(s.job, c.host, static_cast<unsigned>(c.raw.size())));
  }
}

TEST(Download, TextLineEndsAcrossBlocks) {
  const std::string head = std::string(kBlock - 1, 'a') + "\r";
  for (Split split : kSplits) {
    SCOPED_TRACE(Name(split));
    Downloader s(split);
    s.Open(0, SFTP_DATATYPE_TEXT);
    // A CR LF split between two blocks is one line end; a CR ending the file stays a CR and
    // reaches the host, unconverted, before the final event.
    s.Reply(Glue({Data(3, "\nb\r"), Data(2, head), Status(4, SSH_FX_EOF)}));
    s.Reply(Status(18, SSH_FX_EOF));  // the rest of the short second block: the file ends
    const unsigned close_id = 36;
    EXPECT_EQ(s.host.packets.back(), CloseRequest(close_id, "h"));
    s.Reply(Glue({Eofs(5, 13), Eofs(19, 16)}));
    s.Reply(Status(close_id, SSH_FX_OK));
    EXPECT_EQ(s.host.events,
              (std::vector<Event>{Block(s.job, std::string(kBlock - 1, 'a'), kBlock),
                                  Block(s.job, "\r\nb", 3), Block(s.job, "\r", 0),
                                  Final(s.job, 0)}));
  }
}

// With SSH_FXF_TEXT a server may keep offsets or ignore them and stream; the engine cannot tell
// which, so one READ is out at a time, at the start offset plus the raw bytes received.
TEST(Download, ServerSideTextKeepsOneReadAtTheBytesReceived) {
  const std::string rest(kBlock - 4, 'r');
  for (Split split : kSplits) {
    SCOPED_TRACE(Name(split));
    Downloader s(split, 4, {{"newline", "\n"}});
    s.Open(1000, SFTP_DATATYPE_TEXT);
    EXPECT_EQ(s.host.packets.back(), ReadRequest(2, "h", 1000));
    s.Reply(Data(2, "one\n"));  // short: the rest is asked for at once
    s.Reply(Data(3, rest));  // the first block is complete: a whole one follows
    s.Reply(Status(4, SSH_FX_EOF));
    s.Reply(Status(5, SSH_FX_OK));
    EXPECT_EQ(std::vector<Bytes>(s.host.packets.begin() + 1, s.host.packets.end()),
              (std::vector<Bytes>{ReadRequest(2, "h", 1000), ReadRequest(3, "h", 1004, kBlock - 4),
                                  ReadRequest(4, "h", 1000 + kBlock), CloseRequest(5, "h")}));
    EXPECT_EQ(s.host.events, (std::vector<Event>{Block(s.job, "one\r\n", 4), Block(s.job, rest),
                                                 Final(s.job, 0)}));
    EXPECT_TRUE(s.Quiet());
  }
}

TEST(Download, ServerSideTextFailures) {
  struct Case {
    const char* name;
    Bytes reply;  // answers the READ for the rest of a 3-byte block (id 3, 32765 bytes)
    int result;
  };
  const Case cases[] = {
      {"more than asked", Data(3, std::string(kBlock - 2, 'x')), SFTP_RESULT_FAILURE},
      {"empty: asking again would never end", Data(3, ""), SFTP_RESULT_FAILURE},
      {"read denied", Status(3, SSH_FX_PERMISSION_DENIED), SFTP_RESULT_PERMISSION_DENIED},
      {"read failed", Status(3, SSH_FX_FAILURE), SFTP_RESULT_FAILURE},
      {"read answered with OK", Status(3, SSH_FX_OK), SFTP_RESULT_FAILURE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Downloader s(Split::Whole, 4);
    s.Open(0, SFTP_DATATYPE_TEXT);
    s.Reply(Data(2, "abc"));
    s.Reply(c.reply);
    EXPECT_EQ(s.host.packets.back(), CloseRequest(4, "h"));
    EXPECT_EQ(s.host.packets.size(), 4u);
    s.Reply(Status(4, SSH_FX_OK));
    EXPECT_EQ(s.host.events, (std::vector<Event>{Block(s.job, "abc"), Final(s.job, c.result)}));
    EXPECT_TRUE(s.Quiet());
  }
}

TEST(Download, ServerSideTextStoppedWhileItsReadIsOut) {
  for (Split split : kSplits) {
    SCOPED_TRACE(Name(split));
    {
      SCOPED_TRACE("cancelled: the next block is the last, and no READ follows it");
      Downloader s(split, 4);
      s.Open(0, SFTP_DATATYPE_TEXT);
      s.engine.CancelTransfer(s.job);
      s.Reply(Data(2, "abc"));
      EXPECT_EQ(s.host.packets.back(), CloseRequest(3, "h"));
      s.Reply(Status(3, SSH_FX_OK));
      EXPECT_EQ(s.host.events,
                (std::vector<Event>{Block(s.job, "abc"), Final(s.job, SFTP_RESULT_FAILURE)}));
      EXPECT_EQ(s.host.packets.size(), 3u);
      EXPECT_TRUE(s.Quiet());
    }
    {
      SCOPED_TRACE("refused: the READ for the rest went out before the host saw the block");
      Downloader s(split, 4);
      s.Open(0, SFTP_DATATYPE_TEXT);
      s.host.answer = [](CSftpSubsystemEvent*) { return static_cast<unsigned char>(0); };
      s.Reply(Data(2, "abc"));
      EXPECT_EQ(std::vector<Bytes>(s.host.packets.begin() + 2, s.host.packets.end()),
                (std::vector<Bytes>{ReadRequest(3, "h", 3, kBlock - 3), CloseRequest(4, "h")}));
      s.Reply(Glue({Data(3, "late"), Status(4, SSH_FX_OK)}));
      EXPECT_EQ(s.host.events, std::vector<Event>{Block(s.job, "abc")});
      EXPECT_EQ(s.host.packets.size(), 4u);
      EXPECT_TRUE(s.Quiet());
    }
  }
}

// Offsets are 64 bits wide: the last whole block below the top is read, and the file ends there.
TEST(Download, ServerSideTextAtTheTopOfTheOffsetRange) {
  const unsigned long long top = ~0ull - kBlock;
  Downloader s(Split::Whole, 4);
  s.Open(top, SFTP_DATATYPE_TEXT);
  EXPECT_EQ(s.host.packets.back(), ReadRequest(2, "h", top));
  s.Reply(Data(2, std::string(kBlock, 'a')));
  EXPECT_EQ(s.host.packets.back(), CloseRequest(3, "h"));
  s.Reply(Status(3, SSH_FX_OK));
  EXPECT_EQ(s.host.events.back(), Final(s.job, 0));
  EXPECT_EQ(s.host.packets.size(), 3u);
  EXPECT_TRUE(s.Quiet());
}

// A server in memory that answers the engine's requests from a file image, in a chosen order
// and with chosen block sizes, and checks on every step that the engine keeps to its window.
enum class Order { InOrder, Shuffled, HighestFirst, EofFirst };
const char* Name(Order o) {
  switch (o) {
    case Order::InOrder: return "in order";
    case Order::Shuffled: return "shuffled";
    case Order::HighestFirst: return "highest offset first";
    default: return "end of file first";
  }
}

struct ScriptedServer {
  std::string file;
  Order order = Order::InOrder;
  bool short_reads = false;
  // Serves the next bytes of its stream whatever the offset asked, as a text-mode server may.
  bool ignores_offsets = false;
  unsigned long long cursor = 0;
  std::mt19937 rng{7};

  struct Request {
    unsigned type;
    unsigned id;
    unsigned long long offset;
    unsigned length;
  };
  std::vector<Request> pending;
  size_t seen = 0;

  // Takes the engine's new requests; fails the test when the engine asks beyond its window:
  // pipelined, 31 READs above the bytes delivered; serial, one READ at exactly those bytes.
  void Collect(const FakeHost& host, unsigned long long delivered, bool serial = false) {
    for (; seen < host.packets.size(); ++seen) {
      Reader in{host.packets[seen]};
      Request r{in.u8(), in.u32(), 0, 0};
      if (r.type == 5) {
        in.str();  // the handle
        r.offset = in.u64();
        r.length = in.u32();
        EXPECT_LE(r.offset + r.length, delivered + kWindow) << "READ beyond the window";
        if (serial) {
          EXPECT_EQ(r.offset, delivered) << "READ not at the bytes received";
        }
      }
      pending.push_back(r);
    }
    const auto reads = std::count_if(pending.begin(), pending.end(),
                                     [](const Request& r) { return r.type == 5; });
    EXPECT_LE(reads, serial ? 1 : 31);
  }

  Bytes Next() {
    size_t pick = 0;
    if (order == Order::Shuffled) {
      pick = std::uniform_int_distribution<size_t>(0, pending.size() - 1)(rng);
    } else if (order == Order::HighestFirst) {
      for (size_t i = 0; i < pending.size(); ++i)
        if (pending[i].type == 5 && pending[i].offset > pending[pick].offset) pick = i;
    } else if (order == Order::EofFirst) {
      for (size_t i = 0; i < pending.size(); ++i)
        if (pending[i].type == 5 && pending[i].offset >= file.size()) {
          pick = i;
          break;
        }
    }
    const Request r = pending[pick];
    pending.erase(pending.begin() + static_cast<long>(pick));
    switch (r.type) {
      case 3: return Handle(r.id, "h");
      case 4: return Status(r.id, SSH_FX_OK);
      default: break;
    }
    const unsigned long long at = ignores_offsets ? cursor : r.offset;
    if (at >= file.size()) return Status(r.id, SSH_FX_EOF);
    unsigned n = static_cast<unsigned>(std::min<unsigned long long>(r.length, file.size() - at));
    if (short_reads) n = std::uniform_int_distribution<unsigned>(1, n)(rng);
    if (ignores_offsets) cursor += n;
    return Data(r.id, file.substr(at, n));
  }
};

std::string Replaced(const std::string& raw, const std::string& from, const std::string& to) {
  std::string out;
  for (size_t i = 0; i < raw.size();) {
    if (raw.compare(i, from.size(), from) == 0) {
      out += to;
      i += from.size();
    } else {
      out += raw[i++];
    }
  }
  return out;
}

std::string Converted(const std::string& raw) {  // CR LF and lone LF to CR LF
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\n' && (i == 0 || raw[i - 1] != '\r')) out += '\r';
    out += raw[i];
  }
  return out;
}

std::string RandomFile(unsigned long long size, std::mt19937& fill) {
  std::string file(size, '\0');
  for (char& ch : file) ch = "ab\r\n\0x"[fill() % 6];
  return file;
}

// Runs a download from offset 0 against the server until nobody has anything left to say;
// returns what the host received, and checks that the transfer ended with success.
std::string Download(Downloader& s, ScriptedServer& server, SFTP_DATATYPE type, bool serial) {
  s.Start(0, type);
  std::string received;
  unsigned long long delivered = 0;
  for (;;) {
    server.Collect(s.host, delivered, serial);
    if (server.pending.empty() || testing::Test::HasFailure()) break;
    const size_t before = s.host.events.size();
    s.Reply(server.Next());
    for (size_t i = before; i < s.host.events.size(); ++i) {
      const Event& e = s.host.events[i];
      received.append(e.data.begin(), e.data.end());
      delivered += e.raw_length;
    }
  }
  EXPECT_FALSE(s.host.events.empty());
  if (!s.host.events.empty()) {
    EXPECT_EQ(s.host.events.back(), Final(s.job, 0));
  }
  EXPECT_TRUE(s.Quiet());
  return received;
}

TEST(Download, HostReassemblesTheExactFileWhateverTheServerDoes) {
  const unsigned long long sizes[] = {0, 1, 32767, 32768, 32769, 31ull * kBlock + 5,
                                      3ull * 1024 * 1024 + 7};
  const Order orders[] = {Order::InOrder, Order::Shuffled, Order::HighestFirst, Order::EofFirst};
  for (SFTP_DATATYPE type : {SFTP_DATATYPE_BINARY, SFTP_DATATYPE_TEXT}) {
    std::mt19937 fill(1);
    for (unsigned long long size : sizes) {
      std::string file(size, '\0');
      for (char& ch : file) ch = "ab\r\n\0x"[fill() % 6];
      const std::string expected = type == SFTP_DATATYPE_TEXT ? Converted(file) : file;
      for (Order order : orders) {
        for (bool short_reads : {false, true}) {
          for (Split split : kSplits) {
            if (split == Split::ByteByByte && size > kWindow) continue;  // whole feeds suffice
            SCOPED_TRACE(testing::Message() << size << " bytes, " << Name(order)
                                            << (short_reads ? ", short reads" : "")
                                            << (type == SFTP_DATATYPE_TEXT ? ", text" : "")
                                            << ", " << Name(split));
            Downloader s(split);
            ScriptedServer server;
            server.file = file;
            server.order = order;
            server.short_reads = short_reads;
            s.Start(0, type);
            std::string received;
            unsigned long long delivered = 0;
            for (;;) {
              server.Collect(s.host, delivered);
              if (server.pending.empty() || HasFailure()) break;
              const size_t before = s.host.events.size();
              s.Reply(server.Next());
              for (size_t i = before; i < s.host.events.size(); ++i) {
                const Event& e = s.host.events[i];
                received.append(e.data.begin(), e.data.end());
                delivered += e.raw_length;
              }
            }
            ASSERT_FALSE(s.host.events.empty());
            EXPECT_EQ(s.host.events.back(), Final(s.job, 0));
            EXPECT_TRUE(received == expected) << "reassembled " << received.size() << " of "
                                              << expected.size() << " bytes";
            EXPECT_TRUE(s.Quiet());
            if (HasFailure()) return;
          }
        }
      }
    }
  }
}

// Version 4 text against both kinds of server: one that keeps offsets and may answer short,
// and one that ignores them and streams. A two-byte line end, so that one split between
// blocks has to be carried over.
TEST(Download, ServerSideTextIsExactWhetherTheServerKeepsOffsetsOrStreams) {
  const unsigned long long sizes[] = {0, 1, 32767, 32768, 32769, 3ull * kBlock + 5};
  std::mt19937 fill(2);
  for (unsigned long long size : sizes) {
    const std::string file = RandomFile(size, fill);
    const std::string expected = Replaced(file, "\n\r", "\r\n");
    for (bool ignores_offsets : {false, true}) {
      for (Order order : {Order::InOrder, Order::Shuffled}) {
        for (bool short_reads : {false, true}) {
          for (Split split : kSplits) {
            SCOPED_TRACE(testing::Message()
                         << size << " bytes, " << (ignores_offsets ? "streaming" : "offsets kept")
                         << ", " << Name(order) << (short_reads ? ", short reads" : "") << ", "
                         << Name(split));
            Downloader s(split, 4, {{"newline", "\n\r"}});
            ScriptedServer server;
            server.file = file;
            server.order = order;
            server.short_reads = short_reads;
            server.ignores_offsets = ignores_offsets;
            const std::string received = Download(s, server, SFTP_DATATYPE_TEXT, true);
            EXPECT_TRUE(received == expected) << "reassembled " << received.size() << " of "
                                              << expected.size() << " bytes";
            if (HasFailure()) return;
          }
        }
      }
    }
  }
}

}  // namespace
