#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "FakeHost.h"
#include "Replies.h"

namespace {

using Start = std::function<void*(CSftpSubsystem&)>;

// What a cancelled request's final event must say.
void ExpectCancelled(const Event& e, int action, int result, void* request) {
  EXPECT_EQ(e.action, action);
  EXPECT_EQ(e.result, result);
  EXPECT_EQ(e.request, request);
  EXPECT_EQ(e.from_server, 0u);
  EXPECT_EQ(e.status_code, SFTP_FX_FAILURE);  // not the engine's own code, which no server sends
  EXPECT_EQ(e.status_message, "cancelled");
}

struct CancelCase {
  const char* name;
  Start start;
  int action;  // of the final event
  Bytes answer;  // the server's answer to the first request, arriving after the cancel
};

const CancelCase kCancels[] = {
    {"RMDIR", [](CSftpSubsystem& e) { return e.StartRemoveDir("d"); }, SFTP_ACTION_REMOVE_DIR,
     Status(0, SSH_FX_OK)},
    {"MKDIR", [](CSftpSubsystem& e) { return e.StartCreateDir("d"); }, SFTP_ACTION_CREATE_DIR,
     Status(0, SSH_FX_OK)},
    {"REMOVE", [](CSftpSubsystem& e) { return e.StartRemoveFile("f"); },
     SFTP_ACTION_REMOVE_FILE, Status(0, SSH_FX_OK)},
    {"RENAME", [](CSftpSubsystem& e) { return e.StartRenameFile("a", "b"); },
     SFTP_ACTION_RENAME_FILE, Status(0, SSH_FX_NO_SUCH_FILE)},
    {"SETSTAT", [](CSftpSubsystem& e) { return e.StartChangePermission("f", 0600); },
     SFTP_ACTION_CHANGE_PERMISSION, Status(0, SSH_FX_OK)},
    {"REALPATH", [](CSftpSubsystem& e) { return e.StartRealPath("."); }, SFTP_ACTION_REAL_PATH,
     Name(0, 3, {{"/home", "", {0, 0, 0, 0}}})},
    {"new file refused", [](CSftpSubsystem& e) { return e.StartNewFile("n"); },
     SFTP_ACTION_SEND_FILE, Status(0, SSH_FX_PERMISSION_DENIED)},
    {"EXTENDED", [](CSftpSubsystem& e) { return e.SendExtended("x@example.com", nullptr, 0); },
     SFTP_ACTION_EXTENDED, Writer().u8(201).u32(0).Framed()},
};

// The final event comes on the next Pump, or at the start of the next InputData, which may
// carry the server's answer itself: the answer then finds no job and is dropped.
TEST(CancelRequest, EndsAnyOtherRequestOnTheNextCallAndDropsTheAnswer) {
  for (const CancelCase& c : kCancels) {
    for (bool by_pump : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (by_pump ? ", Pump" : ", InputData"));
      Session s;
      void* request = c.start(s.engine);
      ASSERT_NE(request, nullptr);
      EXPECT_EQ(s.engine.CancelRequest(request), 1);
      EXPECT_EQ(s.engine.CancelRequest(request), 1);  // still alive: its event is to come
      EXPECT_TRUE(s.host.events.empty());
      if (by_pump) s.engine.Pump();
      Feed(s.engine, c.answer, Split::ByteByByte);
      s.engine.Pump();
      ASSERT_EQ(s.host.events.size(), 1u);
      ExpectCancelled(s.host.events[0], c.action, SFTP_RESULT_FAILURE, request);
      EXPECT_EQ(s.host.packets.size(), 1u);  // nothing sent for the cancel or the answer
      EXPECT_TRUE(s.Quiet());
      EXPECT_EQ(s.engine.CancelRequest(request), 0);
    }
  }
}

TEST(CancelRequest, NothingToCancel) {
  Session s;
  EXPECT_EQ(s.engine.CancelRequest(nullptr), 0);
  int not_a_request = 0;
  EXPECT_EQ(s.engine.CancelRequest(&not_a_request), 0);
  void* request = s.engine.StartRemoveDir("d");
  Feed(s.engine, Status(0, SSH_FX_OK));
  EXPECT_EQ(s.engine.CancelRequest(request), 0);  // its final event has been delivered
  s.engine.Pump();
  EXPECT_EQ(s.host.events.size(), 1u);
}

