// The planning of get and put against in-memory sides: what is transferred to where, what is
// skipped and why, and the resume decisions, with no server and no local files.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "Paths.h"
#include "Plan.h"

namespace sftpx {
namespace {

// A regular file with mode 0100644. With size_known false the number stays in the size field and
// just its flag is cleared, so code that reads the size without looking at the flag gets a
// plausible but meaningless value.
Node File(unsigned long long size, bool size_known = true) {
  Node n;
  n.kind = Node::kFile;
  n.attributes.size = size;
  n.attributes.permissions = 0100644;
  if (!size_known) n.attributes.fields &= ~static_cast<unsigned>(SFTP_FIELD_SIZE);
  return n;
}

Node Of(Node::Kind kind) {
  Node n;
  n.kind = kind;
  n.attributes.permissions = kind == Node::kDirectory ? 040755 : 0;
  return n;
}

// One side's tree by full path; a path with no node is missing. The parent of a path is its
// DirName, so a path's children are listed from the same map.
struct FakeFiles {
  std::map<std::string, Node> nodes;
  // Consulted before nodes, so a path can exist in its parent's listing and still fail when it is
  // asked for itself.
  std::map<std::string, Outcome> failing;  // Look, List or MakeTreeDir of these paths
  // The answer for a path with no node. The text is empty here, so Lines prints the result's
  // number; FakeLocal puts in an answer with a text.
  Outcome missing{SFTP_RESULT_NO_SUCH_FILE, ""};
  std::map<std::string, std::vector<DirEntry>> odd_names;  // by directory: "../x", "a/b"
  std::vector<std::string> made;
  std::vector<std::string> listed;

