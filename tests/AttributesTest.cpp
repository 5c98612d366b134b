// Stat, LStat and SetStat on the wire, in versions 3 and 4.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "OpsHost.h"

namespace {

using Call = std::function<void*(CSftpSubsystem&)>;

// Every value is filled in whichever bits are passed, so an encoder that writes an unselected
// field puts a visible value on the wire instead of a zero. The values are chosen to tell mistakes
// apart: the size 0x100000002 has two different nonzero halves, which shows a cut to 32 bits or
// swapped words, and the two times differ, as do the two ids and the two names.
CSftpStatChange Change(unsigned fields) {
  CSftpStatChange change;
  change.fields = fields;
  change.size = 0x100000002ull;
  change.permissions = 0644;
  change.atime = 1700000000;
  change.mtime = 1600000000;
  change.uid = 1000;
  change.gid = 100;
  change.owner = "alice";
  change.group = "staff";
  return change;
}

// Version 3 sends owners as numbers, hence UIDGID here and no OWNER. ATIME and MTIME share the
// single wire flag 0x8, so these five fields become the four wire bits 0xF.
constexpr unsigned kEveryV3Change = SFTP_FIELD_SIZE | SFTP_FIELD_PERMISSIONS | SFTP_FIELD_ATIME |
                                    SFTP_FIELD_MTIME | SFTP_FIELD_UIDGID;
// Version 4 sends owners as names, hence OWNER in place of UIDGID. Each time has a wire flag of
// its own here: 0x1 + 0x4 + 0x8 + 0x20 + 0x80 gives 0xAD.
constexpr unsigned kEveryV4Change = SFTP_FIELD_SIZE | SFTP_FIELD_PERMISSIONS | SFTP_FIELD_ATIME |
                                    SFTP_FIELD_MTIME | SFTP_FIELD_OWNER;

// One call and the exact packet it must produce. The extensions are those the session's server
// announces, which decides whether a request that depends on one can go out.
struct RequestCase {
  const char* name;
  unsigned version;
  Extensions extensions;
  Call call;
  Bytes wire;
};

TEST(Attributes, RequestsAreExactBytes) {
  // Each expected packet carries request id 0, because each case runs in a fresh session and makes
  // its first request there. A call that used up an id before sending would fail the comparison.
  const RequestCase cases[] = {
      {"STAT, version 3", 3, {}, [](CSftpSubsystem& e) { return e.Stat("/a"); },
       Writer().u8(17).u32(0).str("/a").Framed()},
      // Version 4 asks for the fields the event carries: size, permissions, both times, owners.
      {"STAT, version 4", 4, {}, [](CSftpSubsystem& e) { return e.Stat("/a"); },
       Writer().u8(17).u32(0).str("/a").u32(0xAD).Framed()},
      {"LSTAT, version 3", 3, {}, [](CSftpSubsystem& e) { return e.LStat("l"); },
       Writer().u8(7).u32(0).str("l").Framed()},
      {"LSTAT, version 4", 4, {}, [](CSftpSubsystem& e) { return e.LStat("l"); },
       Writer().u8(7).u32(0).str("l").u32(0xAD).Framed()},
      {"SETSTAT of every field, version 3", 3, {},
       [](CSftpSubsystem& e) { return e.SetStat("f", Change(kEveryV3Change)); },
       Writer()
           .u8(9).u32(0).str("f")
           .u32(0xF)                    // SIZE | UIDGID | PERMISSIONS | ACMODTIME
           .u64(0x100000002ull)
           .u32(1000).u32(100)          // uid, gid
           .u32(0644)
           .u32(1700000000).u32(1600000000)  // atime, mtime
           .Framed()},
      {"SETSTAT of every field, version 4", 4, {},
       [](CSftpSubsystem& e) { return e.SetStat("f", Change(kEveryV4Change)); },
       Writer()
           .u8(9).u32(0).str("f")
           .u32(0xAD)                   // SIZE | PERMISSIONS | ACCESSTIME | MODIFYTIME | OWNERGROUP
           .u8(5)                       // SSH_FILEXFER_TYPE_UNKNOWN
           .u64(0x100000002ull)
           .str("alice").str("staff")
           .u32(0644)
           .u64(1700000000).u64(1600000000)
           .Framed()},
      {"SETSTAT of the modification time alone, version 4", 4, {},
       [](CSftpSubsystem& e) { return e.SetStat("f", Change(SFTP_FIELD_MTIME)); },
       Writer().u8(9).u32(0).str("f").u32(0x20).u8(5).u64(1600000000).Framed()},
      // Each field alone carries its flag and its value, and nothing of the others: a time
      // sent beside permissions would set that time to 0.
      {"SETSTAT of the size alone, version 3", 3, {},
       [](CSftpSubsystem& e) { return e.SetStat("f", Change(SFTP_FIELD_SIZE)); },
       Writer().u8(9).u32(0).str("f").u32(0x1).u64(0x100000002ull).Framed()},
      {"SETSTAT of the permissions alone, version 3", 3, {},
       [](CSftpSubsystem& e) { return e.SetStat("f", Change(SFTP_FIELD_PERMISSIONS)); },
       Writer().u8(9).u32(0).str("f").u32(0x4).u32(0644).Framed()},
      {"SETSTAT of the ids alone, version 3", 3, {},
       [](CSftpSubsystem& e) { return e.SetStat("f", Change(SFTP_FIELD_UIDGID)); },
       Writer().u8(9).u32(0).str("f").u32(0x2).u32(1000).u32(100).Framed()},
      {"SETSTAT of the size alone, version 4", 4, {},
       [](CSftpSubsystem& e) { return e.SetStat("f", Change(SFTP_FIELD_SIZE)); },
       Writer().u8(9).u32(0).str("f").u32(0x1).u8(5).u64(0x100000002ull).Framed()},
      {"SETSTAT of the permissions alone, version 4", 4, {},
       [](CSftpSubsystem& e) { return e.SetStat("f", Change(SFTP_FIELD_PERMISSIONS)); },
       Writer().u8(9).u32(0).str("f").u32(0x4).u8(5).u32(0644).Framed()},
      {"SETSTAT of the access time alone, version 4", 4, {},
       [](CSftpSubsystem& e) { return e.SetStat("f", Change(SFTP_FIELD_ATIME)); },
       Writer().u8(9).u32(0).str("f").u32(0x8).u8(5).u64(1700000000).Framed()},
      {"SETSTAT of the owners alone, version 4", 4, {},
       [](CSftpSubsystem& e) { return e.SetStat("f", Change(SFTP_FIELD_OWNER)); },
       Writer().u8(9).u32(0).str("f").u32(0x80).u8(5).str("alice").str("staff").Framed()},
      // Version 3's times are 32 bits: the largest of them still goes out.
      {"SETSTAT of the last time 32 bits hold, version 3", 3, {},
       [](CSftpSubsystem& e) {
         // Both times are selected because version 3 cannot send one alone. 0xFFFFFFFF is the
         // upper edge of the accepted range; the refused cases further down start one above it, at
         // 0x100000000.
         CSftpStatChange change = Change(SFTP_FIELD_ATIME | SFTP_FIELD_MTIME);
         change.atime = change.mtime = 0xFFFFFFFFull;
         return e.SetStat("f", change);
       },
       Writer().u8(9).u32(0).str("f").u32(0x8).u32(0xFFFFFFFF).u32(0xFFFFFFFF).Framed()},
      {"SETSTAT of nothing, version 3", 3, {},
       [](CSftpSubsystem& e) { return e.SetStat("f", CSftpStatChange()); },
       Writer().u8(9).u32(0).str("f").u32(0).Framed()},
      {"lsetstat@openssh.com", 3, {{"lsetstat@openssh.com", "1"}},
       [](CSftpSubsystem& e) { return e.SetStat("l", Change(SFTP_FIELD_PERMISSIONS), true); },
       Writer().u8(200).u32(0).str("lsetstat@openssh.com").str("l").u32(4).u32(0644).Framed()},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.name);
    OpsSession s(c.version, c.extensions);
    // The packet is compared before any reply is fed, so the request is still pending and its job
    // is still in the engine's list when the handle is checked against it.
    void* request = c.call(s.engine);
    ASSERT_NE(request, nullptr);
    ASSERT_EQ(s.host.packets.size(), 1u);
    EXPECT_EQ(s.host.packets[0], c.wire);
    EXPECT_EQ(s.engine.ctx().jobs->job, request);  // the handle is the request's job
  }
}

