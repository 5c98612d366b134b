#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "FakeHost.h"
#include "SftpCore.h"
#include "Replies.h"

namespace {

// Fields not set here keep Event's defaults, so comparing with this also demands that all four
// limits are 0. has_text is set even for an empty newline: the host must get an empty string then,
// not a null pointer.
Event VersionEvent(unsigned version, const char* newline, int result = 0, bool ignored = false) {
  Event e;
  e.action = SFTP_ACTION_INIT_VERSION;
  e.result = result;
  e.version = version;
  e.has_text = true;
  e.text = newline;
  e.newline_ignored = ignored;
  return e;
}

TEST(VersionExchange, InitAsksForVersion4Or3) {
  FakeHost host;
  CSftpSubsystem engine(&host);
  engine.InitVersionExchange(0);
  engine.InitVersionExchange(1);
  engine.InitVersionExchange(-7);
  // Each packet is length 5, type 1, then the version as four bytes. Only 0 asks for version 4;
  // any other argument tried, the negative one included, asks for 3.
  EXPECT_EQ(host.packets, (std::vector<Bytes>{{0, 0, 0, 5, 1, 0, 0, 0, 4},
                                              {0, 0, 0, 5, 1, 0, 0, 0, 3},
                                              {0, 0, 0, 5, 1, 0, 0, 0, 3}}));
  EXPECT_TRUE(host.events.empty());
}

TEST(VersionExchange, VersionEventCases) {
  struct Case {
    const char* name;
    Bytes reply;
    Event event;
  };
  // Without a usable newline extension the event carries CR LF. The limit is inclusive: 8 bytes
  // are taken as sent, 9 are dropped and flagged. The truncated case announces 9 bytes of data and
  // ends there, which still completes the exchange with the default.
  const Case cases[] = {
      {"version 3 with newline LF", Version(3, {{"newline", "\n"}}), VersionEvent(3, "\n")},
      {"no extension", Version(3), VersionEvent(3, "\r\n")},
      {"empty newline data", Version(4, {{"newline", ""}}), VersionEvent(4, "")},
      {"newline among others", Version(4, {{"a@b", "x"}, {"newline", "\r"}, {"c", ""}}),
       VersionEvent(4, "\r")},
      {"newline of 8 bytes", Version(4, {{"newline", "12345678"}}), VersionEvent(4, "12345678")},
      // A newline this long would make every converted chunk many times its size.
      {"newline longer than 8 bytes is ignored", Version(4, {{"newline", "123456789"}}),
       VersionEvent(4, "\r\n", 0, true)},
      {"newline of 261 889 bytes is ignored",
       Version(4, {{"newline", std::string(261889, '\n')}}), VersionEvent(4, "\r\n", 0, true)},
      {"extensions stop at an empty name", Version(3, {{"", "x"}, {"newline", "\n"}}),
       VersionEvent(3, "\r\n")},
      {"name is case-sensitive", Version(3, {{"Newline", "\n"}}), VersionEvent(3, "\r\n")},
      {"truncated extension data", Writer().u8(2).u32(3).str("newline").u32(9).Framed(),
       VersionEvent(3, "\r\n")},
  };
  for (const Case& c : cases) {
    for (Split split : kSplits) {
      SCOPED_TRACE(std::string(c.name) + ", " + Name(split));
      FakeHost host;
      CSftpSubsystem engine(&host);
      engine.InitVersionExchange(0);
      EXPECT_EQ(Feed(engine, c.reply, split), 1);
      EXPECT_EQ(host.events, std::vector<Event>{c.event});
      EXPECT_EQ(engine.GetSftpVersion(), c.event.version);
    }
  }
}

TEST(VersionExchange, AnotherFirstPacketFailsTheExchange) {
  FakeHost host;
  CSftpSubsystem engine(&host);
  engine.InitVersionExchange(0);
  EXPECT_EQ(Feed(engine, Status(0, 0)), 0);
  EXPECT_EQ(host.events, std::vector<Event>{VersionEvent(0, "\r\n", SFTP_RESULT_VERSION_FAILED)});
  EXPECT_EQ(engine.GetSftpVersion(), 0u);
}

// Attributes are decoded in the layout of versions 3 and 4 only, and a server may not settle on
// more than it was asked for: anything else would be decoded as garbage.
TEST(VersionExchange, VersionOutsideWhatWasAskedFailsTheExchange) {
  struct Case {
    int init;  // InitVersionExchange's argument: 0 asks for 4, 1 for 3
    unsigned server;
    bool accepted;
  };
  const Case cases[] = {
      {0, 4, true}, {0, 3, true}, {1, 3, true}, {1, 4, false},     {0, 5, false},
      {0, 6, false}, {0, 2, false}, {0, 1, false}, {0, 0, false}, {0, 0xffffffffu, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("asked " + std::to_string(c.init ? 3 : 4) + ", got " + std::to_string(c.server));
    FakeHost host;
    CSftpSubsystem engine(&host);
    engine.InitVersionExchange(c.init);
    // The STATUS travels in the same buffer as the VERSION. After an accepted version it matches
    // no request and is ignored; after a refused one it must not raise a second failure.
    EXPECT_EQ(Feed(engine, Glue({Version(c.server, {{"newline", "\n"}}), Status(0, 0)})),
              c.accepted ? 1 : 0);
    // A refused version is still reported by number, but with the default newline, although the
    // reply carried LF.
    EXPECT_EQ(host.events, std::vector<Event>{c.accepted ? VersionEvent(c.server, "\n")
                                                         : VersionEvent(c.server, "\r\n", 2)});
    EXPECT_EQ(engine.GetSftpVersion(), c.accepted ? c.server : 0u);
  }
}

// After its VERSION a server sends nothing below the reply range: a second VERSION, a request,
// or the type 0 that a reply cut short leaves to be framed next (ProFTPD's answer to
// home-directory lacks its type, id and count) mean the stream is out of step. Every request
// out fails at once with the engine's reason, none by taking the packet's first field for its
// id; nothing more is taken, nor any request sent.
TEST(VersionExchange, APacketBelowTheRepliesBreaksTheStream) {
  const struct {
    const char* name;
    Bytes packet;
    unsigned type;
  } cases[] = {
      {"a second VERSION", Version(3), 2},
      {"a packet of length 0", Writer().Framed(), 0},
      {"a NAME without type, id and count",
       Writer().str("/home/u").str("").u32(0).Framed(), 0},
      {"a request", Writer().u8(SSH_FXP_REMOVE).u32(0).str("/f").Framed(), SSH_FXP_REMOVE},
  };
  for (const auto& c : cases) {
    for (Split split : kSplits) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << Name(split));
      Session s(3, {{"home-directory", "1"}});
      std::vector<void*> requests = {s.engine.StartRealPath("."),
                                     s.engine.ReceiveFile("/f", 0, SFTP_DATATYPE_BINARY),
                                     s.engine.StartListDirectory("/d"),
                                     s.engine.HomeDirectory("u")};
      void* cancelled = s.engine.Stat("/g");
      s.engine.CancelRequest(cancelled);
      s.host.Forget();
      // Behind it a reply to the first request: not to be taken.
      EXPECT_EQ(Feed(s.engine, Glue({c.packet, Status(0, SSH_FX_OK)}), split), 0);
      const std::string reason =
          "the server broke the protocol: a packet of type " + std::to_string(c.type);
      ASSERT_EQ(s.host.events.size(), 5u);
      for (const Event& e : s.host.events) {
        EXPECT_EQ(std::count_if(s.host.events.begin(), s.host.events.end(),
                                [&e](const Event& o) { return o.request == e.request; }),
                  1);
        EXPECT_TRUE(e.finished || e.action != SFTP_ACTION_LIST_DIRECTORY);
        EXPECT_NE(e.result, SFTP_RESULT_OK);
        EXPECT_EQ(e.from_server, 0u);
        EXPECT_EQ(e.status_code, SFTP_FX_FAILURE);
        EXPECT_EQ(e.status_message, e.request == cancelled ? "cancelled" : reason);
        EXPECT_TRUE(e.request == cancelled ||
                    std::find(requests.begin(), requests.end(), e.request) != requests.end());
      }
      EXPECT_TRUE(s.host.packets.empty());
      EXPECT_TRUE(s.Quiet());
      s.host.Forget();
      EXPECT_EQ(Feed(s.engine, Status(5, 0)), 0);
      EXPECT_EQ(s.engine.StartRealPath("."), nullptr);
      EXPECT_EQ(s.engine.GetRealPath("."), 0);
      EXPECT_EQ(s.engine.ReceiveFile("/f", 0, SFTP_DATATYPE_BINARY), nullptr);
      s.engine.InitVersionExchange(1);
      EXPECT_TRUE(s.host.packets.empty());
      EXPECT_TRUE(s.host.events.empty());
      EXPECT_TRUE(s.Quiet());
    }
  }
}

