#include <gtest/gtest.h>

#include "Format.h"
#include "SftpSubsystem.h"

namespace sftpx {
namespace {

RemoteEntry Entry(unsigned permissions, bool is_directory, bool is_link) {
  RemoteEntry e;
  e.name = "n";
  e.permissions = permissions;
  e.is_directory = is_directory;
  e.is_link = is_link;
  return e;
}

TEST(Format, ModeStringShowsTypeAndBits) {
  struct Case {
    const char* name;
    RemoteEntry entry;
    const char* mode;
  };
  const Case cases[] = {
      {"regular file", Entry(0100644, false, false), "-rw-r--r--"},
      {"directory", Entry(040755, true, false), "drwxr-xr-x"},
      // Version 4 may send no type bits: the entry's directory flag decides.
      {"directory without type bits", Entry(0755, true, false), "drwxr-xr-x"},
      {"setuid, setgid and sticky", Entry(0107755, false, false), "-rwsr-sr-t"},
      {"special bits without execute", Entry(0107644, false, false), "-rwSr-Sr-T"},
      {"fifo", Entry(010600, false, false), "prw-------"},
      // A resolved link of version 3: the target's bits with the link bits or-ed in.
      {"link to a directory, version 3", Entry(040755 | 0xA000, true, true), "lrwxr-xr-x"},
      {"link to a file, version 3", Entry(0100644 | 0xA000, false, true), "lrw-r--r--"},
      // Version 4: the target's type, the link marked only in the permissions.
      {"link to a file, version 4", Entry(0644 | 0xA000, false, false), "lrw-r--r--"},
      {"socket", Entry(0140755, true, false), "srwxr-xr-x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ModeString(c.entry), c.mode);
  }
}

// OpenSSH's ls_file: "?" for the link count, owner and group in 8 columns at least, the size in
// 8, and the year for dates older than six months or in the future.
TEST(Format, LongListingIsOpenSshsLine) {
  setenv("TZ", "UTC", 1);
  tzset();
  RemoteEntry e = Entry(0100640, false, false);
  e.name = "report.txt";
  e.size = 1234567;
  e.owner = "alice";
  e.group = "staff";
  e.mtime = 1700000000;  // 2023-11-14 22:13:20 UTC
  struct Case {
    const char* name;
    long long now;  // relative to mtime
    bool si;
    const char* line;
  };
  const Case cases[] = {
      {"a day old", 86400, false,
       "-rw-r-----    ? alice    staff     1234567 Nov 14 22:13 report.txt"},
      {"400 days old", 400 * 86400, false,
       "-rw-r-----    ? alice    staff     1234567 Nov 14  2023 report.txt"},
      {"an hour in the future", -3600, false,
       "-rw-r-----    ? alice    staff     1234567 Nov 14  2023 report.txt"},
      {"scaled", 86400, true, "-rw-r-----    ? alice    staff        1.2M Nov 14 22:13 report.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LongListingLine(e, static_cast<std::time_t>(1700000000 + c.now), c.si), c.line);
  }
  e.owner = "a-long-user-name";
  EXPECT_EQ(LongListingLine(e, 1700000000),
            "-rw-r-----    ? a-long-user-name staff     1234567 Nov 14 22:13 report.txt");
}

TEST(Format, ScaledSizeIsOpenSshsFmtScaled) {
  const std::pair<unsigned long long, const char*> cases[] = {
      {0, "0B"},           {3, "3B"},          {1023, "1023B"},     {1024, "1.0K"},
      {1536, "1.5K"},      {4096, "4.0K"},     {10239, "10.0K"},    {102400, "100K"},
      {1048575, "1024K"},   {1572864, "1.5M"},  {270553172992ull, "252G"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(ScaledSize(bytes), text) << bytes;
}

// What the server did not send shows as unknown, in the columns it would take.
TEST(Format, LongListingShowsFieldsTheServerDidNotSendAsUnknown) {
  RemoteEntry e = Entry(0, false, false);
  e.fields = 0;
  EXPECT_EQ(LongListingLine(e, 1700000000),
            "-?????????    ? ?        ?               ?            ? n");
  e.fields = SFTP_FIELD_PERMISSIONS | SFTP_FIELD_SIZE;
  e.permissions = 0100644;
  e.size = 7;
  EXPECT_EQ(LongListingLine(e, 1700000000),
            "-rw-r--r--    ? ?        ?               7            ? n");
}

TEST(Format, PrintableEscapesControlBytes) {
  EXPECT_EQ(Printable("a\x1b[2Jb\n"), "a\\x1b[2Jb\\x0a");
  EXPECT_EQ(Printable("caf\xc3\xa9"), "caf\xc3\xa9");
}

// Whatever a server sends, what reaches the terminal has no byte that starts a control
// sequence (C0, DEL, C1 as raw bytes or as UTF-8) and no character that reorders or hides text.
TEST(Format, PrintableEscapesEveryControlAndReorderingCharacter) {
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"C1 CSI as UTF-8", "a\xc2\x9b" "2Jb", "a\\xc2\\x9b" "2Jb"},
      {"C1 NEL and APC as UTF-8", "\xc2\x85\xc2\x9f", "\\xc2\\x85\\xc2\\x9f"},
      {"C1 CSI as a raw byte", "a\x9b" "2J", "a\\x9b" "2J"},
      {"raw bytes 0x80 and 0x9f", "\x80\x9f", "\\x80\\x9f"},
      {"right-to-left override", "txt\xe2\x80\xae" "exe", "txt\\xe2\\x80\\xae" "exe"},
      {"left-to-right embedding", "\xe2\x80\xaa", "\\xe2\\x80\\xaa"},
      {"isolates", "\xe2\x81\xa6\xe2\x81\xa9", "\\xe2\\x81\\xa6\\xe2\\x81\\xa9"},
      {"left-to-right and right-to-left marks", "\xe2\x80\x8e\xe2\x80\x8f",
       "\\xe2\\x80\\x8e\\xe2\\x80\\x8f"},
      // An overlong form of ESC would pass a check for C0 bytes alone.
      {"overlong ESC", "\xc0\x9b", "\xc0\\x9b"},
      {"first letter after C1", "\xc2\xa0\xc3\xa9", "\xc2\xa0\xc3\xa9"},
      {"neighbours of the bidi controls", "\xe2\x80\xa9\xe2\x80\xaf\xe2\x80\x8d\xe2\x81\xaa",
       "\xe2\x80\xa9\xe2\x80\xaf\xe2\x80\x8d\xe2\x81\xaa"},
      {"four-byte character", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"latin-1 letter that is not UTF-8", "caf\xe9", "caf\xe9"},
      {"sequence cut short before a control", "\xe2\x80\x1b", "\xe2\\x80\\x1b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Printable(c.text), c.shown);
  }
}

// The owner and group of a version 3 long name or a version 4 ATTRS are the server's texts.
TEST(Format, LongListingEscapesNameOwnerAndGroup) {
  RemoteEntry e = Entry(0100644, false, false);
  e.name = "n\x1b]0;t\x07";
  e.owner = "\x1b[2J";
  e.group = "g\xc2\x9b";
  const std::string line = LongListingLine(e, 0);
  EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
  EXPECT_EQ(line.find('\x07'), std::string::npos) << line;
  EXPECT_EQ(line.find("\xc2\x9b"), std::string::npos) << line;
  EXPECT_NE(line.find("\\x1b[2J "), std::string::npos) << line;
  EXPECT_NE(line.find("g\\xc2\\x9b"), std::string::npos) << line;
  const std::string name = " n\\x1b]0;t\\x07";
  EXPECT_EQ(line.substr(line.size() - name.size()), name);
}

TEST(Format, ProgressLineHasPercentOnlyWithAKnownTotal) {
  ProgressState s;
  s.label = "big.iso";
  s.done = 512ull << 20;
  s.total = 1024ull << 20;
  s.total_known = true;
  s.rate = 128ull << 20;
  const std::string line = ProgressLine(s, 80);
  EXPECT_EQ(line.size(), 80u);
  EXPECT_EQ(line.rfind("big.iso", 0), 0u);
  EXPECT_NE(line.find(" 50% "), std::string::npos) << line;
  EXPECT_NE(line.find("512MB"), std::string::npos) << line;
  EXPECT_NE(line.find("128MB/s"), std::string::npos) << line;
  EXPECT_NE(line.find("00:04 ETA"), std::string::npos) << line;

  s.total_known = false;
  const std::string unknown = ProgressLine(s, 80);
  EXPECT_EQ(unknown.find('%'), std::string::npos) << unknown;
  EXPECT_NE(unknown.find("--:-- ETA"), std::string::npos) << unknown;

  s.label = std::string(200, 'x') + "tail";
  s.finished = true;
  s.elapsed = 65;
  const std::string done = ProgressLine(s, 60);
  EXPECT_EQ(done.size(), 60u);
  EXPECT_EQ(done.rfind("...", 0), 0u) << done;
  EXPECT_NE(done.find("tail"), std::string::npos) << done;
  EXPECT_NE(done.find("01:05"), std::string::npos) << done;
}

// A label cut to fit must not start inside a UTF-8 character: "\x80\x9b" left of U+201B
// alone would read as C1 controls on an 8-bit terminal.
TEST(Format, ProgressLineCutsTheLabelAtACharacter) {
  ProgressState s;
  for (int i = 0; i < 40; ++i) s.label += "\xe2\x80\x9b";
  for (unsigned width = 60; width < 64; ++width) {
    SCOPED_TRACE(width);
    const std::string line = ProgressLine(s, width);
    ASSERT_EQ(line.rfind("...", 0), 0u) << line;
    EXPECT_EQ(line.substr(3, 3), "\xe2\x80\x9b") << line;
  }
}

TEST(Format, EmptyFileIsCompleteAtOnce) {
  ProgressState s;
  s.label = "empty";
  s.total_known = true;
  EXPECT_NE(ProgressLine(s, 80).find("100%"), std::string::npos);
}

// JSON strings keep UTF-8 as it is and escape what Printable escapes; a byte that is not part
// of a UTF-8 character becomes the lone surrogate \udcNN, so that no two names read the same.
TEST(Format, JsonStringEscapesControlsAndKeepsEveryByte) {
  struct Case {
    const char* name;
    std::string text;
    const char* json;
  };
  const Case cases[] = {
      {"plain", "plain", "\"plain\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"newline and escape", "l\n\x1b[31m", "\"l\\u000a\\u001b[31m\""},
      {"DEL", "\x7f", "\"\\u007f\""},
      {"UTF-8 as it is", "caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"C1 in UTF-8", "\xc2\x9b", "\"\\u009b\""},
      {"right-to-left override", "a\xe2\x80\xaetxt", "\"a\\u202etxt\""},
      {"a byte that is not UTF-8", "bad\xff", "\"bad\\udcff\""},
      {"overlong slash", "\xc0\xaf", "\"\\udcc0\\udcaf\""},
      {"encoded surrogate", "\xed\xa0\x80", "\"\\udced\\udca0\\udc80\""},
      {"cut short", "\xe2\x82", "\"\\udce2\\udc82\""},
      {"NUL", std::string("a\0b", 3), "\"a\\u0000b\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JsonString(c.text), c.json);
  }
}

TEST(Format, JsonEntryTellsWhatTheServerSentAndNullForTheRest) {
  RemoteEntry link = Entry(0120777, false, true);
  link.name = "l";
  link.size = 4;
  link.mtime = 1700000000;
  link.owner = "alice";
  link.group = "staff";
  link.fields = SFTP_FIELD_SIZE | SFTP_FIELD_PERMISSIONS | SFTP_FIELD_MTIME | SFTP_FIELD_OWNER;
  const std::string target = "../t";
  EXPECT_EQ(JsonEntry(link, "/d/l", &target),
            "{\"name\":\"l\",\"path\":\"/d/l\",\"type\":\"symlink\",\"size\":4,\"mode\":511,"
            "\"mtime\":1700000000,\"owner\":\"alice\",\"group\":\"staff\",\"uid\":null,"
            "\"gid\":null,\"link_target\":\"../t\"}");
  // Version 4's type byte where the mode has no type bits; nothing else told.
  RemoteEntry fifo = Entry(0, false, false);
  fifo.type = 9;
  fifo.fields = 0;
  EXPECT_EQ(JsonEntry(fifo, "/n", nullptr),
            "{\"name\":\"n\",\"path\":\"/n\",\"type\":\"fifo\",\"size\":null,\"mode\":null,"
            "\"mtime\":null,\"owner\":null,\"group\":null,\"uid\":null,\"gid\":null,"
            "\"link_target\":null}");
  // Version 3's ids, and the type from the mode.
  RemoteEntry file = Entry(0100600, false, false);
  file.uid = 1000;
  file.gid = 100;
  file.fields = SFTP_FIELD_PERMISSIONS | SFTP_FIELD_UIDGID;
  EXPECT_NE(JsonEntry(file, "/n", nullptr).find("\"type\":\"file\",\"size\":null,\"mode\":384"),
            std::string::npos);
  EXPECT_NE(JsonEntry(file, "/n", nullptr).find("\"uid\":1000,\"gid\":100"), std::string::npos);
}

}  // namespace
}  // namespace sftpx