// Like RequestCase but without a packet: the call must return null. The version and extensions
// matter as much as the call, since the same change may be valid in the other version.
struct NullCase {
  const char* name;
  unsigned version;
  Extensions extensions;
  Call call;
};

// Nothing goes out for a change the version cannot carry: a server would set something else.
TEST(Attributes, WhatCannotBeSentReturnsNullAndSendsNothing) {
  // Most refusals follow from the wire layout. In version 3, flag 0x8 announces an access time and
  // a modification time together, so a change with just one of them would have to invent the
  // other.
  const NullCase cases[] = {
      {"one time without the other, version 3", 3, {},
       [](CSftpSubsystem& e) { return e.SetStat("f", Change(SFTP_FIELD_ATIME)); }},
      {"a modification time past 32 bits, version 3", 3, {},
       [](CSftpSubsystem& e) {
         // Both times are selected so that the value alone causes the refusal, not a missing
         // partner. Cut to 32 bits, 0x100000000 would become 0 and set the file's time to the
         // epoch.
         CSftpStatChange change = Change(SFTP_FIELD_ATIME | SFTP_FIELD_MTIME);
         change.mtime = 0x100000000ull;
         return e.SetStat("f", change);
       }},
      {"an access time past 32 bits, version 3", 3, {},
       [](CSftpSubsystem& e) {
         // The same overflow in the other time: each of the two must be checked on its own, as the
         // first one being in range says nothing about the second.
         CSftpStatChange change = Change(SFTP_FIELD_ATIME | SFTP_FIELD_MTIME);
         change.atime = 0x100000000ull;
         return e.SetStat("f", change);
       }},
      {"owner names, version 3", 3, {},
       [](CSftpSubsystem& e) { return e.SetStat("f", Change(SFTP_FIELD_OWNER)); }},
      {"numeric ids, version 4", 4, {},
       [](CSftpSubsystem& e) { return e.SetStat("f", Change(SFTP_FIELD_UIDGID)); }},
      {"an owner without a group, version 4", 4, {},
       [](CSftpSubsystem& e) {
         // The OWNERGROUP flag covers two strings, so a null group leaves one of them without a
         // value. The OWNER bit is still set, which makes the null pointer the reason for the
         // refusal.
         CSftpStatChange change = Change(SFTP_FIELD_OWNER);
         change.group = nullptr;
         return e.SetStat("f", change);
       }},
      {"a field the engine does not know", 3, {},
       [](CSftpSubsystem& e) { return e.SetStat("f", Change(0x1000)); }},
      {"lsetstat not announced", 3, {},
       [](CSftpSubsystem& e) { return e.SetStat("l", Change(SFTP_FIELD_PERMISSIONS), true); }},
      {"no path", 3, {}, [](CSftpSubsystem& e) { return e.Stat(nullptr); }},
  };
  // Null alone is not enough: a refused call must also send no packet and leave the session quiet,
  // or a later reply could meet a job the host has no handle for.
  for (const NullCase& c : cases) {
    SCOPED_TRACE(c.name);
    OpsSession s(c.version, c.extensions);
    EXPECT_EQ(c.call(s.engine), nullptr);
    EXPECT_TRUE(s.host.packets.empty());
    EXPECT_TRUE(s.Quiet());
  }

  // Before the version exchange the layout of the attributes is not known.
  FakeHost host;
  // This engine is set up by hand, and no VERSION reply is ever fed to it, so it stays in the
  // middle of the exchange while the three calls are made.
  TestEngine engine(&host);
  engine.InitVersionExchange(0);
  EXPECT_EQ(engine.Stat("f"), nullptr);
  EXPECT_EQ(engine.LStat("f"), nullptr);
  EXPECT_EQ(engine.SetStat("f", Change(SFTP_FIELD_PERMISSIONS)), nullptr);
  // The packets are not cleared after the INIT, so a count of one shows that none of the three
  // calls added anything.
  EXPECT_EQ(host.packets.size(), 1u);  // the INIT alone
}

