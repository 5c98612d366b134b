#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakeHost.h"
#include "Replies.h"

namespace {

constexpr unsigned kEof = 1, kNoSuchFile = 2, kDenied = 3, kFailure = 4;
constexpr unsigned kDirMode = 0x41ed, kFileMode = 0x81a4, kLinkMode = 0xa1ff;
constexpr unsigned kAllFields =
    SFTP_FIELD_SIZE | SFTP_FIELD_PERMISSIONS | SFTP_FIELD_MTIME | SFTP_FIELD_OWNER;

// How the server's replies reach the engine.
enum class Feeding { PerReply, Glued, ByteByByte };
constexpr Feeding kFeedings[] = {Feeding::PerReply, Feeding::Glued, Feeding::ByteByByte};
const char* FeedingName(Feeding f) {
  return f == Feeding::PerReply ? "one call per reply"
         : f == Feeding::Glued  ? "all replies in one call"
                                : "one byte per call";
}

void Serve(Session& s, const std::vector<Bytes>& replies, Feeding how) {
  if (how == Feeding::Glued) {
    Bytes all;
    for (const Bytes& r : replies) all.insert(all.end(), r.begin(), r.end());
    Feed(s.engine, all);
    return;
  }
  for (const Bytes& r : replies)
    Feed(s.engine, r, how == Feeding::ByteByByte ? Split::ByteByByte : Split::Whole);
}

// Requests as the engine must send them.
Bytes Request(unsigned char type, unsigned id, const std::string& text) {
  return Writer().u8(type).u32(id).str(text).Framed();
}
Bytes OpenDir(unsigned id, const std::string& path) { return Request(11, id, path); }
Bytes ReadDir(unsigned id, const std::string& handle = "h") { return Request(12, id, handle); }
Bytes Close(unsigned id, const std::string& handle = "h") { return Request(4, id, handle); }
Bytes Stat(unsigned version, unsigned id, const std::string& path) {
  Writer w;
  w.u8(17).u32(id).str(path);
  if (version >= 4) w.u32(0xad);
  return w.Framed();
}

// Version 3 attributes with every field: size, uid and gid, permissions, atime 7 and mtime.
Bytes Attr3(unsigned perms, unsigned long long size = 0, unsigned mtime = 0, unsigned uid = 1000,
            unsigned gid = 100) {
  return Writer().u32(0x0f).u64(size).u32(uid).u32(gid).u32(perms).u32(7).u32(mtime).body;
}

// Version 4 attributes: type, size, owner and group, permissions, modification time.
Bytes Attr4(unsigned char type, unsigned perms, unsigned long long size = 0,
            unsigned long long mtime = 0, const std::string& owner = "alice",
            const std::string& group = "staff") {
  return Writer().u32(0xa5).u8(type).u64(size).str(owner).str(group).u32(perms).u64(mtime).body;
}

const Bytes kNoAttrs3 = Writer().u32(0).body;

Event Entry(const std::string& name, unsigned perms, unsigned long long size,
            unsigned long long mtime, const std::string& owner, const std::string& group,
            bool is_directory, bool is_link = false, unsigned fields = kAllFields) {
  Event e;
  e.action = SFTP_ACTION_LIST_DIRECTORY;
  e.text = name;
  e.has_text = true;
  e.permissions = perms;
  e.size = size;
  e.mtime = mtime;
  e.owner = owner;
  e.group = group;
  e.is_directory = is_directory;
  e.is_link = is_link;
  e.fields = fields;
  return e;
}

Event End(int result) {
  Event e;
  e.action = SFTP_ACTION_LIST_DIRECTORY;
  e.result = result;
  e.finished = true;
  return e;
}

// Lists path in every feeding; each must give exactly these packets and events and end the job.
void ExpectListing(unsigned version, const char* path, unsigned first_id,
                   const std::vector<Bytes>& replies, const std::vector<Bytes>& packets,
                   const std::vector<Event>& events) {
  for (Feeding how : kFeedings) {
    SCOPED_TRACE(FeedingName(how));
    Session s(version);
    s.c().next_request_id = first_id;
    EXPECT_EQ(s.engine.ListDirectory(path), 1);
    Serve(s, replies, how);
    EXPECT_EQ(s.host.packets, packets);
    EXPECT_EQ(s.host.events, events);
    EXPECT_TRUE(s.Quiet());
  }
}

TEST(Listing, RequestsAreExactBytes) {
  struct Case {
    unsigned version;
    Bytes attrs;  // the link's entry
    Bytes stat;
  };
  const Case cases[] = {
      {3, Attr3(kLinkMode),
       {0x00, 0x00, 0x00, 0x12,  // length
        0x11,                    // SSH_FXP_STAT
        0x00, 0x00, 0x00, 0x09,  // request id
        0x00, 0x00, 0x00, 0x09, '/', 'h', 'o', 'm', 'e', '/', 'l', 'n', 'k'}},
      {4, Attr4(3, 0x1ff),
       {0x00, 0x00, 0x00, 0x16, 0x11, 0x00, 0x00, 0x00, 0x09,
        0x00, 0x00, 0x00, 0x09, '/', 'h', 'o', 'm', 'e', '/', 'l', 'n', 'k',
        0x00, 0x00, 0x00, 0xad}},  // SIZE | PERMISSIONS | ACCESSTIME | MODIFYTIME | OWNERGROUP
  };
  const Bytes opendir = {0x00, 0x00, 0x00, 0x0e,  // length
                         0x0b,                    // SSH_FXP_OPENDIR
                         0x00, 0x00, 0x00, 0x04,  // request id
                         0x00, 0x00, 0x00, 0x05, '/', 'h', 'o', 'm', 'e'};
  const Bytes readdir5 = {0x00, 0x00, 0x00, 0x0b,  // length
                          0x0c,                    // SSH_FXP_READDIR
                          0x00, 0x00, 0x00, 0x05,  // the id drawn on the HANDLE's arrival
                          0x00, 0x00, 0x00, 0x02, 'h', '1'};
  const Bytes readdir6 = {0x00, 0x00, 0x00, 0x0b, 0x0c, 0x00, 0x00, 0x00, 0x06,
                          0x00, 0x00, 0x00, 0x02, 'h', '1'};
  const Bytes close7 = {0x00, 0x00, 0x00, 0x0b,  // length
                        0x04,                    // SSH_FXP_CLOSE
                        0x00, 0x00, 0x00, 0x07,  // the id drawn on the EOF's arrival
                        0x00, 0x00, 0x00, 0x02, 'h', '1'};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    Session s(c.version);
    s.c().next_request_id = 4;
    s.engine.ListDirectory("/home");
    Feed(s.engine, Glue({Handle(4, "h1"), Name(5, c.version, {{"lnk", "", c.attrs}}),
                         Status(6, kEof), Status(7, 0)}));
    // The CLOSE's STATUS draws 8 and sends nothing; the STAT draws its own.
    EXPECT_EQ(s.host.packets, (std::vector<Bytes>{opendir, readdir5, readdir6, close7, c.stat}));
    EXPECT_TRUE(s.host.events.empty());
    EXPECT_EQ(s.c().next_request_id, 10u);
  }
}