// The host cancels from inside events: another request's end waits for the next call instead
// of arriving inside this event; a request cancelled in its own final event ends only once.
TEST(CancelRequest, FromInsideEvents) {
  Session s;
  void* first = s.engine.StartRemoveDir("a");
  void* second = s.engine.StartRemoveDir("b");
  s.host.answer = [&](CSftpSubsystemEvent* e) {
    s.engine.CancelRequest(SftpEventRequest(e));
    s.engine.CancelRequest(second);
    return static_cast<unsigned char>(1);
  };
  Feed(s.engine, Status(0, SSH_FX_OK));
  ASSERT_EQ(s.host.events.size(), 1u);
  EXPECT_EQ(s.host.events[0].request, first);
  EXPECT_EQ(s.host.events[0].result, 0);
  s.engine.Pump();
  ASSERT_EQ(s.host.events.size(), 2u);
  ExpectCancelled(s.host.events[1], SFTP_ACTION_REMOVE_DIR, SFTP_RESULT_FAILURE, second);
  s.engine.Pump();
  EXPECT_EQ(s.host.events.size(), 2u);
  EXPECT_TRUE(s.Quiet());
}

// A host that pumps from inside a cancelled request's final event gets each end once.
TEST(CancelRequest, PumpFromInsideACancelledEnd) {
  Session s;
  void* first = s.engine.StartRemoveDir("a");
  void* second = s.engine.StartRealPath(".");
  void* third = s.engine.StartListDirectory("/");
  s.engine.CancelRequest(first);
  s.engine.CancelRequest(second);
  s.host.answer = [&](CSftpSubsystemEvent* e) {
    if (SftpEventRequest(e) == first) {
      s.engine.CancelRequest(first);  // its own end: no second one
      s.engine.Pump();
    }
    return static_cast<unsigned char>(1);
  };
  s.engine.Pump();
  ASSERT_EQ(s.host.events.size(), 2u);
  EXPECT_EQ(s.host.events[0].request, first);
  EXPECT_EQ(s.host.events[1].request, second);
  EXPECT_EQ(s.engine.CancelRequest(third), 1);
  Feed(s.engine, Status(2, SFTP_FX_NO_SUCH_FILE));
  ASSERT_EQ(s.host.events.size(), 3u);
  ExpectCancelled(s.host.events[2], SFTP_ACTION_LIST_DIRECTORY, SFTP_RESULT_LIST_FAILED, third);
  EXPECT_TRUE(s.Quiet());
}

// The OPEN of a cancelled new file may still succeed: the handle it brings is closed, and
// nothing more is reported.
TEST(CancelRequest, NewFileClosesAHandleThatComesAfterTheCancel) {
  for (Split split : kSplits) {
    SCOPED_TRACE(Name(split));
    Session s;
    void* request = s.engine.StartNewFile("n");
    s.engine.CancelRequest(request);
    s.engine.Pump();
    ASSERT_EQ(s.host.events.size(), 1u);
    ExpectCancelled(s.host.events[0], SFTP_ACTION_SEND_FILE, SFTP_RESULT_FAILURE, request);
    EXPECT_EQ(s.host.events[0].transfer, request);
    Feed(s.engine, Handle(0, "h"), split);
    ASSERT_EQ(s.host.packets.size(), 2u);
    EXPECT_EQ(s.host.packets[1], CloseRequest(1, "h"));
    Feed(s.engine, Status(1, SSH_FX_OK), split);
    EXPECT_EQ(s.host.events.size(), 1u);
    EXPECT_TRUE(s.Quiet());
  }
}