// Builds the outcome of a successful stat. The caller sets the values that belong to the given
// fields; type and the two booleans are passed separately, because they are expected even when no
// permissions arrive.
Outcome StatOf(unsigned fields, unsigned type, bool is_link = false, bool is_directory = false) {
  Outcome o = Answered(SFTP_ACTION_STAT);
  o.has_attr = true;
  o.fields = fields;
  o.type = type;
  o.is_link = is_link;
  o.is_directory = is_directory;
  return o;
}

// A server reply and what the host must be told about it. The reply has to name request id 0, the
// id of the first request in a fresh session, or it would not match the stat.
struct ReplyCase {
  const char* name;
  unsigned version;
  Bytes reply;  // to request id 0
  Outcome want;
};

std::vector<ReplyCase> StatReplies() {
  std::vector<ReplyCase> cases;
  {
    // Version 3 sends no names, so the expected owner and group texts are the ids in decimal,
    // "1000" and "100". It sends no type byte either: regular comes from the mode, 0100644 &
    // 0170000 = 0100000.
    Outcome o = StatOf(63, SSH_FILEXFER_TYPE_REGULAR);
    o.size = 5, o.uid = 1000, o.gid = 100, o.owner = "1000", o.group = "100";
    o.permissions = 0100644, o.atime = 7, o.mtime = 9;
    cases.push_back({"a file, version 3", 3,
                     Attrs(0, Writer().u32(0xF).u64(5).u32(1000).u32(100).u32(0100644).u32(7)
                                  .u32(9).body),
                     o});
  }
  {
    // 0120777 & 0170000 is 0120000, the link type, and is_link must agree with it.
    Outcome o = StatOf(SFTP_FIELD_PERMISSIONS, SSH_FILEXFER_TYPE_SYMLINK, true);
    o.permissions = 0120777;
    cases.push_back({"a link, version 3", 3, Attrs(0, Writer().u32(4).u32(0120777).body), o});
  }
  {
    Outcome o = StatOf(SFTP_FIELD_PERMISSIONS, SSH_FILEXFER_TYPE_DIRECTORY, false, true);
    o.permissions = 040755;
    cases.push_back(
        {"a directory, version 3", 3, Attrs(0, Writer().u32(4).u32(040755).body), o});
  }
  {
    // A socket's mode shares the directory bit: the whole type field decides.
    Outcome o = StatOf(SFTP_FIELD_PERMISSIONS, SSH_FILEXFER_TYPE_SPECIAL);
    // 0140755 & 040000 is not zero, so a test of that bit alone would report a directory. Masked
    // with 0170000 the mode gives 0140000, neither directory nor link, so both booleans stay
    // false.
    o.permissions = 0140755;
    cases.push_back({"a socket, version 3", 3, Attrs(0, Writer().u32(4).u32(0140755).body), o});
  }
  {
    // Without permissions version 3 has nothing to derive a type from, so the type must be unknown
    // rather than a guess at a regular file.
    Outcome o = StatOf(SFTP_FIELD_SIZE, SSH_FILEXFER_TYPE_UNKNOWN);
    o.size = 1;
    cases.push_back({"no mode, version 3", 3, Attrs(0, Writer().u32(1).u64(1).body), o});
  }
  {
    Outcome o = StatOf(SFTP_FIELD_SIZE | SFTP_FIELD_PERMISSIONS | SFTP_FIELD_ATIME |
                           SFTP_FIELD_MTIME | SFTP_FIELD_OWNER,
                       SSH_FILEXFER_TYPE_DIRECTORY, false, true);
    o.size = 4096, o.owner = "alice", o.group = "staff", o.permissions = 040755;
    // Version 4 times are 64 bits wide; an access time above 32 bits shows that the upper half
    // reaches the event.
    o.atime = 0x100000011ull, o.mtime = 12;
    cases.push_back({"a directory with names, version 4", 4,
                     Attrs(0, Writer().u32(0xAD).u8(2).u64(4096).str("alice").str("staff")
                                  .u32(040755).u64(0x100000011ull).u64(12).body),
                     o});
  }
  // The flags word is 0, so no field is reported, yet the type byte follows it in every version 4
  // record. Its value 3 alone must make this a link.
  cases.push_back({"a link by its type, version 4", 4, Attrs(0, Writer().u32(0).u8(3).body),
                   StatOf(0, SSH_FILEXFER_TYPE_SYMLINK, true)});
  cases.push_back({"no such file", 3, Status(0, 2, "No such file", "en"),
                   Refused(SFTP_ACTION_STAT, SFTP_RESULT_NO_SUCH_FILE, 2, "No such file")});
  cases.push_back({"permission denied", 4, Status(0, 3, "denied"),
                   Refused(SFTP_ACTION_STAT, SFTP_RESULT_PERMISSION_DENIED, 3, "denied")});
  // Code 10 gives the same result as code 2 above, while the server's own number is kept beside
  // it, so a host can still tell the two apart.
  cases.push_back({"no such path, version 4", 4, Status(0, 10),
                   Refused(SFTP_ACTION_STAT, SFTP_RESULT_NO_SUCH_FILE, 10)});
  cases.push_back({"operation unsupported", 3, Status(0, 8, "unsupported"),
                   Refused(SFTP_ACTION_STAT, SFTP_RESULT_FAILURE, 8, "unsupported")});
  // A status is not the attributes asked for, SSH_FX_OK included.
  cases.push_back({"SSH_FX_OK", 3, Status(0, 0), Failed(SFTP_ACTION_STAT)});
  // Flag 0x1 promises an 8-byte size and only 4 bytes follow. The stat must fail instead of
  // reporting a size made up of zeros.
  cases.push_back({"attributes cut short", 3, Attrs(0, Writer().u32(1).u32(0).body),
                   Failed(SFTP_ACTION_STAT)});
  // The id matches but the packet type does not answer a stat, so the request ends as failed
  // rather than staying open.
  cases.push_back({"a NAME instead", 3, Name(0, 3, {{"x", "x", Writer().u32(0).body}}),
                   Failed(SFTP_ACTION_STAT)});
  return cases;
}

