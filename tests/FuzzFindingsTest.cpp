// Faults the fuzz target found, each as the smallest conversation that shows it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "FakeHost.h"
#include "Replies.h"

namespace {

// A download that starts within a window of 2^64 used to send READs whose offsets wrapped round
// to 0, 32768, ...: the server answered them with the start of the file, which could never be
// delivered in order, and the transfer never ended.
TEST(FuzzFindings, DownloadOffsetsDoNotWrapRoundToTheStartOfTheFile) {
  for (Split split : kSplits) {
    SCOPED_TRACE(Name(split));
    {
      SCOPED_TRACE("one block below the top: one READ, then the end");
      FakeHost host;
      TestEngine engine(&host);
      Feed(engine, Version(3));
      void* job = engine.ReceiveFile("/f", 0xFFFFFFFFFFFF0000ULL, SFTP_DATATYPE_BINARY);
      host.Forget();
      Feed(engine, Handle(0, "h"), split);
      Feed(engine, Data(2, "tail"), split);  // short: its rest is asked for, nothing wraps
      Feed(engine, Status(3, SSH_FX_EOF), split);
      Feed(engine, Status(4, SSH_FX_OK), split);
      EXPECT_EQ(host.packets,
                (std::vector<Bytes>{ReadRequest(2, "h", 0xFFFFFFFFFFFF0000ULL),
                                    ReadRequest(3, "h", 0xFFFFFFFFFFFF0004ULL, 32764), CloseRequest(4, "h")}));
      Event tail;
      tail.action = SFTP_ACTION_RECEIVE_FILE;
      tail.transfer = job;
      tail.data = ToBytes("tail");
      tail.length = tail.raw_length = 4;
      EXPECT_EQ(host.events, (std::vector<Event>{tail, TransferEnd(SFTP_ACTION_RECEIVE_FILE, job, SFTP_RESULT_OK)}));
      EXPECT_TRUE(Quiet(engine));
    }
    {
      SCOPED_TRACE("at the top: nothing to read, the handle is closed at once");
      FakeHost host;
      TestEngine engine(&host);
      Feed(engine, Version(3));
      void* job = engine.ReceiveFile("/f", 0xFFFFFFFFFFFFFFFFULL, SFTP_DATATYPE_BINARY);
      host.Forget();
      Feed(engine, Handle(0, "h"), split);
      EXPECT_EQ(host.packets, std::vector<Bytes>{CloseRequest(1, "h")});
      Feed(engine, Status(1, SSH_FX_OK), split);
      EXPECT_EQ(host.events, std::vector<Event>{TransferEnd(SFTP_ACTION_RECEIVE_FILE, job, SFTP_RESULT_OK)});
      EXPECT_TRUE(Quiet(engine));
    }
  }
}

// An upload near the top of the offset range sent the bytes that did not fit below 2^64 to
// offsets that had wrapped round, over the start of the remote file. Now the chunk that does not
// fit fails the upload, as a server would fail a WRITE there.
TEST(FuzzFindings, UploadOffsetsDoNotWrapRoundToTheStartOfTheFile) {
  const unsigned long long start = ~0ULL - 32768;  // room for one chunk, up to 2^64 - 1
  FakeHost host;
  TestEngine engine(&host);
  Feed(engine, Version(3));
  unsigned requests = 0;
  host.answer = [&](CSftpSubsystemEvent* e) -> unsigned char {
    auto* r = static_cast<CSftpReadFileEvent*>(e);
    if (e->action == SFTP_ACTION_SEND_FILE && !r->finished) {
      r->length = ++requests == 1 ? 32768 : 100;
      std::memset(r->buffer, 'u', r->length);
    }
    return 1;
  };
  void* job = engine.SendFile("/f", start, SFTP_DATATYPE_BINARY);
  host.Forget();
  Feed(engine, Handle(0, "h"));
  ASSERT_EQ(host.packets.size(), 2u);
  EXPECT_EQ(host.packets[0],
            Writer().u8(SSH_FXP_WRITE).u32(2).str("h").u64(start).str(std::string(32768, 'u')).Framed());
  EXPECT_EQ(host.packets[1], CloseRequest(3, "h"));
  Feed(engine, Glue({Status(2, SSH_FX_OK), Status(3, SSH_FX_OK)}));
  ASSERT_FALSE(host.events.empty());
  EXPECT_EQ(host.events.back().action, SFTP_ACTION_SEND_FILE);
  EXPECT_TRUE(host.events.back().finished);
  EXPECT_EQ(host.events.back().transfer, job);
  EXPECT_EQ(host.events.back().result, SFTP_RESULT_FAILURE);
  EXPECT_TRUE(Quiet(engine));
}

}  // namespace
