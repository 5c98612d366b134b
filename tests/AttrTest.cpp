#include <gtest/gtest.h>

#include <string>

#include "FakeHost.h"
#include "Replies.h"
#include "SftpAttrCodec.h"
#include "SftpReader.h"

namespace {

struct AttrCodec : ::testing::Test {
  FakeHost host;
  TestEngine engine{&host};
  // Decodes the bytes as one ATTRS structure in the given version; returns what was left unread.
  unsigned Decode(unsigned version, const Bytes& wire, CSftpAttr& attr) {
    engine.ctx().version = version;
    engine.ctx().in_packet.Clear(true);
    engine.ctx().in_packet.Append(wire.data(), static_cast<unsigned>(wire.size()));
    engine.packet_get_attr(attr);
    return engine.ctx().in_packet.GetLength();
  }
  Bytes Encode(unsigned version, const CSftpAttr& attr) {
    engine.ctx().version = version;
    engine.ctx().out_packet.Clear(true);
    engine.packet_put_attr(attr);
    CSftpBuffer& out = engine.ctx().out_packet;
    return Bytes(out.GetData(), out.GetData() + out.GetLength());
  }
};

TEST_F(AttrCodec, Version3ReadsEveryFieldInOrder) {
  CSftpAttr attr;
  const Bytes wire = Writer()
                         .u32(0x0000000F)
                         .u64(0x0000000100000002ull)  // size
                         .u32(0)                      // uid
                         .u32(4294967295u)            // gid
                         .u32(0100644)                // permissions
                         .u32(1000)                   // atime
                         .u32(2000)                   // mtime
                         .u8(0xEE)                    // not part of the attributes
                         .body;
  EXPECT_EQ(Decode(3, wire, attr), 1u);
  EXPECT_EQ(attr.flags, 0xFu);
  EXPECT_EQ(attr.type, 0);
  EXPECT_EQ(attr.size, 0x0000000100000002ull);
  EXPECT_STREQ(attr.owner.GetText(), "0");
  EXPECT_STREQ(attr.group.GetText(), "-1");
  EXPECT_EQ(attr.uid, 0u);
  EXPECT_EQ(attr.gid, 4294967295u);
  EXPECT_EQ(attr.permissions, 0100644u);
  EXPECT_EQ(attr.atime, 1000u);
  EXPECT_EQ(attr.mtime, 2000u);
}

TEST_F(AttrCodec, UnselectedFieldsKeepTheirValues) {
  CSftpAttr attr;
  attr.size = 77;
  attr.owner.Assign("alice");
  attr.mtime = 5;
  EXPECT_EQ(Decode(3, Writer().u32(0).u8(1).body, attr), 1u);  // only the flags word
  EXPECT_EQ(attr.size, 77u);
  EXPECT_STREQ(attr.owner.GetText(), "alice");
  EXPECT_EQ(attr.mtime, 5u);

  // A truncated record reads zeros and keeps its texts.
  attr.permissions = 9;
  EXPECT_EQ(Decode(4, Writer().u32(0x85).u8(1).u8(0).u8(3).body, attr), 2u);
  EXPECT_EQ(attr.size, 0u);
  EXPECT_EQ(attr.permissions, 0u);
  EXPECT_STREQ(attr.owner.GetText(), "alice");
}

TEST_F(AttrCodec, Version4ReadsTheWireOrder) {
  CSftpAttr attr;
  const Bytes wire = Writer()
                         .u32(0x1AD)
                         .u8(2)       // type
                         .u64(4096)   // size
                         .str("bob")  // owner
                         .str("wheel")
                         .u32(040755)
                         .u64(11).u32(12)  // atime, nanoseconds
                         .u64(31).u32(32)  // mtime, nanoseconds
                         .body;
  EXPECT_EQ(Decode(4, wire, attr), 0u);
  EXPECT_EQ(attr.type, 2);
  EXPECT_EQ(attr.size, 4096u);
  EXPECT_STREQ(attr.owner.GetText(), "bob");
  EXPECT_STREQ(attr.group.GetText(), "wheel");
  EXPECT_EQ(attr.permissions, 040755u);
  EXPECT_EQ(attr.atime, 11u);
  EXPECT_EQ(attr.atime_nseconds, 12u);
  EXPECT_EQ(attr.mtime, 31u);
  EXPECT_EQ(attr.mtime_nseconds, 32u);
  EXPECT_EQ(attr.createtime, 0u);
}

TEST_F(AttrCodec, Version4OptionalPieces) {
  CSftpAttr attr;
  // Access time without subsecond times: no nanosecond word; then create time and ACL.
  EXPECT_EQ(Decode(4, Writer().u32(0x58).u8(1).u64(7).u64(8).str("acl").u8(0xEE).body, attr), 1u);
  EXPECT_EQ(attr.atime, 7u);
  EXPECT_EQ(attr.createtime, 8u);
  EXPECT_STREQ(attr.acl.GetText(), "acl");
}

// The extended pairs close the record in both versions: they are read past, so what follows
// them (the next entry of a NAME) is found; the flag stays in flags.
TEST_F(AttrCodec, ExtendedPairsAreReadPast) {
  for (unsigned version : {3u, 4u}) {
    SCOPED_TRACE(version);
    Writer w;
    w.u32(0x80000004);
    if (version == 4) w.u8(1);
    w.u32(0600).u32(2).str("a@example.com").str("data").str("").str("").u8(0xEE);
    CSftpAttr attr;
    EXPECT_EQ(Decode(version, w.body, attr), 1u);
    EXPECT_EQ(attr.flags, 0x80000004u);
    EXPECT_EQ(attr.permissions, 0600u);
  }
}

// Whether the record was whole: false for every cut of a record with all its pieces, true for
// the record itself, and a count far beyond the pairs sent ends with the packet.
TEST(DecodeAttr, SaysWhetherTheRecordWasWhole) {
  const struct {
    unsigned version;
    Bytes record;
  } cases[] = {
      {3, Writer().u32(0x8000000f).u64(1).u32(2).u32(3).u32(0644).u32(4).u32(5)
              .u32(1).str("n").str("d").body},
      {4, Writer().u32(0x800001fd).u8(1).u64(1).str("o").str("g").u32(0644)
              .u64(2).u32(3).u64(4).u32(5).u64(6).u32(7).str("acl")
              .u32(1).str("n").str("d").body},
  };
  for (const auto& c : cases) {
    for (size_t keep = 0; keep <= c.record.size(); ++keep) {
      SCOPED_TRACE("version " + std::to_string(c.version) + ", " + std::to_string(keep) +
                   " bytes");
      CSftpReader in(c.record.data(), static_cast<unsigned>(keep));
      CSftpAttr attr;
      EXPECT_EQ(DecodeAttr(in, c.version, attr), keep == c.record.size());
    }
  }
  const Bytes endless = Writer().u32(0x80000000).u32(0xffffffff).str("n").str("d").body;
  CSftpReader in(endless.data(), static_cast<unsigned>(endless.size()));
  CSftpAttr attr;
  EXPECT_FALSE(DecodeAttr(in, 3, attr));
  EXPECT_EQ(in.Left(), 0u);
}

// Version 2 lays attributes out as version 3 does, in both directions.
TEST_F(AttrCodec, Version2IsLaidOutAsVersion3) {
  const Bytes records[] = {
      Writer().u32(0x0f).u64(0x0000000100000002ull).u32(0).u32(7).u32(0100644).u32(1000)
          .u32(2000).u8(0xEE).body,
      Writer().u32(0x80000004).u32(0600).u32(1).str("n").str("d").u8(0xEE).body,
      Writer().u32(0).u8(0xEE).body,
  };
  for (const Bytes& record : records) {
    SCOPED_TRACE(::testing::PrintToString(record));
    CSftpAttr v2, v3;
    EXPECT_EQ(Decode(2, record, v2), 1u);
    EXPECT_EQ(Decode(3, record, v3), 1u);
    EXPECT_EQ(v2.flags, v3.flags);
    EXPECT_EQ(v2.type, v3.type);
    EXPECT_EQ(v2.size, v3.size);
    EXPECT_STREQ(v2.owner.GetText(), v3.owner.GetText());
    EXPECT_STREQ(v2.group.GetText(), v3.group.GetText());
    EXPECT_EQ(v2.permissions, v3.permissions);
    EXPECT_EQ(v2.atime, v3.atime);
    EXPECT_EQ(v2.mtime, v3.mtime);
    EXPECT_EQ(Encode(2, v2), Encode(3, v3));
  }
}

// A version 4 record without OWNERGROUP has no owner strings: the field after the size is the
// next one its flags select, in both directions, and the texts held stay as they were.
TEST_F(AttrCodec, Version4SizeWithoutOwnerGroup) {
  const struct {
    unsigned flags;
    Bytes record;
  } cases[] = {
      {0x41, Writer().u32(0x41).u8(1).u64(5).str("acl").body},
      {0x45, Writer().u32(0x45).u8(1).u64(5).u32(0644).str("acl").body},
      {0x61, Writer().u32(0x61).u8(1).u64(5).u64(9).str("acl").body},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    CSftpAttr attr;
    attr.owner.Assign("o");
    attr.group.Assign("g");
    Bytes wire = c.record;
    wire.push_back(0xEE);
    EXPECT_EQ(Decode(4, wire, attr), 1u);
    EXPECT_EQ(attr.flags, c.flags);
    EXPECT_EQ(attr.size, 5u);
    EXPECT_STREQ(attr.acl.GetText(), "acl");
    EXPECT_STREQ(attr.owner.GetText(), "o");
    EXPECT_STREQ(attr.group.GetText(), "g");
    EXPECT_EQ(Encode(4, attr), c.record);
  }
}

TEST_F(AttrCodec, OtherVersionsReadAndWriteNothing) {
  for (unsigned version : {0u, 1u, 5u, 6u}) {
    SCOPED_TRACE(version);
    CSftpAttr attr;
    attr.flags = 4;
    EXPECT_EQ(Decode(version, Writer().u32(0xF).body, attr), 4u);
    EXPECT_EQ(attr.flags, 4u);
    EXPECT_EQ(Encode(version, attr), Bytes{});
  }
}

TEST_F(AttrCodec, Encoding) {
  CSftpAttr times;
  times.flags = 0x8;
  times.atime = 0x0000000200000009ull;
  times.mtime = 0x0000000100000005ull;
  EXPECT_EQ(Encode(3, times), Writer().u32(8).u32(9).u32(5).body);

  CSftpAttr empty;
  EXPECT_EQ(Encode(4, empty), (Bytes{0, 0, 0, 0, 1}));
  empty.type = SSH_FILEXFER_TYPE_DIRECTORY;
  EXPECT_EQ(Encode(3, empty), (Bytes{0, 0, 0, 0}));

  CSftpAttr all;
  all.flags = 0x1FD | 0x2;  // every version 4 field, and the uid/gid bit of version 3
  all.type = 5;
  all.size = 1;
  all.group.Assign("g");
  all.permissions = 0755;
  all.atime = 2, all.atime_nseconds = 3;
  all.createtime = 4, all.createtime_nseconds = 5;
  all.mtime = 6, all.mtime_nseconds = 7;
  all.acl.Assign("A");
  EXPECT_EQ(Encode(4, all), Writer()
                                .u32(0x1FF).u8(5).u64(1)
                                .str("").str("g")  // an empty owner goes as a zero-length string
                                .u32(0755)
                                .u64(2).u32(3).u64(4).u32(5).u64(6).u32(7)
                                .str("A")
                                .body);
  all.uid = 1000;
  all.gid = 100;
  // A flag without its fields would shift every field after it.
  EXPECT_EQ(Encode(3, all),
            Writer().u32(0x1FF).u64(1).u32(1000).u32(100).u32(0755).u32(2).u32(6).body);
}

TEST(ModeBits, TypeTests) {
  EXPECT_TRUE(IsDirectoryMode(040755));
  EXPECT_TRUE(IsDirectoryMode(060644));  // S_IFBLK shares the bit
  EXPECT_FALSE(IsDirectoryMode(0100644));
  EXPECT_TRUE(IsLinkMode(0120777));
  EXPECT_TRUE(IsLinkMode(0170000));
  EXPECT_FALSE(IsLinkMode(0140755));  // S_IFSOCK
  unsigned mode = 0100644;
  MarkLinkMode(mode);
  EXPECT_EQ(mode, 0120644u);
  mode = 040755;
  MarkLinkMode(mode);
  EXPECT_EQ(mode, 0160755u);
}

TEST(OwnerParsing, LongNames) {
  struct Case {
    const char* longname;
    unsigned char result;
    const char* owner;
    const char* group;
  };
  const Case cases[] = {
      {"drwxr-xr-x   5 alice  staff   4096 Jan  1 12:00 docs", 1, "alice", "staff"},
      {"-rw-r--r--\t1\talice\r\nstaff", 1, "alice", "staff"},
      {"  -rw-r--r-- 1 root root 0 x", 1, "root", "root"},  // blanks before the mode
      {"total 48", 0, "old-owner", "old-group"},
      {"totals are not entries", 0, "old-owner", "old-group"},
      {"-rw-r--r--+ 1 alice staff", 0, "old-owner", "old-group"},
      {"", 0, "old-owner", "old-group"},
      {"-rw-r--r-- 1", 0, "old-owner", "old-group"},
      {"-rw-r--r-- 1 alice", 0, "alice", "old-group"},
  };
  FakeHost host;
  struct Parser : TestEngine {
    using TestEngine::TestEngine;
  } engine(&host);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.longname);
    CSftpString owner("old-owner"), group("old-group");
    EXPECT_EQ(engine.ParsingUID(owner, group, CSftpString(c.longname)), c.result);
    EXPECT_STREQ(owner.GetText(), c.owner);
    EXPECT_STREQ(group.GetText(), c.group);
  }
  CSftpString owner, group;
  EXPECT_EQ(engine.ParsingUID(owner, group, CSftpString()), 0);  // an absent long name
}

}  // namespace