TEST(Attributes, StatRepliesAreDecoded) {
  for (const ReplyCase& c : StatReplies()) {
    // Each reply is delivered in every listed way, each time to a new session, so that id 0 is
    // right again and nothing is left over from the previous delivery.
    for (Arrival arrival : kArrivals) {
      SCOPED_TRACE(std::string(c.name) + ", " + Name(arrival));
      OpsSession s(c.version);
      void* request = s.engine.Stat("p");
      Deliver(s.engine, c.reply, arrival);
      ASSERT_EQ(s.outcomes.size(), 1u);
      ExpectSame(s.outcomes[0], c.want);
      EXPECT_EQ(s.outcomes[0].request, request);
      EXPECT_TRUE(s.Quiet());
    }
  }
}

// The event's attr is the whole record, what the fields leave out included.
TEST(Attributes, StatEventPointsAtTheWholeRecord) {
  OpsSession s(4);
  unsigned long long create_time = 0;
  // The value is copied out while the event is being handled, so the test does not rely on the
  // record living any longer. Starting from 0, create_time can become 77 only through this
  // handler.
  s.host.answer = [&](CSftpSubsystemEvent* e) {
    const auto* stat = static_cast<CSftpStatEvent*>(e);
    if (stat->attr != nullptr) create_time = stat->attr->createtime;
    return static_cast<unsigned char>(1);
  };
  s.engine.LStat("p");
  Feed(s.engine, Attrs(0, Writer().u32(0x10).u8(1).u64(77).body));  // CREATETIME alone
  EXPECT_EQ(create_time, 77u);
}