// A host that lost the channel says so: every request out ends at once with that reason (a
// cancelled one keeps its own), and then nothing is taken or sent, as on a broken stream.
TEST(VersionExchange, ALostConnectionEndsEveryRequest) {
  Session s(3);
  const std::vector<void*> requests = {s.engine.StartRealPath("."),
                                       s.engine.ReceiveFile("/f", 0, SFTP_DATATYPE_BINARY),
                                       s.engine.StartListDirectory("/d"),
                                       s.engine.OpenFile("/g", SFTP_OPEN_READ)};
  void* cancelled = s.engine.Stat("/g");
  s.engine.CancelRequest(cancelled);
  s.host.Forget();
  s.engine.ConnectionLost();
  ASSERT_EQ(s.host.events.size(), 5u);
  for (const Event& e : s.host.events) {
    EXPECT_TRUE(e.request == cancelled ||
                std::find(requests.begin(), requests.end(), e.request) != requests.end());
    EXPECT_TRUE(e.finished || e.action != SFTP_ACTION_LIST_DIRECTORY);
    EXPECT_NE(e.result, SFTP_RESULT_OK);
    EXPECT_EQ(e.from_server, 0u);
    if (e.request != cancelled) {
      SCOPED_TRACE(testing::Message() << "action " << e.action);
      EXPECT_EQ(e.status_code, SFTP_FX_CONNECTION_LOST);
      EXPECT_EQ(e.status_message, "the connection to the server was lost");
    } else {
      EXPECT_EQ(e.status_message, "cancelled");
    }
  }
  EXPECT_TRUE(s.host.packets.empty());
  EXPECT_TRUE(s.Quiet());
  s.host.Forget();
  s.engine.ConnectionLost();
  EXPECT_EQ(Feed(s.engine, Status(0, 0)), 0);
  EXPECT_EQ(s.engine.StartRealPath("."), nullptr);
  EXPECT_TRUE(s.host.packets.empty());
  EXPECT_TRUE(s.host.events.empty());
}

