// A download starts only once the version exchange is done: with a wide window and a server that
// offers its limits, that is when their answer is in, so that the READs are sized by them.
#include <gtest/gtest.h>

#include <functional>

#include "FakeHost.h"
#include "Replies.h"

namespace {

TEST(DownloadExchange, NamedStartsWaitForTheLimits) {
  const struct {
    const char* what;
    std::function<void*(CSftpSubsystem&)> start;
  } starts[] = {
      {"ReceiveFile",
       [](CSftpSubsystem& e) { return e.ReceiveFile("/f", 0, SFTP_DATATYPE_BINARY, 0u); }},
      {"ReceiveFileRange",
       [](CSftpSubsystem& e) { return e.ReceiveFileRange("/f", 0, 10, SFTP_DATATYPE_BINARY, 0); }},
  };
  for (const auto& k : starts) {
    SCOPED_TRACE(k.what);
    FakeHost host;
    TestEngine engine(&host);
    engine.SetTransferWindow(65536, 8);
    Feed(engine, Version(3, {{"limits@openssh.com", "1"}}));
    host.Forget();  // the limits request
    EXPECT_EQ(k.start(engine), nullptr) << "while the limits are asked for";
    EXPECT_TRUE(host.packets.empty());
    EXPECT_EQ(engine.ctx().jobs, nullptr);
    Feed(engine, Writer().u8(201).u32(0).u64(65536).u64(32768).u64(32768).u64(0).Framed());
    host.Forget();
    EXPECT_NE(k.start(engine), nullptr) << "once they are in";
    ASSERT_EQ(host.packets.size(), 1u);
    EXPECT_EQ(host.packets[0][4], SSH_FXP_OPEN);
  }
}

}  // namespace