TEST(Attributes, SetStatEndsWithTheServersStatus) {
  struct Case {
    const char* name;
    bool link_itself;
    Bytes reply;
    Outcome want;
  };
  // Status 0 is success here, although the same reply makes a stat fail: a set has no data to wait
  // for, so the status is the whole answer.
  const Case cases[] = {
      {"done", false, Status(0, 0), Answered(SFTP_ACTION_SET_STAT)},
      {"permission denied", false, Status(0, 3, "no"),
       Refused(SFTP_ACTION_SET_STAT, SFTP_RESULT_PERMISSION_DENIED, 3, "no")},
      {"link itself, unsupported", true, Status(0, 8, "not here"),
       Refused(SFTP_ACTION_SET_STAT, SFTP_RESULT_FAILURE, 8, "not here")},
      // lsetstat is answered by a STATUS only.
      {"link itself, an EXTENDED_REPLY", true, Writer().u8(201).u32(0).Framed(),
       Failed(SFTP_ACTION_SET_STAT)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The extension is announced in every case, because without it the link_itself cases would be
    // refused before sending and there would be no request to answer.
    OpsSession s(3, {{"lsetstat@openssh.com", "1"}});
    void* request = s.engine.SetStat("f", Change(SFTP_FIELD_SIZE), c.link_itself);
    Feed(s.engine, c.reply);
    ASSERT_EQ(s.outcomes.size(), 1u);
    ExpectSame(s.outcomes[0], c.want);
    EXPECT_EQ(s.outcomes[0].request, request);
    EXPECT_TRUE(s.Quiet());
  }
}

}  // namespace
