// Tab completion on the text before the cursor, against names of a made-up tree on each side.
#include <gtest/gtest.h>

#include <map>

#include "LineEditor.h"

namespace sftpx {
namespace {

const std::vector<std::string> kCommands = {"cd", "get", "lcd", "lls", "progress", "put", "pwd"};

struct Tree {
  std::map<std::pair<PathSide, std::string>, std::vector<std::string>> dirs = {
      {{PathSide::kRemote, ""},
       {"./", "../", "alpha1", "alpha2", "beta/", "my file", "it's", "a*b", ".hidden",
        "bad\x1b]0;owned\x07", "\xc3\xa9t\xc3\xa9", "\xc3\xa8re"}},
      {{PathSide::kRemote, "beta/"}, {"inner"}},
      {{PathSide::kRemote, "/abs/"}, {"root-file"}},
      {{PathSide::kLocal, ""}, {"local-only", "lib/"}},
  };
  std::vector<std::pair<PathSide, std::string>> asked;
  NameSource source() {
    return [this](PathSide side, const std::string& dir) {
      asked.emplace_back(side, dir);
      const auto it = dirs.find({side, dir});
      return it == dirs.end() ? std::vector<std::string>{} : it->second;
    };
  }
};

TEST(LineEditor, CompletesCommandsAndThePathsOfEachSide) {
  struct Case {
    const char* text;
    std::string insert;
    std::vector<std::string> choices;
  };
  const Case cases[] = {
      // Command names, and the prefixes that batch lines may carry.
      {"pu", "t ", {}},
      {"p", "", {"progress", "put", "pwd"}},
      {"-@ge", "t ", {}},
      {"zz", "", {}},
      // The common part of several names goes in; when there is none, they are shown.
      {"get al", "pha", {}},
      {"get alpha", "", {"alpha1", "alpha2"}},
      // A directory takes no blank after it, and its own names come next.
      {"get b", "eta/", {}},
      {"get beta/", "inner ", {}},
      {"ls /abs/r", "oot-file ", {}},
      // Which side: get's second argument and put's first are local, after flags and -n N.
      {"get alpha1 lo", "cal-only ", {}},
      {"put lo", "cal-only ", {}},
      {"put local-only al", "pha", {}},
      {"get -r -n 4 al", "pha", {}},
      {"lcd li", "b/", {}},
      {"lls lo", "cal-only ", {}},
      // No paths: the mode of chmod, the words of "!" and of help, and flags.
      {"chmod al", "", {}},
      {"chmod 644 al", "pha", {}},
      {"!ls al", "", {}},
      {"help al", "", {}},
      {"get -", "", {}},
      // Names are typed back so that they parse to themselves, in the quote that is open.
      {"get my", "\\ file ", {}},
      {"get \"my", " file\" ", {}},
      {"get it", "\\'s ", {}},
      {"get 'it", "'\\''s' ", {}},
      {"get a", "", {"a*b", "alpha1", "alpha2"}},
      {"get a\\*", "b ", {}},
      // Hidden names only when asked for; "." and ".." never.
      {"get .", "hidden ", {}},
      // A name with terminal controls in it is never offered.
      {"get ba", "", {}},
      // The common part stops short of a character cut in two.
      {"get \xc3", "", {"\xc3\xa8re", "\xc3\xa9t\xc3\xa9"}},
      {"get \xc3\xa9", "t\xc3\xa9 ", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Tree tree;
    const Completion got = CompleteLine(c.text, kCommands, tree.source());
    EXPECT_EQ(got.insert, c.insert);
    EXPECT_EQ(got.choices, c.choices);
  }
}

TEST(LineEditor, ListsOnlyTheDirectoryOfTheWordBeingTyped) {
  Tree tree;
  CompleteLine("get beta/in", kCommands, tree.source());
  CompleteLine("put lib/x beta/", kCommands, tree.source());
  CompleteLine("pwd ", kCommands, tree.source());
  EXPECT_EQ(tree.asked, (std::vector<std::pair<PathSide, std::string>>{
                            {PathSide::kRemote, "beta/"}, {PathSide::kRemote, "beta/"}}));
}

}  // namespace
}  // namespace sftpx
