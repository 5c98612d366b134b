// Links and the extended operations on the wire: what each sends in versions 3 and 4, when it
// sends nothing, and how its answers (refusals, cut-off and lying ones included) end it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "OpsHost.h"

namespace {

using Call = std::function<void*(CSftpSubsystem&)>;

// Two uids against one gid: the unequal counts make a swap of the two lists visible, both in the
// request and in the check of the reply.
const unsigned kUids[] = {0, 1000};
const unsigned kGids[] = {100};

// Packet type 200 is SSH_FXP_EXTENDED. The Writer is returned unframed so that the caller can
// append the operation's own fields; Framed() has to come last, when the body is complete.
Writer Extended(unsigned id, const std::string& name) {
  return Writer().u8(200).u32(id).str(name);
}

// Builds the expected SSH_FXP_OPEN. The attribute block takes 4 bytes in version 3 and 5 in
// version 4, where the file type byte follows the flags even if no attribute is set.
Bytes OpenRequest(unsigned id, const std::string& path, unsigned flags, unsigned version) {
  Writer w;
  w.u8(3).u32(id).str(path).u32(flags).u32(0);  // no attributes
  if (version == 4) w.u8(1);                     // SSH_FILEXFER_TYPE_REGULAR
  return w.Framed();
}

// One call and the single packet it must send. Each listed version expects the same bytes, so an
// operation whose packet differs between versions, such as the OPEN of copy-data, needs a row for
// each.
struct RequestCase {
  const char* name;
  std::vector<unsigned> versions;
  Extensions extensions;
  Call call;
  Bytes wire;
};

// Ids in users-groups-by-id are packed without a length of their own, so two uids make a string of
// 2 * 4 = 8 bytes and one gid a string of 4.
TEST(Extensions, RequestsAreExactBytes) {
  const Extensions openssh = OpenSshExtensions();
  const RequestCase cases[] = {
      {"READLINK", {3, 4}, {}, [](CSftpSubsystem& e) { return e.ReadLink("l"); },
       Writer().u8(19).u32(0).str("l").Framed()},
      {"hardlink@openssh.com: the existing path, then the new one", {3, 4}, openssh,
       [](CSftpSubsystem& e) { return e.MakeHardlink("link", "target"); },
       Extended(0, "hardlink@openssh.com").str("target").str("link").Framed()},
      {"posix-rename@openssh.com", {3, 4}, openssh,
       [](CSftpSubsystem& e) { return e.PosixRename("old", "new"); },
       Extended(0, "posix-rename@openssh.com").str("old").str("new").Framed()},
      {"statvfs@openssh.com", {3, 4}, openssh, [](CSftpSubsystem& e) { return e.StatVfs("/"); },
       Extended(0, "statvfs@openssh.com").str("/").Framed()},
      {"expand-path@openssh.com", {3, 4}, openssh,
       [](CSftpSubsystem& e) { return e.ExpandPath("~/x"); },
       Extended(0, "expand-path@openssh.com").str("~/x").Framed()},
      {"home-directory", {3, 4}, openssh, [](CSftpSubsystem& e) { return e.HomeDirectory("bob"); },
       Extended(0, "home-directory").str("bob").Framed()},
      // OpenSSH's server refuses an empty user name: "~" is the session user's home there.
      {"home-directory of the session's user", {3}, openssh,
       [](CSftpSubsystem& e) { return e.HomeDirectory(""); },
       Extended(0, "expand-path@openssh.com").str("~").Framed()},
      {"home-directory of the session's user, without expand-path", {3, 4},
       {{"home-directory", "1"}}, [](CSftpSubsystem& e) { return e.HomeDirectory(""); },
       Extended(0, "home-directory").str("").Framed()},
      {"users-groups-by-id@openssh.com", {3, 4}, openssh,
       [](CSftpSubsystem& e) { return e.UsersGroupsById(kUids, 2, kGids, 1); },
       Extended(0, "users-groups-by-id@openssh.com")
           .u32(8).u32(0).u32(1000)  // the uids, as one string
           .u32(4).u32(100)          // the gids
           .Framed()},
      {"copy-data opens the source first, version 3", {3}, openssh,
       [](CSftpSubsystem& e) { return e.CopyData("a", 0, 0, "b", 0); },
       OpenRequest(0, "a", 0x01, 3)},
      {"copy-data opens the source first, version 4", {4}, openssh,
       [](CSftpSubsystem& e) { return e.CopyData("a", 0, 0, "b", 0); },
       OpenRequest(0, "a", 0x01, 4)},
  };
  for (const RequestCase& c : cases) {
    for (unsigned version : c.versions) {
      SCOPED_TRACE(std::string(c.name) + ", version " + std::to_string(version));
      // A new session for each version starts the request ids at 0 again, which the expected
      // packets rely on.
      OpsSession s(version, c.extensions);
      void* request = c.call(s.engine);
      ASSERT_NE(request, nullptr);
      // Stops the test before packets[0] is read from an empty list. For copy-data it also shows
      // that nothing follows the first OPEN until the server has answered.
      ASSERT_EQ(s.host.packets.size(), 1u);
      EXPECT_EQ(s.host.packets[0], c.wire);
      // What the caller receives is the very pointer held in the engine's job list. The later
      // tests use it to tell which request an outcome belongs to.
      EXPECT_EQ(s.engine.ctx().jobs->job, request);
    }
  }
}

// vendor-id's data: vendor name, product name, product version, build number.
std::string VendorId(const std::string& vendor, const std::string& product) {
  // Takes the unframed body, since this becomes the value of an extension pair and not a packet.
  // The string is built from iterators because the length prefixes contain zero bytes, at which a
  // C string would end.
  const Bytes b = Writer().str(vendor).str(product).str("1.0").u64(7).body;
  return std::string(b.begin(), b.end());
}

// SYMLINK's two paths in the order each server reads them, known from what it announces.
TEST(Extensions, SymlinkOrderFollowsTheServer) {
  const Extensions openssh = OpenSshExtensions();
  Extensions asyncssh = openssh;  // as AsyncSSH announces at every version
  asyncssh.push_back({"vendor-id", VendorId("Ron Frederick", "AsyncSSH")});
  Extensions proftpd = {{"vendor-id", VendorId("ProFTPD Project", "mod_sftp")},
                        {"posix-rename@openssh.com", "1"}};
  // With this extension the server states its order outright. The two values understood here are
  // "linkpath-targetpath" and "targetpath-linkpath".
  const std::string told = "symlink-order@rjk.greenend.org.uk";
  enum Order { kTargetFirst, kLinkFirst };
  struct Case {
    const char* name;
    std::vector<unsigned> versions;
    Extensions extensions;
    Order order;
  };
  // The rows fix which evidence wins: an order the server tells, then the AsyncSSH product name
  // above version 3, then silence at version 3, and otherwise target first. Any announcement
  // breaks the silence, even a meaningless one: {"x", "1"} at version 3 gives target first, while
  // an empty list gives link first. The vendor-id cut to 20 bytes keeps 4 + 13 bytes of vendor
  // name and 3 of the 4 length bytes of the product, so no product can be read from it.
  const Case cases[] = {
      {"OpenSSH", {3}, openssh, kTargetFirst},
      {"paramiko: check-file only", {3}, {{"check-file", "md5,sha1"}}, kTargetFirst},
      {"Go's pkg/sftp", {3}, {{"hardlink@openssh.com", "1"}, {"statvfs@openssh.com", "2"}},
       kTargetFirst},
      {"ProFTPD", {3, 4}, proftpd, kTargetFirst},
      {"AsyncSSH at version 3", {3}, asyncssh, kTargetFirst},
      {"AsyncSSH above version 3", {4}, asyncssh, kLinkFirst},
      {"AsyncSSH's vendor-id alone", {4}, {{"vendor-id", VendorId("", "AsyncSSH")}}, kLinkFirst},
      {"Twisted: nothing announced at version 3", {3}, {}, kLinkFirst},
      {"nothing announced at version 4", {4}, {}, kTargetFirst},
      {"gesftpserver, the draft's order", {3, 4}, {{"posix-rename@openssh.com", "1"},
                                                   {told, "linkpath-targetpath"}}, kLinkFirst},
      {"a server that tells OpenSSH's order", {3, 4}, {{told, "targetpath-linkpath"}},
       kTargetFirst},
      {"a told order outweighs the vendor", {4}, [&] {
         // Works on a copy, because the rows around it use asyncssh without the extra pair.
         Extensions e = asyncssh;
         e.push_back({told, "targetpath-linkpath"});
         return e;
       }(), kTargetFirst},
      {"an order not understood tells nothing", {4}, [&] {
         Extensions e = asyncssh;
         e.push_back({told, "sideways"});
         return e;
       }(), kLinkFirst},
      {"names shorter than any compared against", {3, 4}, {{"x", "1"}, {".com", ""}, {"m", ""}},
       kTargetFirst},
      {"a vendor-id cut short names no product", {4},
       {{"vendor-id", VendorId("Ron Frederick", "AsyncSSH").substr(0, 20)}}, kTargetFirst},
      {"a vendor-id of no fields", {4}, {{"vendor-id", ""}}, kTargetFirst},
  };
  for (const Case& c : cases) {
    for (unsigned version : c.versions) {
      SCOPED_TRACE(std::string(c.name) + ", version " + std::to_string(version));
      OpsSession s(version, c.extensions);
      ASSERT_NE(s.engine.MakeSymlink("link", "target"), nullptr);
      ASSERT_EQ(s.host.packets.size(), 1u);
      Writer want;
      // Type 20 is SSH_FXP_SYMLINK. The arguments of MakeSymlink stay link, then target in every
      // case; only the order on the wire changes with the server.
      want.u8(20).u32(0);
      if (c.order == kTargetFirst) want.str("target").str("link");
      else want.str("link").str("target");
      EXPECT_EQ(s.host.packets[0], want.Framed());
    }
  }
}

TEST(Extensions, WhatCannotBeSentReturnsNullAndSendsNothing) {
  struct Case {
    const char* name;
    Call call;
    // False for READLINK and SYMLINK, which have packet types of their own in the protocol and
    // need no announcement.
    bool needs_extension;  // sent once the server announces it
  };
  const Case cases[] = {
      {"hardlink", [](CSftpSubsystem& e) { return e.MakeHardlink("l", "t"); }, true},
      {"posix-rename", [](CSftpSubsystem& e) { return e.PosixRename("a", "b"); }, true},
      {"statvfs", [](CSftpSubsystem& e) { return e.StatVfs("/"); }, true},
      {"expand-path", [](CSftpSubsystem& e) { return e.ExpandPath("~"); }, true},
      {"home-directory", [](CSftpSubsystem& e) { return e.HomeDirectory(""); }, true},
      {"copy-data", [](CSftpSubsystem& e) { return e.CopyData("a", 0, 0, "b", 0); }, true},
      {"users-groups-by-id",
       [](CSftpSubsystem& e) { return e.UsersGroupsById(kUids, 2, kGids, 1); }, true},
      {"readlink", [](CSftpSubsystem& e) { return e.ReadLink("l"); }, false},
      {"symlink", [](CSftpSubsystem& e) { return e.MakeSymlink("l", "t"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_extension) {
      // The version exchange is complete here, so the missing announcement is the only reason left
      // for a null return.
      OpsSession s(3);  // announcing nothing
      EXPECT_EQ(c.call(s.engine), nullptr);
      EXPECT_TRUE(s.host.packets.empty());
      EXPECT_TRUE(s.Quiet());
    }
    FakeHost host;
    TestEngine engine(&host);
    // Starts the exchange but feeds no answer to it. The one packet counted below is the engine's
    // own opening packet, so the refused call has added nothing.
    engine.InitVersionExchange(1);
    EXPECT_EQ(c.call(engine), nullptr) << "before the version exchange";
    EXPECT_EQ(host.packets.size(), 1u);
  }

  // Everything is announced in this session, so the refusals below come from the arguments alone:
  // a null array with a count of 1, a null target and a null destination path.
  OpsSession s(3, OpenSshExtensions());
  EXPECT_EQ(s.engine.UsersGroupsById(nullptr, 1, kGids, 1), nullptr);
  EXPECT_EQ(s.engine.MakeSymlink("l", nullptr), nullptr);
  EXPECT_EQ(s.engine.CopyData("a", 0, 0, nullptr, 0), nullptr);
  // More ids than a packet holds: no server would take the request.
  std::vector<unsigned> many(70000);
  // 70000 ids of 4 bytes are 280000 bytes before any header. The null gid array goes with a count
  // of 0, so the size is what this call tests.
  EXPECT_EQ(s.engine.UsersGroupsById(many.data(), 70000, nullptr, 0), nullptr);
  // Covers all four calls above. For copy-data it means that the null destination is noticed
  // before the source is opened, so no handle is left to close.
  EXPECT_TRUE(s.host.packets.empty());
  EXPECT_TRUE(s.Quiet());
}

// The outcome expected when a NAME reply carries one usable name: a success that also holds a
// path.
Outcome NameOutcome(SFTP_ACTION action, const std::string& path) {
  Outcome o = Answered(action);
  o.has_path = true;
  o.path = path;
  return o;
}

// Type 201 is SSH_FXP_EXTENDED_REPLY. The data goes in raw, with no length before it, so a case
// can end it at any byte and still have a correctly framed packet.
Bytes ExtendedReply(unsigned id, const Bytes& data) {
  return Writer().u8(201).u32(id).raw(data).Framed();
}

// Puts the field's number in both halves of each 64-bit value: field 2 is 0x0000000200000002.
// Swapped fields, or a value read as 32 bits, therefore show up. A full reply has 11 values, and
// passing 10 makes one that is cut short.
Bytes StatVfsData(unsigned values) {
  Writer w;
  for (unsigned i = 1; i <= values; ++i) w.u64(0x100000000ull * i + i);
  return w.body;
}

// The two lists of users-groups-by-id's answer, each a string of strings.
Bytes NameLists(const std::vector<std::string>& users, const std::vector<std::string>& groups) {
  // Each list is written on its own first, because its size in bytes has to go in front of it. For
  // {"root", ""} that is (4 + 4) + (4 + 0) = 12.
  Writer w;
  for (const auto* names : {&users, &groups}) {
    Writer list;
    for (const std::string& name : *names) list.str(name);
    w.u32(static_cast<unsigned>(list.body.size())).raw(list.body);
  }
  return w.body;
}

// One request ended by one reply. The request is the first of its session, hence id 0 in every
// reply; copy-data needs several replies and has its own table.
struct ReplyCase {
  const char* name;
  unsigned version;
  Call call;
  Bytes reply;  // to request id 0
  Outcome want;
};

std::vector<ReplyCase> Replies() {
  const Call readlink = [](CSftpSubsystem& e) { return e.ReadLink("l"); };
  const Call expand = [](CSftpSubsystem& e) { return e.ExpandPath("~"); };
  // An empty user name, which against OpenSSH's extensions goes out as expand-path of "~". Its
  // outcomes therefore carry SFTP_ACTION_EXPAND_PATH, as those of the call above do.
  const Call home = [](CSftpSubsystem& e) { return e.HomeDirectory(""); };
  const Call symlink = [](CSftpSubsystem& e) { return e.MakeSymlink("l", "t"); };
  const Call hardlink = [](CSftpSubsystem& e) { return e.MakeHardlink("l", "t"); };
  const Call rename = [](CSftpSubsystem& e) { return e.PosixRename("a", "b"); };
  const Call statvfs = [](CSftpSubsystem& e) { return e.StatVfs("/"); };
  const Call ids = [](CSftpSubsystem& e) { return e.UsersGroupsById(kUids, 2, kGids, 1); };
  const Bytes no_attrs = Writer().u32(0).body;
  // Version 4 puts a type byte after the flags; 5 is SSH_FILEXFER_TYPE_UNKNOWN.
  const Bytes no_attrs_v4 = Writer().u32(0).u8(5).body;

  // Refused keeps the server's status and message; Failed is for replies that cannot answer the
  // request. SSH_FX_OK is a failure where data was asked for, since it brings none, and so is a
  // packet of the wrong type. The cut NAME has both of its strings but no attributes. Lengths that
  // lie are caught at either level: a list claiming 100 bytes with 8 behind it, and a name
  // claiming 9 bytes with 2 left in its 6-byte list.
  std::vector<ReplyCase> cases = {
      {"readlink, version 3", 3, readlink, Name(0, 3, {{"target", "l -> target", no_attrs}}),
       NameOutcome(SFTP_ACTION_READ_LINK, "target")},
      {"readlink, version 4", 4, readlink, Name(0, 4, {{"/abs/t", "", no_attrs_v4}}),
       NameOutcome(SFTP_ACTION_READ_LINK, "/abs/t")},
      {"readlink, a NAME of no names", 3, readlink, Name(0, 3, {}),
       Failed(SFTP_ACTION_READ_LINK)},
      {"readlink, the name cut short", 3, readlink,
       Writer().u8(104).u32(0).u32(1).str("target").str("longname").Framed(),
       Failed(SFTP_ACTION_READ_LINK)},
      {"readlink, not a link", 3, readlink, Status(0, 4, "not a link"),
       Refused(SFTP_ACTION_READ_LINK, SFTP_RESULT_FAILURE, 4, "not a link")},
      {"readlink, no such file", 4, readlink, Status(0, 2),
       Refused(SFTP_ACTION_READ_LINK, SFTP_RESULT_NO_SUCH_FILE, 2)},
      {"readlink, SSH_FX_OK", 3, readlink, Status(0, 0), Failed(SFTP_ACTION_READ_LINK)},
      {"expand-path", 3, expand, Name(0, 3, {{"/home/bob", "", no_attrs}}),
       NameOutcome(SFTP_ACTION_EXPAND_PATH, "/home/bob")},
      {"home-directory", 4, home, Name(0, 4, {{"/home/me", "", no_attrs_v4}}),
       NameOutcome(SFTP_ACTION_EXPAND_PATH, "/home/me")},
      {"home-directory, no such user", 3, home, Status(0, 2, "no user"),
       Refused(SFTP_ACTION_EXPAND_PATH, SFTP_RESULT_NO_SUCH_FILE, 2, "no user")},
      // expand-path is answered by a NAME, never by an EXTENDED_REPLY.
      {"expand-path, an EXTENDED_REPLY", 3, expand, ExtendedReply(0, {}),
       Failed(SFTP_ACTION_EXPAND_PATH)},
      {"symlink", 3, symlink, Status(0, 0), Answered(SFTP_ACTION_SYMLINK)},
      {"symlink, exists", 4, symlink, Status(0, 11, "exists"),
       Refused(SFTP_ACTION_SYMLINK, SFTP_RESULT_FAILURE, 11, "exists")},
      {"symlink, unsupported", 3, symlink, Status(0, 8, "no links"),
       Refused(SFTP_ACTION_SYMLINK, SFTP_RESULT_FAILURE, 8, "no links")},
      {"hardlink", 3, hardlink, Status(0, 0), Answered(SFTP_ACTION_HARDLINK)},
      {"hardlink, unsupported", 3, hardlink, Status(0, 8, "unsupported"),
       Refused(SFTP_ACTION_HARDLINK, SFTP_RESULT_FAILURE, 8, "unsupported")},
      {"hardlink, an EXTENDED_REPLY", 3, hardlink, ExtendedReply(0, {}),
       Failed(SFTP_ACTION_HARDLINK)},
      {"posix-rename", 4, rename, Status(0, 0), Answered(SFTP_ACTION_POSIX_RENAME)},
      {"posix-rename, no such file", 3, rename, Status(0, 2, "gone"),
       Refused(SFTP_ACTION_POSIX_RENAME, SFTP_RESULT_NO_SUCH_FILE, 2, "gone")},
      {"posix-rename, unsupported", 3, rename, Status(0, 8, "unsupported"),
       Refused(SFTP_ACTION_POSIX_RENAME, SFTP_RESULT_FAILURE, 8, "unsupported")},
      {"statvfs, cut short", 3, statvfs, ExtendedReply(0, StatVfsData(10)),
       Failed(SFTP_ACTION_STATVFS)},
      {"statvfs, unsupported", 3, statvfs, Status(0, 8, "unsupported"),
       Refused(SFTP_ACTION_STATVFS, SFTP_RESULT_FAILURE, 8, "unsupported")},
      {"statvfs, SSH_FX_OK", 3, statvfs, Status(0, 0), Failed(SFTP_ACTION_STATVFS)},
      {"users-groups-by-id, fewer names than ids", 3, ids,
       ExtendedReply(0, NameLists({"root"}, {"users"})), Failed(SFTP_ACTION_USERS_GROUPS)},
      {"users-groups-by-id, more names than ids", 3, ids,
       ExtendedReply(0, NameLists({"root", "bob"}, {"users", "extra"})),
       Failed(SFTP_ACTION_USERS_GROUPS)},
      {"users-groups-by-id, a list that runs past the reply", 3, ids,
       ExtendedReply(0, Writer().u32(100).str("root").body), Failed(SFTP_ACTION_USERS_GROUPS)},
      {"users-groups-by-id, a name cut inside its list", 3, ids,
       ExtendedReply(0, Writer().u32(6).u32(9).u8('r').u8('o').u32(0).body),
       Failed(SFTP_ACTION_USERS_GROUPS)},
      {"users-groups-by-id, unsupported", 3, ids, Status(0, 8, "unsupported"),
       Refused(SFTP_ACTION_USERS_GROUPS, SFTP_RESULT_FAILURE, 8, "unsupported")},
  };
  // The two rows added from here on need outcomes with lists filled in, so they are built apart
  // from the table. The values must follow the same formula as StatVfsData.
  Outcome vfs = Answered(SFTP_ACTION_STATVFS);
  for (unsigned i = 1; i <= 11; ++i) vfs.vfs.push_back(0x100000000ull * i + i);
  cases.push_back({"statvfs, every field in order", 3, statvfs,
                   ExtendedReply(0, StatVfsData(11)), vfs});
  Outcome names = Answered(SFTP_ACTION_USERS_GROUPS);
  // Two user names for two uids and one group name for one gid. The counts have to match the
  // request exactly, so an unknown id keeps its place as an empty name.
  names.users = {"root", ""};  // "" where the server knows no name
  names.groups = {"users"};
  cases.push_back({"users-groups-by-id", 3, ids,
                   ExtendedReply(0, NameLists({"root", ""}, {"users"})), names});
  return cases;
}

// Runs every reply in each way of arriving that kArrivals lists, since how the bytes are split up
// must not change the outcome.
TEST(Extensions, RepliesEndTheirRequests) {
  for (const ReplyCase& c : Replies()) {
    for (Arrival arrival : kArrivals) {
      SCOPED_TRACE(std::string(c.name) + ", " + Name(arrival));
      OpsSession s(c.version, OpenSshExtensions());
      void* request = c.call(s.engine);
      ASSERT_NE(request, nullptr);
      Deliver(s.engine, c.reply, arrival);
      // Exactly one outcome, for broken replies too: a request that was merely dropped would leave
      // its caller waiting, and one reported twice would break the count as well.
      ASSERT_EQ(s.outcomes.size(), 1u);
      ExpectSame(s.outcomes[0], c.want);
      EXPECT_EQ(s.outcomes[0].request, request);
      EXPECT_TRUE(s.Quiet());
    }
  }
}

// Here from and to are the handles the server gave, not paths. Each offset is a 64-bit value
// placed after its handle, with the length between the two pairs.
Bytes CopyRequest(unsigned id, const std::string& from, unsigned long long from_offset,
                  unsigned long long length, const std::string& to,
                  unsigned long long to_offset) {
  return Extended(id, "copy-data").str(from).u64(from_offset).u64(length).str(to).u64(to_offset)
      .Framed();
}

// copy-data runs OPEN, OPEN, copy-data, then CLOSE of both; whatever fails, every handle the
// server gave is closed, and the first status that is not SSH_FX_OK decides.
TEST(Extensions, CopyDataClosesEveryHandleItOpened) {
  struct Case {
    const char* name;
    // The last case answers id 4 before id 3: both CLOSE requests are under way together, and the
    // server may finish them in either order.
    std::vector<Bytes> replies;  // in order, to ids 0, 1, ...
    std::vector<Bytes> wire;     // every packet sent
    Outcome want;
  };
  const Bytes open_from = OpenRequest(0, "a", 0x01, 3);
  const Bytes open_to = OpenRequest(1, "b", 0x1a, 3);  // WRITE | CREAT | TRUNC
  // A length of 0 asks for everything up to the end of the source.
  const Bytes copy = CopyRequest(2, "h1", 0, 0, "h2", 0);
  // Ids are handed out as packets are sent, so the id of a CLOSE depends on how far the copy came.
  // After a copy the two are 3 and 4; if the destination gave no handle, the copy is never sent
  // and the source's CLOSE takes id 2. A failed CLOSE after a good copy still fails the whole
  // operation, as the "full" case shows.
  const Case cases[] = {
      {"copied",
       {Handle(0, "h1"), Handle(1, "h2"), Status(2, 0), Status(3, 0), Status(4, 0)},
       {open_from, open_to, copy, CloseRequest(3, "h1"), CloseRequest(4, "h2")},
       Answered(SFTP_ACTION_COPY_DATA)},
      {"an OPEN answered by SSH_FX_OK, which is no handle", {Status(0, 0)}, {open_from},
       Failed(SFTP_ACTION_COPY_DATA)},
      {"no source", {Status(0, 2, "no a")}, {open_from},
       Refused(SFTP_ACTION_COPY_DATA, SFTP_RESULT_NO_SUCH_FILE, 2, "no a")},
      {"the destination refused", {Handle(0, "h1"), Status(1, 3, "no b"), Status(2, 0)},
       {open_from, open_to, CloseRequest(2, "h1")},
       Refused(SFTP_ACTION_COPY_DATA, SFTP_RESULT_PERMISSION_DENIED, 3, "no b")},
      // An empty handle names no file: nothing is opened beside it, and nothing closed.
      {"the source's handle empty", {Handle(0, "")}, {open_from}, Failed(SFTP_ACTION_COPY_DATA)},
      {"the destination's handle empty", {Handle(0, "h1"), Handle(1, ""), Status(2, 0)},
       {open_from, open_to, CloseRequest(2, "h1")}, Failed(SFTP_ACTION_COPY_DATA)},
      {"the destination's handle cut short",
       {Handle(0, "h1"), Writer().u8(102).u32(1).u32(9).Framed(), Status(2, 0)},
       {open_from, open_to, CloseRequest(2, "h1")}, Failed(SFTP_ACTION_COPY_DATA)},
      {"the copy refused",
       {Handle(0, "h1"), Handle(1, "h2"), Status(2, 8, "no copy"), Status(3, 0), Status(4, 0)},
       {open_from, open_to, copy, CloseRequest(3, "h1"), CloseRequest(4, "h2")},
       Refused(SFTP_ACTION_COPY_DATA, SFTP_RESULT_FAILURE, 8, "no copy")},
      {"the destination's CLOSE failed",
       {Handle(0, "h1"), Handle(1, "h2"), Status(2, 0), Status(3, 0), Status(4, 4, "full")},
       {open_from, open_to, copy, CloseRequest(3, "h1"), CloseRequest(4, "h2")},
       Refused(SFTP_ACTION_COPY_DATA, SFTP_RESULT_FAILURE, 4, "full")},
      {"the copy and a CLOSE failed: the copy's status decides",
       {Handle(0, "h1"), Handle(1, "h2"), Status(2, 8, "no copy"), Status(4, 4, "full"),
        Status(3, 0)},
       {open_from, open_to, copy, CloseRequest(3, "h1"), CloseRequest(4, "h2")},
       Refused(SFTP_ACTION_COPY_DATA, SFTP_RESULT_FAILURE, 8, "no copy")},
  };
  for (const Case& c : cases) {
    for (Arrival arrival : kArrivals) {
      SCOPED_TRACE(std::string(c.name) + ", " + Name(arrival));
      OpsSession s(3, OpenSshExtensions());
      void* request = s.engine.CopyData("a", 0, 0, "b", 0);
      for (const Bytes& reply : c.replies) {
        // Looked at before each reply, the last one included, so the outcome may appear only once
        // the final reply has been handled.
        EXPECT_TRUE(s.outcomes.empty()) << "ended before every handle was closed";
        Deliver(s.engine, reply, arrival);
      }
      // Compares the complete list of packets, so a CLOSE too many fails the case just as a
      // missing one does.
      EXPECT_EQ(s.host.packets, c.wire);
      ASSERT_EQ(s.outcomes.size(), 1u);
      ExpectSame(s.outcomes[0], c.want);
      EXPECT_EQ(s.outcomes[0].request, request);
      EXPECT_TRUE(s.Quiet());
    }
  }
}

// Offsets and the length go out as given; a destination written at an offset is not emptied.
TEST(Extensions, CopyDataIntoTheMiddleOfAFile) {
  OpsSession s(4, OpenSshExtensions());
  // The source offset needs more than 32 bits; cut to 32 it would arrive as 7.
  s.engine.CopyData("a", 0x100000007ull, 9, "b", 5);
  // Both handles are passed in a single call, so the engine has to send the second OPEN and accept
  // its answer without returning to the caller in between.
  Feed(s.engine, Glue({Handle(0, "h1"), Handle(1, "h2")}));
  ASSERT_EQ(s.host.packets.size(), 3u);
  // The flags differ from the 0x1a of a whole copy by 0x10, the truncate bit. With it set, bytes 0
  // to 4 of the destination would be lost, as writing starts at 5.
  EXPECT_EQ(s.host.packets[1], OpenRequest(1, "b", 0x0a, 4));  // WRITE | CREAT
  EXPECT_EQ(s.host.packets[2], CopyRequest(2, "h1", 0x100000007ull, 9, "h2", 5));
}

}  // namespace

namespace {

// A cancelled copy-data still closes every handle the server gives it, and then ends cancelled.
TEST(Extensions, CancelledCopyDataClosesWhatItOpened) {
  struct Case {
    const char* name;
    // Also the index of the first reply that arrives after the cancel. It must be smaller than
    // replies.size(), or the loop below never cancels.
    unsigned cancel_after;       // replies fed before the cancel
    std::vector<Bytes> replies;  // in order, to ids 0, 1, ...
    std::vector<Bytes> wire;     // every packet sent
  };
  const Bytes open_from = OpenRequest(0, "a", 0x01, 3);
  const Bytes open_to = OpenRequest(1, "b", 0x1a, 3);
  const Bytes copy = CopyRequest(2, "h1", 0, 0, "h2", 0);
  // A request already sent cannot be taken back, so its answer is still awaited. In the first case
  // h1 arrives after the cancel and is closed with id 1, and the destination is never opened. In
  // the third the second OPEN is already out, so h2 is closed as well, but no copy-data is sent.
  // In the last the copy runs to its end before the outcome is reported.
  const Case cases[] = {
      {"while the source opens", 0, {Handle(0, "h1"), Status(1, 0)},
       {open_from, CloseRequest(1, "h1")}},
      {"while the source opens, refused", 0, {Status(0, 2)}, {open_from}},
      {"while the destination opens", 1, {Handle(0, "h1"), Handle(1, "h2"), Status(2, 0),
                                          Status(3, 0)},
       {open_from, open_to, CloseRequest(2, "h1"), CloseRequest(3, "h2")}},
      {"while the copy runs", 2,
       {Handle(0, "h1"), Handle(1, "h2"), Status(2, 0), Status(3, 0), Status(4, 0)},
       {open_from, open_to, copy, CloseRequest(3, "h1"), CloseRequest(4, "h2")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpsSession s(3, OpenSshExtensions());
    void* request = s.engine.CopyData("a", 0, 0, "b", 0);
    for (unsigned i = 0; i < c.replies.size(); ++i) {
      if (i == c.cancel_after) {
        // A return of 1 means that the cancel was accepted. The request itself lives on until its
        // handles are closed.
        EXPECT_EQ(s.engine.CancelRequest(request), 1);
      }
      // Gives the engine a turn between the cancel and the next reply, so that it can act on the
      // cancel before more data comes in.
      s.engine.Pump();
      Feed(s.engine, c.replies[i]);
    }
    EXPECT_EQ(s.host.packets, c.wire);
    ASSERT_EQ(s.outcomes.size(), 1u);
    // The cancel outweighs whatever the server says later. Where the source is refused with status
    // 2, the result is still SFTP_RESULT_FAILURE and not SFTP_RESULT_NO_SUCH_FILE, and from_server
    // stays 0 because the ending was decided locally. A copy that succeeded after the cancel is
    // reported the same way.
    EXPECT_EQ(s.outcomes[0].result, SFTP_RESULT_FAILURE);
    EXPECT_EQ(s.outcomes[0].from_server, 0u);
    EXPECT_EQ(s.outcomes[0].message, "cancelled");
    EXPECT_TRUE(s.Quiet());
  }
}

}  // namespace
