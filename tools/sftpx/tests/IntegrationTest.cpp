// sftpx against real servers: OpenSSH's sftp-server (version 3), Green End's gesftpserver asked
// for versions 3 and 4, a scripted server, and sshd when the test run provides one.
// Each test works in a fresh directory tree that the server and the client share: "r" is the
// remote side, "l" the local side and sftpx's working directory.
#include <gtest/gtest.h>

#include "TestPrograms.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <ctime>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace sftpx_test;

struct Server {
  const char* name;
  const char* program;
  const char* ask_version;
  unsigned version;  // what the server settles on
};

const Server kServers[] = {
    {"OpenSsh", "/usr/lib/openssh/sftp-server", "4", 3},
    {"GreenEndV3", "/usr/libexec/gesftpserver", "3", 3},
    {"GreenEndV4", "/usr/libexec/gesftpserver", "4", 4},
};

class ServerTest : public ::testing::TestWithParam<Server> {
protected:
  void SetUp() override {
    if (access(GetParam().program, X_OK) != 0)
      GTEST_SKIP() << GetParam().program << " is not installed";
    ASSERT_FALSE(tree_.root().empty());
  }

  // Runs the commands in one session, cut at ';' as -c does.
  RunResult Sftpx(const std::string& commands, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {SFTPX_BINARY, "-q", "-D", GetParam().program,
                                     "--sftp-version", GetParam().ask_version};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), {"-c", commands});
    return RunProgram(argv, tree_.l());
  }

  TempTree tree_;
};

std::string ServerName(const ::testing::TestParamInfo<Server>& info) { return info.param.name; }
void PrintTo(const Server& s, std::ostream* os) { *os << s.name; }

#define EXPECT_SUCCESS(r) EXPECT_EQ((r).status, 0) << "stdout:\n" << (r).out << "stderr:\n" << (r).err

TEST_P(ServerTest, NegotiatesTheExpectedVersion) {
  const RunResult r = Sftpx("version");
  EXPECT_SUCCESS(r);
  EXPECT_EQ(r.out, "SFTP protocol version " + std::to_string(GetParam().version) + "\n");
}

// Sizes on both sides of the 32768-byte block, of the 16-request batch and of the 31-request
// window.
TEST_P(ServerTest, PutAndGetKeepEveryByteAroundBlockMultiples) {
  const size_t sizes[] = {0,          1,          32767,      32768,          32769,
                          65535,      65536,      16 * 32768 - 1, 16 * 32768, 16 * 32768 + 1,
                          31 * 32768, 31 * 32768 + 1, 47 * 32768 + 5, (3u << 20) + 7};
  std::string commands;
  for (size_t size : sizes) {
    const std::string name = "f" + std::to_string(size);
    WriteFile(tree_.l(name), Pattern(size, static_cast<unsigned>(size)));
    commands += "put " + name + " " + tree_.r(name) + "; get " + tree_.r(name) + " " + name +
                ".back; ";
  }
  const RunResult r = Sftpx(commands);
  EXPECT_SUCCESS(r);
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string name = "f" + std::to_string(size);
    EXPECT_TRUE(SameFiles(tree_.l(name), tree_.r(name)));
    EXPECT_TRUE(SameFiles(tree_.l(name), tree_.l(name + ".back")));
  }
}

TEST_P(ServerTest, LargeFileCrossesBothWaysIntact) {
  const size_t size = (256u << 20) + 12345;
  {
    std::ofstream f(tree_.l("large"), std::ios::binary);
    for (size_t done = 0; done < size;) {
      const size_t n = std::min<size_t>(4 << 20, size - done);
      const std::string slice = Pattern(n, static_cast<unsigned>(done >> 20));
      f.write(slice.data(), static_cast<std::streamsize>(n));
      done += n;
    }
  }
  const RunResult r =
      Sftpx("put large " + tree_.r("large") + "; get " + tree_.r("large") + " large.back");
  EXPECT_SUCCESS(r);
  EXPECT_TRUE(SameFiles(tree_.l("large"), tree_.r("large")));
  EXPECT_TRUE(SameFiles(tree_.l("large"), tree_.l("large.back")));
}

// The wide window (blocks up to 256 KiB within the server's limits, 64 requests), a narrow one
// of odd blocks, and files in ranges over several channels, given for the session or for the
// command: sizes on both sides of the wide block, of OpenSSH's max-read-length, of a full
// window, and of the ranges' ends. Files below 2 MiB are not split.
TEST_P(ServerTest, WideWindowAndSplitTransfersKeepEveryByte) {
  const size_t wide = 256 << 10, limit = wide - 1024;
  const size_t sizes[] = {1,        limit - 1,      limit,          limit + 1,      wide - 1,
                          wide,     wide + 1,       64 * limit + 1, 64 * wide - 1,  (3u << 20) - 1,
                          (3u << 20) + 2};
  struct Case {
    std::vector<std::string> options;
    const char* flag;  // of get and put
  };
  const Case cases[] = {
      {{}, ""},
      {{"-B", "100000", "-R", "5"}, ""},
      {{"-n", "3"}, ""},
      {{}, "-n 4 "},
  };
  for (size_t c = 0; c < std::size(cases); ++c) {
    SCOPED_TRACE(c);
    std::string commands;
    for (size_t size : sizes) {
      const std::string name = "c" + std::to_string(c) + "-" + std::to_string(size);
      WriteFile(tree_.l(name), Pattern(size, static_cast<unsigned>(size + c)));
      commands += std::string("put ") + cases[c].flag + name + " " + tree_.r(name) + "; get " +
                  cases[c].flag + tree_.r(name) + " " + name + ".back; ";
    }
    const RunResult r = Sftpx(commands, cases[c].options);
    EXPECT_SUCCESS(r);
    for (size_t size : sizes) {
      SCOPED_TRACE(size);
      const std::string name = "c" + std::to_string(c) + "-" + std::to_string(size);
      EXPECT_TRUE(SameFiles(tree_.l(name), tree_.r(name)));
      EXPECT_TRUE(SameFiles(tree_.l(name), tree_.l(name + ".back")));
    }
  }
}

// A split download over an older, longer local file leaves exactly the remote bytes; resumed,
// it splits what is left.
TEST_P(ServerTest, SplitGetReplacesALongerFileAndResumes) {
  const std::string data = Pattern((5u << 20) + 3, 5);
  WriteFile(tree_.r("f"), data);
  WriteFile(tree_.l("f"), Pattern((9u << 20) + 1, 6));
  WriteFile(tree_.l("g"), data.substr(0, (1u << 20) + 5));
  const RunResult r = Sftpx("get -n 3 " + tree_.r("f") + "; get -a -n 3 " + tree_.r("f") + " g");
  EXPECT_SUCCESS(r);
  EXPECT_TRUE(SameFiles(tree_.r("f"), tree_.l("f")));
  EXPECT_TRUE(SameFiles(tree_.r("f"), tree_.l("g")));
}

// The partial copies start with a marked byte: a resume that rewrote the file from the start
// would lose the mark, one that appended at the wrong offset would change the length.
TEST_P(ServerTest, ResumeContinuesAtTheSizeOfThePartialCopy) {
  const std::string content = Pattern(5 * 32768 + 333, 7);
  std::string marked = content;
  marked[0] = static_cast<char>(~marked[0]);

  WriteFile(tree_.l("up"), content);
  WriteFile(tree_.r("up"), marked.substr(0, 70001));
  WriteFile(tree_.r("down"), content);
  WriteFile(tree_.l("down"), marked.substr(0, 32768));
  const RunResult r = Sftpx("put -a up " + tree_.r("up") + "; get -a " + tree_.r("down") + " down");
  EXPECT_SUCCESS(r);
  EXPECT_EQ(ReadFile(tree_.r("up")), marked.substr(0, 70001) + content.substr(70001));
  EXPECT_EQ(ReadFile(tree_.l("down")), marked.substr(0, 32768) + content.substr(32768));

  // Complete copies are left alone; a partial copy longer than its source is an error.
  const RunResult again = Sftpx("put -a up " + tree_.r("up") + "; get -a " + tree_.r("down") + " down");
  EXPECT_SUCCESS(again);
  WriteFile(tree_.l("short"), "abc");
  WriteFile(tree_.r("short"), "abcdef");
  const RunResult longer = Sftpx("put -a short " + tree_.r("short"));
  EXPECT_EQ(longer.status, 1);
  EXPECT_NE(longer.err.find("larger"), std::string::npos) << longer.err;
  EXPECT_EQ(ReadFile(tree_.r("short")), "abcdef");
}

// The local side of a text transfer has CR LF line ends; these servers' side has LF. Line ends
// sit on both sides of the 32768-byte chunk boundaries, the CR of one at the very end of a chunk.
TEST_P(ServerTest, TextModeConvertsLineEndsBothWays) {
  std::string lf, crlf;
  const size_t line_lengths[] = {32767, 0, 10, 32768 - 13, 1, 40000, 3};
  for (size_t n : line_lengths) {
    const std::string line(n, 'x');
    lf += line + "\n";
    crlf += line + "\r\n";
  }
  lf += "last line without an end";
  crlf += "last line without an end";
  WriteFile(tree_.l("text.crlf"), crlf);
  WriteFile(tree_.r("text.lf"), lf);
  const RunResult r =
      Sftpx("put -t text.crlf " + tree_.r("up.txt") + "; get -t " + tree_.r("text.lf") + " down.txt");
  EXPECT_SUCCESS(r);
  EXPECT_TRUE(ReadFile(tree_.r("up.txt")) == lf) << "upload differs";
  EXPECT_TRUE(ReadFile(tree_.l("down.txt")) == crlf) << "download differs";
}