// A host may learn of the loss inside a callback: an event (a read's, whose job the engine is
// still finishing) or OutputData (whose request is still being entered). Nothing more is sent
// or taken from then on, and every request ends with the loss once the engine is out of the
// callback's packet (or on the next Pump).
TEST(VersionExchange, ALostConnectionToldFromACallbackEndsTheRequestsAfterIt) {
  for (const bool from_output : {false, true}) {
    SCOPED_TRACE(from_output ? "from OutputData" : "from an event");
    struct Host : FakeHost {
      CSftpSubsystem* engine = nullptr;
      bool lose_on_output = false;
      void OutputData(const unsigned char* d, unsigned int n) override {
        FakeHost::OutputData(d, n);
        if (lose_on_output) engine->ConnectionLost();
      }
    } host;
    CSftpSubsystem engine(&host);
    host.engine = &engine;
    engine.InitVersionExchange(1);
    Feed(engine, Version(3));
    void* file = nullptr;
    host.answer = [&](CSftpSubsystemEvent* e) {
      if (e->action == SFTP_ACTION_OPEN_FILE) file = static_cast<CSftpFileEvent*>(e)->file;
      return static_cast<unsigned char>(1);
    };
    engine.OpenFile("/f", SFTP_OPEN_READ);
    Feed(engine, Handle(0, "h"));
    ASSERT_NE(file, nullptr);
    void* read = engine.ReadAt(file, 0, 4);
    void* other = engine.Stat("/g");
    host.Forget();
    void* sent = nullptr;
    if (from_output) {
      host.lose_on_output = true;
      sent = engine.Stat("/h");  // it went out: it ends with the others
      engine.Pump();
    } else {
      host.answer = [&](CSftpSubsystemEvent* e) {
        if (e->action == SFTP_ACTION_READ_AT) engine.ConnectionLost();
        return static_cast<unsigned char>(1);
      };
      EXPECT_EQ(Feed(engine, Glue({Data(1, "abcd"), Status(2, SSH_FX_OK)})), 0);
    }
    std::vector<void*> lost;
    for (const Event& e : host.events)
      if (e.status_message == "the connection to the server was lost") lost.push_back(e.request);
    EXPECT_EQ(std::count(lost.begin(), lost.end(), other), 1);
    EXPECT_EQ(std::count(lost.begin(), lost.end(), read), from_output ? 1 : 0);
    if (from_output) {
      EXPECT_EQ(std::count(lost.begin(), lost.end(), sent), 1);
    }
    host.Forget();
    EXPECT_EQ(engine.Stat("/g"), nullptr);
    EXPECT_EQ(Feed(engine, Status(2, SSH_FX_OK)), 0);
    EXPECT_TRUE(host.packets.empty());
  }
}

