// Faults the fuzz target found, each as the smallest conversation that shows it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakeHost.h"
#include "Replies.h"

namespace {

Bytes ReadRequest(unsigned id, unsigned long long offset, unsigned length = 32768) {
  return Writer().u8(SSH_FXP_READ).u32(id).str("h").u64(offset).u32(length).Framed();
}

Bytes CloseRequest(unsigned id) { return Writer().u8(SSH_FXP_CLOSE).u32(id).str("h").Framed(); }

Event DownloadEnd(void* job, int result) {
  Event e;
  e.action = SFTP_ACTION_RECEIVE_FILE;
  e.result = result;
  e.finished = true;
  e.transfer = job;
  return e;
}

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
                (std::vector<Bytes>{ReadRequest(2, 0xFFFFFFFFFFFF0000ULL),
                                    ReadRequest(3, 0xFFFFFFFFFFFF0004ULL, 32764), CloseRequest(4)}));
      Event tail;
      tail.action = SFTP_ACTION_RECEIVE_FILE;
      tail.transfer = job;
      tail.data = ToBytes("tail");
      tail.length = tail.raw_length = 4;
      EXPECT_EQ(host.events, (std::vector<Event>{tail, DownloadEnd(job, SFTP_RESULT_OK)}));
      EXPECT_EQ(engine.ctx().jobs, nullptr);
    }
    {
      SCOPED_TRACE("at the top: nothing to read, the handle is closed at once");
      FakeHost host;
      TestEngine engine(&host);
      Feed(engine, Version(3));
      void* job = engine.ReceiveFile("/f", 0xFFFFFFFFFFFFFFFFULL, SFTP_DATATYPE_BINARY);
      host.Forget();
      Feed(engine, Handle(0, "h"), split);
      EXPECT_EQ(host.packets, std::vector<Bytes>{CloseRequest(1)});
      Feed(engine, Status(1, SSH_FX_OK), split);
      EXPECT_EQ(host.events, std::vector<Event>{DownloadEnd(job, SFTP_RESULT_OK)});
      EXPECT_EQ(engine.ctx().jobs, nullptr);
    }
  }
}

}  // namespace
