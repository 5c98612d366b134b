// mirror's words and --newer-than's times.
#include <gtest/gtest.h>

#include <ctime>

#include "Mirror.h"

namespace sftpx {
namespace {

// A fixed now makes the ages exact: 90m is 90 * 60 = 5400 seconds before it.
TEST(Mirror, NewerThanTakesDatesEpochSecondsAndAges) {
  const long long now = 1800000000;
  std::tm day{};
  // tm_year counts from 1900 and tm_mon from 0; the zeroed tm_sec lets the 10:20:30 case expect at
  // + 30.
  day.tm_year = 2023 - 1900;
  day.tm_mon = 0;
  day.tm_mday = 2;
  day.tm_hour = 10;
  day.tm_min = 20;
  // -1 has mktime work out daylight saving itself, so the expected times follow the local zone of
  // the machine.
  day.tm_isdst = -1;
  const long long at = static_cast<long long>(std::mktime(&day));
  struct Case {
    const char* text;
    bool ok;
    long long seconds;
  };
  // A date alone means local midnight, 37200 seconds before at.
  const Case cases[] = {
      {"@5", true, 5},
      {"90m", true, now - 5400},
      {"2w", true, now - 14 * 86400},
      {"2023-01-02 10:20", true, at},
      {"2023-01-02T10:20:30", true, at + 30},
      {"2023-01-02", true, at - 10 * 3600 - 20 * 60},
      {"", false, 0},
      {"@", false, 0},
      {"7x", false, 0},
      {"d", false, 0},
      {"yesterday", false, 0},
      {"2023-01-02 10:20 junk", false, 0},
      {"2023-13-02", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    long long seconds = -1;
    EXPECT_EQ(ParseMirrorTime(c.text, now, &seconds), c.ok);
    // After a refusal only the return value is checked, not what seconds holds.
    if (c.ok) {
      EXPECT_EQ(seconds, c.seconds);
    }
  }
}

TEST(Mirror, WordsGiveTheFlagsAndTheTwoDirectories) {
  MirrorFlags flags;
  std::string remote, local, error;
  // Values come as the next word, after "=" or joined on as in -n4; "--" ends the options, so "-r"
  // is the remote directory.
  ASSERT_TRUE(ParseMirrorArgs({"-R", "--delete", "--exclude", "*.o", "--include=*.c", "-n4",
                               "--size-only", "--dry-run", "--newer-than=@7", "--", "-r", "l"},
                              0, &flags, &remote, &local, &error))
      << error;
  EXPECT_TRUE(flags.upload && flags.delete_extra && flags.size_only && flags.dry_run);
  EXPECT_EQ(flags.excludes, std::vector<std::string>{"*.o"});
  EXPECT_EQ(flags.includes, std::vector<std::string>{"*.c"});
  EXPECT_EQ(flags.channels, 4u);
  EXPECT_TRUE(flags.newer);
  EXPECT_EQ(flags.newer_than, 7);
  EXPECT_EQ(remote, "-r");
  EXPECT_EQ(local, "l");
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{}, {"a", "b", "c"}, {"--exclude"}, {"-n", "0", "a"},
        {"-n", "65", "a"}, {"--include=", "a"}, {"-x", "a"}}) {
    // Fresh flags for each list keep one refused parse from affecting the next.
    MirrorFlags f;
    EXPECT_FALSE(ParseMirrorArgs(bad, 0, &f, &remote, &local, &error));
  }
}

}  // namespace
}  // namespace sftpx