// A transfer is cancelled exactly as CancelTransfer does it: the same packets and events.
TEST(CancelRequest, TransferAsCancelTransfer) {
  std::vector<Bytes> packets[2];
  std::vector<Event> events[2];
  for (int by_request = 0; by_request < 2; ++by_request) {
    Session s;
    void* transfer = s.engine.ReceiveFile("/f", 0, SFTP_DATATYPE_BINARY);
    EXPECT_EQ(by_request ? s.engine.CancelRequest(transfer) : s.engine.CancelTransfer(transfer),
              1);
    s.engine.Pump();
    Feed(s.engine, Handle(0, "h"));
    ASSERT_EQ(s.host.packets.size(), 2u);  // OPEN, then CLOSE instead of READs
    Feed(s.engine, Status(Reader{s.host.packets[1], 5}.u32(), SSH_FX_OK));
    packets[by_request] = s.host.packets;
    events[by_request] = s.host.events;
    for (Event& e : events[by_request]) {
      EXPECT_EQ(e.transfer, transfer);
      e.transfer = nullptr;  // the two sessions' jobs lie apart
    }
    EXPECT_TRUE(s.Quiet());
  }
  EXPECT_EQ(packets[1], packets[0]);
  EXPECT_EQ(events[1], events[0]);
}

Bytes Request(unsigned char type, unsigned id, const std::string& text) {
  return Writer().u8(type).u32(id).str(text).Framed();
}

// A listing stops reading: no more entries, and the CLOSE goes out once the READDIRs out are
// answered; its final event follows the CLOSE's answer.
TEST(CancelRequest, ListingClosesItsHandleFirst) {
  const Bytes entries = Name(1, 3, {{"a", "", {0, 0, 0, 0}}, {"b", "", {0, 0, 0, 0}}});
  struct Case {
    const char* name;
    std::vector<Bytes> before;  // replies before the cancel
    std::vector<Bytes> after;   // after it
    std::vector<Bytes> packets;
  };
  const Case cases[] = {
      {"while opening", {}, {Handle(0, "h"), Status(1, SSH_FX_OK)},
       {Request(11, 0, "/d"), CloseRequest(1, "h")}},
      {"while reading", {Handle(0, "h")}, {entries, Status(2, SSH_FX_OK)},
       {Request(11, 0, "/d"), Request(12, 1, "h"), CloseRequest(2, "h")}},
      {"while closing", {Handle(0, "h"), entries, Status(2, SSH_FX_EOF)}, {Status(3, SSH_FX_OK)},
       {Request(11, 0, "/d"), Request(12, 1, "h"), Request(12, 2, "h"), CloseRequest(3, "h")}},
  };
  for (const Case& c : cases) {
    for (Split split : kSplits) {
      SCOPED_TRACE(std::string(c.name) + ", " + Name(split));
      Session s;
      void* request = s.engine.StartListDirectory("/d");
      for (const Bytes& reply : c.before) Feed(s.engine, reply, split);
      const std::size_t reported = s.host.events.size();
      EXPECT_EQ(s.engine.CancelRequest(request), 1);
      s.engine.Pump();
      for (const Bytes& reply : c.after) Feed(s.engine, reply, split);
      EXPECT_EQ(s.host.packets, c.packets);
      ASSERT_EQ(s.host.events.size(), reported + 1);
      ExpectCancelled(s.host.events.back(), SFTP_ACTION_LIST_DIRECTORY, SFTP_RESULT_LIST_FAILED,
                      request);
      EXPECT_TRUE(s.host.events.back().finished);
      EXPECT_TRUE(s.Quiet());
    }
  }
}

// Cancelled from its own entry event: the rest of the NAME is not reported.
TEST(CancelRequest, ListingCancelledFromAnEntry) {
  Session s;
  void* request = s.engine.StartListDirectory("/d");
  s.host.answer = [&](CSftpSubsystemEvent* e) {
    s.engine.CancelRequest(SftpEventRequest(e));
    return static_cast<unsigned char>(1);
  };
  Feed(s.engine, Glue({Handle(0, "h"),
                       Name(1, 3, {{"a", "", {0, 0, 0, 0}}, {"b", "", {0, 0, 0, 0}}}),
                       Status(2, SSH_FX_OK)}));
  ASSERT_EQ(s.host.events.size(), 2u);
  EXPECT_EQ(s.host.events[0].text, "a");
  ExpectCancelled(s.host.events[1], SFTP_ACTION_LIST_DIRECTORY, SFTP_RESULT_LIST_FAILED,
                  request);
  EXPECT_TRUE(s.Quiet());
}

