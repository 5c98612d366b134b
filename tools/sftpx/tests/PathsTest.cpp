/*
 * Runs the path helpers over tables of inputs and expected results, with no files or server
 * involved. It covers which names may serve as one local path component, how a backslash turns
 * glob characters into plain ones, and how paths are joined, cleaned and split. The loops trace
 * their input, so a failure names its row.
 */
#include <gtest/gtest.h>

#include "Paths.h"

namespace sftpx {
namespace {

TEST(Paths, OnlyPlainNamesAreSafeAsLocalComponents) {
  struct Case {
    std::string name;
    bool safe;
  };
  // The last row passes a length of 3, as a C string would end at the NUL and test "a" instead.
  const Case cases[] = {
      {"file", true},     {".hidden", true},   {"...", true},    {"a b", true},
      {"a\\b", true},     {"", false},         {".", false},     {"..", false},
      {"../x", false},    {"a/b", false},      {"/etc", false},  {"x/", false},
      {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsSafeLocalName(c.name), c.safe);
  }
}

TEST(Paths, EscapedGlobCharactersAreNoPattern) {
  struct Case {
    std::string pattern;
    bool glob;
    std::string literal;
  };
  // In a\\* the first backslash escapes the second, so the star stays live and unescaping gives
  // a\*.
  const Case cases[] = {
      {"star*", true, "star*"},        {"star\\*", false, "star*"},
      {"file\\[1\\]", false, "file[1]"}, {"f\\?", false, "f?"},
      {"a\\\\*", true, "a\\*"},         {"a\\\\b", false, "a\\b"},
      {"plain", false, "plain"},       {"x[ab]", true, "x[ab]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(HasGlob(c.pattern), c.glob);
    EXPECT_EQ(GlobUnescape(c.pattern), c.literal);
  }
  // A remote directory's own name may hold glob characters: escaped, it is no pattern.
  const std::string dir = "/home/we*ird [1]\\";
  EXPECT_FALSE(HasGlob(GlobEscape(dir)));
  EXPECT_EQ(GlobUnescape(GlobEscape(dir)), dir);
}

TEST(Paths, JoinsAndSplitsRemotePaths) {
  EXPECT_EQ(JoinPath("/home/u", "f"), "/home/u/f");
  EXPECT_EQ(JoinPath("/", "f"), "/f");
  EXPECT_EQ(JoinPath("/home/u", "/etc"), "/etc");
  EXPECT_EQ(JoinPath("/home/u", ""), "/home/u");
  EXPECT_EQ(JoinPath("", "f"), "f");

  struct Case {
    const char* path;
    const char* clean;
    const char* dir;
    const char* base;
  };
  // ".." is kept, not folded: if /a is a symbolic link, /a/../b need not be /b.
  const Case cases[] = {
      {"/a/b", "/a/b", "/a", "b"},       {"/a//b/", "/a/b", "/a", "b"},
      {"/a/./b/.", "/a/b", "/a", "b"},   {"/a", "/a", "/", "a"},
      {"/", "/", "/", ""},               {"a", "a", ".", "a"},
      {"./a", "a", ".", "a"},            {"/a/../b", "/a/../b", "/a/..", "b"},
      {"/a/..", "/a/..", "/a", ".."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(CleanPath(c.path), c.clean);
    EXPECT_EQ(DirName(c.path), c.dir);
    EXPECT_EQ(BaseName(c.path), c.base);
  }
}

}  // namespace
}  // namespace sftpx