// Requests started from the final events of a broken stream are refused: none is sent, and
// none is left to wait.
TEST(VersionExchange, NothingStartsFromTheEventsOfABrokenStream) {
  FakeHost host;
  TestEngine engine(&host);
  Feed(engine, Version(3));
  engine.StartRealPath(".");
  std::vector<void*> started;
  host.answer = [&](CSftpSubsystemEvent*) {
    started.push_back(engine.StartRealPath("."));
    started.push_back(engine.Stat("/f"));
    return static_cast<unsigned char>(1);
  };
  host.Forget();
  EXPECT_EQ(Feed(engine, Version(3)), 0);
  EXPECT_EQ(host.events.size(), 1u);
  EXPECT_EQ(started, (std::vector<void*>{nullptr, nullptr}));
  EXPECT_TRUE(host.packets.empty());
  EXPECT_TRUE(Quiet(engine));
}

// With the version event held for the server's limits, the exchange itself fails.
TEST(VersionExchange, BrokenWhileTheLimitsAreAskedFailsTheExchange) {
  FakeHost host;
  CSftpSubsystem engine(&host);
  engine.SetTransferWindow(0, 8);
  engine.InitVersionExchange(1);
  EXPECT_EQ(Feed(engine, Glue({Version(3, {{"limits@openssh.com", "1"}}), Version(3)})), 0);
  ASSERT_EQ(host.events.size(), 1u);
  EXPECT_EQ(host.events[0].action, SFTP_ACTION_INIT_VERSION);
  EXPECT_EQ(host.events[0].result, SFTP_RESULT_VERSION_FAILED);
}

TEST(VersionExchange, FailureStopsBeforeTheRestOfTheInput) {
  FakeHost host;
  CSftpSubsystem engine(&host);
  EXPECT_EQ(Feed(engine, Glue({Status(0, 0), Version(3)})), 0);
  EXPECT_EQ(host.events.size(), 1u);
}

TEST(VersionExchange, RestartingExpectsAVersionAgain) {
  FakeHost host;
  CSftpSubsystem engine(&host);
  engine.InitVersionExchange(0);
  ASSERT_EQ(Feed(engine, Version(3)), 1);
  // Without this second call the VERSION below would be ignored, as any VERSION after the exchange
  // is.
  engine.InitVersionExchange(0);
  EXPECT_EQ(Feed(engine, Version(4)), 1);
  EXPECT_EQ(engine.GetSftpVersion(), 4u);
  EXPECT_EQ(host.events.size(), 2u);
}

TEST(VersionExchange, Utf8FollowsVersionOrSetting) {
  FakeHost host;
  CSftpSubsystem engine(&host);
  EXPECT_EQ(engine.IsUTF8(), 0);
  // Any nonzero setting reads back as 1.
  engine.SetUTF8(5);
  EXPECT_EQ(engine.IsUTF8(), 1);
  engine.SetUTF8(0);
  Feed(engine, Version(3));
  EXPECT_EQ(engine.IsUTF8(), 0);

  FakeHost host4;
  CSftpSubsystem engine4(&host4);
  // Version 4 implies UTF-8, so turning the setting off has no effect there.
  engine4.SetUTF8(0);
  Feed(engine4, Version(4));
  EXPECT_EQ(engine4.IsUTF8(), 1);
}

