#include <gtest/gtest.h>

#include "Format.h"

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

TEST(Format, LongListingShowsTimeOfDayWithinSixMonthsAndTheYearOtherwise) {
  setenv("TZ", "UTC", 1);
  tzset();
  RemoteEntry e = Entry(0100640, false, false);
  e.name = "report.txt";
  e.size = 1234567;
  e.owner = "alice";
  e.group = "staff";
  e.mtime = 1700000000;  // 2023-11-14 22:13:20 UTC
  EXPECT_EQ(LongListingLine(e, 1700000000 + 86400),
            "-rw-r----- alice    staff       1234567 Nov 14 22:13 report.txt");
  EXPECT_EQ(LongListingLine(e, 1700000000 + 400 * 86400),
            "-rw-r----- alice    staff       1234567 Nov 14  2023 report.txt");
}

TEST(Format, PrintableEscapesControlBytes) {
  EXPECT_EQ(Printable("a\x1b[2Jb\n"), "a\\x1b[2Jb\\x0a");
  EXPECT_EQ(Printable("caf\xc3\xa9"), "caf\xc3\xa9");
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

TEST(Format, EmptyFileIsCompleteAtOnce) {
  ProgressState s;
  s.label = "empty";
  s.total_known = true;
  EXPECT_NE(ProgressLine(s, 80).find("100%"), std::string::npos);
}

}  // namespace
}  // namespace sftpx
