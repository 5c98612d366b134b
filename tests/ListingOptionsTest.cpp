#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakeHost.h"
#include "Replies.h"

namespace {

// Unix modes with the file type in the top four bits: 0100644, 040755 and 0120777 in octal.
constexpr unsigned kFileMode = 0x81a4, kDirMode = 0x41ed, kLinkMode = 0xa1ff;

Bytes Request(unsigned char type, unsigned id, const std::string& text) {
  return Writer().u8(type).u32(id).str(text).Framed();
}
Bytes OpenDir(unsigned id) { return Request(11, id, "/d"); }
Bytes ReadDir(unsigned id) { return Request(12, id, "h"); }
Bytes Close(unsigned id) { return Request(4, id, "h"); }
// STAT follows links, so the answer describes the target. From version 4 on the request carries
// one more word after the path.
Bytes Stat(unsigned version, unsigned id, const std::string& path) {
  Writer w;
  w.u8(17).u32(id).str(path);
  if (version >= 4) w.u32(0xad);
  return w.Framed();
}

// Version 3: size, uid and gid, permissions, atime and mtime. Version 4: type, size,
// permissions, atime, mtime (no owner).
Bytes Attr(unsigned version, unsigned perms, unsigned long long size, unsigned atime,
           unsigned mtime) {
  // The body goes out unframed because it is set inside a NAME or ATTRS reply.
  if (version == 3)
    return Writer().u32(0x0f).u64(size).u32(1000).u32(100).u32(perms).u32(atime).u32(mtime).body;
  // Version 4 sends the file type as a byte of its own, taken here from the mode: 0xa1ff & 0xf000
  // is 0xa000, a link, giving 3; 0x41ed gives 2 for a directory; the rest count as 1.
  const unsigned char type = (perms & 0xf000) == 0xa000   ? 3
                             : (perms & 0xf000) == 0x4000 ? 2
                                                          : 1;
  return Writer().u32(0x2d).u8(type).u64(size).u32(perms).u64(atime).u64(mtime).body;
}

// What an entry event says; texts copied.
struct Seen {
  std::string name;
  unsigned permissions;
  unsigned long long size;
  unsigned long long atime;
  unsigned long long mtime;
  std::string owner;
  bool is_link;
  bool is_directory;
  std::string longname;
  // Lets whole lists of entries be compared in one EXPECT_EQ, so order and number matter as well
  // as the fields.
  bool operator==(const Seen& o) const {
    return name == o.name && permissions == o.permissions && size == o.size &&
           atime == o.atime && mtime == o.mtime && owner == o.owner && is_link == o.is_link &&
           is_directory == o.is_directory && longname == o.longname;
  }
};
// GoogleTest finds this by its name and argument type and uses it when a comparison fails;
// permissions are shown in octal.
void PrintTo(const Seen& s, std::ostream* os) {
  *os << "{" << s.name << " " << std::oct << s.permissions << std::dec << " size " << s.size
      << " atime " << s.atime << " mtime " << s.mtime << " owner " << s.owner << " link "
      << s.is_link << " dir " << s.is_directory << " \"" << s.longname << "\"}";
}

// The closing event is left out, as it describes the listing and not an entry.
std::vector<Seen> Entries(const std::vector<Event>& events) {
  std::vector<Seen> seen;
  for (const Event& e : events)
    if (!e.finished)
      seen.push_back({e.text, e.permissions, e.size, e.atime, e.mtime, e.owner, e.is_link,
                      e.is_directory, e.longname});
  return seen;
}

const std::string kLinkLong = "lrwxrwxrwx 1 alice staff 4 Jan 1 12:00 gone -> none";
const std::string kFileLong = "-rw-r--r-- 1 alice staff 5 Jan 1 12:00 f";

// A directory with a file, a link that resolves and a dangling link, in both versions.
struct Directory {
  unsigned version;
  Bytes name;  // the NAME answering READDIR 1
  std::string owner;  // of the entries as READDIR gave them
  std::string link_long;
  std::string file_long;
  // Version 4 entries have no long name, and the attributes built above carry no owner for it, so
  // both are expected empty. In version 3 the owner is the name in the long name, "alice", not the
  // uid 1000 beside it.
  Directory(unsigned v) : version(v) {
    const bool v3 = v == 3;
    link_long = v3 ? kLinkLong : "";
    file_long = v3 ? kFileLong : "";
    owner = v3 ? "alice" : "";
    name = Name(1, v, {{"f", kFileLong, Attr(v, kFileMode, 5, 50, 51)},
                       {"ok", kLinkLong, Attr(v, kLinkMode, 2, 20, 21)},
                       {"gone", kLinkLong, Attr(v, kLinkMode, 4, 40, 41)}});
  }
};

// The STAT of 'gone' (sent first, id 5) fails; that of 'ok' (id 6) finds a directory. With
// SFTP_LIST_DANGLING_LINKS the dangling link is reported as READDIR gave it; without, left out.
TEST(ListingOptions, DanglingLinksReportedAsTheyAre) {
  for (unsigned version : {3u, 4u}) {
    for (bool option : {false, true}) {
      for (Split split : kSplits) {
        SCOPED_TRACE(std::to_string(version) + (option ? ", option" : ", default") + ", " +
                     Name(split));
        const Directory d(version);
        Session s(version);
        s.engine.StartListDirectory("/d", option ? unsigned(SFTP_LIST_DANGLING_LINKS) : 0u);
        for (const Bytes& reply :
             {Handle(0, "h"), d.name, Status(2, SSH_FX_EOF), Status(3, SSH_FX_OK),
              Status(5, SSH_FX_NO_SUCH_FILE), Attrs(6, Attr(version, kDirMode, 4096, 60, 61))})
          Feed(s.engine, reply, split);
        EXPECT_EQ(s.host.packets,
                  (std::vector<Bytes>{OpenDir(0), ReadDir(1), ReadDir(2), Close(3),
                                      Stat(version, 5, "/d/gone"), Stat(version, 6, "/d/ok")}));
        const std::string target_owner = version == 3 ? "1000" : "";
        std::vector<Seen> expected = {
            {"f", kFileMode, 5, 50, 51, d.owner, false, false, d.file_long}};
        if (option)
          expected.push_back({"gone", kLinkMode, 4, 40, 41, d.owner, true, false, d.link_long});
        expected.push_back({"ok", 0xe1ed, 4096, 60, 61, target_owner, version == 3,
                            true, d.link_long});
        EXPECT_EQ(Entries(s.host.events), expected);
        ASSERT_FALSE(s.host.events.empty());
        EXPECT_TRUE(s.host.events.back().finished);
        EXPECT_EQ(s.host.events.back().result, 0);
        EXPECT_TRUE(s.Quiet());
      }
    }
  }
}

// SFTP_LIST_LINKS_AS_LINKS: no look-up at all; links reported in the server's order with their
// own attributes, marked as links and not as directories, whatever the options beside it.
TEST(ListingOptions, LinksAsLinksSendNoLookUp) {
  for (unsigned version : {3u, 4u}) {
    for (unsigned options : {unsigned(SFTP_LIST_LINKS_AS_LINKS),
                             unsigned(SFTP_LIST_LINKS_AS_LINKS | SFTP_LIST_DANGLING_LINKS)}) {
      for (Split split : kSplits) {
        SCOPED_TRACE(std::to_string(version) + ", options " + std::to_string(options) + ", " +
                     Name(split));
        const Directory d(version);
        Session s(version);
        s.engine.StartListDirectory("/d", options);
        Feed(s.engine, Glue({Handle(0, "h"), d.name, Status(2, SSH_FX_EOF), Status(3, 0)}),
             split);
        EXPECT_EQ(s.host.packets,
                  (std::vector<Bytes>{OpenDir(0), ReadDir(1), ReadDir(2), Close(3)}));
        EXPECT_EQ(Entries(s.host.events),
                  (std::vector<Seen>{
                      {"f", kFileMode, 5, 50, 51, d.owner, false, false, d.file_long},
                      {"ok", kLinkMode, 2, 20, 21, d.owner, true, false, d.link_long},
                      {"gone", kLinkMode, 4, 40, 41, d.owner, true, false, d.link_long}}));
        EXPECT_TRUE(s.Quiet());
      }
    }
  }
}

// The final event names the request and says what ended the listing; entries name it too, with
// no status of their own.
TEST(ListingOptions, FinalEventCarriesWhatEndedTheListing) {
  const Bytes link = Writer().u32(0x04).u32(kLinkMode).body;
  struct Case {
    const char* name;
    std::vector<Bytes> replies;
    int result;
    unsigned code;
    unsigned from_server;
    std::string message;
  };
  const Case cases[] = {
      {"read to its end", {Handle(0, "h"), Status(1, SSH_FX_EOF, "End of file", "en"),
                           Status(2, SSH_FX_FAILURE)},
       0, 1, 1, "End of file"},
      {"refused at OPENDIR", {Status(0, SFTP_FX_PERMISSION_DENIED, "Permission denied", "en")},
       8, 3, 1, "Permission denied"},
      {"reading failed", {Handle(0, "h"), Status(1, SFTP_FX_FAILURE, "I/O error", "en"),
                          Status(2, SSH_FX_OK)},
       8, 4, 1, "I/O error"},
      {"directory entries cut short",
       {Handle(0, "h"), Writer().u8(104).u32(1).u32(2).str("a").u32(0).Framed(),
        Status(2, SSH_FX_OK)},
       8, 4, 0, "the server's directory entries were cut short"},
      {"a link's answer cut short",
       {Handle(0, "h"), Name(1, 3, {{"l", "", link}}), Status(2, SSH_FX_EOF), Status(3, 0),
        Writer().u8(105).u32(5).u32(4).Framed()},
       8, 4, 0, "the server's answer to a link look-up was cut short"},
      {"OPENDIR answered by a NAME", {Name(0, 3, {})}, 8, 4, 0,
       "the server's reply does not answer the request"},
  };
  for (const Case& c : cases) {
    for (Split split : kSplits) {
      SCOPED_TRACE(std::string(c.name) + ", " + Name(split));
      Session s(3);
      void* request = s.engine.StartListDirectory("/d");
      ASSERT_NE(request, nullptr);
      for (const Bytes& reply : c.replies) Feed(s.engine, reply, split);
      ASSERT_FALSE(s.host.events.empty());
      for (const Event& e : s.host.events) {
        EXPECT_EQ(e.request, request);
        if (e.finished) continue;
        EXPECT_EQ(e.status_code, 0u);
        EXPECT_EQ(e.status_message, "");
      }
      const Event& end = s.host.events.back();
      EXPECT_TRUE(end.finished);
      EXPECT_EQ(end.result, c.result);
      EXPECT_EQ(end.status_code, c.code);
      EXPECT_EQ(end.from_server, c.from_server);
      EXPECT_EQ(end.status_message, c.message);
      EXPECT_EQ(end.longname, "");
      EXPECT_TRUE(s.Quiet());
    }
  }
}

// The access time where the record carries it (version 3: with the modification time), 0 where
// it does not; nothing else of the entry changes.
TEST(ListingOptions, AccessTimeWhereSent) {
  struct Case {
    unsigned version;
    Bytes attrs;
    unsigned long long atime;
    unsigned fields;
  };
  // The access time has no bit in fields: the third row carries it alone and expects atime 7 with
  // fields 0. The last row sends just a modification time, and its 8 must not turn up as atime.
  const Case cases[] = {
      {3, Writer().u32(0x08).u32(7).u32(8).body, 7, SFTP_FIELD_MTIME},
      {3, Writer().u32(0x04).u32(kFileMode).body, 0, SFTP_FIELD_PERMISSIONS},
      {4, Writer().u32(0x08).u8(1).u64(7).body, 7, 0},
      {4, Writer().u32(0x20).u8(1).u64(8).body, 0, SFTP_FIELD_MTIME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    Session s(c.version);
    s.engine.ListDirectory("/d");
    Feed(s.engine, Glue({Handle(0, "h"), Name(1, c.version, {{"f", "", c.attrs}})}));
    // The replies stop after the first NAME, so the listing is still running and the single event
    // is the entry.
    ASSERT_EQ(s.host.events.size(), 1u);
    EXPECT_EQ(s.host.events[0].atime, c.atime);
    EXPECT_EQ(s.host.events[0].fields, c.fields);
  }
}

// The entry's file type: version 4's type byte, whose permissions need not repeat it, or the
// version 3 mode's type bits; unknown without either.
TEST(ListingOptions, TypeOfEachEntry) {
  struct Case {
    unsigned version;
    Bytes attrs;
    unsigned type;
  };
  const Case cases[] = {
      {4, Writer().u32(0x04).u8(1).u32(0644).body, SSH_FILEXFER_TYPE_REGULAR},
      {4, Writer().u32(0x04).u8(9).u32(0600).body, 9},  // a fifo, its mode bare
      {4, Writer().u32(0).u8(6).body, 6},               // a socket, no mode at all
      {3, Writer().u32(0x04).u32(0100644).body, SSH_FILEXFER_TYPE_REGULAR},
      {3, Writer().u32(0x04).u32(010600).body, SSH_FILEXFER_TYPE_SPECIAL},
      {3, Writer().u32(0x04).u32(0644).body, SSH_FILEXFER_TYPE_UNKNOWN},
      {3, Writer().u32(0).body, SSH_FILEXFER_TYPE_UNKNOWN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.version << " " << c.type);
    Session s(c.version);
    s.engine.ListDirectory("/d");
    Feed(s.engine, Glue({Handle(0, "h"), Name(1, c.version, {{"f", "", c.attrs}})}));
    ASSERT_EQ(s.host.events.size(), 1u);
    EXPECT_EQ(s.host.events[0].type, c.type);
  }
}

}  // namespace