// Packets after the exchange are routed; with no request outstanding they are ignored.
TEST(Framing, ManyPacketsInOneCallAndSplitAnywhere) {
  const Bytes stream = Glue({Version(3), Status(7, 0), Data(8, "xyz"), Status(9, 0)});
  for (unsigned cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    FakeHost host;
    CSftpSubsystem engine(&host);
    EXPECT_EQ(engine.InputData(stream.data(), cut), 1);
    EXPECT_EQ(engine.InputData(stream.data() + cut, static_cast<unsigned>(stream.size() - cut)), 1);
    EXPECT_EQ(host.events, std::vector<Event>{VersionEvent(3, "\r\n")});
  }
}

TEST(Framing, LengthOfExactlyTheLimitWaitsForTheWholePacket) {
  FakeHost host;
  TestEngine engine(&host);
  Feed(engine, Version(3));
  CSftpJob* job = CreateJob(&engine.ctx(), SFTP_ACTION_RESERVED, "/", nullptr);
  AddRequest(engine.ctx().requests, 1, job);
  Bytes big = Writer().u8(106).u32(1).Framed();
  // Framed wrote length 5. Patching it to 00 04 00 00 and padding with zeros gives a packet of
  // exactly the largest accepted size.
  big[1] = 0x04;  // length 262144
  big[2] = big[3] = 0;
  big.resize(4 + 262144);
  EXPECT_EQ(Feed(engine, Bytes(big.begin(), big.end() - 1)), 1);
  EXPECT_EQ(job->outstanding, 1u);
  EXPECT_EQ(Feed(engine, Bytes{0}), 1);
  EXPECT_EQ(job->outstanding, 0u);  // the reply reached the router
  EXPECT_EQ(host.events.size(), 1u);
}

TEST(Framing, OversizedPacketIsReportedOnceAndSkippedExactly) {
  Event too_large;
  too_large.action = SFTP_ACTION_PACKET_TOO_LARGE;
  too_large.result = SFTP_RESULT_PACKET_TOO_LARGE;
  const unsigned body = 262145;
  Bytes oversized = {0x00, 0x04, 0x00, 0x01};  // 262145
  // Its body looks like packets: none of them may be parsed.
  Bytes fake = Version(3, {{"newline", "X"}});
  while (oversized.size() < 4 + body) oversized.insert(oversized.end(), fake.begin(), fake.end());
  // The loop overshoots by part of a fake packet. The body must end exactly at 262145 bytes, or
  // the real VERSION behind it would not start where skipping stops.
  oversized.resize(4 + body);
  // Before the exchange, any VERSION parsed out of the body would raise an event of its own.
  const Bytes stream = Glue({oversized, Version(3)});
  const std::vector<Event> expected = {too_large, VersionEvent(3, "\r\n")};

  for (Split split : kSplits) {
    SCOPED_TRACE(Name(split));
    FakeHost host;
    CSftpSubsystem engine(&host);
    EXPECT_EQ(Feed(engine, stream, split), 1);
    EXPECT_EQ(host.events, expected);
  }
}

TEST(Framing, PacketAfterOversizedBodyIsHandledInTheSameCall) {
  FakeHost host;
  TestEngine engine(&host);
  Bytes oversized = {0x7f, 0xff, 0xff, 0xff};  // far beyond the limit; body never fully sent
  Feed(engine, oversized);
  EXPECT_EQ(host.events.size(), 1u);
  // The length alone triggers the event; the whole announced body is then still to be skipped.
  EXPECT_EQ(engine.ctx().skip_length, 0x7fffffffu);

  FakeHost host2;
  TestEngine engine2(&host2);
  // Length 262145 and its body, then a VERSION, cut in three calls inside the body.
  Bytes stream = {0x00, 0x04, 0x00, 0x01};
  stream.resize(4 + 262145, 0xee);
  const Bytes version = Version(3);
  stream.insert(stream.end(), version.begin(), version.end());
  // The first call holds the length and 6 body bytes, the second 200000 more, and the third the
  // last 62139 followed by the VERSION.
  engine2.InputData(stream.data(), 10);
  engine2.InputData(stream.data() + 10, 200000);
  EXPECT_EQ(engine2.InputData(stream.data() + 200010, static_cast<unsigned>(stream.size() - 200010)), 1);
  ASSERT_EQ(host2.events.size(), 2u);
  EXPECT_EQ(host2.events[0].action, SFTP_ACTION_PACKET_TOO_LARGE);
  EXPECT_EQ(host2.events[1], VersionEvent(3, "\r\n"));
}

