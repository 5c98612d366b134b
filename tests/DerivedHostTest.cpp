// What a host deriving from CSftpSubsystem may call of its protected members: the reply
// handlers, SendWritePacket and the readers of the incoming packet.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "OpsHost.h"

namespace {

CSftpJob* JobOf(void* request) { return static_cast<CSftpJob*>(request); }

// Inside an event the packet readers read the reply that raised it, from its request id on.
TEST(DerivedHost, PacketReadersReadTheReplyInsideItsEvent) {
  for (Split split : kSplits) {
    SCOPED_TRACE(Name(split));
    OpsSession s(3);
    std::vector<unsigned> read;
    s.host.answer = [&](CSftpSubsystemEvent* e) {
      if (e->action == SFTP_ACTION_EXTENDED) {
        read.push_back(s.engine.packet_get_uint32());
        read.push_back(s.engine.packet_get_uint32());
        read.push_back(s.engine.packet_get_uint32());  // past the end: 0
      }
      return static_cast<unsigned char>(1);
    };
    ASSERT_NE(s.engine.SendExtended("x@example.com", nullptr, 0), nullptr);
    Feed(s.engine, Writer().u8(201).u32(0).u32(0xDEADBEEF).Framed(), split);
    EXPECT_EQ(read, (std::vector<unsigned>{0, 0xDEADBEEF, 0}));
  }
}

// OnFxpStatus ends a request with the result of that code; the engine, not the server, vouches
// for it.
TEST(DerivedHost, OnFxpStatusEndsTheRequest) {
  OpsSession s(3);
  void* stat = s.engine.Stat("/f");
  ASSERT_NE(stat, nullptr);
  s.engine.OnFxpStatus(JobOf(stat), SSH_FX_NO_SUCH_FILE);
  ASSERT_EQ(s.outcomes.size(), 1u);
  EXPECT_EQ(s.outcomes[0].action, SFTP_ACTION_STAT);
  EXPECT_EQ(s.outcomes[0].request, stat);
  EXPECT_EQ(s.outcomes[0].result, SFTP_RESULT_NO_SUCH_FILE);
  EXPECT_EQ(s.outcomes[0].from_server, 0u);
  EXPECT_TRUE(s.Quiet());
}

// OnFxpHandle hands the HANDLE being handled to the job: inside the upload's first data
// request, a download waiting for its own OPEN reads with the upload's handle.
TEST(DerivedHost, OnFxpHandleGivesTheJobTheHandleInView) {
  OpsSession s(3);
  void* download = s.engine.ReceiveFile("/d", 0, SFTP_DATATYPE_BINARY);
  void* upload = s.engine.SendFile("/u", 0, SFTP_DATATYPE_BINARY);
  ASSERT_NE(download, nullptr);
  ASSERT_NE(upload, nullptr);
  bool handed = false;
  s.host.answer = [&](CSftpSubsystemEvent* e) {
    if (e->action == SFTP_ACTION_SEND_FILE && !handed) {
      handed = true;
      s.engine.OnFxpHandle(JobOf(download));
      static_cast<CSftpReadFileEvent*>(e)->length = 0;
    }
    return static_cast<unsigned char>(1);
  };
  s.host.Forget();
  Feed(s.engine, Handle(1, "uh"));  // the upload's OPEN
  ASSERT_TRUE(handed);
  ASSERT_FALSE(s.host.packets.empty());
  Reader read{s.host.packets[0]};
  EXPECT_EQ(read.u8(), unsigned{SSH_FXP_READ});
  read.u32();
  EXPECT_EQ(read.str(), "uh");
}

// SendWritePacket on a cancelled upload sends no WRITE and asks the host for nothing: it
// closes the file, and the upload ends cancelled once the server has answered.
TEST(DerivedHost, SendWritePacketStopsACancelledUpload) {
  OpsSession s(3);
  void* upload = s.engine.SendFile("/u", 0, SFTP_DATATYPE_BINARY);
  int requests = 0;
  std::vector<Event> ends;
  s.host.answer = [&](CSftpSubsystemEvent* e) {
    auto* r = static_cast<CSftpReadFileEvent*>(e);
    if (e->action == SFTP_ACTION_SEND_FILE && !r->finished) {
      ++requests;
      std::memcpy(r->buffer, "abc", 3);
      r->length = 3;
    } else if (e->action == SFTP_ACTION_SEND_FILE) {
      ends.push_back(Copy(*e));
    }
    return static_cast<unsigned char>(1);
  };
  Feed(s.engine, Handle(0, "h"));
  const int asked = requests;
  ASSERT_GT(asked, 0);
  std::vector<unsigned> write_ids;  // every packet after the OPEN is a WRITE
  for (std::size_t i = 1; i < s.host.packets.size(); ++i) {
    Reader write{s.host.packets[i]};
    EXPECT_EQ(write.u8(), unsigned{SSH_FXP_WRITE});
    write_ids.push_back(write.u32());
  }
  s.host.packets.clear();
  ASSERT_EQ(s.engine.CancelTransfer(upload), 1);
  s.engine.SendWritePacket(JobOf(upload));
  EXPECT_EQ(requests, asked);
  ASSERT_EQ(s.host.packets.size(), 1u);
  Reader close{s.host.packets[0]};
  EXPECT_EQ(close.u8(), unsigned{SSH_FXP_CLOSE});
  const unsigned close_id = close.u32();
  EXPECT_EQ(close.str(), "h");
  for (unsigned id : write_ids) Feed(s.engine, Status(id, SSH_FX_OK));
  Feed(s.engine, Status(close_id, SSH_FX_OK));
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_NE(ends[0].result, SFTP_RESULT_OK);
  EXPECT_EQ(ends[0].from_server, 0u);
  EXPECT_EQ(ends[0].status_message, "cancelled");
  EXPECT_TRUE(s.Quiet());
}

}  // namespace
