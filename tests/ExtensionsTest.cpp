/*
 * Tests of the SFTP engine's extension support, driven through a fake host that records packets
 * and events. The first test feeds a VERSION packet carrying name and value pairs, then reads them
 * back by index and by name. The others send an extended request and check its exact bytes, its
 * refusal until the version exchange is answered, and the single event that a reply produces.
 * Server bytes mostly arrive both whole and one at a time, so a result must not depend on how
 * input is cut.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "FakeHost.h"
#include "Replies.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Copies the value by its reported length, so a NUL inside survives. An index out of range gives
// the name "(none)", which keeps it apart from an extension whose value is empty.
std::pair<std::string, std::string> ExtensionAt(CSftpSubsystem& engine, unsigned index) {
  const char* name = nullptr;
  const unsigned char* data = nullptr;
  unsigned length = 0;
  if (!engine.GetExtensionAt(index, &name, &data, &length)) return {"(none)", ""};
  return {name, std::string(reinterpret_cast<const char*>(data), length)};
}

// Every pair of the VERSION packet is kept in its order, data byte for byte (a NUL inside, an
// empty value), a name sent twice included, until the next version exchange.
TEST(Extensions, KeptInOrderByteForByteUntilTheNextExchange) {
  // The binary value needs its explicit length of 3: built from the bare literal, the string would
  // end at the leading NUL and be empty.
  const Pairs sent = {{"posix-rename@openssh.com", "1"},
                      {"newline", "\n"},
                      {"binary@example.com", std::string("\0\xff\x01", 3)},
                      {"empty@example.com", ""},
                      {"posix-rename@openssh.com", "2"}};
  for (unsigned version : {3u, 4u}) {
    for (Split split : kSplits) {
      SCOPED_TRACE(std::to_string(version) + ", " + Name(split));
      FakeHost host;
      CSftpSubsystem engine(&host);
      EXPECT_EQ(engine.GetExtensionCount(), 0u);
      Feed(engine, Version(version, sent), split);

      Pairs kept;
      for (unsigned i = 0; i < engine.GetExtensionCount(); ++i)
        kept.push_back(ExtensionAt(engine, i));
      EXPECT_EQ(kept, sent);
      // Five pairs take indexes 0 to 4, so 5 is the first one past the end.
      EXPECT_EQ(ExtensionAt(engine, 5).first, "(none)");

      const unsigned char* data = nullptr;
      // 99 matches neither length expected below (3, then 1), so a call that left it unset would
      // show.
      unsigned length = 99;
      ASSERT_EQ(engine.GetExtension("binary@example.com", &data, &length), 1);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), length), sent[2].second);
      ASSERT_EQ(engine.GetExtension("posix-rename@openssh.com", &data, &length), 1);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), length), "1");  // the first
      EXPECT_EQ(engine.GetExtension("empty@example.com"), 1);
      EXPECT_EQ(engine.GetExtension("statvfs@openssh.com", &data, &length), 0);
      EXPECT_EQ(engine.GetExtension("posix-rename"), 0);  // whole names only

      // Starting a new exchange is enough to drop the old pairs; no new VERSION reply has been fed
      // yet.
      engine.InitVersionExchange(0);
      EXPECT_EQ(engine.GetExtensionCount(), 0u);
      EXPECT_EQ(engine.GetExtension("newline"), 0);
    }
  }
}

TEST(SendExtended, SendsTheNameAndTheHostsBytesAsGiven) {
  // The first five bytes look like a length-prefixed "/", and the last belongs to no string, so
  // added or altered framing would show.
  const unsigned char bytes[] = {0x00, 0x00, 0x00, 0x01, '/', 0xff};
  for (unsigned version : {3u, 4u}) {
    SCOPED_TRACE(version);
    Session s(version);
    // A known id makes the packets predictable: 7 for the first, 8 for the second. The first
    // length is 1 + 4 + (4 + 13) + 6 = 28, or 0x1c.
    s.engine.ctx().next_request_id = 7;
    EXPECT_NE(s.engine.SendExtended("x@example.com", bytes, sizeof bytes), nullptr);
    EXPECT_NE(s.engine.SendExtended("y", nullptr, 0), nullptr);
    EXPECT_EQ(s.host.packets,
              (std::vector<Bytes>{{0x00, 0x00, 0x00, 0x1c,  // length
                                   0xc8,                    // SSH_FXP_EXTENDED
                                   0x00, 0x00, 0x00, 0x07,  // request id
                                   0x00, 0x00, 0x00, 0x0d, 'x', '@', 'e', 'x', 'a', 'm', 'p',
                                   'l', 'e', '.', 'c', 'o', 'm',
                                   0x00, 0x00, 0x00, 0x01, '/', 0xff},  // the host's, unframed
                                  {0x00, 0x00, 0x00, 0x0a, 0xc8, 0x00, 0x00, 0x00, 0x08,
                                   0x00, 0x00, 0x00, 0x01, 'y'}}));
  }
}

TEST(SendExtended, NothingBeforeTheVersionExchange) {
  FakeHost host;
  CSftpSubsystem engine(&host);
  const unsigned char byte = 1;
  EXPECT_EQ(engine.SendExtended("x", &byte, 1), nullptr);
  engine.InitVersionExchange(0);
  // Drops what the exchange itself recorded, so the empty checks below cover only the refused
  // call.
  host.Forget();
  EXPECT_EQ(engine.SendExtended("x", &byte, 1), nullptr);  // asked, not yet answered
  EXPECT_TRUE(host.packets.empty());
  EXPECT_TRUE(host.events.empty());
}

// The answer ends the request with one event naming it: the reply's bytes after the id, or the
// server's status; a reply no EXTENDED can have is the engine's failure, not the server's.
TEST(SendExtended, AnswerEndsTheRequestWithItsStatus) {
  struct Case {
    const char* name;
    Bytes reply;
    int result;
    // Tells an empty EXTENDED_REPLY from a plain STATUS OK, since both leave data empty.
    bool reply_set;
    std::string data;
    unsigned code;
    unsigned from_server;
    std::string message;
  };
  // Seven bytes: four that look like a length, "ok" and 0xff. All must reach the host, the leading
  // four included.
  const std::string bytes("\x00\x00\x00\x02ok\xff", 7);
  const Case cases[] = {
      {"EXTENDED_REPLY", Writer().u8(201).u32(0).raw(ToBytes(bytes)).Framed(), 0, true, bytes, 0,
       1, ""},
      {"empty EXTENDED_REPLY", Writer().u8(201).u32(0).Framed(), 0, true, "", 0, 1, ""},
      {"STATUS OK", Status(0, SSH_FX_OK, "done", "en"), 0, false, "", 0, 1, "done"},
      {"refused", Status(0, SFTP_FX_OP_UNSUPPORTED, "Operation unsupported", "en"), 12, false,
       "", 8, 1, "Operation unsupported"},
      {"end of file is the extension's to mean", Status(0, SFTP_FX_EOF), 12, false, "", 1, 1, ""},
      {"STATUS cut before its code", Writer().u8(101).u32(0).u8(0).Framed(), 12, false, "", 4, 0,
       "the server's status reply ends before its code"},
      {"HANDLE", Handle(0, "h"), 12, false, "", 4, 0,
       "the server's reply does not answer the request"},
  };
  for (const Case& c : cases) {
    for (Split split : kSplits) {
      SCOPED_TRACE(std::string(c.name) + ", " + Name(split));
      // A fresh session for each run, because the replies above all carry id 0, the id its first
      // request gets.
      Session s(3);
      void* request = s.engine.SendExtended("x@example.com", nullptr, 0);
      Feed(s.engine, c.reply, split);
      // Stops here unless there is exactly one event, as the next line indexes it.
      ASSERT_EQ(s.host.events.size(), 1u);
      const Event& e = s.host.events[0];
      EXPECT_EQ(e.action, SFTP_ACTION_EXTENDED);
      EXPECT_EQ(e.result, c.result);
      EXPECT_EQ(e.request, request);
      EXPECT_EQ(e.reply, c.reply_set);
      EXPECT_EQ(std::string(e.data.begin(), e.data.end()), c.data);
      EXPECT_EQ(e.status_code, c.code);
      EXPECT_EQ(e.from_server, c.from_server);
      EXPECT_EQ(e.status_message, c.message);
      EXPECT_TRUE(s.Quiet());
    }
  }
}

}  // namespace