TEST(Framing, PacketSendPutsTheLengthInFront) {
  FakeHost host;
  TestEngine engine(&host);
  engine.packet_start(13);
  engine.ctx().out_packet.PutUint32(0);
  engine.ctx().out_packet.PutString("/a");
  engine.packet_send();
  // The length leaves out its own four bytes: 1 for the type, 4 for the id and 4 + 2 for the
  // string make 11.
  EXPECT_EQ(host.packets, (std::vector<Bytes>{{0x00, 0x00, 0x00, 0x0b,  // length
                                               0x0d,                    // SSH_FXP_REMOVE
                                               0x00, 0x00, 0x00, 0x00,  // request id
                                               0x00, 0x00, 0x00, 0x02, '/', 'a'}}));
  // Sending releases the buffer's memory, not just its contents.
  EXPECT_EQ(engine.ctx().out_packet.GetCapacity(), 0u);
}

// Every byte of the length field counts, the top one too: a body of 16 MiB and more. Built in
// the host's own storage, as a binary upload block goes out.
TEST(Framing, LengthFieldCarriesAllFourBytes) {
  for (unsigned body : {0x01000000u, 0x0102A3B4u}) {
    SCOPED_TRACE(body);
    FakeHost host;
    TestEngine engine(&host);
    Bytes packet(4 + body, 0);
    packet[4] = 6;  // SSH_FXP_WRITE
    packet.back() = 0x5A;
    SendBuilt(engine.ctx(), packet.data(), static_cast<unsigned>(packet.size()));
    ASSERT_EQ(host.packets.size(), 1u);
    const Bytes& sent = host.packets[0];
    ASSERT_EQ(sent.size(), packet.size());
    EXPECT_EQ(Bytes(sent.begin(), sent.begin() + 4),
              (Bytes{static_cast<unsigned char>(body >> 24), static_cast<unsigned char>(body >> 16),
                     static_cast<unsigned char>(body >> 8), static_cast<unsigned char>(body)}));
    EXPECT_EQ(sent[4], 6u);
    EXPECT_EQ(sent.back(), 0x5Au);
  }
}

TEST(PacketCodec, ReadsFromTheIncomingPacket) {
  FakeHost host;
  TestEngine engine(&host);
  CSftpBuffer& in = engine.ctx().in_packet;
  // The literal is split because a hex escape would swallow the digits after it. The field claims
  // 16 bytes but 8 follow, so the reader reports 8.
  in.Append("\x00\x00\x00\x10" "12345678", 12);
  unsigned n = 0;
  const unsigned char* p = engine.packet_get_data_ptr(&n);
  EXPECT_EQ(n, 8u);
  EXPECT_EQ(p, in.GetData());
  EXPECT_EQ(in.GetLength(), 8u);  // the data itself stays unread

  in.Clear(true);
  in.Append("\x00\x00\x00\x05", 4);
  // The four bytes present become the high half; the missing low half reads as 0.
  EXPECT_EQ(engine.packet_get_uint64(), 0x0000000500000000ull);

  CSftpHandle handle;
  in.Clear(true);
  in.Append("\x00\x00\x00\x09" "ab", 6);
  engine.packet_get_handle(handle);
  // A handle that claims 9 bytes when 2 are left is refused whole, not shortened as the data block
  // above was.
  EXPECT_EQ(handle.length, 0u);
  EXPECT_EQ(handle.bytes, nullptr);

  in.Clear(true);
  in.Append("ab", 2);  // fewer than 4 bytes: a present handle of length 0
  engine.packet_get_handle(handle);
  EXPECT_EQ(handle.length, 0u);
  // Both failed reads give length 0, so only the bytes pointer tells an empty handle from an
  // absent one.
  EXPECT_NE(handle.bytes, nullptr);
}

}  // namespace
