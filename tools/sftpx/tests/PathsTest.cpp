#include <gtest/gtest.h>

#include "Paths.h"

namespace sftpx {
namespace {

TEST(Paths, OnlyPlainNamesAreSafeAsLocalComponents) {
  struct Case {
    std::string name;
    bool safe;
  };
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
