// mirror and --retry: against the installed servers, a scripted hostile one, a failing one,
// and sshd through a proxy that cuts the connection.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "TestPrograms.h"

namespace {

using namespace sftpx_test;

#define EXPECT_SUCCESS(r) EXPECT_EQ((r).status, 0) << "stdout:\n" << (r).out << "stderr:\n" << (r).err

void SetTime(const std::string& path, time_t when) {
  const timespec times[2] = {{when, 0}, {when, 0}};
  utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

time_t TimeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mtime : -1;
}

std::string LinkOf(const std::string& path) {
  char buffer[4096];
  const ssize_t n = readlink(path.c_str(), buffer, sizeof buffer);
  return n < 0 ? "" : std::string(buffer, static_cast<size_t>(n));
}

// The last line of out.
std::string EndLine(const std::string& out) {
  const size_t end = out.find_last_not_of('\n');
  if (end == std::string::npos) return "";
  const size_t start = out.rfind('\n', end);
  return out.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// ---- mirror against the installed servers --------------------------------------------------

struct Server {
  const char* name;
  const char* program;
  const char* ask_version;
};

const Server kServers[] = {
    {"OpenSsh", "/usr/lib/openssh/sftp-server", "4"},
    {"GreenEndV3", "/usr/libexec/gesftpserver", "3"},
    {"GreenEndV4", "/usr/libexec/gesftpserver", "4"},
};

class MirrorTest : public ::testing::TestWithParam<Server> {
protected:
  void SetUp() override {
    if (access(GetParam().program, X_OK) != 0)
      GTEST_SKIP() << GetParam().program << " is not installed";
    ASSERT_FALSE(tree_.root().empty());
    // r/src: files at two levels, an empty directory and a link.
    mkdir(tree_.r("src").c_str(), 0755);
    mkdir(tree_.r("src/sub").c_str(), 0755);
    mkdir(tree_.r("src/empty").c_str(), 0755);
    WriteFile(tree_.r("src/a"), Pattern(100000, 1));
    WriteFile(tree_.r("src/sub/b"), Pattern(70000, 2));
    WriteFile(tree_.r("src/sub/c"), "c\n");
    symlink("sub/c", tree_.r("src/link").c_str());
    for (const char* f : {"src/a", "src/sub/b", "src/sub/c"}) SetTime(tree_.r(f), 1600000000);
  }

  RunResult Sftpx(const std::string& commands) {
    return RunProgram({SFTPX_BINARY, "-q", "-D", GetParam().program, "--sftp-version",
                       GetParam().ask_version, "-c", commands},
                      tree_.l());
  }

  TempTree tree_;
};

// Moves the tree with its times and links, then only what changed; a run with nothing to do
// says so. Size and time each tell a change; --delete removes what the source lacks.
TEST_P(MirrorTest, MovesOnlyWhatDiffersBothWays) {
  RunResult r = Sftpx("mirror " + tree_.r("src") + " copy");
  EXPECT_SUCCESS(r);
  EXPECT_EQ(EndLine(r.out), "Moved 4 files (170002 bytes), 0 skipped, 0 deleted");
  EXPECT_EQ(Tree(tree_.l("copy")), Tree(tree_.r("src")));
  EXPECT_EQ(LinkOf(tree_.l("copy/link")), "sub/c");
  EXPECT_EQ(TimeOf(tree_.l("copy/sub/b")), 1600000000);

  r = Sftpx("mirror " + tree_.r("src") + " copy");
  EXPECT_SUCCESS(r);
  EXPECT_EQ(EndLine(r.out), "Up to date: nothing moved, 4 skipped");

  WriteFile(tree_.r("src/a"), Pattern(100001, 3));  // another size
  WriteFile(tree_.r("src/sub/c"), "C\n");           // the same size, another time
  SetTime(tree_.r("src/sub/c"), 1600000100);
  WriteFile(tree_.l("copy/sub/extra"), "x");
  mkdir(tree_.l("copy/old").c_str(), 0755);
  WriteFile(tree_.l("copy/old/f"), "x");
  r = RunProgram({SFTPX_BINARY, "-D", GetParam().program, "--sftp-version",
                  GetParam().ask_version, "-c", "mirror --delete " + tree_.r("src") + " copy"},
                 tree_.l());
  EXPECT_SUCCESS(r);
  EXPECT_EQ(EndLine(r.out), "Moved 2 files (100003 bytes), 2 skipped, 3 deleted");
  EXPECT_NE(r.out.find("Removing copy/sub/extra\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Removing copy/old/\n"), std::string::npos) << r.out;
  EXPECT_EQ(Tree(tree_.l("copy")), Tree(tree_.r("src")));

  // -R: the local tree is the source.
  WriteFile(tree_.l("copy/new"), Pattern(5000, 4));
  unlink(tree_.l("copy/sub/b").c_str());
  r = Sftpx("mirror -R --delete " + tree_.r("src") + " copy");
  EXPECT_SUCCESS(r);
  EXPECT_EQ(EndLine(r.out), "Moved 1 file (5000 bytes), 3 skipped, 1 deleted");
  EXPECT_EQ(Tree(tree_.r("src")), Tree(tree_.l("copy")));
  EXPECT_EQ(TimeOf(tree_.r("src/new")), TimeOf(tree_.l("copy/new")));
  r = Sftpx("mirror -R " + tree_.r("src") + " copy");
  EXPECT_EQ(EndLine(r.out), "Up to date: nothing moved, 4 skipped");
}

// --dry-run prints what would be done, and does none of it, both ways.
TEST_P(MirrorTest, DryRunChangesNothing) {
  mkdir(tree_.l("copy").c_str(), 0755);
  WriteFile(tree_.l("copy/stale"), "x");
  const std::map<std::string, std::string> local = Tree(tree_.l()), remote = Tree(tree_.r());
  RunResult r = Sftpx("mirror --dry-run --delete " + tree_.r("src") + " copy");
  EXPECT_SUCCESS(r);
  EXPECT_NE(r.out.find("Would fetch " + tree_.r("src/sub/b") + " to copy/sub/b\n"),
            std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Would link copy/link -> sub/c\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Would remove copy/stale\n"), std::string::npos) << r.out;
  EXPECT_EQ(EndLine(r.out), "Dry run: 4 files (170002 bytes) to move, 0 skipped, 1 to delete");
  r = Sftpx("mirror -R --dry-run --delete " + tree_.r("src") + " copy");
  EXPECT_SUCCESS(r);
  EXPECT_NE(r.out.find("Would upload copy/stale to " + tree_.r("src/stale") + "\n"),
            std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Would remove " + tree_.r("src/sub") + "/\n"), std::string::npos) << r.out;
  EXPECT_EQ(Tree(tree_.l()), local);
  EXPECT_EQ(Tree(tree_.r()), remote);
}

// The filters and --size-only choose what moves; what they leave out is not deleted.
TEST_P(MirrorTest, FiltersChooseWhatMoves) {
  SetTime(tree_.r("src/sub/b"), 1700000000);
  struct Case {
    const char* options;
    std::vector<std::string> moved;  // below copy
  };
  const Case cases[] = {
      {"--exclude sub", {"a", "empty", "link"}},
      {"--exclude 'sub/*'", {"a", "empty", "link", "sub"}},
      {"--include b --include 'l*'", {"empty", "link", "sub", "sub/b"}},
      {"--include b --exclude sub", {"empty"}},
      {"--newer-than 2023-01-01", {"empty", "link", "sub", "sub/b"}},
      {"--newer-than @1600000001 --exclude link", {"empty", "sub", "sub/b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    RunProgram({"/bin/rm", "-rf", tree_.l("copy")}, "/");
    const RunResult r = Sftpx(std::string("mirror ") + c.options + " " + tree_.r("src") + " copy");
    EXPECT_SUCCESS(r);
    std::vector<std::string> got;
    for (const auto& [path, content] : Tree(tree_.l("copy"))) got.push_back(path);
    EXPECT_EQ(got, c.moved);
  }
  // The same size with another time moves only without --size-only; excluded names stay.
  WriteFile(tree_.l("copy/sub/b"), Pattern(70000, 9));
  WriteFile(tree_.l("copy/link"), "not a link");
  RunResult r = Sftpx("mirror --size-only --delete --exclude link " + tree_.r("src") + " copy");
  EXPECT_SUCCESS(r);
  EXPECT_EQ(ReadFile(tree_.l("copy/sub/b")), Pattern(70000, 9));
  EXPECT_EQ(ReadFile(tree_.l("copy/link")), "not a link");
  r = Sftpx("mirror " + tree_.r("src") + " copy");
  EXPECT_SUCCESS(r);
  EXPECT_EQ(Tree(tree_.l("copy")), Tree(tree_.r("src")));
}

// Wrong words, a missing source and a target that is a file fail and change nothing.
TEST_P(MirrorTest, RefusesWhatItCannotMirror) {
  WriteFile(tree_.l("file"), "x");
  struct Case {
    std::string command;
    std::string message;
  };
  const Case cases[] = {
      {"mirror", "usage: mirror [-R]"},
      {"mirror --bogus " + tree_.r("src"), "unknown option --bogus"},
      {"mirror --newer-than yesterday " + tree_.r("src"), "--newer-than takes"},
      {"mirror " + tree_.r("missing") + " x", "mirror \"" + tree_.r("missing") + "\""},
      {"mirror " + tree_.r("src/a") + " x", "not a directory"},
      {"mirror " + tree_.r("src") + " file", "mirror \"file\": not a directory"},
      {"mirror .", "name the local directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const RunResult r = Sftpx(c.command);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(Tree(tree_.l()), (std::map<std::string, std::string>{{"file", "x"}}));
  }
}

std::string ServerName(const ::testing::TestParamInfo<Server>& info) { return info.param.name; }
INSTANTIATE_TEST_SUITE_P(Servers, MirrorTest, ::testing::ValuesIn(kServers), ServerName);

// ---- a hostile server ------------------------------------------------------------------------

// Every name of the server's stays inside the local directory: names that climb or hold a
// '/' or a NUL byte are skipped, a name listed twice (a link that climbs out, and a directory)
// is taken once, and nothing is written through the link, this run or the next. The names
// reach the terminal escaped.
TEST(ScriptedServer, MirrorKeepsEveryNameInsideTheLocalDirectory) {
  TempTree tree;
  mkdir((tree.root() + "/outside").c_str(), 0755);
  struct Case {
    const char* dir;
    std::map<std::string, std::string> tree;  // of the local directory after the run
  };
  const Case cases[] = {
      {"/d", {{"ok", "content of /d/ok\n"}, {"sub", "<dir>"}, {"sub/fine", "content of /d/sub/fine\n"}}},
      {"/nul", {{"a", "content of /nul/a\n"}}},
      {"/m", {}},  // which of the two "twice" comes first is the sort's
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    for (int run = 0; run < 2; ++run) {
      const RunResult r = RunProgram({SFTPX_BINARY, "-q", "-D", SCRIPTED_SERVER, "-c",
                                      std::string("mirror ") + c.dir + " copy"},
                                     tree.l());
      EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
      EXPECT_EQ(Tree(tree.root() + "/outside"), (std::map<std::string, std::string>{}));
      EXPECT_EQ(Tree(tree.r()), (std::map<std::string, std::string>{}));
    }
    std::map<std::string, std::string> got = Tree(tree.l("copy"));
    if (c.tree.empty()) {  // /m: its file, and "twice" as one or the other, inside
      EXPECT_EQ(got.at("f"), "content of /m/f\n");
      EXPECT_TRUE(got.at("twice") == "<link>" || got.count("twice/passwd") == 1) << got.size();
    } else {
      EXPECT_EQ(got, c.tree);
    }
    RunProgram({"/bin/rm", "-rf", tree.l("copy")}, "/");
  }
  // Sixty-four levels, and no further.
  const RunResult r = RunProgram({SFTPX_BINARY, "-q", "-D", SCRIPTED_SERVER, "-c",
                                  "mirror /loop copy"}, tree.l());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("more than 64 levels"), std::string::npos) << r.err;
}

// ---- --retry -------------------------------------------------------------------------------

// The failing server dies after 60 READs (1966080 bytes of its 4 MiB file): each reconnect
// goes on from the last byte that arrived, a batch has three by default, and a limit reached
// exits 1 with what was copied. --retry 0 is the lost connection of old.
TEST(FailingServer, RetryGoesOnFromTheCutUntilTheLimit) {
  struct Case {
    std::vector<std::string> options;
    int status;
    unsigned long long size;
    const char* message;
  };
  const Case cases[] = {
      {{}, 0, 4194304, "connection closed; reconnecting (2 of 3)"},
      {{"-o", "Retry=1"}, 1, 3932160, "connection closed; 3932160 of 4194304 bytes copied"},
      {{"--retry", "0"}, 255, 1966080, "connection closed; 1966080 of 4194304 bytes copied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.empty() ? "default" : c.options.back());
    TempTree tree;
    std::vector<std::string> argv = {"/usr/bin/timeout", "-s", "KILL", "60", SFTPX_BINARY, "-D",
                                     std::string(FAILING_SERVER) + " exit 60 " + tree.root() + "/pid"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.insert(argv.end(), {"-c", "get /f"});
    const RunResult r = RunProgram(argv, tree.l());
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(tree.l("f")), std::string(c.size, 'x'));
    if (c.status == 0) {
      EXPECT_NE(r.out.find("get: 2 reconnects, 4194304 bytes"), std::string::npos) << r.out;
    }
  }
}

// A reconnect goes on only with the file the download was planned for: the new server tells
// another size, and the get fails, saying so, with the copy the first connection made.
TEST(FailingServer, RetryDoesNotGoOnWithAnotherFile) {
  TempTree tree;
  const RunResult r = RunProgram({"/usr/bin/timeout", "-s", "KILL", "60", SFTPX_BINARY, "-D",
                                  std::string(FAILING_SERVER) + " exitother 60 " + tree.root() +
                                      "/pid",
                                  "-c", "get /f"},
                                 tree.l());
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("the remote file changed while the connection was down"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(ReadFile(tree.l("f")), std::string(1966080, 'x'));
}

// ---- --retry over sshd, through a proxy that cuts the connection -----------------------------

class CutConnection : public ::testing::Test {
protected:
  void SetUp() override {
    port_ = std::getenv("SFTPX_TEST_SSH_PORT") ? std::getenv("SFTPX_TEST_SSH_PORT") : "";
    key_ = std::getenv("SFTPX_TEST_SSH_KEY") ? std::getenv("SFTPX_TEST_SSH_KEY") : "";
    if (port_.empty() || key_.empty()) GTEST_SKIP() << "no sshd for this run";
    const char* user = std::getenv("SFTPX_TEST_SSH_USER");
    login_ = std::string(user ? user : std::getenv("USER") ? std::getenv("USER") : "root") +
             "@127.0.0.1";
  }
  void TearDown() override { Stop(); }

  // A proxy that cuts its first connections after these many bytes each.
  std::string Proxy(const std::vector<unsigned long long>& cuts) {
    Stop();
    const std::string port_file = tree_.root() + "/proxy-port";
    unlink(port_file.c_str());
    unlink((port_file + ".log").c_str());
    proxy_ = fork();
    if (proxy_ == 0) {
      std::vector<std::string> words = {CUTTING_PROXY, port_file, port_};
      for (unsigned long long c : cuts) words.push_back(std::to_string(c));
      std::vector<char*> args;
      for (std::string& w : words) args.push_back(&w[0]);
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    for (int i = 0; i < 500 && !Exists(port_file); ++i) usleep(10000);
    const std::string port = ReadFile(port_file);
    return port.substr(0, port.find('\n'));
  }
  // The bytes that crossed the proxy's connections that have ended.
  unsigned long long Crossed() {
    std::istringstream in(ReadFile(tree_.root() + "/proxy-port.log"));
    unsigned long long total = 0, n = 0;
    while (in >> n) total += n;
    return total;
  }
  void Stop() {
    if (proxy_ <= 0) return;
    kill(proxy_, SIGKILL);
    waitpid(proxy_, nullptr, 0);
    proxy_ = -1;
  }
  RunResult Sftpx(const std::string& port, const std::string& commands) {
    return RunProgram({"/usr/bin/timeout", "-s", "KILL", "300", SFTPX_BINARY, "-q", "-P", port,
                       "-i", key_, "-o", "StrictHostKeyChecking=no", "-o",
                       "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-b", "-",
                       login_ + ":" + tree_.r()},
                      tree_.l(), commands);
  }

  std::string port_, key_, login_;
  pid_t proxy_ = -1;
  TempTree tree_;
};

// A 256 MiB get and put (split over four channels), a get -r of 200 files and a mirror, each
// cut twice: every copy is whole at the end, and the end line counts the reconnects. A split
// get keeps what arrived of each range: little more than the file crosses the connections.
TEST_F(CutConnection, EachCommandGoesOnAfterTwoCuts) {
  const size_t big = 256u << 20;
  WriteFile(tree_.r("big"), Pattern(big, 21));
  WriteFile(tree_.l("up"), Pattern(big, 22));
  mkdir(tree_.r("many").c_str(), 0755);
  for (int d = 0; d < 10; ++d) {
    const std::string dir = "many/d" + std::to_string(d);
    mkdir(tree_.r(dir).c_str(), 0755);
    for (int f = 0; f < 20; ++f)
      WriteFile(tree_.r(dir + "/f" + std::to_string(f)), Pattern(65536 + 97 * f, 100 * d + f));
  }
  struct Case {
    const char* command;
    unsigned long long cut;  // bytes of each of the first two connections
    const char* end;         // what the end line holds
  };
  const Case cases[] = {
      {"get big down", 90u << 20, "get: 2 reconnects, 268435456 bytes"},
      {"put up", 90u << 20, "put: 2 reconnects, 268435456 bytes"},
      {"get -r many tree", 5u << 20, "get: 2 reconnects"},
      {"mirror many copy", 5u << 20, "Moved 200 files (13291500 bytes), 0 skipped, 0 deleted, 2 reconnects"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string port = Proxy({c.cut, c.cut});
    const RunResult r = Sftpx(port, std::string(c.command) + "\n");
    EXPECT_SUCCESS(r);
    EXPECT_NE(r.out.find(c.end), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("reconnecting (2 of 3)"), std::string::npos) << r.err;
    Stop();
    if (std::string(c.command) == "get big down") {
      EXPECT_LT(Crossed(), big + big / 16);
    }
  }
  EXPECT_TRUE(SameFiles(tree_.r("big"), tree_.l("down")));
  EXPECT_TRUE(SameFiles(tree_.l("up"), tree_.r("up")));
  EXPECT_EQ(Tree(tree_.l("tree")), Tree(tree_.r("many")));
  EXPECT_EQ(Tree(tree_.l("copy")), Tree(tree_.r("many")));
}

// Cut at every connection: the limit is reached, exit 1, and the bytes copied are told; the
// split download's copy is cut back to its whole prefix, holes and all.
TEST_F(CutConnection, LimitReachedExitsOneWithTheBytesCopied) {
  WriteFile(tree_.r("big"), Pattern(64u << 20, 23));
  const std::string port = Proxy({8u << 20, 8u << 20, 8u << 20});
  const RunResult r = RunProgram({"/usr/bin/timeout", "-s", "KILL", "120", SFTPX_BINARY, "-q",
                                  "--retry", "2", "-P", port, "-i", key_, "-o",
                                  "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                  "-o", "LogLevel=ERROR", login_ + ":" + tree_.r("big")},
                                 tree_.l());
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("of 67108864 bytes copied; the partial file is kept"), std::string::npos) << r.err;
  const std::string copy = ReadFile(tree_.l("big"));
  EXPECT_GT(copy.size(), 0u);
  EXPECT_EQ(copy, ReadFile(tree_.r("big")).substr(0, copy.size()));
}

}  // namespace