TEST_P(ServerTest, LongListingShowsTypesSizesAndLinks) {
  mkdir(tree_.r("dir").c_str(), 0755);
  mkdir(tree_.r("dir/sub").c_str(), 0750);
  WriteFile(tree_.r("dir/file"), "12345");
  chmod(tree_.r("dir/file").c_str(), 0640);
  WriteFile(tree_.r("dir/.hidden"), "h");
  ASSERT_EQ(symlink("file", tree_.r("dir/to-file").c_str()), 0);
  ASSERT_EQ(symlink("sub", tree_.r("dir/to-dir").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", tree_.r("dir/dangling").c_str()), 0);

  const RunResult r = Sftpx("ls -l " + tree_.r("dir") + "; ls " + tree_.r("dir") +
                            "; ls -a " + tree_.r("dir") + "/*i*; cd " + tree_.r("dir") + "; ls -1 -a");
  EXPECT_SUCCESS(r);
  std::map<std::string, std::string> lines;  // name -> its long listing line
  std::vector<std::string> short_names;
  std::istringstream out(r.out);
  std::string line;
  while (std::getline(out, line)) {
    if (line.size() > 11 && line[10] == ' ') {
      const std::string name = line.substr(line.rfind(' ') + 1);
      lines[name.substr(name.rfind('/') + 1)] = line;
    } else {
      short_names.push_back(line);
    }
  }
  ASSERT_EQ(lines.count("file"), 1u) << r.out;
  EXPECT_EQ(lines["file"].substr(0, 10), "-rw-r-----");
  EXPECT_NE(lines["file"].find(" 5 "), std::string::npos) << lines["file"];
  EXPECT_EQ(lines["sub"].substr(0, 10), "drwxr-x---") << r.out;
  // Links show as links with their own attributes: the size is that of the target's name; one
  // whose target is missing is listed all the same.
  EXPECT_EQ(lines["to-file"].substr(0, 1), "l") << r.out;
  EXPECT_NE(lines["to-file"].find(" 4 "), std::string::npos) << lines["to-file"];
  EXPECT_EQ(lines["to-dir"].substr(0, 1), "l") << r.out;
  EXPECT_EQ(lines["dangling"].substr(0, 1), "l") << r.out;
  EXPECT_EQ(lines.count(".hidden"), 0u) << "dot files need -a";
  // Short listings are sorted; of a named directory they show the names under it. A pattern
  // matches dot files only when it starts with a dot, -a or not.
  const std::string d = tree_.r("dir") + "/";
  EXPECT_EQ(short_names,
            (std::vector<std::string>{d + "dangling", d + "file", d + "sub", d + "to-dir",
                                      d + "to-file", d + "dangling", d + "file", d + "to-dir",
                                      d + "to-file", ".", "..", ".hidden", "dangling", "file",
                                      "sub", "to-dir", "to-file"}))
      << r.out;
  // The dangling link is a name that rm takes.
  EXPECT_SUCCESS(Sftpx("rm " + tree_.r("dir/dangling")));
  EXPECT_FALSE(Exists(tree_.r("dir/dangling")));
}

TEST_P(ServerTest, PathCommandsChangeTheRemoteTree) {
  WriteFile(tree_.r("old"), "moved");
  WriteFile(tree_.r("victim"), "x");
  WriteFile(tree_.r("keep"), "not truncated");
  mkdir(tree_.r("gone").c_str(), 0755);
  WriteFile(tree_.r("mode"), "m");
  chmod(tree_.r("mode").c_str(), 0644);
  WriteFile(tree_.r("junk1"), "1");
  WriteFile(tree_.r("junk2"), "2");

  const RunResult r = Sftpx("cd " + tree_.r() + "; pwd; mkdir made; mkdir made/deeper; rmdir gone; "
                            "rename old new; rm victim; rm junk*; chmod 600 mode; touch empty; "
                            "touch keep; realpath made/deeper/../..; cd made; pwd; cd ..; "
                            "lcd " + tree_.root() + "; lpwd; get new got");
  EXPECT_SUCCESS(r);
  EXPECT_EQ(r.out, "Remote working directory: " + tree_.r() + "\n" + tree_.r() + "\n" +
                       "Remote working directory: " + tree_.r("made") + "\n" +
                       "Local working directory: " + tree_.root() + "\n");
  struct stat st;
  EXPECT_TRUE(stat(tree_.r("made/deeper").c_str(), &st) == 0 && S_ISDIR(st.st_mode));
  EXPECT_FALSE(Exists(tree_.r("gone")));
  EXPECT_FALSE(Exists(tree_.r("old")));
  EXPECT_EQ(ReadFile(tree_.r("new")), "moved");
  EXPECT_FALSE(Exists(tree_.r("victim")));
  EXPECT_FALSE(Exists(tree_.r("junk1")) || Exists(tree_.r("junk2")));
  ASSERT_EQ(stat(tree_.r("mode").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat(tree_.r("empty").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(ReadFile(tree_.r("keep")), "not truncated");
  EXPECT_EQ(ReadFile(tree_.root() + "/got"), "moved");
}

// "--" ends the options of every command, so that a path may start with '-'.
TEST_P(ServerTest, DoubleDashComesBeforeAPathThatLooksLikeAnOption) {
  WriteFile(tree_.r("-f"), "dash");
  WriteFile(tree_.r("-x"), "x");
  const RunResult r = Sftpx("cd " + tree_.r() + "; mkdir -- -d; cd -- -d; cd ..; touch -- -d/-t; "
                            "rename -- -f -g; symlink -- -g -l; realpath -- -l; rm -- -x; "
                            "rm -- -d/-t; rmdir -- -d; "
                            "lmkdir -- -m; lcd -- -m; get -- -g");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, tree_.r("-g") + "\n") << r.err;
  EXPECT_EQ(ReadFile(tree_.r("-g")), "dash");
  EXPECT_FALSE(Exists(tree_.r("-x")) || Exists(tree_.r("-f")) || Exists(tree_.r("-d")));
  EXPECT_EQ(ReadFile(tree_.l("-m/-g")), "dash");
}

// The destination's open empties it: cp onto its own source, by another name or through a link,
// emptied the file and said nothing. It is refused; other copies, new or over a file, go on.
TEST_P(ServerTest, CopyOntoItsOwnSourceIsRefused) {
  if (std::string(GetParam().name) != "OpenSsh") GTEST_SKIP() << "copy-data is OpenSSH's";
  WriteFile(tree_.r("f"), "data");
  WriteFile(tree_.r("other"), "other");
  mkdir(tree_.r("sub").c_str(), 0755);
  symlink("f", tree_.r("lnk").c_str());
  for (const char* copy : {"cp f ./f", "cp f lnk", "cp f sub/../f", "cp lnk f", "copy f .//f"}) {
    SCOPED_TRACE(copy);
    const RunResult r = Sftpx("cd " + tree_.r() + "; " + copy);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("the destination is the same file"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(tree_.r("f")), "data");
  }
  EXPECT_SUCCESS(Sftpx("cd " + tree_.r() + "; cp f new; cp f other; cp lnk sub/f"));
  EXPECT_EQ(ReadFile(tree_.r("new")), "data");
  EXPECT_EQ(ReadFile(tree_.r("other")), "data");
  EXPECT_EQ(ReadFile(tree_.r("sub/f")), "data");
}

TEST_P(ServerTest, PutWithPreserveSetsTheRemoteTimeAndMode) {
  WriteFile(tree_.l("dated"), "d");
  chmod(tree_.l("dated").c_str(), 0604);
  const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, tree_.l("dated").c_str(), times, 0), 0);
  const RunResult r = Sftpx("put -p dated " + tree_.r("dated") + "; get -p " + tree_.r("dated") +
                            " back");
  EXPECT_SUCCESS(r);
  for (const std::string& path : {tree_.r("dated"), tree_.l("back")}) {
    SCOPED_TRACE(path);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000000);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
  }
}

// Each failing command is named with its path; the batch stops at it unless it has a '-'.
TEST_P(ServerTest, FailuresNameTheOperationAndStopTheBatch) {
  WriteFile(tree_.r("file"), "f");
  mkdir(tree_.r("dir").c_str(), 0755);
  WriteFile(tree_.l("keep"), "local data");
  struct Case {
    std::string command;
    std::string message;  // what stderr must hold
  };
  const Case cases[] = {
      {"rm " + tree_.r("missing"), "rm \"" + tree_.r("missing") + "\""},
      {"rmdir " + tree_.r("missing"), "rmdir \"" + tree_.r("missing") + "\""},
      {"mkdir " + tree_.r("dir"), "mkdir \"" + tree_.r("dir") + "\""},
      {"rename " + tree_.r("missing") + " " + tree_.r("x"), "rename \"" + tree_.r("missing") + "\""},
      {"chmod 644 " + tree_.r("missing"), "chmod \"" + tree_.r("missing") + "\""},
      {"chmod 9z " + tree_.r("file"), "not an octal mode"},
      {"cd " + tree_.r("file"), "Not a directory"},
      {"ls " + tree_.r("missing"), "ls \"" + tree_.r("missing") + "\""},
      {"get " + tree_.r("missing") + " keep", "get \"" + tree_.r("missing") + "\""},
      {"get " + tree_.r("dir"), "is a directory"},
      {"put missing " + tree_.r("x"), "put \"missing\": No such file or directory"},
      {"put keep " + tree_.r("nodir/x"), "put \"" + tree_.r("nodir/x") + "\""},
      {"frobnicate", "unknown command \"frobnicate\""},
      {"get " + tree_.r("file") + " /dev/full", "writing \"/dev/full\": No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const RunResult r = Sftpx(c.command + "; mkdir " + tree_.r("after"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(Exists(tree_.r("after"))) << "the batch went on";
  }
  // A download that cannot open its remote file leaves the local file as it was.
  EXPECT_EQ(ReadFile(tree_.l("keep")), "local data");

  const RunResult ignored = Sftpx("-rm " + tree_.r("missing") + "; mkdir " + tree_.r("after"));
  EXPECT_SUCCESS(ignored);
  EXPECT_TRUE(Exists(tree_.r("after")));

  // A download stopped by a local failure, with many reads still out, leaves the session in
  // step for the next transfer.
  WriteFile(tree_.r("big"), Pattern(2 << 20, 5));
  const RunResult refused =
      Sftpx("-get " + tree_.r("big") + " /dev/full; get " + tree_.r("big") + " big");
  EXPECT_SUCCESS(refused);
  EXPECT_TRUE(SameFiles(tree_.r("big"), tree_.l("big")));
}

// A request above 256 KiB makes a server drop the connection (OpenSSH's sftp-server does): a
// path that long is refused before it is sent, and the session goes on.
TEST_P(ServerTest, PathTooLongForARequestIsRefusedLocally) {
  WriteFile(tree_.l("keep"), "k");
  const std::string longer = tree_.r(std::string(300 << 10, 'a'));
  const std::string half = tree_.r(std::string(150 << 10, 'b'));
  const std::string commands[] = {
      "ls " + longer,       "cd " + longer,          "mkdir " + longer,
      "rmdir " + longer,    "rm " + longer,          "chmod 600 " + longer,
      "touch " + longer,    "get " + longer + " x",  "put keep " + longer,
      "rename " + half + " " + half + "c",
  };
  std::string batch;
  for (const std::string& c : commands) batch += "@-" + c + "\n";
  batch += "pwd\n";
  WriteFile(tree_.root() + "/batch", batch);  // too long for an argument, too much for a pipe
  const RunResult r = RunProgram({SFTPX_BINARY, "-q", "-D", GetParam().program, "--sftp-version",
                                  GetParam().ask_version, "-b", tree_.root() + "/batch"},
                                 tree_.l());
  EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000);
  EXPECT_NE(r.out.find("Remote working directory"), std::string::npos) << "the session ended";
  size_t refused = 0;
  for (size_t at = r.err.find("path too long"); at != std::string::npos;
       at = r.err.find("path too long", at + 1))
    ++refused;
  EXPECT_EQ(refused, std::size(commands));
}

TEST_P(ServerTest, RecursiveGetAndPutCopyWholeTrees) {
  const std::map<std::string, std::string> files = {
      {"top", Pattern(100000, 1)},          {"a/one", "1"},
      {"a/b/two", Pattern(32768 * 3, 2)},   {"a/b/c/three", ""},
      {"z", Pattern(40 * 32768 + 1, 3)},
  };
  mkdir(tree_.l("src").c_str(), 0755);
  for (const char* d : {"src/a", "src/a/b", "src/a/b/c", "src/empty"})
    mkdir(tree_.l(d).c_str(), 0755);
  for (const auto& [name, content] : files) WriteFile(tree_.l("src/" + name), content);
  // Links to directories are not followed (a loop would never end).
  ASSERT_EQ(symlink("..", tree_.l("src/a/loop").c_str()), 0);

  const RunResult r =
      Sftpx("put -r src " + tree_.r("copy") + "; get -r " + tree_.r("copy") + " back");
  EXPECT_SUCCESS(r);
  std::map<std::string, std::string> expected = Tree(tree_.l("src"));
  expected.erase("a/loop");
  EXPECT_EQ(Tree(tree_.r("copy")), expected);
  EXPECT_EQ(Tree(tree_.l("back")), expected);
  EXPECT_NE(r.err.find("a link to a directory is not followed"), std::string::npos) << r.err;

  // A pattern fetches several files at once into a local directory.
  mkdir(tree_.l("some").c_str(), 0755);
  const RunResult glob = Sftpx("get " + tree_.r("copy") + "/* some");
  EXPECT_EQ(glob.status, 1) << "the directories among the matches need -r";
  EXPECT_EQ(Digest(ReadFile(tree_.l("some/top"))), Digest(files.at("top")));
  EXPECT_EQ(Digest(ReadFile(tree_.l("some/z"))), Digest(files.at("z")));
}

// A quoted or escaped glob character is part of a name, as in OpenSSH's sftp.
// The same batch through OpenSSH's sftp and through sftpx, against the same server: where the
// formats are meant to match (ls in its views and orders, the dates of old, recent and future
// files, df's columns, lumask, pwd), the output is the same line for line. OpenSSH's sftp
// speaks version 3 only.
TEST_P(ServerTest, OutputMatchesOpenSshSftp) {
  if (GetParam().version != 3) GTEST_SKIP() << "OpenSSH's sftp speaks version 3";
  if (access("/usr/bin/sftp", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/sftp";
  mkdir(tree_.r("dir").c_str(), 0755);
  mkdir(tree_.r("dir/sub").c_str(), 0750);
  const std::time_t now = std::time(nullptr);
  struct File {
    const char* name;
    size_t size;
    std::time_t mtime;
  };
  const File files[] = {{"old", 10, 1234567890},    {"recent", 2000, now - 3600},
                        {"future", 300, now + 30 * 86400}, {".hidden", 1, now - 7200},
                        {"big", 3u << 20, now - 10}};
  for (const File& f : files) {
    WriteFile(tree_.r(std::string("dir/") + f.name), std::string(f.size, 'x'));
    const timespec times[2] = {{f.mtime, 0}, {f.mtime, 0}};
    utimensat(AT_FDCWD, tree_.r(std::string("dir/") + f.name).c_str(), times, 0);
  }
  ASSERT_EQ(symlink("recent", tree_.r("dir/link").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", tree_.r("dir/dangling").c_str()), 0);
  const timespec times[2] = {{now - 86400, 0}, {now - 86400, 0}};
  utimensat(AT_FDCWD, tree_.r("dir/sub").c_str(), times, 0);
  const std::string batch =
      "ls -l r/dir\nls -lh r/dir\nls -la r/dir\nls -1 r/dir\nls -1a r/dir\nls -lS r/dir\n"
      "ls -lt r/dir\nls -ltr r/dir\nls -1f r/dir\nls -l r/dir/old\nls -l r/dir/link\n"
      "ls -l r/dir/dangling\ncd r\nls -l dir\npwd\n"
      "lumask 027\nversion\ndf -i\n";
  WriteFile(tree_.root() + "/batch", batch);
  const RunResult theirs = RunProgram(
      {"/usr/bin/sftp", "-q", "-D", GetParam().program, "-b", tree_.root() + "/batch"},
      tree_.root());
  const RunResult ours =
      RunProgram({SFTPX_BINARY, "-q", "-D", GetParam().program, "--sftp-version", "3", "-b",
                  tree_.root() + "/batch"},
                 tree_.root());
  ASSERT_EQ(theirs.status, 0) << theirs.err;
  EXPECT_SUCCESS(ours);
  // The prompts differ in name only. df's numbers move with whatever else writes to the disk:
  // its lines are compared by their columns.
  const auto lines = [](std::string text, const char* prompt) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (line.compare(0, std::strlen(prompt), prompt) == 0)
        line = "prompt> " + line.substr(std::strlen(prompt));
      out.push_back(line);
    }
    return out;
  };
  std::vector<std::string> expected = lines(theirs.out, "sftp> ");
  std::vector<std::string> got = lines(ours.out, "sftpx> ");
  // The header of df, then its figures as columns of digits.
  const auto digits_only = [](std::vector<std::string>& v) {
    for (size_t i = 2; i < v.size(); ++i)
      if (v[i - 2] == "prompt> df -i")
        for (char& c : v[i]) c = std::isdigit(static_cast<unsigned char>(c)) ? '9' : c;
  };
  digits_only(expected);
  digits_only(got);
  EXPECT_EQ(got, expected) << "sftp:\n" << theirs.out << "sftpx:\n" << ours.out;
}

// The commands that OpenSSH's sftp has beyond the core ones, against each server: links, the
// atomic rename over an existing name, a server-side copy, owners, modes of links, "~", df.
// What a server does not offer fails with that reason and changes nothing.
TEST_P(ServerTest, LinkCopyOwnerAndSpaceCommands) {
  const bool openssh = std::string(GetParam().name) == "OpenSsh";
  const bool v4 = GetParam().version == 4;  // owners by name
  WriteFile(tree_.r("f"), "data");
  WriteFile(tree_.r("old"), "old");
  WriteFile(tree_.r("over"), "over");
  WriteFile(tree_.r("keep"), "keep");
  WriteFile(tree_.r("taken"), "taken");
  const RunResult r = Sftpx("cd " + tree_.r() +
                            "; ln f hard; ln -s f soft; symlink f soft2; rename old over; "
                            "-rename -l keep taken; chown " + std::string(v4 ? "daemon" : "1") +
                            " f; chgrp " + (v4 ? "bin" : "2") + " f; -cp f copy; "
                            "-chmod -h 700 soft; df; df -h " + tree_.r() + "; df -i; cd ~; pwd");
  struct stat a, b;
  ASSERT_EQ(stat(tree_.r("f").c_str(), &a), 0);
  ASSERT_EQ(stat(tree_.r("hard").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino) << r.err;
  char target[16] = {};
  EXPECT_EQ(readlink(tree_.r("soft").c_str(), target, sizeof target - 1), 1) << r.err;
  EXPECT_STREQ(target, "f");
  EXPECT_EQ(readlink(tree_.r("soft2").c_str(), target, sizeof target - 1), 1) << r.err;
  EXPECT_EQ(ReadFile(tree_.r("over")), "old");
  EXPECT_FALSE(Exists(tree_.r("old")));
  // -l is the plain SSH_FXP_RENAME, which does not replace.
  EXPECT_EQ(ReadFile(tree_.r("taken")), "taken");
  EXPECT_TRUE(Exists(tree_.r("keep")));
  if (getuid() == 0) {
    EXPECT_EQ(a.st_uid, 1u) << r.err;
    EXPECT_EQ(a.st_gid, 2u) << r.err;
  }
  // copy-data and lsetstat@openssh.com are OpenSSH's.
  if (openssh) {
    EXPECT_EQ(ReadFile(tree_.r("copy")), "data") << r.err;
    struct stat link;
    ASSERT_EQ(lstat(tree_.r("soft").c_str(), &link), 0);
    EXPECT_EQ(a.st_mode & 0777, 0644u) << "the target's mode changed";
  } else {
    EXPECT_FALSE(Exists(tree_.r("copy")));
    EXPECT_NE(r.err.find("cp \"" + tree_.r("f") + "\": Operation not supported by the server"),
              std::string::npos)
        << r.err;
  }
  // df in OpenSSH's columns, for the working directory and for a path.
  EXPECT_NE(r.out.find("        Size         Used        Avail       (root)    %Capacity\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("    Size     Used    Avail   (root)    %Capacity\n"), std::string::npos);
  EXPECT_NE(r.out.find("     Inodes        Used       Avail      (root)    %Capacity\n"),
            std::string::npos);
  // "~" is the login directory where the server cannot tell the home directory (see
  // HomeExpandsOnTheServer for one that can; OpenSSH's server can when the home exists).
  const passwd* pw = getpwuid(getuid());
  struct stat home;
  if (!openssh || pw == nullptr || stat(pw->pw_dir, &home) != 0) {
    EXPECT_NE(r.out.find("Remote working directory: " + tree_.l() + "\n"), std::string::npos)
        << r.out;
  }
}

// reget and reput resume, and say so; get -f and put -f flush the copy before it is closed.
TEST_P(ServerTest, ResumeCommandsAndFlushedTransfers) {
  const std::string content = Pattern(100000, 3);
  WriteFile(tree_.r("down"), content);
  WriteFile(tree_.l("down"), content.substr(0, 40000));
  WriteFile(tree_.l("up"), content);
  WriteFile(tree_.r("up"), content.substr(0, 50000));
  WriteFile(tree_.l("synced"), "synced");
  const RunResult r = RunProgram({SFTPX_BINARY, "-D", GetParam().program, "--sftp-version",
                                  GetParam().ask_version, "-c",
                                  "reget " + tree_.r("down") + " down; reput up " + tree_.r("up") +
                                      "; put -f synced " + tree_.r("synced") + "; get -fP " +
                                      tree_.r("synced") + " back"},
                                 tree_.l());
  EXPECT_SUCCESS(r);
  EXPECT_EQ(ReadFile(tree_.l("down")), content);
  EXPECT_EQ(ReadFile(tree_.r("up")), content);
  EXPECT_EQ(ReadFile(tree_.r("synced")), "synced");
  EXPECT_EQ(ReadFile(tree_.l("back")), "synced");
  EXPECT_NE(r.out.find("Resuming " + tree_.r("down") + " to down\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Resuming upload of up to " + tree_.r("up") + "\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Uploading synced to " + tree_.r("synced") + "\n"), std::string::npos);
}

// A failure says why in the server's words or by the meaning of its code, with the path.
TEST_P(ServerTest, FailuresSayWhy) {
  WriteFile(tree_.l("f"), "f");
  WriteFile(tree_.r("f"), "f");
  mkdir(tree_.r("dir").c_str(), 0755);
  WriteFile(tree_.r("dir/in"), "in");
  mkdir(tree_.r("empty").c_str(), 0755);
  struct Case {
    std::string command;
    std::string message;
  };
  const Case cases[] = {
      // Where the server says no more than "Failure", a look at the path tells why.
      {"rmdir " + tree_.r("dir"), "rmdir \"" + tree_.r("dir") + "\": Directory not empty"},
      {"rmdir " + tree_.r("f"), "rmdir \"" + tree_.r("f") + "\": Not a directory"},
      {"rm " + tree_.r("empty"), "rm \"" + tree_.r("empty") + "\": Is a directory"},
      {"rm " + tree_.r("missing"), "rm \"" + tree_.r("missing") + "\": No such file"},
      {"get " + tree_.r("missing"), "get \"" + tree_.r("missing") + "\": No such file"},
      {"ls " + tree_.r("missing"), "ls \"" + tree_.r("missing") + "\": No such file"},
      {"cd " + tree_.r("missing"), "cd \"" + tree_.r("missing") + "\": No such file"},
      {"put f " + tree_.r("missing/x"), "put \"" + tree_.r("missing/x") + "\": No such file"},
      {"rmdir " + tree_.r("missing"), "rmdir \"" + tree_.r("missing") + "\": No such file"},
      {"mkdir " + tree_.r("dir"), "mkdir \"" + tree_.r("dir") + "\": "},
      {"rename -l " + tree_.r("f") + " " + tree_.r("dir"), "rename \"" + tree_.r("f") + "\": "},
  };
  // Version 3 servers say "Failure" of a name that is taken, version 4 ones what it is.
  const char* exists = GetParam().version == 3 ? "already exists" : "exists";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const RunResult r = Sftpx(c.command);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    if (c.message.back() == ' ') {
      EXPECT_NE(r.err.find(exists), std::string::npos) << r.err;
    }
  }
}

TEST(LocalTree, LocalCommandsRunWithoutAShellBetween) {
  if (access("/usr/lib/openssh/sftp-server", X_OK) != 0) GTEST_SKIP();
  TempTree tree;
  WriteFile(tree.l("a b"), "1");
  WriteFile(tree.l("c.txt"), "2");
  WriteFile(tree.l("d.txt"), "3");
  WriteFile(tree.r("remote"), "remote file");
  const RunResult direct = RunProgram({"/bin/ls", "-l", "a b", "c.txt", "d.txt"}, tree.l());
  // lls takes its words as typed and quoted, and patterns as a shell would expand them;
  // "$(...)" is a name, not a command. "!" runs the user's shell, which does read it.
  const RunResult r = RunProgram(
      {SFTPX_BINARY, "-q", "-D", "/usr/lib/openssh/sftp-server", "-c",
       "lls -l 'a b' *.txt; lls '$(touch x)'; !echo \"shell $((1+2))\"; lumask 077; get " +
           tree.r("remote") + " got; lcd ~; lpwd"},
      tree.l());
  EXPECT_NE(r.out.find(direct.out), std::string::npos) << r.out;
  EXPECT_FALSE(Exists(tree.l("x")));
  EXPECT_NE(r.err.find("ls: cannot access '$(touch x)'"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("shell 3\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Local umask: 077\n"), std::string::npos) << r.out;
  struct stat st;
  ASSERT_EQ(stat(tree.l("got").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the local umask applies to what get creates";
  const char* home = std::getenv("HOME");
  if (home) {
    EXPECT_NE(r.out.find(std::string("Local working directory: ") + home), std::string::npos);
  }
}

// help and the README's command table name the same commands.
TEST(LocalTree, HelpAndTheReadmeListTheSameCommands) {
  if (access("/usr/lib/openssh/sftp-server", X_OK) != 0) GTEST_SKIP();
  TempTree tree;
  const RunResult r = RunProgram({SFTPX_BINARY, "-c", "help"}, tree.l());
  EXPECT_SUCCESS(r);
  const auto name = [](std::string word) { return word[0] == '!' ? std::string("!") : word; };
  std::set<std::string> help, readme;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == ' ' || line.compare(0, 9, "Available") == 0 ||
        line.compare(0, 6, "Prefix") == 0)
      continue;
    help.insert(name(line.substr(0, line.find(' '))));
  }
  // The command table is in the README's sftpx section, up to the next section of its rank.
  std::istringstream doc(ReadFile(SFTPX_README));
  bool in_sftpx = false;
  for (std::string line; std::getline(doc, line);) {
    if (line.compare(0, 3, "## ") == 0) in_sftpx = line == "## sftpx";
    if (!in_sftpx || line.compare(0, 3, "| `") != 0) continue;
    const std::string cell = line.substr(2, line.find(" |", 2) - 2);
    for (size_t at = cell.find('`'); at != std::string::npos; at = cell.find('`', at + 1)) {
      const size_t end = cell.find('`', at + 1);
      const std::string code = cell.substr(at + 1, end - at - 1);
      if (code.compare(0, 1, "-") != 0 && code != "...")
        readme.insert(name(code.substr(0, code.find(' '))));
      at = end;
    }
  }
  EXPECT_EQ(help, readme);
  for (const char* command : {"lls", "!", "reget", "reput", "df", "ln", "symlink", "chown",
                              "chgrp", "cp", "copy", "lumask", "rename"})
    EXPECT_EQ(help.count(command), 1u) << command;
}

TEST_P(ServerTest, QuotedGlobCharactersAreLiteral) {
  for (const char* name : {"star*", "starfish", "file[1]", "file1", "q?", "qx", "back\\slash"})
    WriteFile(tree_.r(name), name);
  const RunResult r = Sftpx("cd " + tree_.r() + "; rm 'star*'; rm \"file[1]\"; rm q\\?; " +
                            "rm 'back\\slash'; ls -1 *");
  EXPECT_SUCCESS(r);
  EXPECT_EQ(r.out, "file1\nqx\nstarfish\n");
  WriteFile(tree_.r("get*"), "literal");
  WriteFile(tree_.r("getaway"), "other");
  WriteFile(tree_.l("put*"), "mine");
  WriteFile(tree_.l("putaway"), "not mine");
  EXPECT_SUCCESS(Sftpx("cd " + tree_.r() + "; get 'get*'; put 'put*'"));
  EXPECT_EQ(Tree(tree_.l()), (std::map<std::string, std::string>{
                                 {"get*", "literal"}, {"put*", "mine"}, {"putaway", "not mine"}}));
  EXPECT_EQ(ReadFile(tree_.r("put*")), "mine");
  EXPECT_FALSE(Exists(tree_.r("putaway")));
}

// --json: each line of standard output one JSON object, read back by Python's json (which
// takes the \udcNN of a byte that is not UTF-8 back to the byte), with the members the schema
// names; nothing else on standard output.
TEST_P(ServerTest, JsonListingAndTransferSummary) {
  WriteFile(tree_.r("a\"b\n"), "12345");
  mkdir(tree_.r("dir").c_str(), 0755);
  chmod(tree_.r("a\"b\n").c_str(), 0644);  // whatever the umask
  chmod(tree_.r("dir").c_str(), 0755);
  ASSERT_EQ(symlink("a\"b\n", tree_.r("link").c_str()), 0);
  WriteFile(tree_.r("dir/f"), "123");
  const RunResult r = Sftpx("get " + tree_.r("a*") + " a; ls " + tree_.r() + "; mirror --dry-run " +
                                tree_.r("dir") + " " + tree_.l("m") + "; mirror " +
                                tree_.r("dir") + " " + tree_.l("m") + "; get " + tree_.r("*") +
                                " " + tree_.l(),
                            {"--json"});
  EXPECT_EQ(r.status, 1) << r.err;
  const std::string reader =
      "import json, os, sys\n"
      "for line in sys.stdin:\n"
      "    o = json.loads(line)\n"
      "    if o.get('command', '').startswith('mirror'):\n"
      "        print(o['command'], o['ok'], o['dry_run'], o['moved'], o['bytes'], o['reconnects'])\n"
      "    elif 'command' in o:\n"
      "        print(o['command'], o['ok'], o['files'], o['bytes'], type(o['seconds']).__name__,\n"
      "              [(os.path.basename(e['path']), e['reason']) for e in o['errors']])\n"
      "    else:\n"
      "        assert o['path'] == os.path.join(sys.argv[1], o['name'])\n"
      "        print(repr(o['name']), o['type'], repr(o['link_target']),\n"
      "              o['size'] if o['type'] != 'directory' else '-',\n"
      "              oct(o['mode']), type(o['mtime']).__name__, sorted(o))\n";
  TempTree scratch;
  WriteFile(scratch.root() + "/read.py", reader);
  const RunResult parsed =
      RunProgram({"/usr/bin/python3", scratch.root() + "/read.py", tree_.r()}, tree_.l(), r.out);
  EXPECT_EQ(parsed.status, 0) << parsed.err << r.out;
  const std::string keys =
      "['gid', 'group', 'link_target', 'mode', 'mtime', 'name', 'owner', 'path', 'size', "
      "'type', 'uid']";
  // The pattern fetches the file and the link's target, 5 bytes each; the directory is the
  // summary's error, with the reason told on standard error.
  EXPECT_EQ(parsed.out, "get True 1 5 float []\n"
                        "'a\"b\\n' file None 5 0o644 int " + keys + "\n" +
                            "'dir' directory None - 0o755 int " + keys + "\n" +
                            "'link' symlink 'a\"b\\n' 4 0o777 int " + keys + "\n" +
                            "mirror True True 1 3 0\n"
                            "mirror True False 1 3 0\n"
                            "get False 2 10 float [('dir', 'is a directory (use get -r)')]\n")
      << r.out;
  // The dry run's plan is no JSON: it goes to standard error.
  EXPECT_NE(r.err.find("Would "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("is a directory (use get -r)"), std::string::npos) << r.err;
}

RunResult WithOpenSsh(const TempTree& tree, const std::string& commands) {
  return RunProgram({SFTPX_BINARY, "-q", "-D", "/usr/lib/openssh/sftp-server", "-c", commands},
                    tree.l());
}

// The window and channel options, for the session and for get and put.
TEST(LocalTree, WindowAndChannelOptionsAreChecked) {
  if (access("/usr/lib/openssh/sftp-server", X_OK) != 0) GTEST_SKIP();
  TempTree tree;
  WriteFile(tree.l("f"), Pattern(3u << 20, 1));
  struct Case {
    std::vector<std::string> options;
    std::string commands;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {{"-B", "0"}, "pwd", 2, "-B takes"},
      {{"-R", "x"}, "pwd", 2, "-R takes"},
      {{"-n", "65"}, "pwd", 2, "-n takes"},
      {{"--files", "0"}, "pwd", 2, "--files takes"},
      {{"--stall-timeout", "0"}, "pwd", 2, "--stall-timeout takes"},
      {{}, "get -n 0 f", 1, "usage: get"},
      {{}, "put -n f", 1, "usage: put"},
      {{}, "put -a -n 2 f " + tree.r("f"), 1, "-a cannot be used with -n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.commands);
    std::vector<std::string> argv = {SFTPX_BINARY, "-q", "-D", "/usr/lib/openssh/sftp-server"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.insert(argv.end(), {"-c", c.commands});
    const RunResult r = RunProgram(argv, tree.l());
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  EXPECT_FALSE(Exists(tree.r("f")));
}

// A link inside the tree can point anywhere: put -r sends none, whatever its target.
TEST(LocalTree, RecursivePutSkipsEveryLink) {
  if (access("/usr/lib/openssh/sftp-server", X_OK) != 0) GTEST_SKIP();
  TempTree tree;
  WriteFile(tree.l("secret.key"), "private");
  mkdir(tree.l("src").c_str(), 0755);
  WriteFile(tree.l("src/plain"), "p");
  ASSERT_EQ(symlink("../secret.key", tree.l("src/innocent.txt").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", tree.l("src/dangling").c_str()), 0);
  const RunResult r = WithOpenSsh(tree, "put -r src " + tree.r("copy"));
  EXPECT_SUCCESS(r);
  EXPECT_EQ(Tree(tree.r()), (std::map<std::string, std::string>{{"copy", "<dir>"},
                                                                {"copy/plain", "p"}}));
  EXPECT_NE(r.err.find("skipping \"src/innocent.txt\": a symbolic link is not followed"),
            std::string::npos) << r.err;
  EXPECT_NE(r.err.find("skipping \"src/dangling\""), std::string::npos) << r.err;
}

TEST(LocalTree, RecursivePutStopsAtSixtyFourLevels) {
  if (access("/usr/lib/openssh/sftp-server", X_OK) != 0) GTEST_SKIP();
  TempTree tree;
  std::string path = "deep";
  for (int i = 0; i < 70; ++i, path += "/d") ASSERT_EQ(mkdir(tree.l(path).c_str(), 0755), 0);
  const RunResult r = WithOpenSsh(tree, "put -r deep " + tree.r("deep"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("more than 64 levels"), std::string::npos) << r.err;
  std::string deepest = "deep";
  for (int i = 1; i < 64; ++i) deepest += "/d";
  EXPECT_TRUE(Exists(tree.r(deepest)));
  EXPECT_FALSE(Exists(tree.r(deepest + "/d")));
}

// put -a looks at each file's remote size with a stat of its own, never a listing of its
// directory; the tree's own directories are the only ones opened. sftp-server logs each
// OPENDIR at level INFO.
TEST(LocalTree, ResumingPutLooksAtEachFileWithoutListingItsDirectory) {
  if (access("/usr/lib/openssh/sftp-server", X_OK) != 0) GTEST_SKIP();
  TempTree tree;
  mkdir(tree.l("src").c_str(), 0755);
  mkdir(tree.l("src/sub").c_str(), 0755);
  for (const char* name : {"a", "b", "c", "d", "sub/e", "sub/f"})
    WriteFile(tree.l(std::string("src/") + name), name);
  mkdir(tree.r("copy").c_str(), 0755);
  mkdir(tree.r("copy/src").c_str(), 0755);
  WriteFile(tree.r("copy/src/c"), "");  // a partial copy: resumed from 0
  WriteFile(tree.r("copy/src/d"), "d");  // complete
  const RunResult r =
      RunProgram({SFTPX_BINARY, "-q", "-D", "/usr/lib/openssh/sftp-server -e -l INFO", "-c",
                  "put -a -r src " + tree.r("copy") + "; get -a " + tree.r("copy/src/d") +
                      " src/d; cd " + tree.r("copy") + "; ls src/c"},
                 tree.l());
  EXPECT_SUCCESS(r);
  EXPECT_EQ(r.err.find("opendir "), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(tree.r("copy/src/sub/f")), "sub/f");
  EXPECT_EQ(ReadFile(tree.r("copy/src/c")), "c");
}

// A download of a file whose size a STAT (get) or the listing (get -r) told asks for nothing
// past its end but the one READ that meets it: a file below one block costs at most two
// READs. sftp-server logs each READ ("read "path" (handle N) off O len L") at level DEBUG1;
// its limits make a block of 261 120 bytes.
TEST(LocalTree, DownloadOfAKnownSizeStopsAtItsEnd) {
  if (access("/usr/lib/openssh/sftp-server", X_OK) != 0) GTEST_SKIP();
  constexpr size_t kServerBlock = 261120;
  TempTree tree;
  mkdir(tree.r("d").c_str(), 0755);
  const std::map<std::string, size_t> sizes = {
      {"empty", 0}, {"4k", 4096}, {"40k", 40960}, {"large", (1u << 20) + 3}};
  for (const auto& [name, size] : sizes) WriteFile(tree.r("d/" + name), Pattern(size, 3));
  const std::pair<const char*, const char*> commands[] = {
      {"get d/empty; get d/4k; get d/40k; get d/large", ""}, {"get -r d", "d/"}};
  for (const auto& [command, copies] : commands) {
    SCOPED_TRACE(command);
    const RunResult r =
        RunProgram({SFTPX_BINARY, "-q", "-D", "/usr/lib/openssh/sftp-server -e -l DEBUG1", "-c",
                    "cd " + tree.r() + "; " + command},
                   tree.l());
    EXPECT_SUCCESS(r);
    std::map<std::string, unsigned> reads, past_end;
    std::istringstream log(r.err);
    for (std::string line; std::getline(log, line);) {
      const size_t at = line.find(": read \"" + tree.r("d/"));
      if (at == std::string::npos) continue;
      const size_t name = at + 8 + tree.r("d/").size();
      const std::string file = line.substr(name, line.find('"', name) - name);
      const unsigned long long offset = std::stoull(line.substr(line.find(" off ") + 5));
      ++reads[file];
      if (offset >= sizes.at(file)) ++past_end[file];
    }
    for (const auto& [name, size] : sizes) {
      SCOPED_TRACE(name);
      EXPECT_EQ(ReadFile(tree.l(copies + name)), Pattern(size, 3));
      EXPECT_LE(past_end[name], 1u);
      if (size < kServerBlock) {
        EXPECT_LE(reads[name], 2u);
      }
    }
  }
}

TEST(Session, EmbeddedDefaultServesTheLocalFilesystem) {
  bool found = false;
  for (const char* p : {"/usr/lib/openssh/sftp-server", "/usr/libexec/openssh/sftp-server",
                        "/usr/libexec/sftp-server"})
    found = found || access(p, X_OK) == 0;
  if (!found) GTEST_SKIP() << "no sftp-server installed";
  TempTree tree;
  WriteFile(tree.r("seen"), "x");
  const RunResult r = RunProgram({SFTPX_BINARY, "-c", "ls " + tree.r()}, tree.l());
  EXPECT_SUCCESS(r);
  EXPECT_EQ(r.out, tree.r("seen") + "\n");
}

// A start that fails says what the server program did: ended, or sent something else.
TEST(Session, ServerThatDoesNotSpeakSftpIsReported) {
  TempTree tree;
  struct Case {
    const char* program;
    const char* message;
  };
  const Case cases[] = {
      {"/bin/true", "the server program /bin/true ended before the version exchange (exit status 0)"},
      {"/bin/sh -c 'exit 3'", "the server program /bin/sh ended before the version exchange (exit status 3)"},
      // cat echoes our INIT: a first packet that is not VERSION.
      {"/bin/cat", "the server program /bin/cat did not answer with an SFTP version"},
      {"/bin/echo garbage", "the server program /bin/echo did not answer with an SFTP version"},
      {"/nonexistent/server", "/nonexistent/server: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const RunResult r = RunProgram({SFTPX_BINARY, "-D", c.program, "-c", "pwd"}, tree.l());
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

// A stand-in for ssh that writes its arguments into ssh-args beside the tree, one a line, and
// runs sftp-server in sftpx's directory, so that host:path is tried without sshd.
std::string FakeSsh(const TempTree& tree) {
  const std::string path = tree.root() + "/fake-ssh";
  WriteFile(path, "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + tree.root() +
                      "/ssh-args\nexec /usr/lib/openssh/sftp-server\n");
  chmod(path.c_str(), 0755);
  return path;
}

// host:file downloads the file and exits with the get's status; host:dir and host:dir/ start
// the session in the directory.
TEST(Session, HostPathDownloadsAFileOrStartsInADirectory) {
  if (access("/usr/lib/openssh/sftp-server", X_OK) != 0) GTEST_SKIP();
  TempTree tree;
  const std::string ssh = FakeSsh(tree);
  WriteFile(tree.r("f"), "remote file");
  mkdir(tree.r("d").c_str(), 0755);
  mkdir(tree.l("into").c_str(), 0755);
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;      // standard output, with the remote tree's root as {R}; any if null
    const char* err;      // a part of standard error
    const char* fetched;  // the local file the download made, if any
  };
  const Case cases[] = {
      {{"me@host:" + tree.r("f")}, 0, "Fetching {R}/f to f\n", "Connected to host.", "f"},
      {{"host:" + tree.r("f"), "into"}, 0, "Fetching {R}/f to into/f\n", "", "into/f"},
      {{"host:" + tree.r("missing")}, 1, nullptr, "missing", nullptr},
      {{"host:" + tree.r("d") + "/", "-b", "-"}, 0, "sftpx> pwd\nRemote working directory: {R}/d\n", "", nullptr},
      {{"host:" + tree.r("d"), "-b", "-"}, 0, "sftpx> pwd\nRemote working directory: {R}/d\n", "", nullptr},
      {{"host:" + tree.r("d"), "x", "y"}, 2, "", "usage:", nullptr},
      {{"host", "into"}, 2, "", "a local directory goes with a remote file", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    std::vector<std::string> argv = {SFTPX_BINARY, "-S", ssh};
    std::vector<std::string> rest = c.args;
    // Options go before the destination.
    if (rest.size() > 1 && rest[1] == "-b") {
      argv.insert(argv.end(), {"-b", "-"});
      rest.resize(1);
    }
    argv.insert(argv.end(), rest.begin(), rest.end());
    const RunResult r = RunProgram(argv, tree.l(), "pwd\n");
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.out != nullptr) {
      std::string out = c.out;
      for (size_t at; (at = out.find("{R}")) != std::string::npos;) out.replace(at, 3, tree.r());
      EXPECT_EQ(r.out, out);
    }
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    if (c.fetched != nullptr) {
      EXPECT_EQ(ReadFile(tree.l(c.fetched)), "remote file");
      unlink(tree.l(c.fetched).c_str());
    }
  }
}

// What the fake ssh was given; none when it did not run.
std::vector<std::string> SshArgs(const TempTree& tree) {
  std::istringstream in(ReadFile(tree.root() + "/ssh-args"));
  std::vector<std::string> args;
  for (std::string line; std::getline(in, line);) args.push_back(line);
  return args;
}

// sftp's options over ssh reach ssh as sftp gives them: in the order typed, before the
// ForwardAgent=no that ssh then takes as second, and the subsystem or server program last.
// -p keeps times, and the word after it is the host.
TEST(Session, SftpOptionsReachSshAsSftpGivesThem) {
  if (access("/usr/lib/openssh/sftp-server", X_OK) != 0) GTEST_SKIP();
  TempTree tree;
  const std::string ssh = FakeSsh(tree);
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> typed;  // what ssh gets of them, in this order
    std::vector<std::string> tail;   // how its arguments end
  };
  const Case cases[] = {
      {{"-4", "-6", "-A", "-C", "-J", "jump", "-P", "2222", "-F", "/dev/null", "-i", "key", "-o",
        "X=y", "-v", "box"},
       {"-4", "-6", "-A", "-C", "-J", "jump", "-F", "/dev/null", "-i", "key", "-o", "X=y", "-v",
        "-oPort=2222"},
       {"-oForwardAgent=no", "-s", "--", "box", "sftp"}},
      {{"-p", "box"}, {}, {"-s", "--", "box", "sftp"}},
      // An address's port goes over -P's.
      {{"-P", "22", "sftp://me@box:2222/"}, {"-oPort=2222"}, {"-s", "--", "me@box", "sftp"}},
      {{"-s", "sftp2", "me@box"}, {}, {"-oForwardAgent=no", "-s", "--", "me@box", "sftp2"}},
      // A program's path is a command for the remote shell, not a subsystem.
      {{"-s", "/usr/lib/sftp-server", "box"},
       {},
       {"-oForwardAgent=no", "--", "box", "/usr/lib/sftp-server"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    unlink((tree.root() + "/ssh-args").c_str());
    std::vector<std::string> argv = {SFTPX_BINARY, "-S", ssh, "-c", "pwd"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const RunResult r = RunProgram(argv, tree.l());
    EXPECT_SUCCESS(r);
    const std::vector<std::string> got = SshArgs(tree);
    ASSERT_GE(got.size(), c.tail.size());
    const std::vector<std::string> tail(got.end() - static_cast<std::ptrdiff_t>(c.tail.size()),
                                        got.end());
    EXPECT_EQ(tail, c.tail);
    if (!c.typed.empty()) {
      EXPECT_NE(std::search(got.begin(), got.end(), c.typed.begin(), c.typed.end()), got.end());
    }
    if (c.tail.back()[0] == '/') {  // no "-s" anywhere for a program's path
      EXPECT_EQ(std::count(got.begin(), got.end(), "-s"), 0);
    }
  }
}

// A command line that names a host never ends in a session on this machine's files, and what
// looks like a host in the wrong place is an error: the message, the usage line, status 2, and
// nothing started.
TEST(Session, ACommandLineThatNamesAHostNeverFallsBackToThisMachine) {
  if (access("/usr/lib/openssh/sftp-server", X_OK) != 0) GTEST_SKIP();
  TempTree tree;
  const std::string ssh = FakeSsh(tree);
  struct Case {
    std::vector<std::string> args;
    const char* message;
    bool usage;
  };
  const Case cases[] = {
      {{"-P", "box"}, "-P takes a port number, 1 to 65535, not \"box\"", true},
      {{"-P", "0", "box"}, "-P takes a port number", true},
      {{"-P", "65536", "box"}, "-P takes a port number", true},
      {{"-P", "22"}, "-P is for ssh, which needs a host", true},
      {{"-i", "key"}, "-i is for ssh, which needs a host", true},
      {{"-s", "sftp"}, "-s is for ssh, which needs a host", true},
      {{"-D", "/usr/lib/openssh/sftp-server", "box"}, "give a host or -D, not both", true},
      {{"box:f", "other:dir"}, "\"other:dir\" names a host", true},
      {{"a", "b", "c"}, "too many arguments", true},
      {{"sftp://me@box:0/x"}, "is not an sftp://", true},
      {{"sftp://:22"}, "is not an sftp://", true},
      {{"-l", "0", "box"}, "-l takes", true},
      {{"-X", "buffer=300K", "box"}, "-X buffer= takes", true},
      {{"-X", "nrequests=0", "box"}, "-X nrequests= takes", true},
      {{"-X", "speed=1", "box"}, "-X takes buffer=N or nrequests=N", true},
      {{"-z", "box"}, "unknown option -- z", true},
      {{"-b", "/nonexistent/batch", "box"}, "/nonexistent/batch: No such file or directory", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    unlink((tree.root() + "/ssh-args").c_str());
    std::vector<std::string> argv = {SFTPX_BINARY, "-S", ssh};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    if (std::find(c.args.begin(), c.args.end(), "-b") == c.args.end())
      argv.insert(argv.end(), {"-c", "pwd"});
    const RunResult r = RunProgram(argv, tree.l());
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("usage: sftpx") != std::string::npos, c.usage) << r.err;
    EXPECT_FALSE(Exists(tree.root() + "/ssh-args"));
  }
}

// -p, -a, -r and -f hold for every get and put, the download of host:file among them.
TEST(Session, GlobalTransferFlagsHoldForEveryGetAndPut) {
  if (access("/usr/lib/openssh/sftp-server", X_OK) != 0) GTEST_SKIP();
  TempTree tree;
  const std::string ssh = FakeSsh(tree);
  WriteFile(tree.r("kept"), "remote file");
  chmod(tree.r("kept").c_str(), 0640);
  const timeval times[2] = {{1000000000, 0}, {1000000000, 0}};
  utimes(tree.r("kept").c_str(), times);
  RunResult r =
      RunProgram({SFTPX_BINARY, "-q", "-S", ssh, "-p", "host:" + tree.r("kept")}, tree.l());
  EXPECT_SUCCESS(r);
  struct stat st;
  ASSERT_EQ(stat(tree.l("kept").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1000000000);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // A resume keeps the bytes there: the copy shows which way it went.
  WriteFile(tree.r("part"), "remote file");
  WriteFile(tree.l("part"), "REMOTE");
  r = RunProgram({SFTPX_BINARY, "-S", ssh, "-a", "host:" + tree.r("part")}, tree.l());
  EXPECT_SUCCESS(r);
  EXPECT_EQ(ReadFile(tree.l("part")), "REMOTE file");
  EXPECT_NE(r.out.find("Resuming"), std::string::npos) << r.out;

  mkdir(tree.r("d").c_str(), 0755);
  WriteFile(tree.r("d/x"), "x");
  r = RunProgram({SFTPX_BINARY, "-q", "-D", "/usr/lib/openssh/sftp-server", "-r", "-f", "-c",
                  "get " + tree.r("d") + " copy; put copy " + tree.r("back")},
                 tree.l());
  EXPECT_SUCCESS(r);
  EXPECT_EQ(ReadFile(tree.l("copy/x")), "x");
  EXPECT_EQ(ReadFile(tree.r("back/x")), "x");
}

// -l holds each direction to the limit: 256 KiB at 1024 Kbit/s (128 KiB/s) takes two seconds,
// less the eighth of a second that may go at once.
TEST(LocalTree, BandwidthLimitHoldsEachDirection) {
  if (access("/usr/lib/openssh/sftp-server", X_OK) != 0) GTEST_SKIP();
  TempTree tree;
  WriteFile(tree.r("down"), Pattern(256 << 10, 21));
  WriteFile(tree.l("up"), Pattern(256 << 10, 22));
  for (const std::string& command : {"get " + tree.r("down") + " down", "put up " + tree.r("up")}) {
    SCOPED_TRACE(command);
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = RunProgram(
        {SFTPX_BINARY, "-q", "-l", "1024", "-D", "/usr/lib/openssh/sftp-server", "-c", command},
        tree.l());
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_SUCCESS(r);
    EXPECT_GE(seconds, 1.5);
  }
  EXPECT_TRUE(SameFiles(tree.r("down"), tree.l("down")));
  EXPECT_TRUE(SameFiles(tree.l("up"), tree.r("up")));
}

// At the prompt, as sftp: "Changing to: dir" for a start in host:dir, and "Removing path" for
// each file that rm removes. A batch says neither, unless -N.
TEST(Session, PromptLinesAsSftpShowsThem) {
  if (access("/usr/lib/openssh/sftp-server", X_OK) != 0) GTEST_SKIP();
  TempTree tree;
  const std::string ssh = FakeSsh(tree);
  mkdir(tree.r("d").c_str(), 0755);
  const std::string lines = "Changing to: " + tree.r("d") + "\n";
  const std::string removing =
      "Removing " + tree.r("d/a.txt") + "\nRemoving " + tree.r("d/b.txt") + "\n";
  struct Case {
    std::vector<std::string> options;
    bool told;
  };
  const Case cases[] = {{{}, true},
                        {{"-q"}, false},
                        {{"-b", "-"}, false},
                        {{"-N", "-b", "-"}, true},
                        {{"-q", "-N"}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.size());
    WriteFile(tree.r("d/a.txt"), "a");
    WriteFile(tree.r("d/b.txt"), "b");
    std::vector<std::string> argv = {SFTPX_BINARY, "-S", ssh};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.push_back("host:" + tree.r("d"));
    const RunResult r = RunProgram(argv, tree.l(), "rm *.txt\n");
    EXPECT_SUCCESS(r);
    EXPECT_EQ(r.out.find(lines) != std::string::npos, c.told) << r.out;
    EXPECT_EQ(r.out.find(removing) != std::string::npos, c.told) << r.out;
    EXPECT_FALSE(Exists(tree.r("d/a.txt")));
  }
}

// The manual page's text as groff would fill it, for a comparison of words: the arguments of
// the font macros, joined without a blank in the alternating ones (.RB, .IR, ...), the lines
// by blanks.
std::string RoffText(const std::string& lines) {
  std::istringstream in(lines);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] != '.') {
      out += line + " ";
      continue;
    }
    const std::string macro = line.substr(0, line.find(' '));
    std::vector<std::string> args;
    for (size_t i = macro.size(); i < line.size();) {
      if (line[i] == ' ') {
        ++i;
      } else if (line[i] == '"') {
        const size_t end = line.find('"', i + 1);
        args.push_back(line.substr(i + 1, end - i - 1));
        i = end == std::string::npos ? line.size() : end + 1;
      } else {
        const size_t end = std::min(line.find(' ', i), line.size());
        args.push_back(line.substr(i, end - i));
        i = end;
      }
    }
    const bool alternating = macro.size() == 3 && macro != ".TP" && macro != ".SH";
    for (size_t k = 0; k < args.size(); ++k) out += args[k] + (alternating ? "" : " ");
    out += " ";
  }
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"\\-", "-"}, {"\\(dq", "\""}, {"\\fR", ""}, {"\\fP", ""}, {"\\e", "\\"}})
    for (size_t at; (at = out.find(from)) != std::string::npos;) out.replace(at, from.size(), to);
  return out;
}

// Each option a text names: the words that start with '-' ("-4," and "-X buffer=N" name -4
// and -X; a cluster "[-46Aa]" names each letter).
std::set<std::string> OptionsIn(const std::string& text) {
  std::set<std::string> found;
  std::istringstream in(text);
  for (std::string w; in >> w;) {
    w.erase(0, w.find_first_not_of("["));
    w = w.substr(0, w.find_first_of(",]"));
    if (w.size() < 2 || w[0] != '-') continue;
    if (w[1] == '-') {
      found.insert(w);
    } else {
      for (size_t i = 1; i < w.size(); ++i) found.insert(std::string("-") + w[i]);
    }
  }
  return found;
}

// The usage that sftpx prints is the one the README and the manual page show, whatever the
// line breaks; each option in it is told in --help's list and in the manual page's OPTIONS.
TEST(Session, UsageHelpManualAndReadmeAgree) {
  TempTree tree;
  const RunResult help = RunProgram({SFTPX_BINARY, "--help"}, tree.l());
  EXPECT_EQ(help.status, 0);
  const auto words = [](const std::string& text) {
    std::istringstream in(text);
    std::string out, w;
    while (in >> w) out += (out.empty() ? "" : " ") + w;
    return out;
  };
  const std::string readme = ReadFile(SFTPX_README);
  const size_t start = readme.find("\n    sftpx [");
  ASSERT_NE(start, std::string::npos);
  const std::string block = readme.substr(start + 1, readme.find("\n\n", start) - start - 1);
  ASSERT_EQ(help.out.rfind("usage: ", 0), 0u) << help.out;
  const std::string usage = words(help.out.substr(7, help.out.find("\n\n") - 7));
  EXPECT_EQ(usage, words(block));
  const std::string manual = ReadFile(SFTPX_MANUAL);
  const auto section = [&](const std::string& name) {
    const size_t from = manual.find(".SH " + name + "\n");
    if (from == std::string::npos) return std::string();
    const size_t body = manual.find('\n', from) + 1;
    return manual.substr(body, manual.find("\n.SH ", body) - body + 1);
  };
  EXPECT_EQ(words(RoffText(section("SYNOPSIS"))), usage);

  // The tags: the line after each .TP of the manual's OPTIONS, the words before the gap in
  // each "  -x" line of --help.
  std::string man_tags, help_tags;
  std::istringstream options(section("OPTIONS"));
  for (std::string line; std::getline(options, line);)
    if (line == ".TP" && std::getline(options, line)) man_tags += RoffText(line) + "\n";
  std::istringstream list(help.out);
  for (std::string line; std::getline(list, line);)
    if (line.compare(0, 3, "  -") == 0) help_tags += line.substr(0, line.find("  ", 2)) + "\n";
  std::set<std::string> named = OptionsIn(usage);
  named.insert("--help");
  EXPECT_EQ(OptionsIn(help_tags), named);
  EXPECT_EQ(OptionsIn(man_tags), named);
}

TEST(Session, BatchFileEchoesCommandsAndHonoursPrefixes) {
  if (access("/usr/lib/openssh/sftp-server", X_OK) != 0) GTEST_SKIP();
  TempTree tree;
  const std::string batch = "# a comment\n\npwd\n@pwd\n-rm " + tree.r("missing") + "\nquit\npwd\n";
  const RunResult r = RunProgram({SFTPX_BINARY, "-D", "/usr/lib/openssh/sftp-server", "-b", "-"},
                          tree.r(), batch);
  EXPECT_SUCCESS(r);
  const std::string wd = "Remote working directory: " + tree.r() + "\n";
  EXPECT_EQ(r.out, "sftpx> pwd\n" + wd + wd + "sftpx> -rm " + tree.r("missing") + "\nsftpx> quit\n");
}

// The progress line goes to standard error only when it is a terminal, and -q silences it.
// Runs argv on a terminal of its own; what it shows, and its exit status.
std::string OnTerminal(const std::vector<std::string>& argv, int* status) {
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  std::string screen;
  char buffer[4096];
  ssize_t n;
  while ((n = read(master, buffer, sizeof buffer)) > 0) screen.append(buffer, static_cast<size_t>(n));
  close(master);
  waitpid(pid, status, 0);
  *status = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  return screen;
}

TEST(Session, ProgressIsShownOnATerminal) {
  if (access("/usr/lib/openssh/sftp-server", X_OK) != 0) GTEST_SKIP();
  TempTree tree;
  WriteFile(tree.r("f"), Pattern(1 << 20, 9));
  for (const bool quiet : {false, true}) {
    SCOPED_TRACE(quiet);
    std::vector<std::string> argv = {SFTPX_BINARY, "-D", "/usr/lib/openssh/sftp-server", "-c",
                                     "get " + tree.r("f") + " " + tree.l("f")};
    if (quiet) argv.insert(argv.begin() + 1, "-q");
    int status = -1;
    const std::string screen = OnTerminal(argv, &status);
    EXPECT_EQ(status, 0) << screen;
    EXPECT_EQ(screen.find("100%") != std::string::npos, !quiet) << screen;
    EXPECT_TRUE(SameFiles(tree.r("f"), tree.l("f")));
  }
}

// A file that never opened draws no progress line; an empty one that did shows it whole.
TEST(Session, NoProgressForAFileThatNeverOpened) {
  if (access("/usr/lib/openssh/sftp-server", X_OK) != 0) GTEST_SKIP();
  TempTree tree;
  WriteFile(tree.r("empty"), "");
  struct Case {
    const char* name;
    int status;
    bool drawn;
  };
  for (const Case& c : {Case{"missing", 1, false}, Case{"empty", 0, true}}) {
    SCOPED_TRACE(c.name);
    int status = -1;
    const std::string screen =
        OnTerminal({SFTPX_BINARY, "-D", "/usr/lib/openssh/sftp-server", "-c",
                    "get " + tree.r(c.name) + " " + tree.l(c.name)},
                   &status);
    EXPECT_EQ(status, c.status) << screen;
    EXPECT_EQ(screen.find("B/s") != std::string::npos, c.drawn) << screen;
  }
}

// The progress total: the open file's size where nothing else tells it (the drop box refuses
// STAT; its FSTAT answers), and the whole file on a resume, the part already there counted
// as done. "Fetching" comes once the file is open, "Resuming" for the resume.
TEST(ScriptedServer, ProgressTotalComesFromTheOpenFileAndCountsTheWholeFileOnResume) {
  TempTree tree;
  int status = -1;
  const std::string drop = OnTerminal(
      {SFTPX_BINARY, "-D", SCRIPTED_SERVER, "-c", "get /drop/f " + tree.l("f")}, &status);
  EXPECT_EQ(status, 0) << drop;
  EXPECT_NE(drop.find("100%"), std::string::npos) << drop;
  EXPECT_NE(drop.find("Fetching /drop/f to " + tree.l("f")), std::string::npos) << drop;
  EXPECT_EQ(ReadFile(tree.l("f")), "content of /drop/f\n");

  if (access("/usr/lib/openssh/sftp-server", X_OK) != 0) return;
  const std::string content = Pattern(3 << 20, 4);
  WriteFile(tree.r("big"), content);
  WriteFile(tree.l("big"), content.substr(0, 2 << 20));
  const std::string resumed = OnTerminal({SFTPX_BINARY, "-D", "/usr/lib/openssh/sftp-server",
                                          "-c", "reget " + tree.r("big") + " " + tree.l("big")},
                                         &status);
  EXPECT_EQ(status, 0) << resumed;
  EXPECT_NE(resumed.find("Resuming " + tree.r("big") + " to " + tree.l("big")), std::string::npos)
      << resumed;
  const RunResult missing = RunProgram(
      {SFTPX_BINARY, "-D", "/usr/lib/openssh/sftp-server", "-c", "get " + tree.r("missing")},
      tree.l());
  EXPECT_EQ(missing.out.find("Fetching"), std::string::npos) << "the file never opened";
  EXPECT_NE(resumed.find("100%    3.0MB"), std::string::npos) << resumed;
  EXPECT_EQ(ReadFile(tree.l("big")), content);
}

// Names a server sends are never trusted as local paths: nothing lands outside the target.
TEST(ScriptedServer, RecursiveGetRefusesUnsafeNames) {
  TempTree tree;
  const RunResult r = RunProgram({SFTPX_BINARY, "-q", "-D", SCRIPTED_SERVER, "-c", "get -r /d out"},
                          tree.l());
  EXPECT_SUCCESS(r);
  EXPECT_EQ(Tree(tree.root()), (std::map<std::string, std::string>{
                                   {"l", "<dir>"},
                                   {"l/out", "<dir>"},
                                   {"l/out/ok", "content of /d/ok\n"},
                                   {"l/out/sub", "<dir>"},
                                   {"l/out/sub/fine", "content of /d/sub/fine\n"},
                                   {"r", "<dir>"},
                               }));
  for (const char* name : {"\"../x\"", "\"a/b\"", "\"\"", "\"/etc/evil\"", "\"../../y\""})
    EXPECT_NE(r.err.find(std::string("skipping ") + name), std::string::npos) << name << r.err;

  // A pattern's matches are the server's names too.
  const RunResult glob = RunProgram({SFTPX_BINARY, "-q", "-D", SCRIPTED_SERVER, "-c", "get /d/* ."},
                             tree.r());
  EXPECT_EQ(Tree(tree.r()), (std::map<std::string, std::string>{{"ok", "content of /d/ok\n"}}));
  EXPECT_NE(glob.err.find("skipping \"a/b\""), std::string::npos) << glob.err;
}

// In a drop box touch cannot see whether the file exists: it must not truncate it.
TEST(ScriptedServer, TouchInADropBoxKeepsTheFile) {
  TempTree tree;
  const RunResult r = RunProgram({SFTPX_BINARY, "-q", "-D", SCRIPTED_SERVER, "-c",
                                  "touch /drop/kept; get /drop/kept kept"},
                                 tree.l());
  EXPECT_SUCCESS(r);
  EXPECT_EQ(ReadFile(tree.l("kept")), "content of /drop/kept\n");
}

// A drop box cannot be listed, and /bare lists no sizes: resuming onto a local file could not
// tell a complete or longer copy from a partial one, and is refused.
TEST(ScriptedServer, ResumeRefusedWhenTheRemoteSizeIsUnknown) {
  for (const char* remote : {"/drop/kept", "/bare/f"}) {
    SCOPED_TRACE(remote);
    TempTree tree;
    const std::string longer = "a local copy longer than the remote file\n";
    WriteFile(tree.l("kept"), longer);
    const RunResult r = RunProgram({SFTPX_BINARY, "-q", "-D", SCRIPTED_SERVER, "-c",
                                    std::string("get -a ") + remote + " kept"},
                                   tree.l());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("get -a \"kept\": the size of the remote file is unknown"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(ReadFile(tree.l("kept")), longer);
  }
}

// A size, time or mode the server did not send is not shown or applied as 0: "ls -l" shows "?"
// for them, and "get -p" leaves the local file's time as the download made it.
TEST(ScriptedServer, FieldsTheServerDidNotSendAreAbsentNotZero) {
  TempTree tree;
  const RunResult r = RunProgram({SFTPX_BINARY, "-q", "-D", SCRIPTED_SERVER, "-c",
                                  "ls -l /bare; get -p /bare/f"},
                                 tree.l());
  EXPECT_SUCCESS(r);
  EXPECT_EQ(r.out.find("1970"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("-rw-r--r-- "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("         ?            ? /bare/f\n"), std::string::npos) << r.out;
  struct stat st;
  ASSERT_EQ(stat(tree.l("f").c_str(), &st), 0);
  EXPECT_GT(st.st_mtime, std::time(nullptr) - 3600) << "a time of 0 was applied";
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(ReadFile(tree.l("f")), "content of /bare/f\n");
}

RunResult Scripted(const TempTree& tree, const std::string& commands,
                   std::vector<std::string> options = {"-q"}) {
  std::vector<std::string> argv = {SFTPX_BINARY, "-D", SCRIPTED_SERVER};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {"-c", commands});
  return RunProgram(argv, tree.l());
}

// "~" and "~/x" are the server's expansion (expand-path@openssh.com), wherever they stand.
TEST(ScriptedServer, HomeExpandsOnTheServer) {
  TempTree tree;
  const RunResult r = Scripted(tree, "cd ~; pwd; cd /; realpath ~/setid; get ~/setid; ls ~/.bashrc");
  EXPECT_SUCCESS(r);
  EXPECT_EQ(r.out, "Remote working directory: /h\n/h/setid\n~/.bashrc\n") << r.err;
  EXPECT_EQ(ReadFile(tree.l("setid")), "content of /h/setid\n");
}

// "..", "." and "/" have no name of their own; the server's REALPATH answer for them
// ("/h/.bashrc" here, or the working directory it gave) once chose the local name.
TEST(ScriptedServer, GetNeverTakesTheLocalNameFromARealPathAnswer) {
  TempTree tree;
  for (const char* command : {"get /h/..", "get /h/../", "cd /h; get ..", "get -r /h/..",
                              "get -r /", "cd /h; get -r ."}) {
    SCOPED_TRACE(command);
    const RunResult r = Scripted(tree, command);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("name the local target"), std::string::npos) << r.err;
    EXPECT_TRUE(Tree(tree.l()).empty()) << r.err;
  }
  // Named by the user, the target is used as it stands.
  EXPECT_SUCCESS(Scripted(tree, "get /h/.. named"));
  EXPECT_EQ(Tree(tree.l()), (std::map<std::string, std::string>{{"named", "content of /h/..\n"}}));
}

// A reply cut short at its front puts the stream out of step: the request waiting for it fails
// at once, and the session ends as lost, as OpenSSH's sftp does.
TEST(ScriptedServer, AReplyOutOfStepEndsTheSession) {
  TempTree tree;
  const RunResult r = Scripted(tree, "realpath /broken; pwd");
  EXPECT_EQ(r.status, 255) << r.err;
  EXPECT_NE(r.err.find("realpath \"/broken\": the server broke the protocol: a packet of type 0\n"),
            std::string::npos) << r.err;
  EXPECT_NE(r.err.find("sftpx: the server broke the protocol\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("Remote working directory"), std::string::npos) << r.out;
}

// A server that reads SYMLINK's paths the other way round answers SSH_FX_OK all the same: the
// link read back tells, and the command fails saying what was made where.
TEST(ScriptedServer, SymlinkMadeTheOtherWayRoundFails) {
  TempTree tree;
  const struct {
    const char* command;
    const char* message;
  } cases[] = {
      {"ln -s /h/target /h/link", "the other way round: /h/target -> /h/link"},
      // The scripted server keeps a relative path as it stands.
      {"cd /h; symlink target link", "the other way round: target -> /h/link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const RunResult r = Scripted(tree, c.command);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

// "~" and "~/" end in the server's name for the home directory: answered "/h/.bashrc", get ~
// once wrote ./.bashrc, and answered "/h", get -r ~ merged the tree into ./h. So does host:~.
TEST(ScriptedServer, GetOfTheHomeDirectoryNeedsALocalName) {
  TempTree tree;
  const std::string ssh = tree.root() + "/fake-ssh";
  WriteFile(ssh, std::string("#!/bin/sh\nexec ") + SCRIPTED_SERVER + " /h/.bashrc\n");
  chmod(ssh.c_str(), 0755);
  struct Case {
    const char* home;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"/h/.bashrc", {"-c", "get ~"}},       {"/h/.bashrc", {"-c", "get ~/"}},
      {"/h/.bashrc", {"-c", "get ~/."}},     {"/h/.bashrc", {"-c", "reget ~"}},
      {"/h/.bashrc", {"-c", "get -- ~"}},    {"/h", {"-c", "get -r ~"}},
      {"/h", {"-c", "get -r ~/"}},           {"/h", {"-c", "reget -r ~//"}},
      {"", {"-S", ssh, "host:~"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    std::vector<std::string> argv = {SFTPX_BINARY, "-q"};
    if (*c.home != '\0') argv.insert(argv.end(), {"-D", SCRIPTED_SERVER + std::string(" ") + c.home});
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const RunResult r = RunProgram(argv, tree.l());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("name the local target"), std::string::npos) << r.err;
    EXPECT_EQ(Tree(tree.l()), (std::map<std::string, std::string>{})) << r.err;
  }
  // Named by the user, at the end of the path or as the target, the name is theirs.
  const RunResult r = RunProgram({SFTPX_BINARY, "-q", "-D", SCRIPTED_SERVER + std::string(" /h"),
                                  "-c", "get ~/setid; get ~/.bashrc rc; get -r ~/ home"},
                                 tree.l());
  EXPECT_SUCCESS(r);
  const std::map<std::string, std::string> fetched = Tree(tree.l());
  EXPECT_EQ(fetched.at("setid"), "content of /h/setid\n");
  EXPECT_EQ(fetched.at("rc"), "content of /h/.bashrc\n");
  EXPECT_EQ(fetched.at("home"), "<dir>");
  EXPECT_EQ(fetched.count(".bashrc"), 0u);
}

// The file of host:file is a path even when it starts with '-', as it is after "--" in get.
TEST(ScriptedServer, HostPathIsNeverReadAsOptions) {
  TempTree tree;
  const std::string ssh = tree.root() + "/fake-ssh";
  WriteFile(ssh, std::string("#!/bin/sh\nexec ") + SCRIPTED_SERVER + "\n");
  chmod(ssh.c_str(), 0755);
  mkdir(tree.l("into").c_str(), 0755);
  RunResult r = RunProgram({SFTPX_BINARY, "-q", "-S", ssh, "host:-af"}, tree.l());
  EXPECT_SUCCESS(r);
  EXPECT_EQ(ReadFile(tree.l("-af")), "content of /-af\n");
  r = RunProgram({SFTPX_BINARY, "-q", "-S", ssh, "host:-r", "into"}, tree.l());
  EXPECT_SUCCESS(r);
  EXPECT_EQ(ReadFile(tree.l("into/-r")), "content of /-r\n");
  r = RunProgram({SFTPX_BINARY, "-q", "-D", SCRIPTED_SERVER, "-c", "get -- -n; get -a -- -t t"},
                 tree.l());
  EXPECT_SUCCESS(r);
  EXPECT_EQ(ReadFile(tree.l("-n")), "content of /-n\n");
  EXPECT_EQ(ReadFile(tree.l("t")), "content of /-t\n");
}

// A server that refuses REALPATH of a name not there yet: cp resolves the directory and adds the
// name, so that "/copy/alias/f" is still seen to be "/copy/f" itself.
TEST(ScriptedServer, CopyResolvesAMissingDestinationThroughItsDirectory) {
  TempTree tree;
  RunResult r = Scripted(tree, "cp /copy/f /copy/alias/f");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cp \"/copy/f\": the destination is the same file"), std::string::npos)
      << r.err;
  EXPECT_SUCCESS(Scripted(tree, "cp /copy/f /copy/alias/new"));
  r = Scripted(tree, "cp /copy/f /copy/none/new");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cp \"/copy/none/new\": No such file"), std::string::npos) << r.err;
}

// A name with a NUL byte inside would be sent on cut at the NUL, as "a" here: it is skipped,
// and ls shows it whole.
TEST(ScriptedServer, NamesWithANulByteAreSkipped) {
  TempTree tree;
  mkdir(tree.l("out").c_str(), 0755);
  const RunResult r = Scripted(tree, "get /nul/* out; ls /nul");
  EXPECT_SUCCESS(r);
  EXPECT_NE(r.err.find("skipping \"a\\x00b\" in \"/nul\": the name holds a NUL byte"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out.find("Fetching /nul/a to out/a\nFetching /nul/a"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("a\\x00b"), std::string::npos) << r.out;
}

TEST(ScriptedServer, GetPreserveDropsSetIdAndStickyBits) {
  TempTree tree;
  EXPECT_SUCCESS(Scripted(tree, "get -p /h/setid"));
  struct stat st;
  ASSERT_EQ(stat(tree.l("setid").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// The server's names reach the terminal in the "Fetching" and "already complete" lines, and
// its line end in the -v line; none of them may carry a control sequence.
TEST(ScriptedServer, ServerTextsReachTheTerminalEscaped) {
  TempTree tree;
  mkdir(tree.l("out").c_str(), 0755);
  const RunResult r =
      Scripted(tree, "get /h/esc* out; get -a /h/esc* out; ls -l /h; -rm /h/setid", {"-v"});
  EXPECT_SUCCESS(r);
  EXPECT_NE(r.err.find("rm \"/h/setid\": no\\x1b]0;owned\\x07 way"), std::string::npos) << r.err;
  for (const std::string& output : {r.out, r.err}) {
    SCOPED_TRACE(output);
    EXPECT_EQ(output.find('\x1b'), std::string::npos);
    EXPECT_EQ(output.find('\x07'), std::string::npos);
    EXPECT_EQ(output.find('\x9b'), std::string::npos);
  }
  const std::string shown = "esc\\x1b]0;owned\\x07\\xc2\\x9b";
  EXPECT_NE(r.out.find("Fetching /h/" + shown + " to out/" + shown + "\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("out/" + shown + " is already complete\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("server line end \"\\n\\x1b[2J\""), std::string::npos) << r.err;
}

// A server whose every directory holds another: get -r stops at 64 levels and says so.
TEST(ScriptedServer, RecursiveGetStopsAtSixtyFourLevels) {
  TempTree tree;
  const RunResult r = Scripted(tree, "get -r /loop out");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("more than 64 levels"), std::string::npos) << r.err.substr(0, 400);
  std::string deepest = "out";
  for (int i = 1; i < 64; ++i) deepest += "/loop";
  EXPECT_TRUE(Exists(tree.l(deepest)));
  EXPECT_FALSE(Exists(tree.l(deepest + "/loop")));
}

// Links planted in the target of get -r are not written through: the names below the target
// are the server's. A single get to a target the user named still follows its link.
TEST(ScriptedServer, RecursiveGetDoesNotWriteThroughPlantedLinks) {
  TempTree tree;
  WriteFile(tree.l("victim"), "precious");
  mkdir(tree.l("elsewhere").c_str(), 0755);
  mkdir(tree.l("out").c_str(), 0755);  // the tree goes into out/d
  mkdir(tree.l("out/d").c_str(), 0755);
  ASSERT_EQ(symlink("../../victim", tree.l("out/d/ok").c_str()), 0);
  ASSERT_EQ(symlink("../../elsewhere", tree.l("out/d/sub").c_str()), 0);
  const RunResult r = Scripted(tree, "get -r /d out");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(ReadFile(tree.l("victim")), "precious");
  EXPECT_FALSE(Exists(tree.l("elsewhere/fine")));
  EXPECT_NE(r.err.find("out/d/ok"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("out/d/sub"), std::string::npos) << r.err;
  // A pattern's match is the server's name too, at the top of its tree as well.
  mkdir(tree.l("matched").c_str(), 0755);
  ASSERT_EQ(symlink("../elsewhere", tree.l("matched/sub").c_str()), 0);
  const RunResult glob = Scripted(tree, "get -r /d/s* matched");
  EXPECT_EQ(glob.status, 1) << glob.err;
  EXPECT_FALSE(Exists(tree.l("elsewhere/fine")));
  EXPECT_NE(glob.err.find("matched/sub"), std::string::npos) << glob.err;

  ASSERT_EQ(symlink("victim", tree.l("mine").c_str()), 0);
  EXPECT_SUCCESS(Scripted(tree, "get /d/ok mine"));
  EXPECT_EQ(ReadFile(tree.l("victim")), "content of /d/ok\n");
}

// Starts sftpx in the tree's local side with the server and the commands, its output going to
// err_path. Returns the child's pid, or -1.
pid_t StartSftpx(const TempTree& tree, const std::string& err_path, const std::string& server,
                 const char* commands) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(tree.l().c_str()) != 0) _exit(126);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT, 0644);
    dup2(err, 1);
    dup2(err, 2);
    execl(SFTPX_BINARY, SFTPX_BINARY, "-q", "-D", server.c_str(), "-c", commands,
          static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// Starts sftpx as StartSftpx does and waits until the local file has its first bytes. Returns
// the child's pid, or -1 when the download did not start (the child is then killed).
pid_t StartDownload(const TempTree& tree, const std::string& err_path, const std::string& server,
                    const char* commands, const char* local) {
  const pid_t pid = StartSftpx(tree, err_path, server, commands);
  if (pid < 0) return -1;
  struct stat st {};
  for (int i = 0; i < 500 && (stat(tree.l(local).c_str(), &st) != 0 || st.st_size == 0); ++i)
    usleep(10000);
  if (st.st_size > 0) return pid;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

// The child's wait status once it has ended, or -1 when it still runs after the given time
// (it is then killed).
int WaitForExit(pid_t pid, int seconds) {
  int status = 0;
  for (int i = 0; i < seconds * 100; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

// ^C cancels the running transfer: the command fails, sftpx ends, what arrived stays.
TEST(ScriptedServer, InterruptCancelsTheTransfer) {
  TempTree tree;
  const std::string err_path = tree.root() + "/stderr";
  const pid_t pid = StartDownload(tree, err_path, SCRIPTED_SERVER, "get /endless; pwd", "endless");
  ASSERT_GT(pid, 0) << "the download did not start";
  struct stat st {};
  kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  ASSERT_EQ(stat(tree.l("endless").c_str(), &st), 0);
  // The STAT told 20 bytes, which the first READ asks for; whole blocks follow.
  EXPECT_EQ(st.st_size % 32768, 20) << "only whole blocks were written";
  EXPECT_NE(ReadFile(err_path).find("get \"/endless\": interrupted"), std::string::npos)
      << ReadFile(err_path);
}

// ^C ends any wait, not only a transfer's: the request on the wire is cancelled, the command
// fails as interrupted, and the session goes on. A listing whose directory the server never
// opens cannot end before it answers: after a grace of 3 s the session ends with it.
TEST(ScriptedServer, InterruptEndsAWaitForAPathOperationOrListing) {
  struct Case {
    const char* name;
    const char* commands;
    const char* message;
    bool goes_on;
  };
  const Case cases[] = {
      {"stalled look-up", "-ls /stalled; pwd", "ls \"/stalled\": interrupted", true},
      {"stalled path operation", "-rm /stalled/f; pwd", "rm \"/stalled/f\": interrupted", true},
      {"trickling listing", "-ls /trickle; pwd", "ls \"/trickle\": interrupted", true},
      {"stalled listing", "-ls /stalled/*; pwd", "ls \"/stalled\": interrupted", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    const std::string err_path = tree.root() + "/stderr";
    const pid_t pid = StartSftpx(tree, err_path, SCRIPTED_SERVER, c.commands);
    ASSERT_GT(pid, 0);
    usleep(300000);  // the command waits by now
    kill(pid, SIGINT);
    const int status = WaitForExit(pid, 10);
    ASSERT_NE(status, -1) << "sftpx still waits after ^C: " << ReadFile(err_path);
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), c.goes_on ? 0 : 255);
    const std::string err = ReadFile(err_path);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_EQ(err.find("Remote working directory") != std::string::npos, c.goes_on) << err;
  }
}

// Through OpenSSH's sshd when the test run has started one (tests/run-all.sh does).
TEST(Ssh, GetAndPutThroughSshd) {
  const char* port = std::getenv("SFTPX_TEST_SSH_PORT");
  const char* key = std::getenv("SFTPX_TEST_SSH_KEY");
  if (port == nullptr || key == nullptr) GTEST_SKIP() << "no sshd for this run";
  const char* user = std::getenv("SFTPX_TEST_SSH_USER");
  const std::string login = std::string(user ? user : std::getenv("USER") ? std::getenv("USER") : "root") +
                            "@127.0.0.1";
  TempTree tree;
  WriteFile(tree.l("up"), Pattern(5 * 32768 + 17, 11));
  const RunResult r = RunProgram({SFTPX_BINARY, "-q", "-P", port, "-i", key, "-o",
                           "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                           "-b", "-", login + ":" + tree.r()},
                          tree.l(), "put up\nget up down\nls -l\n");
  EXPECT_SUCCESS(r);
  EXPECT_TRUE(SameFiles(tree.l("up"), tree.r("up")));
  EXPECT_TRUE(SameFiles(tree.l("up"), tree.l("down")));
  EXPECT_NE(r.out.find(" up\n"), std::string::npos) << r.out;
}

// user@host:file downloads and exits; user@host:dir/ starts there.
TEST(Ssh, HostPathThroughSshd) {
  const char* port = std::getenv("SFTPX_TEST_SSH_PORT");
  const char* key = std::getenv("SFTPX_TEST_SSH_KEY");
  if (port == nullptr || key == nullptr) GTEST_SKIP() << "no sshd for this run";
  const char* user = std::getenv("SFTPX_TEST_SSH_USER");
  const std::string login = std::string(user ? user : std::getenv("USER") ? std::getenv("USER") : "root") +
                            "@127.0.0.1";
  TempTree tree;
  WriteFile(tree.r("f"), Pattern(70000, 13));
  mkdir(tree.r("d").c_str(), 0755);
  const std::vector<std::string> ssh = {SFTPX_BINARY, "-q", "-P", port, "-i", key, "-o",
                                        "StrictHostKeyChecking=no", "-o",
                                        "UserKnownHostsFile=/dev/null"};
  std::vector<std::string> argv = ssh;
  argv.push_back(login + ":" + tree.r("f"));
  RunResult r = RunProgram(argv, tree.l());
  EXPECT_SUCCESS(r);
  EXPECT_TRUE(SameFiles(tree.r("f"), tree.l("f")));
  argv = ssh;
  argv.insert(argv.end(), {"-b", "-", login + ":" + tree.r("d") + "/"});
  r = RunProgram(argv, tree.l(), "pwd\n");
  EXPECT_SUCCESS(r);
  EXPECT_EQ(r.out, "sftpx> pwd\nRemote working directory: " + tree.r("d") + "\n");
}

// sftp's options through a real ssh and sshd: ssh takes them in the order sftpx gives them,
// a server named by its path runs as a command, and an sftp:// address carries the port.
TEST(Ssh, SftpOptionsThroughSshd) {
  const char* port = std::getenv("SFTPX_TEST_SSH_PORT");
  const char* key = std::getenv("SFTPX_TEST_SSH_KEY");
  if (port == nullptr || key == nullptr) GTEST_SKIP() << "no sshd for this run";
  const char* user = std::getenv("SFTPX_TEST_SSH_USER");
  const std::string name = user ? user : std::getenv("USER") ? std::getenv("USER") : "root";
  TempTree tree;
  WriteFile(tree.r("f"), Pattern(70000, 14));
  const timeval times[2] = {{1000000000, 0}, {1000000000, 0}};
  utimes(tree.r("f").c_str(), times);
  const std::vector<std::string> common = {SFTPX_BINARY, "-q", "-4", "-C", "-p", "-i", key,
                                           "-o", "StrictHostKeyChecking=no", "-o",
                                           "UserKnownHostsFile=/dev/null"};
  const std::vector<std::vector<std::string>> cases = {
      {"-P", port, name + "@127.0.0.1:" + tree.r("f")},
      {"-P", port, "-s", "/usr/lib/openssh/sftp-server", name + "@127.0.0.1:" + tree.r("f")},
      {"-P", "1", "sftp://" + name + "@127.0.0.1:" + port + "/" + tree.r("f")},
  };
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(args.back());
    unlink(tree.l("f").c_str());
    std::vector<std::string> argv = common;
    argv.insert(argv.end(), args.begin(), args.end());
    const RunResult r = RunProgram(argv, tree.l());
    EXPECT_SUCCESS(r);
    EXPECT_TRUE(SameFiles(tree.r("f"), tree.l("f")));
    struct stat st;
    ASSERT_EQ(stat(tree.l("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000000);
  }
}

// Ranges over channels that share the one SSH connection.
TEST(Ssh, SplitTransfersShareTheConnection) {
  const char* port = std::getenv("SFTPX_TEST_SSH_PORT");
  const char* key = std::getenv("SFTPX_TEST_SSH_KEY");
  if (port == nullptr || key == nullptr) GTEST_SKIP() << "no sshd for this run";
  const char* user = std::getenv("SFTPX_TEST_SSH_USER");
  const std::string login = std::string(user ? user : std::getenv("USER") ? std::getenv("USER") : "root") +
                            "@127.0.0.1";
  TempTree tree;
  WriteFile(tree.l("up"), Pattern((6u << 20) + 17, 12));
  const RunResult r = RunProgram({SFTPX_BINARY, "-q", "-n", "4", "-P", port, "-i", key, "-o",
                                  "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                  "-b", "-", login + ":" + tree.r()},
                                 tree.l(), "put up\nget up down\nget -n 2 up down2\n");
  EXPECT_SUCCESS(r);
  EXPECT_TRUE(SameFiles(tree.l("up"), tree.r("up")));
  EXPECT_TRUE(SameFiles(tree.l("up"), tree.l("down")));
  EXPECT_TRUE(SameFiles(tree.l("up"), tree.l("down2")));
}

// Runs argv under a watchdog: a run that would hang is killed after the given time and ends
// with status 137.
RunResult RunWithin(int seconds, std::vector<std::string> argv, const std::string& dir) {
  argv.insert(argv.begin(), {"/usr/bin/timeout", "-s", "KILL", std::to_string(seconds)});
  return RunProgram(argv, dir);
}

// A server that dies or stalls in the middle of a download. sftpx says the connection is gone,
// exits non-zero, and no server process outlives it.
bool Gone(const std::string& pid_file) {
  const pid_t pid = static_cast<pid_t>(std::atoi(ReadFile(pid_file).c_str()));
  return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH;
}

TEST(FailingServer, ExitInTheMiddleOfADownloadIsReported) {
  TempTree tree;
  const std::string pid_file = tree.root() + "/pid";
  const RunResult r = RunProgram({SFTPX_BINARY, "-q", "--retry", "0", "-D",
                                  std::string(FAILING_SERVER) + " exit 20 " + pid_file, "-c",
                                  "get /f; pwd"},
                                 tree.l());
  EXPECT_EQ(r.status, 255) << r.err;
  EXPECT_NE(r.err.find("connection closed"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("Remote working directory"), std::string::npos) << "the batch went on";
  EXPECT_TRUE(Gone(pid_file));
}

// What got across before the connection was lost, and out of how much when the size is known:
// "/f" has a size, "/g" has none. A server that goes quiet (and deaf to the end of its input)
// is given up at the stall limit, and does not outlive sftpx.
TEST(FailingServer, LostConnectionSaysHowMuchWasCopied) {
  struct Case {
    const char* mode;
    const char* path;
    const char* message;
  };
  const Case cases[] = {
      {"exit", "/f", "get \"/f\": connection closed; 655360 of 4194304 bytes copied; the partial "
                     "file is kept"},
      {"exit", "/g",
       "get \"/g\": connection closed; 655360 bytes copied; the partial file is kept"},
      {"stall", "/f", "get \"/f\": no answer from the server for 1 s; 655360 of 4194304 bytes "
                      "copied; the partial file is kept"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.path);
    TempTree tree;
    const std::string pid_file = tree.root() + "/pid";
    const std::string server = std::string(FAILING_SERVER) + " " + c.mode + " 20 " + pid_file;
    const RunResult r = RunWithin(30, {SFTPX_BINARY, "-q", "--retry", "0", "--stall-timeout", "1", "-D", server,
                                       "-c", std::string("get ") + c.path},
                                  tree.l());
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(tree.l(c.path + 1)).size(), 655360u);
    EXPECT_TRUE(Gone(pid_file));
  }
}

// The READs that a split download's channels send, by the servers' log: pid, offset, length.
struct LoggedRead {
  int pid;
  unsigned long long offset;
  unsigned length;
};
std::vector<LoggedRead> ReadsOf(const std::string& log) {
  std::vector<LoggedRead> reads;
  std::istringstream in(ReadFile(log));
  LoggedRead r{};
  while (in >> r.pid >> r.offset >> r.length) reads.push_back(r);
  std::sort(reads.begin(), reads.end(),
            [](const LoggedRead& a, const LoggedRead& b) { return a.offset < b.offset; });
  return reads;
}

// The channels of a split download take ranges from the session's own, which is slow: every
// byte of the file is asked for exactly once, whichever channel asks (past the end only the
// READs that meet the end of the file), and the file is announced once.
TEST(FailingServer, SplitDownloadAsksForEachByteOnce) {
  TempTree tree;
  const std::string pid_file = tree.root() + "/pid";
  const std::string server = std::string(FAILING_SERVER) + " ranges 0 " + pid_file;
  const RunResult r = RunProgram(
      {SFTPX_BINARY, "-B", "32768", "-R", "16", "-D", server, "-c", "get -n 3 /f"}, tree.l());
  EXPECT_SUCCESS(r);
  EXPECT_EQ(r.out, "Fetching /f to f\n");
  EXPECT_EQ(ReadFile(tree.l("f")), std::string(4u << 20, 'x'));
  unsigned long long next = 0;
  std::set<int> servers;
  for (const LoggedRead& read : ReadsOf(pid_file + ".reads")) {
    if (read.offset >= (4u << 20)) continue;
    EXPECT_EQ(read.offset, next) << "a gap or a byte asked for twice";
    next = read.offset + read.length;
    servers.insert(read.pid);
  }
  EXPECT_GE(next, 4u << 20);
  EXPECT_GE(servers.size(), 2u) << "no channel took a range from the slow one";
}

// Channels still in their version exchange hold nothing up: the session's own channel moves
// the whole file while theirs wait for it to be done.
TEST(FailingServer, SplitDownloadDoesNotWaitForChannelsStillStarting) {
  TempTree tree;
  const std::string pid_file = tree.root() + "/pid";
  const std::string server = std::string(FAILING_SERVER) + " late 0 " + pid_file;
  const RunResult r = RunProgram({SFTPX_BINARY, "-q", "-D", server, "-c", "get -n 3 /f"},
                                 tree.l());
  EXPECT_SUCCESS(r);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadFile(tree.l("f")), std::string(4u << 20, 'x'));
  std::set<int> servers;
  for (const LoggedRead& read : ReadsOf(pid_file + ".reads")) servers.insert(read.pid);
  EXPECT_EQ(servers.size(), 1u);
}

// The extra channels' version exchanges run side by side: servers that answer their INITs
// only once all have one start all the same.
TEST(FailingServer, ExtraChannelsExchangeVersionsSideBySide) {
  TempTree tree;
  const std::string pid_file = tree.root() + "/pid";
  const std::string server = std::string(FAILING_SERVER) + " together 4 " + pid_file;
  const RunResult r = RunProgram({SFTPX_BINARY, "-q", "-D", server, "-c", "get -n 4 /f"},
                                 tree.l());
  EXPECT_SUCCESS(r);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadFile(pid_file + ".inits"), "iiii");
  EXPECT_EQ(ReadFile(tree.l("f")), std::string(4u << 20, 'x'));
}

// With the global -n the other channels start with the session, before any transfer needs
// them: all four servers have their INIT though the only command is a pwd.
TEST(FailingServer, ChannelsOfTheGlobalOptionStartWithTheSession) {
  TempTree tree;
  const std::string pid_file = tree.root() + "/pid";
  const std::string server = std::string(FAILING_SERVER) + " together 4 " + pid_file;
  const RunResult r =
      RunProgram({SFTPX_BINARY, "-q", "-n", "4", "-D", server, "-c", "pwd"}, tree.l());
  EXPECT_SUCCESS(r);
  EXPECT_EQ(ReadFile(pid_file + ".inits"), "iiii");
}

// A split download whose range past the middle loses its channel fails as a whole. The copy
// keeps the ranges before the failure and what arrived of it, and nothing after: a later get -a
// goes on from a copy without holes. The session's own channel lives on.
TEST(FailingServer, SplitDownloadFailsWithItsMiddleRange) {
  TempTree tree;
  const unsigned cut = 2u << 20;
  const std::string server =
      std::string(FAILING_SERVER) + " middle " + std::to_string(cut) + " " + tree.root() + "/pid";
  const RunResult r = RunProgram(
      {SFTPX_BINARY, "-q", "--retry", "0", "-B", "32768", "-R", "24", "-D", server, "-c",
       "get -n 3 /f; pwd"},
      tree.l());
  EXPECT_EQ(r.status, 1) << r.err;
  const std::string copy = ReadFile(tree.l("f"));
  EXPECT_GE(copy.size(), cut);
  EXPECT_LT(copy.size(), 4u << 20);
  EXPECT_EQ(copy, std::string(copy.size(), 'x')) << "the copy has a hole";
  EXPECT_NE(r.err.find("get \"/f\": connection closed; " + std::to_string(copy.size()) +
                       " of 4194304 bytes copied; the partial file is kept"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out.find("Remote working directory"), std::string::npos) << "the batch went on";
}

// A split download fails whichever range goes wrong, the last one included: each range must
// reach its planned end. The failure tells the range's own reason and how much of the copy is
// whole, and the copy is cut to that.
// The channels that a split lost are waited for once the command has ended: at the next
// prompt no server is left a zombie. The shell of "!" is sftpx's child and reads the states
// of its siblings.
TEST(FailingServer, ChannelsLostInASplitLeaveNoZombie) {
  TempTree tree;
  const std::string server = std::string(FAILING_SERVER) + " middle " +
                             std::to_string(2u << 20) + " " + tree.root() + "/pid";
  const RunResult r = RunProgram(
      {SFTPX_BINARY, "-q", "-B", "32768", "-R", "24", "-D", server, "-b", "-"}, tree.l(),
      "-get -n 3 /f\n"
      "!for p in $(cat /proc/$PPID/task/$PPID/children); do"
      " echo state $(cut -d' ' -f3 /proc/$p/stat); done\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("connection closed"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("state S"), std::string::npos) << r.out;  // the session's own server
  EXPECT_EQ(r.out.find("state Z"), std::string::npos) << r.out;
}

TEST(FailingServer, SplitDownloadFailureTellsTheRangeAndTheWholePart) {
  struct Case {
    const char* mode;
    unsigned cut;
    std::string message;
  };
  const std::string copied = " of 4194304 bytes copied";
  const Case cases[] = {
      // The last range's channel says the file ends early.
      {"short", 3670016, "the remote file ended at 3670016 bytes, before its planned size; "
                         "3670016" + copied + "; the partial file is kept"},
      {"refuse", 3u << 20, "refused at the cut; 3145728" + copied + "; the partial file is kept"},
      {"refuse", 0, "refused at the cut; 0" + copied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.cut));
    TempTree tree;
    const std::string server = std::string(FAILING_SERVER) + " " + c.mode + " " +
                               std::to_string(c.cut) + " " + tree.root() + "/pid";
    const RunResult r = RunProgram(
        {SFTPX_BINARY, "-q", "-B", "32768", "-R", "16", "-D", server, "-c", "get -n 2 /f"},
        tree.l());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "sftpx: get \"/f\": " + c.message + "\n");
    EXPECT_EQ(ReadFile(tree.l("f")), std::string(c.cut, 'x'));
  }
}

// A failed split upload tells the range's reason and a size below which the remote file is
// whole: no more than where the first refused WRITE was.
TEST(FailingServer, SplitUploadFailureTellsWhereTheRemoteFileIsWhole) {
  TempTree tree;
  const unsigned cut = 1u << 20;
  WriteFile(tree.l("f"), Pattern(4u << 20, 3));
  const std::string server =
      std::string(FAILING_SERVER) + " refuse " + std::to_string(cut) + " " + tree.root() + "/pid";
  const RunResult r = RunProgram(
      {SFTPX_BINARY, "-q", "-B", "32768", "-R", "16", "-D", server, "-c", "put -n 2 f /f"},
      tree.l());
  EXPECT_EQ(r.status, 1) << r.err;
  const std::string head = "sftpx: put \"/f\": refused at the cut; the remote file is whole up to ";
  ASSERT_EQ(r.err.rfind(head, 0), 0u) << r.err;
  EXPECT_LE(std::stoull(r.err.substr(head.size())), cut) << r.err;
  EXPECT_NE(r.err.find(" bytes and has holes past it: put it again without -a\n"),
            std::string::npos)
      << r.err;
}

// A channel that sees another file than the one the split was planned for, by its size or its
// time, fails the download before its bytes count.
TEST(FailingServer, SplitDownloadFailsWhenAChannelSeesAnotherFile) {
  for (const char* which : {"0", "1"}) {
    SCOPED_TRACE(which);
    TempTree tree;
    const std::string server =
        std::string(FAILING_SERVER) + " other " + which + " " + tree.root() + "/pid";
    const RunResult r = RunProgram(
        {SFTPX_BINARY, "-q", "-B", "32768", "-R", "16", "-D", server, "-c", "get -n 2 /f"},
        tree.l());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("get \"/f\": another channel sees another file: "), std::string::npos)
        << r.err;
  }
}

// A channel that stalls in a split transfer is given up at the stall limit and its range goes
// to the session's own channel: the whole file still moves (for an upload, every byte is
// written and answered by some server).
TEST(FailingServer, SplitTransferMovesTheRangeOfAStalledChannel) {
  for (const bool get : {true, false}) {
    SCOPED_TRACE(get ? "get" : "put");
    TempTree tree;
    const std::string pid_file = tree.root() + "/pid";
    const std::string server = std::string(FAILING_SERVER) + " quiet 2097152 " + pid_file;
    WriteFile(tree.l("up"), Pattern(4u << 20, 4));
    const RunResult r = RunWithin(
        30, {SFTPX_BINARY, "-q", "--stall-timeout", "1", "-B", "32768", "-R", "16", "-D", server,
             "-c", get ? "get -n 2 /f" : "put -n 2 up /f"},
        tree.l());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "sftpx: warning: another channel: no answer from the server for 1 s\n");
    if (get) {
      EXPECT_EQ(ReadFile(tree.l("f")), std::string(4u << 20, 'x'));
      continue;
    }
    unsigned long long whole = 0;
    for (const LoggedRead& w : ReadsOf(pid_file + ".writes")) {
      EXPECT_LE(w.offset, whole) << "no server answered a WRITE below " << w.offset;
      whole = std::max(whole, w.offset + w.length);
    }
    EXPECT_EQ(whole, 4u << 20);
  }
}

// A split upload opens its channels before its first WRITE: no WRITE reaches a server before
// every channel has had the answer to its INIT.
TEST(FailingServer, SplitUploadStartsOnceItsChannelsHaveStarted) {
  TempTree tree;
  const std::string pid_file = tree.root() + "/pid";
  WriteFile(tree.l("up"), Pattern(4u << 20, 5));
  const RunResult r = RunProgram({SFTPX_BINARY, "-q", "-D",
                                  std::string(FAILING_SERVER) + " slowinit 300 " + pid_file, "-c",
                                  "put -n 3 up /f"},
                                 tree.l());
  EXPECT_SUCCESS(r);
  const std::string log = ReadFile(pid_file + ".log");
  EXPECT_EQ(log.substr(0, log.find('w')), "iii") << log.substr(0, 40);
}

// A ^C while a split upload waits for its channels ends it as interrupted, with nothing sent.
TEST(FailingServer, InterruptWhileASplitUploadWaitsForItsChannels) {
  TempTree tree;
  const std::string pid_file = tree.root() + "/pid";
  const std::string err_path = tree.root() + "/stderr";
  WriteFile(tree.l("up"), Pattern(4u << 20, 6));
  const pid_t pid = StartSftpx(tree, err_path,
                               std::string(FAILING_SERVER) + " slowinit 3000 " + pid_file,
                               "put -n 2 up /f");
  ASSERT_GT(pid, 0);
  usleep(300000);  // the other channel's INIT is still unanswered
  kill(pid, SIGINT);
  const int status = WaitForExit(pid, 10);
  ASSERT_TRUE(status != -1 && WIFEXITED(status)) << ReadFile(err_path);
  EXPECT_EQ(WEXITSTATUS(status), 1) << ReadFile(err_path);
  EXPECT_NE(ReadFile(err_path).find("put \"/f\": interrupted"), std::string::npos)
      << ReadFile(err_path);
  EXPECT_EQ(ReadFile(pid_file + ".log").find('w'), std::string::npos);
}

TEST(FailingServer, StalledDownloadEndsAtAnInterrupt) {
  TempTree tree;
  const std::string pid_file = tree.root() + "/pid";
  const std::string err_path = tree.root() + "/stderr";
  const pid_t pid = StartDownload(tree, err_path, std::string(FAILING_SERVER) + " stall 20 " + pid_file,
                                  "get /f; pwd", "f");
  ASSERT_GT(pid, 0) << "the download did not start";
  usleep(200000);  // the server has gone quiet by now
  kill(pid, SIGINT);
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 1000 && done == 0; ++i) {  // up to 10 s
    done = waitpid(pid, &status, WNOHANG);
    if (done == 0) usleep(10000);
  }
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "sftpx still waits for the stalled server: " << ReadFile(err_path);
  }
  ASSERT_TRUE(WIFEXITED(status)) << ReadFile(err_path);
  EXPECT_NE(WEXITSTATUS(status), 0);
  EXPECT_NE(ReadFile(err_path).find("get \"/f\": interrupted"), std::string::npos)
      << ReadFile(err_path);
  EXPECT_TRUE(Gone(pid_file)) << "the stalled server outlived sftpx";
  const pid_t server = static_cast<pid_t>(std::atoi(ReadFile(pid_file).c_str()));
  if (server > 0) kill(server, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerTest, ::testing::ValuesIn(kServers), ServerName);

}  // namespace