TEST(Listing, EmptyDirectoryIsOneFinalEvent) {
  ExpectListing(3, "/e", 0, {Handle(0, "h"), Status(1, kEof), Status(2, 0)},
                {OpenDir(0, "/e"), ReadDir(1), Close(2)}, {End(0)});
}

// Entries come as they are decoded, over several NAME packets, one of them empty; every NAME
// is followed by a READDIR under the id drawn on its arrival. The host's false answers are
// ignored.
TEST(Listing, EntriesOverSeveralNamePacketsInOrder) {
  const std::string ls = "-rw-r--r--   1 alice staff 3 Jan 1 12:00 f";
  const std::vector<Bytes> replies = {
      Handle(0, "h"),
      Name(1, 3, {{".", "drwxr-xr-x 5 root wheel 4096 Jan 1 12:00 .", Attr3(kDirMode, 4096, 50)},
                  {"f", ls, Attr3(kFileMode, 3, 60)}}),
      Name(2, 3, {}),
      Name(3, 3, {{"g", "", Attr3(kFileMode, 9, 70, 0, 4294967295u)}}),
      Status(4, kEof),
      Status(5, 0)};
  const std::vector<Bytes> packets = {OpenDir(0, "/d"), ReadDir(1), ReadDir(2), ReadDir(3),
                                      ReadDir(4), Close(5)};
  const std::vector<Event> events = {Entry(".", kDirMode, 4096, 50, "root", "wheel", true),
                                     Entry("f", kFileMode, 3, 60, "alice", "staff", false),
                                     Entry("g", kFileMode, 9, 70, "0", "-1", false), End(0)};
  for (Feeding how : kFeedings) {
    SCOPED_TRACE(FeedingName(how));
    Session s(3);
    s.host.answer = [](CSftpSubsystemEvent*) { return static_cast<unsigned char>(0); };
    s.engine.ListDirectory("/d");
    Serve(s, replies, how);
    EXPECT_EQ(s.host.packets, packets);
    EXPECT_EQ(s.host.events, events);
    EXPECT_TRUE(s.Quiet());
  }
}