// Once the handle is closed and links are being looked up, nothing is left to close: the
// listing ends on the next call and the look-ups' answers are dropped.
TEST(CancelRequest, ListingLookingUpLinksEndsOnTheNextCall) {
  Session s;
  void* request = s.engine.StartListDirectory("/d");
  Feed(s.engine, Glue({Handle(0, "h"), Name(1, 3, {{"l", "", Writer().u32(4).u32(0xa1ff).body}}),
                       Status(2, SSH_FX_EOF), Status(3, SSH_FX_OK)}));
  ASSERT_EQ(s.host.packets.size(), 5u);  // ... and the STAT of l under id 5
  EXPECT_EQ(s.engine.CancelRequest(request), 1);
  Feed(s.engine, Attrs(5, {0, 0, 0, 0}));
  ASSERT_EQ(s.host.events.size(), 1u);
  ExpectCancelled(s.host.events[0], SFTP_ACTION_LIST_DIRECTORY, SFTP_RESULT_LIST_FAILED,
                  request);
  EXPECT_TRUE(s.Quiet());
}

// Many listings and path operations out at once, answered in another order, interleaved: each
// event names the request it ends, and each listing's entries name theirs.
TEST(Requests, ManyOutAtOnceEachEventNamesItsRequest) {
  for (Split split : kSplits) {
    SCOPED_TRACE(Name(split));
    Session s(4);
    void* list_a = s.engine.StartListDirectory("/a");  // OPENDIR 0
    void* rm = s.engine.StartRemoveFile("/f");         // 1
    void* list_b = s.engine.StartListDirectory("/b");  // OPENDIR 2
    void* mkdir = s.engine.StartCreateDir("/d");       // 3
    void* path = s.engine.StartRealPath(".");          // 4
    const Bytes file = Writer().u32(0).u8(1).body;
    Feed(s.engine,
         Glue({Handle(2, "B"),                                 // READDIR 5 on B
               Status(3, SFTP_FX_FILE_ALREADY_EXISTS, "exists"),  // draws 6
               Handle(0, "A"),                                 // READDIR 7 on A
               Name(5, 4, {{"b1", "", file}}),                 // READDIR 8 on B
               Name(7, 4, {{"a1", "", file}}),                 // READDIR 9 on A
               Name(4, 4, {{"/home", "", file}}),              // draws 10
               Status(8, SSH_FX_EOF),                          // CLOSE 11 of B
               Status(1, SSH_FX_OK),                           // draws 12
               Status(9, SSH_FX_EOF),                          // CLOSE 13 of A
               Status(13, SSH_FX_OK), Status(11, SSH_FX_OK)}),
         split);
    std::vector<std::pair<void*, std::string>> seen;
    for (const Event& e : s.host.events)
      seen.emplace_back(e.request, e.finished || e.action != SFTP_ACTION_LIST_DIRECTORY
                                       ? "end " + std::to_string(e.result)
                                       : e.text);
    const std::vector<std::pair<void*, std::string>> expected = {
        {mkdir, "end 12"}, {list_b, "b1"},  {list_a, "a1"},   {path, "end 0"},
        {rm, "end 0"},     {list_a, "end 0"}, {list_b, "end 0"}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(s.host.events[0].status_code, 11u);
    EXPECT_TRUE(s.Quiet());
  }
}

}  // namespace

// A host's first step is taken from the version event: every call that waits for the exchange
// must already work there, with and without the server's limits to wait for.
TEST(Requests, StartedFromTheVersionEvent) {
  for (bool limits : {false, true}) {
    SCOPED_TRACE(limits ? "limits" : "no limits");
    FakeHost host;
    TestEngine engine{&host};
    if (limits) engine.SetTransferWindow(0, 8);
    std::vector<void*> started;
    host.answer = [&](CSftpSubsystemEvent* e) {
      if (e->action == SFTP_ACTION_INIT_VERSION) {
        started.push_back(engine.StartRealPath("."));
        started.push_back(engine.Stat("/f"));
        started.push_back(engine.ReceiveFile("/f", 0, SFTP_DATATYPE_BINARY, 0));
      }
      return static_cast<unsigned char>(1);
    };
    engine.InitVersionExchange(1);
    Feed(engine, Version(3, {{"limits@openssh.com", "1"}}));
    if (limits)
      Feed(engine, Writer().u8(201).u32(0).u64(262144).u64(0).u64(0).u64(0).Framed());
    ASSERT_EQ(started.size(), 3u);
    for (void* request : started) EXPECT_NE(request, nullptr);
  }
}