  // On a failure or a missing path *node is left as it was; it is written only when the path is
  // found.
  Outcome Look(const std::string& path, Node* node) {
    if (failing.count(path)) return failing[path];
    const auto it = nodes.find(path);
    if (it == nodes.end()) return missing;
    *node = it->second;
    return {};
  }
  Outcome List(const std::string& dir, std::vector<DirEntry>* entries) {
    // Recorded before the failure check, so listed holds attempts, failed ones too. The lost
    // connection test counts on this to see "/t/a".
    listed.push_back(dir);
    if (failing.count(dir)) return failing[dir];
    entries->clear();
    // DirName("/") is "/" itself, so without the path != dir test the root would be listed as its
    // own child.
    for (const auto& [path, node] : nodes)
      if (path != dir && DirName(path) == dir) entries->push_back({BaseName(path), node, {}});
    for (const DirEntry& e : odd_names[dir]) entries->push_back(e);
    // Sorting by name puts the odd names among the ordinary ones and fixes the order of the
    // expected lines: "" and "../x" come before "a" and "fifo".
    std::sort(entries->begin(), entries->end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return {};
  }
  Outcome MakeTreeDir(const std::string& dir) {
    // As with listed, attempts are recorded even when they fail. A success also adds a directory
    // node, so a later Look or List finds the new directory.
    made.push_back(dir);
    if (failing.count(dir)) return failing[dir];
    nodes[dir] = Of(Node::kDirectory);
    return {};
  }
};

// Both bases declare Look, List and MakeTreeDir, so each override forwards to the map-backed one
// by its qualified name. The missing answer is set in the constructor body because a base's member
// cannot stand in the initializer list.
struct FakeLocal : LocalSide, FakeFiles {
  FakeLocal() { missing = {SFTP_RESULT_FAILURE, "No such file or directory"}; }
  Outcome Look(const std::string& p, Node* n) override { return FakeFiles::Look(p, n); }
  Outcome List(const std::string& d, std::vector<DirEntry>* e) override { return FakeFiles::List(d, e); }
  Outcome MakeTreeDir(const std::string& d, bool) override { return FakeFiles::MakeTreeDir(d); }
  // No test here puts a pattern, so there is nothing to match.
  std::vector<std::string> Glob(const std::string&) override { return {}; }
  std::string ResolvedName(const std::string& p) override { return p == "." ? "work" : ""; }
};

struct FakeRemote : RemoteSide, FakeFiles {
  Outcome Look(const std::string& p, Node* n) override { return FakeFiles::Look(p, n); }
  Outcome List(const std::string& d, std::vector<DirEntry>* e) override { return FakeFiles::List(d, e); }
  Outcome MakeTreeDir(const std::string& d, bool) override { return FakeFiles::MakeTreeDir(d); }
  // The matches are set by the test: names a map of paths cannot hold, such as "a/b".
  std::vector<DirEntry> matches;
  // The pattern is ignored: the directory is logged with the listed ones and the preset matches
  // are returned, whatever was asked.
  Outcome Glob(const std::string& dir, const std::string&, std::vector<DirEntry>* out,
               std::vector<Skipped>*) override {
    listed.push_back(dir);
    *out = matches;
    return {};
  }
};

// A plan's steps as lines, close to what sftpx prints of them.
std::vector<std::string> Lines(const Plan& plan) {
  std::vector<std::string> out;
  for (const PlanStep& step : plan.steps) {
    if (const Notice* n = std::get_if<Notice>(&step)) {
      out.push_back(n->kind == Notice::kComplete ? "complete " + n->to
                                                 : "start " + n->from + " -> " + n->to);
    } else if (const Skipped* s = std::get_if<Skipped>(&step)) {
      // The directory is added only when the step carries one: an entry "../x" gives "skip ../x in
      // /r/t: ...", while a step with a full path gives "skip /r/t/fifo: ...".
      out.push_back("skip " + s->name + (s->dir.empty() ? "" : " in " + s->dir) + ": " +
                    SkipText(s->reason));
    } else {
      // Taken to be the one kind left; std::get throws on any other, so a new kind of step needs
      // its own branch above.
      const Problem& p = std::get<Problem>(step);
      out.push_back(p.what + " " + p.path + ": " +
                    (p.why.text.empty() ? std::to_string(p.why.result) : p.why.text));
    }
  }
  return out;
}

// The planner is declared last because its initializer uses the members before it. It works on
// these very objects, so tests can fill the trees and set stop after construction. The lambda
// captures this, so a copied or moved Sides would still read the first one's stop.
struct Sides {
  FakeLocal local;
  FakeRemote remote;
  bool stop = false;
  Planner planner{local, remote, [this] { return stop; }};
};

TEST(Planner, RecursiveGetFollowsNothingTheServerNamesAndSaysWhy) {
  Sides s;
  s.remote.nodes = {{"/r/t", Of(Node::kDirectory)},
                    {"/r/t/a", File(3)},
                    {"/r/t/fifo", Of(Node::kOther)},
                    {"/r/t/loop", Of(Node::kLinkToDirectory)},
                    {"/r/t/sub", Of(Node::kDirectory)},
                    {"/r/t/sub/b", File(4)}};
  // These cannot go into nodes: BaseName would cut "/r/t/../x" down to "x", and the bad name would
  // never reach the planner.
  s.remote.odd_names["/r/t"] = {{"../x", File(1), {}}, {"", File(1), {}}};
  s.local.nodes = {{"out", Of(Node::kDirectory)}};
  // The third flag asks for recursion. "out" is already a directory, so the tree lands in out/t
  // and not in out itself.
  const Plan plan = s.planner.Get({false, false, true, false}, "/r", "t", "out");
  EXPECT_TRUE(plan.ok());
  // One start line stands for the whole tree; sub gets none of its own. The skipped entries do not
  // make the plan fail.
  EXPECT_EQ(Lines(plan), (std::vector<std::string>{
                             "start /r/t -> out/t",
                             "skip  in /r/t: not a safe local name",
                             "skip ../x in /r/t: not a safe local name",
                             "skip /r/t/fifo: not a regular file",
                             "skip /r/t/loop: a link to a directory is not followed",
                         }));
  ASSERT_EQ(plan.transfers.size(), 2u);
  EXPECT_EQ(plan.transfers[0].remote, "/r/t/a");
  EXPECT_EQ(plan.transfers[0].local, "out/t/a");
  EXPECT_EQ(plan.transfers[1].local, "out/t/sub/b");
  for (const Transfer& t : plan.transfers) EXPECT_TRUE(t.no_follow) << t.local;
  // Parents come before their children, as a directory can only be made inside one that exists.
  EXPECT_EQ(s.local.made, (std::vector<std::string>{"out/t", "out/t/sub"}));
}

TEST(Planner, RecursivePutSkipsEveryLocalLinkAndReportsWhatCannotBeRead) {
  Sides s;
  s.local.nodes = {{"src", Of(Node::kDirectory)},     {"src/dir", Of(Node::kLinkToDirectory)},
                   {"src/key", Of(Node::kLink)},      {"src/plain", File(5)},
                   {"src/sub", Of(Node::kDirectory)}, {"src/sub/f", File(6)}};
  s.local.failing["src/sub"] = {SFTP_RESULT_FAILURE, "Permission denied"};
  s.remote.nodes = {{"/r", Of(Node::kDirectory)}};
  s.remote.failing["/r/copy/sub"] = {SFTP_RESULT_PERMISSION_DENIED, ""};
  // Without the recursion flag a directory is refused before any start line.
  const Plan plan = s.planner.Put({}, "/r", "src", "copy");
  EXPECT_EQ(Lines(plan), std::vector<std::string>{"put src: is a directory (use put -r)"});
  EXPECT_TRUE(plan.transfers.empty());

  const Plan tree = s.planner.Put({false, true, true, false}, "/r", "src", "copy");
  EXPECT_FALSE(tree.ok());
  // "copy" is missing on the remote side, so the tree becomes /r/copy, not /r/copy/src. The
  // refused mkdir of /r/copy/sub is the only problem line: the failure set for src/sub leaves
  // none, and nothing below it is transferred. The plan is not ok, yet src/plain still goes.
  EXPECT_EQ(Lines(tree), (std::vector<std::string>{
                             "start src -> /r/copy",
                             "skip src/dir: a link to a directory is not followed",
                             "skip src/key: a symbolic link is not followed",
                             "mkdir /r/copy/sub: " + std::to_string(SFTP_RESULT_PERMISSION_DENIED),
                         }));
  ASSERT_EQ(tree.transfers.size(), 1u);
  EXPECT_EQ(tree.transfers[0].remote, "/r/copy/plain");
  EXPECT_FALSE(tree.transfers[0].no_follow);
  // The file's mode 0100644 without its file type bits.
  EXPECT_EQ(tree.transfers[0].local_mode, 0644u);
}

// "..", "." and a pattern's matches: the server's names for them never become local names.
TEST(Planner, GetNeverTakesALocalNameFromTheServer) {
  Sides s;
  s.remote.nodes = {{"/h", Of(Node::kDirectory)}, {"/h/x", Of(Node::kDirectory)}};
  s.remote.matches = {{".bashrc", File(1), {}}, {"a/b", File(1), {}}, {"ok", File(2), {}}};
  const Plan dotdot = s.planner.Get({}, "/h/x", "..", "");
  // The last component of the remote path is "..", which is no usable local name, so with no
  // target given the user has to name one.
  EXPECT_EQ(Lines(dotdot), std::vector<std::string>{"get /h/x/..: name the local target"});
  EXPECT_TRUE(dotdot.transfers.empty());

  s.local.nodes = {{"target", Of(Node::kDirectory)}};
  const Plan named = s.planner.Get({}, "/h/x", "..", "target");
  ASSERT_EQ(named.transfers.size(), 1u);
  // "target" is a directory, yet nothing is appended to it: the remote name would make it
  // "target/..".
  EXPECT_EQ(named.transfers[0].local, "target") << "the user's name, as it stands";

  const Plan matched = s.planner.Get({}, "/", "h/*", "");
  // The skip comes first although "a/b" sorts after ".bashrc": matches are sifted before the first
  // of them is started. A leading dot is no reason to skip.
  EXPECT_EQ(Lines(matched), (std::vector<std::string>{
                                "skip a/b in /h: not a safe local name",
                                "start /h/.bashrc -> .bashrc",
                                "start /h/ok -> ok",
                            }));
  for (const Transfer& t : matched.transfers) EXPECT_TRUE(t.no_follow) << t.local;
}

// Each directory is another level: the walk ends at 64 of them, whichever side is the source.
TEST(Planner, TreesStopAtSixtyFourLevels) {
  for (const bool get : {true, false}) {
    SCOPED_TRACE(get ? "get" : "put");
    Sides s;
    // The two fakes are different types, so the conditional needs one side cast to the shared base
    // before it can yield a reference.
    FakeFiles& source = get ? static_cast<FakeFiles&>(s.remote) : s.local;
    std::string path = get ? "/d" : "d";
    // Builds 70 nested directories, more than the limit. Levels 1 to 64 are made and listed; the
    // one at level 65 yields the problem checked below.
    for (int i = 0; i < 70; ++i, path += "/d") source.nodes[path] = Of(Node::kDirectory);
    s.remote.nodes["/"] = Of(Node::kDirectory);
    const Plan plan = get ? s.planner.Get({false, false, true, false}, "/", "d", "")
                          : s.planner.Put({false, false, true, false}, "/", "d", "");
    FakeFiles& target = get ? static_cast<FakeFiles&>(s.local) : s.remote;
    EXPECT_EQ(target.made.size(), 64u);
    EXPECT_EQ(source.listed.size(), 64u);
    ASSERT_FALSE(plan.ok());
    const std::vector<std::string> lines = Lines(plan);
    EXPECT_NE(lines.back().find("more than 64 levels of directories"), std::string::npos);
  }
}

// A lost connection ends the walk: nothing more is asked of a session that is gone.
TEST(Planner, LostConnectionEndsTheWalk) {
  Sides s;
  s.remote.nodes = {{"/t", Of(Node::kDirectory)}, {"/t/a", Of(Node::kDirectory)},
                    {"/t/b", Of(Node::kDirectory)}};
  s.remote.failing["/t/a"] = {kConnectionLost, ""};
  const Plan plan = s.planner.Get({false, false, true, false}, "/", "t", "");
  // /t/b was in the listing of /t, but it is not asked for once /t/a has reported the loss.
  EXPECT_EQ(s.remote.listed, (std::vector<std::string>{"/t", "/t/a"}));
  EXPECT_FALSE(plan.ok());
}

TEST(Planner, InterruptStopsThePlanAndSaysSo) {
  Sides s;
  s.remote.nodes = {{"/t", Of(Node::kDirectory)}, {"/t/f", File(1)}};
  // Set before Get, so the planner has to poll it before its first listing, which the empty listed
  // confirms.
  s.stop = true;
  const Plan plan = s.planner.Get({false, false, true, false}, "/", "t", "");
  EXPECT_TRUE(plan.interrupted);
  EXPECT_TRUE(s.remote.listed.empty());
  EXPECT_EQ(Lines(plan).back(), "get /t: interrupted");
}

// Resuming starts at the target's size, and only where the sizes tell a partial copy apart.
TEST(Planner, ResumeDecisions) {
  struct Case {
    const char* name;
    bool get;
    Node source;
    bool target_exists;
    Node target;
    std::string expect;  // "offset N", "complete", or the refusal
  };
  // An unknown size is stored as 0 with its flag cleared. Were the flag ignored, the 1-byte local
  // copy would be refused as larger, and the put would start at offset 0. An empty local copy
  // needs no remote size, since there is nothing to continue from.
  const Case cases[] = {
      {"get: no local copy", true, File(10), false, {}, "offset 0"},
      {"get: partial copy", true, File(10), true, File(4), "offset 4"},
      {"get: complete copy", true, File(10), true, File(10), "complete"},
      {"get: longer copy", true, File(10), true, File(11),
       "get -a l: the local file is larger than the remote one"},
      {"get: remote size unknown", true, File(0, false), true, File(1),
       "get -a l: the size of the remote file is unknown; get it without -a"},
      {"get: remote size unknown, empty copy", true, File(0, false), true, File(0), "offset 0"},
      {"get: local special file", true, File(10), true, Of(Node::kOther),
       "get -a l: not a regular file"},
      {"put: no remote copy", false, File(10), false, {}, "offset 0"},
      {"put: partial copy", false, File(10), true, File(7), "offset 7"},
      {"put: complete copy", false, File(10), true, File(10), "complete"},
      {"put: longer copy", false, File(10), true, File(12),
       "put -a /r/l: the remote file is larger than the local one"},
      {"put: remote size unknown", false, File(10), true, File(0, false),
       "put -a /r/l: the size of the remote file is unknown; put it without -a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sides s;
    FakeFiles& source = c.get ? static_cast<FakeFiles&>(s.remote) : s.local;
    FakeFiles& target = c.get ? static_cast<FakeFiles&>(s.local) : s.remote;
    source.nodes[c.get ? "/r/f" : "f"] = c.source;
    const std::string to = c.get ? "l" : "/r/l";
    if (c.target_exists) target.nodes[to] = c.target;
    // The first flag asks for resuming, the -a of the messages.
    const Plan plan = c.get ? s.planner.Get({true, false, false, false}, "/r", "f", "l")
                            : s.planner.Put({true, false, false, false}, "/r", "f", "l");
    std::vector<std::string> lines = Lines(plan);
    ASSERT_FALSE(lines.empty());
    // The start line is there even when the transfer is then refused or found complete, so the
    // verdict is read from the last line.
    EXPECT_EQ(lines.front(), c.get ? "start /r/f -> l" : "start f -> /r/l");
    // rfind with position 0 matches only at the start of the string, so this is a prefix test.
    if (c.expect.rfind("offset ", 0) == 0) {
      ASSERT_EQ(plan.transfers.size(), 1u);
      EXPECT_EQ("offset " + std::to_string(plan.transfers[0].offset), c.expect);
      EXPECT_EQ(lines.size(), 1u);
    } else {
      EXPECT_TRUE(plan.transfers.empty());
      EXPECT_EQ(lines.back(), c.expect == "complete" ? "complete " + to : c.expect);
    }
  }
}

// A remote target that cannot be looked at is no fresh start for put -a; a local one is.
TEST(Planner, ResumeWhereTheTargetCannotBeLookedAt) {
  Sides s;
  s.local.nodes["f"] = File(10);
  // Permission denied differs from the no-such-file answer a missing remote path gives, so a file
  // may well be there, and its size is not known.
  s.remote.failing["/r/l"] = {SFTP_RESULT_PERMISSION_DENIED, ""};
  const Plan put = s.planner.Put({true, false, false, false}, "/r", "f", "l");
  EXPECT_TRUE(put.transfers.empty());
  EXPECT_EQ(Lines(put).back(), "put -a /r/l: " + std::to_string(SFTP_RESULT_PERMISSION_DENIED));

  s.remote.nodes["/r/f"] = File(10);
  // The local fake gives SFTP_RESULT_FAILURE for a missing path as well, so the result alone does
  // not tell the two apart, only the text. The get starts at offset 0 in both cases.
  s.local.failing["l"] = {SFTP_RESULT_FAILURE, "Permission denied"};
  const Plan get = s.planner.Get({true, false, false, false}, "/r", "f", "l");
  ASSERT_EQ(get.transfers.size(), 1u);
  EXPECT_EQ(get.transfers[0].offset, 0u);
}

}  // namespace
}  // namespace sftpx