// Version 3: owner and group come from the long name when it parses, else from the numeric ids;
// only bit 0x4000 makes a directory, and only 0xA000 a link.
TEST(Listing, Version3EntryMapping) {
  struct Case {
    const char* name;
    std::string longname;
    unsigned perms;
    const char* owner;
    const char* group;
    bool is_directory;
  };
  const Case cases[] = {
      {"parsed", "drwxr-xr-x 5 alice staff 4096 Jan 1 12:00 docs", kDirMode, "alice", "staff",
       true},
      {"summary line", "total 48", kFileMode, "1000", "100", false},
      {"mode column of 11 bytes", "-rw-r--r--+ 1 alice staff 3 Jan 1 12:00 f", kFileMode,
       "1000", "100", false},
      {"no group column", "-rw-r--r-- 1 alice", kFileMode, "1000", "100", false},
      {"mode column starting with total", "total-size 1 alice staff 3 Jan 1 12:00 t",
       kFileMode, "1000", "100", false},
      {"empty long name", "", kFileMode, "1000", "100", false},
      {"socket", "srwxr-xr-x 1 alice staff 0 Jan 1 12:00 s", 0xc1ed, "alice", "staff", true},
      {"block device", "brw-rw---- 1 root disk 8, 0 Jan 1 12:00 sda", 0x61b0, "root", "disk",
       true},
      {"character device", "crw-rw---- 1 root tty 4, 0 Jan 1 12:00 tty0", 0x21b0, "root", "tty",
       false},
      {"fifo", "prw-r--r-- 1 alice staff 0 Jan 1 12:00 p", 0x11a4, "alice", "staff", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectListing(3, "/d", 0,
                  {Handle(0, "h"), Name(1, 3, {{"n", c.longname, Attr3(c.perms, 5, 9)}}),
                   Status(2, kEof), Status(3, 0)},
                  {OpenDir(0, "/d"), ReadDir(1), ReadDir(2), Close(3)},
                  {Entry("n", c.perms, 5, 9, c.owner, c.group, c.is_directory), End(0)});
  }
}

// Links 'a' and 'b' (and a plain file between them) are held back and looked up after the
// CLOSE, 'b' first: STATs n+5 and n+6 after OPENDIR n, READDIR n+1 and n+2, CLOSE n+3 and the
// unused n+4. Resolved entries come in the order of the answers, marked with 0xA000.
TEST(Listing, LinksAreResolvedLastFirstAfterTheClose) {
  const unsigned n = 0x10;
  ExpectListing(
      3, "/d", n,
      {Handle(n, "h"),
       Name(n + 1, 3, {{"a", "", Attr3(kLinkMode)}, {"f", "", Attr3(kFileMode, 1)},
                       {"b", "", Attr3(kLinkMode)}}),
       Status(n + 2, kEof), Status(n + 3, 0),
       Attrs(n + 6, Attr3(kFileMode, 3, 30)),  // a: a file
       Attrs(n + 5, Attr3(kDirMode, 4096, 40))},  // b: a directory
      {OpenDir(n, "/d"), ReadDir(n + 1), ReadDir(n + 2), Close(n + 3), Stat(3, n + 5, "/d/b"),
       Stat(3, n + 6, "/d/a")},
      {Entry("f", kFileMode, 1, 0, "1000", "100", false),
       Entry("a", 0xa1a4, 3, 30, "1000", "100", false, true),
       Entry("b", 0xe1ed, 4096, 40, "1000", "100", true, true), End(0)});
}

// Version 4 has no long name: the type byte decides, and owner and group come from the record.
// 0xA000 in the mode still holds an entry back as a link whatever its type.
TEST(Listing, Version4TypeByteDecides) {
  Bytes every_field = Writer()
                          .u32(0x800001fd)  // all of version 4's fields, subsecond, extended
                          .u8(1).u64(12).str("bob").str("users").u32(0x1a4)
                          .u64(1).u32(2)    // atime
                          .u64(3).u32(4)    // createtime
                          .u64(80).u32(6)   // mtime
                          .str("acl")
                          .u32(1).str("vendor@example.com").str("x")  // extended pairs
                          .body;
  ExpectListing(
      4, "/d", 0,
      {Handle(0, "h"),
       Name(1, 4, {{"dir", "", Attr4(2, 0x1ed, 0, 10)},      // no type bits in the mode
                   {"file", "", Attr4(1, kDirMode, 5, 20)},  // mode says directory
                   {"sym", "", Attr4(3, 0x1ff)},
                   {"marked", "", Attr4(1, kLinkMode)},
                   {"dev", "", Attr4(4, 0x21b0)},
                   {"full", "", every_field}}),
       Status(2, kEof), Status(3, 0),
       // One server sends every field asked for, the other no modification time.
       Attrs(6, Writer().u32(0x8d).u8(3).u64(4).str("o").str("g").u32(0x1ff).u64(0).body),
       Attrs(5, Writer().u32(0xad).u8(2).u64(4096).str("root").str("wheel").u32(kDirMode)
                    .u64(99).u64(98).body)},
      {OpenDir(0, "/d"), ReadDir(1), ReadDir(2), Close(3), Stat(4, 5, "/d/marked"),
       Stat(4, 6, "/d/sym")},
      {Entry("dir", 0x1ed, 0, 10, "alice", "staff", true),
       Entry("file", kDirMode, 5, 20, "alice", "staff", false),
       Entry("dev", 0x21b0, 0, 0, "alice", "staff", false),
       Entry("full", 0x1a4, 12, 80, "bob", "users", false),
       // A STAT follows the link: a link to a link shows is_link, a link to a directory only
       // the mark in its mode.
       Entry("sym", 0xa1ff, 4, 0, "o", "g", false, true,
             SFTP_FIELD_SIZE | SFTP_FIELD_PERMISSIONS | SFTP_FIELD_OWNER),
       Entry("marked", 0xe1ed, 4096, 98, "root", "wheel", true, false), End(0)});
}

TEST(Listing, StatPathAlwaysInsertsTheSlash) {
  const struct {
    const char* dir;
    const char* stat;
  } cases[] = {{"/", "//x"}, {"a/", "a//x"}, {"/home", "/home/x"}, {"", "/x"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    ExpectListing(3, c.dir, 0,
                  {Handle(0, "h"), Name(1, 3, {{"x", "", Attr3(kLinkMode)}}), Status(2, kEof),
                   Status(3, 0), Attrs(5, Attr3(kFileMode))},
                  {OpenDir(0, c.dir), ReadDir(1), ReadDir(2), Close(3), Stat(3, 5, c.stat)},
                  {Entry("x", 0xa1a4, 0, 0, "1000", "100", false, true), End(0)});
  }
}

// A STAT that fails (a dangling link) leaves that link out; the listing still succeeds.
TEST(Listing, FailingStatDropsItsLink) {
  const Bytes dangling = Status(5, kNoSuchFile);  // answers the STAT of 'b', sent first
  const Bytes resolved = Attrs(6, Attr3(kFileMode, 3));
  const Event a = Entry("a", 0xa1a4, 3, 0, "1000", "100", false, true);
  const struct {
    const char* name;
    std::vector<Bytes> answers;
    std::vector<Event> events;
  } cases[] = {
      {"failure answered first", {dangling, resolved}, {a, End(0)}},
      {"failure answered last", {resolved, dangling}, {a, End(0)}},
      {"every look-up fails", {dangling, Status(6, kFailure)}, {End(0)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> replies = {
        Handle(0, "h"), Name(1, 3, {{"a", "", Attr3(kLinkMode)}, {"b", "", Attr3(kLinkMode)}}),
        Status(2, kEof), Status(3, 0)};
    replies.insert(replies.end(), c.answers.begin(), c.answers.end());
    ExpectListing(3, "/d", 0, replies,
                  {OpenDir(0, "/d"), ReadDir(1), ReadDir(2), Close(3), Stat(3, 5, "/d/b"),
                   Stat(3, 6, "/d/a")},
                  c.events);
  }
}

// The status that ended the reading decides the result; the CLOSE's own status does not.
TEST(Listing, ResultDependsOnTheReadingNotOnTheClose) {
  const struct {
    const char* name;
    unsigned end_of_reading;
    unsigned close_status;
    std::vector<Bytes> stats;
    std::vector<Event> events;
  } cases[] = {
      {"reading fails after entries: links dropped, no STAT", kFailure, 0, {},
       {Entry("f", kFileMode, 0, 0, "1000", "100", false), End(8)}},
      {"reading fails, close fails too", kDenied, kFailure, {},
       {Entry("f", kFileMode, 0, 0, "1000", "100", false), End(8)}},
      {"failing close after EOF resolves the links", kEof, kFailure, {Stat(3, 5, "/d/l")},
       {Entry("f", kFileMode, 0, 0, "1000", "100", false)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s(3);
    s.engine.ListDirectory("/d");
    Feed(s.engine, Glue({Handle(0, "h"),
                         Name(1, 3, {{"f", "", Attr3(kFileMode)}, {"l", "", Attr3(kLinkMode)}}),
                         Status(2, c.end_of_reading), Status(3, c.close_status)}));
    std::vector<Bytes> packets = {OpenDir(0, "/d"), ReadDir(1), ReadDir(2), Close(3)};
    packets.insert(packets.end(), c.stats.begin(), c.stats.end());
    EXPECT_EQ(s.host.packets, packets);
    EXPECT_EQ(s.host.events, c.events);
    EXPECT_EQ(s.Quiet(), c.stats.empty());
  }
  ExpectListing(3, "/d", 0, {Handle(0, "h"), Status(1, kEof), Status(2, kFailure)},
                {OpenDir(0, "/d"), ReadDir(1), Close(2)}, {End(0)});
}

TEST(Listing, RefusedOpendirEndsWithoutClose) {
  for (unsigned code : {kDenied, kNoSuchFile, 0u}) {
    SCOPED_TRACE(code);
    ExpectListing(3, "/secret", 0, {Status(0, code)}, {OpenDir(0, "/secret")}, {End(8)});
  }
}

// A NAME that ends before the entries it declares are whole cannot be trusted: its whole entries
// are reported, the reading stops there (a CLOSE under the NAME's id, no look-up of the link
// held before the cut) and the listing fails once the CLOSE is answered. A count near 2^32
// neither loops nor repeats an entry.
TEST(Listing, NameEndingBeforeItsEntriesFailsTheListing) {
  auto expect_failed = [](unsigned version, const Bytes& name_body, const Event& reported) {
    for (Feeding how : kFeedings) {
      SCOPED_TRACE(FeedingName(how));
      Session s(version);
      s.engine.ListDirectory("/d");
      Serve(s, {Handle(0, "h"), Writer().u8(104).u32(1).raw(name_body).Framed(), Status(2, 0)},
            how);
      EXPECT_EQ(s.host.packets, (std::vector<Bytes>{OpenDir(0, "/d"), ReadDir(1), Close(2)}));
      EXPECT_EQ(s.host.events, (std::vector<Event>{reported, End(8)}));
      EXPECT_TRUE(s.Quiet());
    }
  };
  const Event a3 = Entry("a", kFileMode, 1, 0, "1000", "100", false);
  {
    SCOPED_TRACE("count beyond the entries");
    expect_failed(3,
                  Writer().u32(0xffffffff).str("a").str("").raw(Attr3(kFileMode, 1))
                      .str("l").str("").raw(Attr3(kLinkMode)).body,
                  a3);
  }
  {
    SCOPED_TRACE("no count");
    Session s(3);
    s.engine.ListDirectory("/d");
    Feed(s.engine, Glue({Handle(0, "h"), Writer().u8(104).u32(1).u8(0).u8(0).Framed(),
                         Status(2, 0)}));
    EXPECT_EQ(s.host.packets, (std::vector<Bytes>{OpenDir(0, "/d"), ReadDir(1), Close(2)}));
    EXPECT_EQ(s.host.events, std::vector<Event>{End(8)});
    EXPECT_TRUE(s.Quiet());
  }
  // The last entry cut off after any of its bytes, attributes with extended pairs included.
  const struct {
    unsigned version;
    Bytes whole;  // a file and a link
    Bytes cut;    // the entry that the packet cuts off
    Event reported;
  } cases[] = {
      {3, Writer().str("a").str("").raw(Attr3(kFileMode, 1)).str("l").str("")
              .raw(Attr3(kLinkMode)).body,
       Writer().str("bb").str("-rw-r--r-- 1 u g 1 Jan 1 12:00 bb").u32(0x8000000f)
           .u64(1).u32(2).u32(3).u32(kFileMode).u32(4).u32(5).u32(1).str("n").str("d").body,
       a3},
      {4, Writer().str("a").raw(Attr4(1, kFileMode, 1)).str("l").raw(Attr4(3, 0x1ff)).body,
       Writer().str("bb").u32(0x800001fd).u8(1).u64(1).str("own").str("grp").u32(kFileMode)
           .u64(1).u32(1).u64(2).u32(2).u64(3).u32(3).str("acl").u32(1).str("n").str("d").body,
       Entry("a", kFileMode, 1, 0, "alice", "staff", false)},
  };
  for (const auto& c : cases) {
    for (size_t keep = 0; keep < c.cut.size(); ++keep) {
      SCOPED_TRACE("version " + std::to_string(c.version) + ", " + std::to_string(keep) +
                   " bytes of the last entry");
      expect_failed(c.version,
                    Writer().u32(3).raw(c.whole).raw(Bytes(c.cut.begin(), c.cut.begin() + keep))
                        .body,
                    c.reported);
    }
  }
}

// Attributes may end in extended pairs, in NAME entries and in the answer to a link's STAT:
// they are read past, and the entries after them are found.
TEST(Listing, ExtendedPairsHideNoEntry) {
  const Bytes pairs = Writer().u32(2).str("vendor@example.com").str("data").str("").str("").body;
  const Bytes file3 =
      Writer().u32(0x8000000f).u64(1).u32(1000).u32(100).u32(kFileMode).u32(7).u32(2).body;
  const Bytes file4 = Writer().u32(0x800000a5).u8(1).u64(1).str("alice").str("staff")
                          .u32(kFileMode).u64(2).body;
  for (unsigned version : {3u, 4u}) {
    SCOPED_TRACE(version);
    Bytes extended = version == 3 ? file3 : file4;
    extended.insert(extended.end(), pairs.begin(), pairs.end());
    const Bytes link = version == 3 ? Attr3(kLinkMode) : Attr4(3, 0x1ff);
    const Bytes plain = version == 3 ? Attr3(kFileMode, 5, 6) : Attr4(1, kFileMode, 5, 6);
    const std::string owner = version == 3 ? "1000" : "alice";
    const std::string group = version == 3 ? "100" : "staff";
    ExpectListing(version, "/d", 0,
                  {Handle(0, "h"),
                   Name(1, version, {{"x", "", extended}, {"l", "", link}, {"y", "", plain}}),
                   Status(2, kEof), Status(3, 0), Attrs(5, extended)},
                  {OpenDir(0, "/d"), ReadDir(1), ReadDir(2), Close(3), Stat(version, 5, "/d/l")},
                  {Entry("x", kFileMode, 1, 2, owner, group, false),
                   Entry("y", kFileMode, 5, 6, owner, group, false),
                   Entry("l", 0xa1a4, 1, 2, owner, group, false, version == 3), End(0)});
  }
}

// An entry says which fields the server sent: in version 4 the modification time is bit 0x20
// (0x08 is the access time alone), in version 3 it comes with the access time; owner and group
// come from the ids, the version 4 names, or a long name that parses.
TEST(Listing, FieldsFollowTheFlagsSent) {
  const struct {
    unsigned version;
    Bytes attrs;
    std::string longname;
    unsigned fields;
  } cases[] = {
      {3, Writer().u32(0x01).u64(1).body, "", SFTP_FIELD_SIZE},
      {3, Writer().u32(0x02).u32(1).u32(2).body, "", SFTP_FIELD_OWNER},
      {3, Writer().u32(0x04).u32(kFileMode).body, "", SFTP_FIELD_PERMISSIONS},
      {3, Writer().u32(0x08).u32(1).u32(2).body, "", SFTP_FIELD_MTIME},
      {3, kNoAttrs3, "-rw-r--r-- 1 alice staff 1 Jan 1 12:00 f", SFTP_FIELD_OWNER},
      {3, kNoAttrs3, "total 8", 0},
      {4, Writer().u32(0x01).u8(1).u64(1).body, "", SFTP_FIELD_SIZE},
      {4, Writer().u32(0x04).u8(1).u32(kFileMode).body, "", SFTP_FIELD_PERMISSIONS},
      {4, Writer().u32(0x08).u8(1).u64(1).body, "", 0},
      {4, Writer().u32(0x128).u8(1).u64(1).u32(0).u64(2).u32(0).body, "", SFTP_FIELD_MTIME},
      {4, Writer().u32(0x80).u8(1).str("o").str("g").body, "", SFTP_FIELD_OWNER},
      {4, Writer().u32(0x50).u8(1).u64(1).str("acl").body, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.attrs));
    Session s(c.version);
    s.engine.ListDirectory("/d");
    Feed(s.engine, Glue({Handle(0, "h"), Name(1, c.version, {{"f", c.longname, c.attrs}})}));
    ASSERT_EQ(s.host.events.size(), 1u);
    EXPECT_EQ(s.host.events[0].fields, c.fields);
  }
}

// Lengths of 256 bytes and more: names, long names, owner texts, the handle and extension data
// are read in full and the entry after them is found; the directory's path and the handle go out
// whole.
TEST(Listing, LongStringsAreReadAndSentWhole) {
  const std::string dir = "/" + std::string(299, 'd');
  const std::string handle(256, 'h'), name(300, 'n'), owner(260, 'o'), group(256, 'g');
  const Bytes pairs =
      Writer().u32(1).str(std::string(256, 'e')).str(std::string(0x10101, 'x')).body;
  const struct {
    unsigned version;
    std::string longname;
    Bytes attrs;
    Bytes next;  // the attributes of the entry after it
    const char* next_owner;
    const char* next_group;
  } cases[] = {
      {3, "-rw-r--r-- 1 " + owner + " " + group + " 5 Jan 1 12:00 " + name,
       Writer().u32(0x8000000f).u64(5).u32(1000).u32(100).u32(kFileMode).u32(7).u32(9)
           .raw(pairs).body,
       Attr3(kFileMode, 1, 2), "1000", "100"},
      {4, "",
       Writer().u32(0x800000a5).u8(1).u64(5).str(owner).str(group).u32(kFileMode).u64(9)
           .raw(pairs).body,
       Attr4(1, kFileMode, 1, 2), "alice", "staff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    ExpectListing(c.version, dir.c_str(), 0,
                  {Handle(0, handle),
                   Name(1, c.version, {{name, c.longname, c.attrs}, {"b", "", c.next}}),
                   Status(2, kEof), Status(3, 0)},
                  {OpenDir(0, dir), ReadDir(1, handle), ReadDir(2, handle), Close(3, handle)},
                  {Entry(name, kFileMode, 5, 9, owner, group, false),
                   Entry("b", kFileMode, 1, 2, c.next_owner, c.next_group, false), End(0)});
  }
}

// A version 4 record without OWNERGROUP carries no owner strings: the string after its size
// (an ACL, or the next entry's name) is not taken for them.
TEST(Listing, Version4SizeWithoutOwnerGroup) {
  const struct {
    const char* name;
    Bytes attrs;
    unsigned perms;
    unsigned long long mtime;
    unsigned fields;
  } cases[] = {
      {"size alone", Writer().u32(0x01).u8(1).u64(5).body, 0, 0, SFTP_FIELD_SIZE},
      {"size and permissions", Writer().u32(0x05).u8(1).u64(5).u32(kFileMode).body, kFileMode,
       0, SFTP_FIELD_SIZE | SFTP_FIELD_PERMISSIONS},
      {"size and an ACL", Writer().u32(0x41).u8(1).u64(5).str("acl").body, 0, 0,
       SFTP_FIELD_SIZE},
      {"size, modification time and an ACL",
       Writer().u32(0x61).u8(1).u64(5).u64(9).str("acl").body, 0, 9,
       SFTP_FIELD_SIZE | SFTP_FIELD_MTIME},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectListing(4, "/d", 0,
                  {Handle(0, "h"),
                   Name(1, 4, {{"a", "", c.attrs}, {"b", "", Attr4(1, kFileMode, 1, 2)}}),
                   Status(2, kEof), Status(3, 0)},
                  {OpenDir(0, "/d"), ReadDir(1), ReadDir(2), Close(3)},
                  {Entry("a", c.perms, 5, c.mtime, "", "", false, false, c.fields),
                   Entry("b", kFileMode, 1, 2, "alice", "staff", false), End(0)});
  }
}

// A NUL inside a name cuts its text short; name_length still counts every byte the server
// sent, so that the host can tell the name stands for another file. Links keep it too.
TEST(Listing, NamesWithANulByteKeepTheirWholeLength) {
  const std::string file("a\0../x", 6);
  const std::string link("l\0y", 3);
  ExpectListing(3, "/d", 0,
                {Handle(0, "h"),
                 Name(1, 3, {{file, "", Attr3(kFileMode, 5)}, {link, "", Attr3(kLinkMode)}}),
                 Status(2, kEof), Status(3, 0), Attrs(5, Attr3(kFileMode, 9))},
                {OpenDir(0, "/d"), ReadDir(1), ReadDir(2), Close(3), Stat(3, 5, "/d/l")},
                {Entry(file, kFileMode, 5, 0, "1000", "100", false),
                 Entry(link, kFileMode | 0xA000, 9, 0, "1000", "100", false, true), End(0)});
}

// An answer to a link's STAT that ends inside its attributes leaves that link out, and the
// listing fails once every look-up is answered.
TEST(Listing, CutOffLinkAnswerFailsTheListing) {
  const Bytes whole = Attr3(kFileMode, 3, 30);
  for (size_t keep = 0; keep < whole.size(); ++keep) {
    SCOPED_TRACE(keep);
    ExpectListing(
        3, "/d", 0,
        {Handle(0, "h"), Name(1, 3, {{"a", "", Attr3(kLinkMode)}, {"b", "", Attr3(kLinkMode)}}),
         Status(2, kEof), Status(3, 0), Attrs(5, Bytes(whole.begin(), whole.begin() + keep)),
         Attrs(6, whole)},
        {OpenDir(0, "/d"), ReadDir(1), ReadDir(2), Close(3), Stat(3, 5, "/d/b"),
         Stat(3, 6, "/d/a")},
        {Entry("a", 0xa1a4, 3, 30, "1000", "100", false, true), End(8)});
  }
}

// Links held back, and links being looked up, go with the engine without an event.
TEST(Listing, DestroyingTheEngineMidListingIsSilent) {
  for (bool looking_up : {false, true}) {
    SCOPED_TRACE(looking_up);
    FakeHost host;
    {
      TestEngine engine(&host);
      Feed(engine, Version(3));
      engine.ListDirectory("/d");
      Feed(engine, Glue({Handle(0, "h"), Name(1, 3, {{"l", "", Attr3(kLinkMode)}})}));
      if (looking_up) Feed(engine, Glue({Status(2, kEof), Status(3, 0)}));
      host.Forget();
    }
    EXPECT_TRUE(host.events.empty());
    EXPECT_TRUE(host.packets.empty());
  }
}

// Each entry and each ATTRS answer is decoded into a fresh record: a field whose flag is clear
// reads as 0 or empty, never as the previous entry's value.
TEST(Listing, FieldsWithoutTheirFlagReadAsZero) {
  ExpectListing(
      3, "/d", 0,
      {Handle(0, "h"),
       Name(1, 3, {{"full", "", Attr3(kFileMode, 7, 70)}, {"bare", "", kNoAttrs3},
                   {"l1", "", Attr3(kLinkMode)}, {"l2", "", Attr3(kLinkMode)}}),
       Status(2, kEof), Status(3, 0),
       Attrs(5, Attr3(kDirMode, 4096, 40)),  // l2
       Attrs(6, kNoAttrs3)},                 // l1
      {OpenDir(0, "/d"), ReadDir(1), ReadDir(2), Close(3), Stat(3, 5, "/d/l2"),
       Stat(3, 6, "/d/l1")},
      {Entry("full", kFileMode, 7, 70, "1000", "100", false),
       Entry("bare", 0, 0, 0, "", "", false, false, 0),
       Entry("l2", 0xe1ed, 4096, 40, "1000", "100", true, true),
       Entry("l1", 0xa000, 0, 0, "", "", false, true, 0), End(0)});
}

// A reply of a type its request cannot have ends the request as SSH_FX_FAILURE would: the
// listing never waits on for an answer that was taken.
TEST(Listing, RepliesOfTheWrongTypeFailTheirRequest) {
  const Bytes entry = Name(9, 3, {{"f", "", Attr3(kFileMode)}});
  auto with_id = [](Bytes reply, unsigned id) {
    reply[8] = static_cast<unsigned char>(id);  // low byte of the request id
    return reply;
  };
  const struct {
    const char* name;
    std::vector<Bytes> before;  // replies that bring the job into its state
    Bytes stray;
    std::vector<Bytes> packets;  // sent in answer
    std::vector<Event> events;
  } cases[] = {
      {"OPENDIR answered by NAME", {}, with_id(entry, 0), {}, {End(8)}},
      {"READDIR answered by ATTRS", {Handle(0, "h")}, Attrs(1, Attr3(kFileMode)),
       {CloseRequest(2, "h")}, {}},
      {"READDIR answered by HANDLE", {Handle(0, "h")}, Handle(1, "other"),
       {CloseRequest(2, "h")}, {}},
      // The reading ended with SSH_FX_EOF; the CLOSE's own answer does not count.
      {"CLOSE answered by NAME", {Handle(0, "h"), Status(1, kEof)}, with_id(entry, 2), {},
       {End(0)}},
      // A failed look-up leaves the link out, as for a dangling link.
      {"STAT answered by NAME",
       {Handle(0, "h"), Name(1, 3, {{"l", "", Attr3(kLinkMode)}}), Status(2, kEof),
        Status(3, 0)},
       with_id(entry, 5), {}, {End(0)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s(3);
    s.engine.ListDirectory("/d");
    for (const Bytes& r : c.before) Feed(s.engine, r);
    s.host.Forget();
    Feed(s.engine, c.stray);
    EXPECT_EQ(s.host.packets, c.packets);
    EXPECT_EQ(s.host.events, c.events);
    if (!c.packets.empty()) {
      Feed(s.engine, Status(2, SSH_FX_OK));
      EXPECT_EQ(s.host.events, std::vector<Event>{End(8)});
    }
    EXPECT_TRUE(s.Quiet());
  }
}

// The host may start operations from inside an event; the listing goes on, and the event's
// texts stay readable for the whole call.
TEST(Listing, HostMayStartOperationsFromItsEvents) {
  Session s(3);
  std::vector<std::string> names_after_start;
  s.host.answer = [&s, &names_after_start](CSftpSubsystemEvent* e) {
    const auto* l = static_cast<CSftpListDirectoryEvent*>(e);
    if (l->finished) {
      s.engine.GetRealPath(".");
    } else {
      s.engine.ListDirectory(l->name);
      names_after_start.push_back(std::string(l->name) + " " + l->owner + " " + l->group);
    }
    return static_cast<unsigned char>(1);
  };
  s.engine.ListDirectory("/d");
  Feed(s.engine, Glue({Handle(0, "h"),
                       Name(1, 3, {{"a", "-rw-r--r-- 1 alice staff 1 Jan 1 12:00 a",
                                    Attr3(kFileMode)},
                                   {"l", "", Attr3(kLinkMode)}}),
                       Status(2, kEof), Status(4, 0), Attrs(6, Attr3(kFileMode))}));
  EXPECT_EQ(s.host.packets,
            (std::vector<Bytes>{OpenDir(0, "/d"), ReadDir(1), OpenDir(3, "a"), ReadDir(2),
                                Close(4), Stat(3, 6, "/d/l"), OpenDir(7, "l"),
                                Request(16, 8, ".")}));
  EXPECT_EQ(names_after_start, (std::vector<std::string>{"a alice staff", "l 1000 100"}));
  ASSERT_EQ(s.host.events.size(), 3u);
  EXPECT_EQ(s.host.events.back(), End(0));
}

}  // namespace
