// What the host hands to a call before anything goes on the wire: a null text, and a request
// longer than the server takes, start nothing; every call refuses them alike.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "OpsHost.h"

namespace {

// A call with up to two texts; true when it started (a handle, or 1 from the unnamed forms).
using Call = std::function<bool(CSftpSubsystem&, const char*, const char*)>;
struct CallCase {
  const char* name;
  Call call;
  bool two_texts;  // the second text counts too (a rename's new path, a link's target)
};

bool Sent(void* request) { return request != nullptr; }

const CSftpStatChange kModeChange = [] {
  CSftpStatChange c;
  c.fields = SFTP_FIELD_PERMISSIONS;
  c.permissions = 0600;
  return c;
}();

std::vector<CallCase> AllCalls() {
  using E = CSftpSubsystem;
  const auto bin = SFTP_DATATYPE_BINARY;
  return {
      {"GetRealPath", [](E& e, const char* a, const char*) { return e.GetRealPath(a) != 0; },
       false},
      {"CreateDir", [](E& e, const char* a, const char*) { return e.CreateDir(a) != 0; }, false},
      {"RemoveDir", [](E& e, const char* a, const char*) { return e.RemoveDir(a) != 0; }, false},
      {"RemoveFile", [](E& e, const char* a, const char*) { return e.RemoveFile(a) != 0; }, false},
      {"RenameFile", [](E& e, const char* a, const char* b) { return e.RenameFile(a, b) != 0; },
       true},
      {"ChangePermission",
       [](E& e, const char* a, const char*) { return e.ChangePermission(a, 0600) != 0; }, false},
      {"NewFile", [](E& e, const char* a, const char*) { return e.NewFile(a) != 0; }, false},
      {"TouchFile", [](E& e, const char* a, const char*) { return e.TouchFile(a) != 0; }, false},
      {"ListDirectory", [](E& e, const char* a, const char*) { return e.ListDirectory(a) != 0; },
       false},
      {"ReceiveFile",
       [=](E& e, const char* a, const char*) { return Sent(e.ReceiveFile(a, 0, bin)); }, false},
      {"SendFile", [=](E& e, const char* a, const char*) { return Sent(e.SendFile(a, 0, bin)); },
       false},
      {"SendFile timed",
       [=](E& e, const char* a, const char*) { return Sent(e.SendFile(a, 0, bin, 5)); }, false},
      {"StartRealPath", [](E& e, const char* a, const char*) { return Sent(e.StartRealPath(a)); },
       false},
      {"StartCreateDir", [](E& e, const char* a, const char*) { return Sent(e.StartCreateDir(a)); },
       false},
      {"StartRemoveDir", [](E& e, const char* a, const char*) { return Sent(e.StartRemoveDir(a)); },
       false},
      {"StartRemoveFile",
       [](E& e, const char* a, const char*) { return Sent(e.StartRemoveFile(a)); }, false},
      {"StartRenameFile",
       [](E& e, const char* a, const char* b) { return Sent(e.StartRenameFile(a, b)); }, true},
      {"StartChangePermission",
       [](E& e, const char* a, const char*) { return Sent(e.StartChangePermission(a, 0600)); },
       false},
      {"StartNewFile", [](E& e, const char* a, const char*) { return Sent(e.StartNewFile(a)); },
       false},
      {"StartTouchFile", [](E& e, const char* a, const char*) { return Sent(e.StartTouchFile(a)); },
       false},
      {"StartListDirectory",
       [](E& e, const char* a, const char*) { return Sent(e.StartListDirectory(a)); }, false},
      {"Stat", [](E& e, const char* a, const char*) { return Sent(e.Stat(a)); }, false},
      {"LStat", [](E& e, const char* a, const char*) { return Sent(e.LStat(a)); }, false},
      {"SetStat", [](E& e, const char* a, const char*) { return Sent(e.SetStat(a, kModeChange)); },
       false},
      {"SetStat of the link",
       [](E& e, const char* a, const char*) { return Sent(e.SetStat(a, kModeChange, true)); },
       false},
      {"ReadLink", [](E& e, const char* a, const char*) { return Sent(e.ReadLink(a)); }, false},
      {"MakeSymlink",
       [](E& e, const char* a, const char* b) { return Sent(e.MakeSymlink(a, b)); }, true},
      {"MakeHardlink",
       [](E& e, const char* a, const char* b) { return Sent(e.MakeHardlink(a, b)); }, true},
      {"PosixRename",
       [](E& e, const char* a, const char* b) { return Sent(e.PosixRename(a, b)); }, true},
      {"StatVfs", [](E& e, const char* a, const char*) { return Sent(e.StatVfs(a)); }, false},
      {"ExpandPath", [](E& e, const char* a, const char*) { return Sent(e.ExpandPath(a)); }, false},
      {"HomeDirectory", [](E& e, const char* a, const char*) { return Sent(e.HomeDirectory(a)); },
       false},
      {"CopyData",
       [](E& e, const char* a, const char* b) { return Sent(e.CopyData(a, 0, 0, b, 0)); }, true},
      {"ReceiveFile with options",
       [=](E& e, const char* a, const char*) { return Sent(e.ReceiveFile(a, 0, bin, 0)); }, false},
      {"SendFile with options",
       [=](E& e, const char* a, const char*) { return Sent(e.SendFile(a, 0, bin, 0, 0)); }, false},
      {"ReceiveFileRange",
       [=](E& e, const char* a, const char*) { return Sent(e.ReceiveFileRange(a, 0, 9, bin, 0)); },
       false},
      {"SendExtended",
       [](E& e, const char* a, const char*) {
         return Sent(e.SendExtended(a, reinterpret_cast<const unsigned char*>("xy"), 2));
       },
       false},
  };
}

// Each call sends one request for sound texts, and for a null or overlong one in any place
// nothing at all: no packet, no event, no job left behind.
TEST(Arguments, NullAndOverlongTextsStartNothing) {
  const std::string overlong(300000, 'p');
  for (const CallCase& c : AllCalls()) {
    SCOPED_TRACE(c.name);
    OpsSession s(3, OpenSshExtensions());
    ASSERT_TRUE(c.call(s.engine, "/a", "/b"));
    EXPECT_EQ(s.host.packets.size(), 1u);
    std::vector<std::pair<const char*, const char*>> bad = {{nullptr, "/b"},
                                                            {overlong.c_str(), "/b"}};
    if (c.two_texts) {
      bad.emplace_back("/a", nullptr);
      bad.emplace_back("/a", overlong.c_str());
    }
    for (const auto& [a, b] : bad) {
      OpsSession t(3, OpenSshExtensions());
      EXPECT_FALSE(c.call(t.engine, a, b)) << (a == nullptr || b == nullptr ? "null" : "long");
      EXPECT_TRUE(t.host.packets.empty());
      EXPECT_TRUE(t.host.events.empty());
      EXPECT_TRUE(t.Quiet());
    }
  }
}

// The whole packet counts, to the byte: 262144 after its length field goes, one more does not.
TEST(Arguments, RequestsUpToTheServersPacketLength) {
  // REMOVE: type, id and the path string take 9 bytes beside the path.
  const std::string longest(262144 - 9, 'p');
  OpsSession s(3, OpenSshExtensions());
  EXPECT_NE(s.engine.StartRemoveFile(longest.c_str()), nullptr);
  ASSERT_EQ(s.host.packets.size(), 1u);
  EXPECT_EQ(s.host.packets[0].size(), 4u + 262144u);
  EXPECT_EQ(s.engine.StartRemoveFile((longest + "p").c_str()), nullptr);
  EXPECT_EQ(s.engine.RemoveFile((longest + "p").c_str()), 0);
  // EXTENDED of name "x": type, id and the name take 10 bytes beside the data.
  const std::vector<unsigned char> data(262144 - 10 + 1, 0x55);
  EXPECT_EQ(s.engine.SendExtended("x", data.data(), static_cast<unsigned>(data.size())), nullptr);
  EXPECT_NE(s.engine.SendExtended("x", data.data(), static_cast<unsigned>(data.size() - 1)),
            nullptr);
  ASSERT_EQ(s.host.packets.size(), 2u);
  EXPECT_EQ(s.host.packets[1].size(), 4u + 262144u);
  // Far beyond: refused before a byte of the data is read (it is not all there).
  EXPECT_EQ(s.engine.SendExtended("x", data.data(), 0xFFFFFFF0u), nullptr);
  EXPECT_EQ(s.host.packets.size(), 2u);
  EXPECT_TRUE(s.host.events.empty());
}

// copy-data's OPEN of its target goes out once the source is open, and must fit as well: its
// fields take 17 bytes beside the path in version 3.
TEST(Arguments, CopyDataTargetMustFitItsOpen) {
  const std::string to(262144 - 17, 't');
  OpsSession s(3, OpenSshExtensions());
  EXPECT_EQ(s.engine.CopyData("/a", 0, 0, (to + "t").c_str(), 0), nullptr);
  EXPECT_TRUE(s.host.packets.empty());
  ASSERT_NE(s.engine.CopyData("/a", 0, 0, to.c_str(), 0), nullptr);
  ASSERT_EQ(s.host.packets.size(), 1u);
  Reader first{s.host.packets[0]};
  first.u8();
  Feed(s.engine, Handle(first.u32(), "h"));
  ASSERT_EQ(s.host.packets.size(), 2u);
  EXPECT_EQ(s.host.packets[1].size(), 4u + 262144u);
}

// A server that tells a smaller max-packet-length (limits@openssh.com) gets nothing longer: it
// counts the length field, as the upload's WRITEs count it.
TEST(Arguments, ServersOwnPacketLengthBoundsRequests) {
  FakeHost host;
  TestEngine engine(&host);
  engine.SetTransferWindow(0, 8);
  engine.InitVersionExchange(1);
  Feed(engine, Version(3, {{"limits@openssh.com", "1"}}));
  Feed(engine, Writer().u8(201).u32(0).u64(1000).u64(0).u64(0).u64(0).Framed());
  host.Forget();
  // REMOVE: 13 bytes with the length field beside the path.
  EXPECT_NE(engine.StartRemoveFile(std::string(1000 - 13, 'p').c_str()), nullptr);
  EXPECT_EQ(engine.StartRemoveFile(std::string(1000 - 12, 'p').c_str()), nullptr);
  ASSERT_EQ(host.packets.size(), 1u);
  EXPECT_EQ(host.packets[0].size(), 1000u);
}

}  // namespace
