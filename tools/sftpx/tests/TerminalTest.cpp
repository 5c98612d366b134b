// sftpx at its prompt in a pseudo-terminal of the test's own, as a person types at it: the
// arrow keys, Tab and ^C, against OpenSSH's sftp-server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char kServer[] = "/usr/lib/openssh/sftp-server";

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// root/r is the remote side, root/l the local side and the working directory, root/home the
// user's home.
class Dirs {
public:
  Dirs() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/sftpx-pty-XXXXXX";
    if (mkdtemp(&pattern[0]) != nullptr) root = pattern;
    for (const char* d : {"/r", "/l", "/home"}) mkdir((root + d).c_str(), 0755);
  }
  ~Dirs() {
    if (!root.empty()) (void)!std::system(("rm -rf '" + root + "'").c_str());
  }
  std::string root;
};

// sftpx on the slave side of a pty; the test types on the master and reads what it shows.
class Terminal {
public:
  Terminal(const std::vector<std::string>& argv, const std::string& dir, const std::string& home) {
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = 100;
    pid_ = forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      if (chdir(dir.c_str()) != 0) _exit(126);
      setenv("HOME", home.c_str(), 1);
      setenv("TERM", "xterm", 1);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
  }
  ~Terminal() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  void Type(const std::string& keys) { (void)!write(master_, keys.data(), keys.size()); }

  // Reads until text shows after what earlier waits saw; false after ten seconds without it.
  bool WaitFor(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      const size_t at = screen_.find(text, seen_);
      if (at != std::string::npos) {
        seen_ = at + text.size();
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !ReadSome(static_cast<int>(left.count()))) return false;
    }
  }

  // The exit status once sftpx has ended, -1 when it does not within ten seconds.
  int Wait() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!ReadSome(10)) usleep(10000);  // a closed terminal polls at once
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    }
    return -1;
  }

  const std::string& screen() const { return screen_; }

private:
  bool ReadSome(int timeout_ms) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char buffer[4096];
    const ssize_t n = read(master_, buffer, sizeof buffer);
    if (n <= 0) return false;
    screen_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  int master_ = -1;
  pid_t pid_ = -1;
  std::string screen_;
  size_t seen_ = 0;
};

const char kPrompt[] = "sftpx> ";

// The children of pid, by /proc, each with its state letter ('Z' for a zombie).
std::vector<std::pair<pid_t, char>> Children(pid_t pid) {
  std::vector<std::pair<pid_t, char>> out;
  std::ifstream list("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                     "/children");
  for (pid_t child; list >> child;) {
    const std::string stat = ReadFile("/proc/" + std::to_string(child) + "/stat");
    const size_t end = stat.rfind(')');  // the name in parentheses may hold anything
    if (end != std::string::npos && end + 2 < stat.size()) out.push_back({child, stat[end + 2]});
  }
  return out;
}

bool SameBytes(const std::string& a, const std::string& b) {
  const std::string x = ReadFile(a);
  return !x.empty() && x == ReadFile(b);
}

// ^C in the middle of a get split over four channels of one SSH connection reaches sftpx
// alone: ssh's channel clients, which set a SIGINT handler of their own, are out of the
// terminal's reach. The ranges are cancelled, the copy is cut to its whole start, every
// channel stays up with no child left a zombie, and reget over the same channels makes the
// copy byte-identical. -l keeps the get long enough to be interrupted.
TEST(Terminal, InterruptKeepsASplitGetOverSshWholeForReget) {
  const char* port = std::getenv("SFTPX_TEST_SSH_PORT");
  const char* key = std::getenv("SFTPX_TEST_SSH_KEY");
  if (port == nullptr || key == nullptr) GTEST_SKIP() << "no sshd for this run";
  const char* user = std::getenv("SFTPX_TEST_SSH_USER");
  const std::string login =
      std::string(user ? user : std::getenv("USER") ? std::getenv("USER") : "root") + "@127.0.0.1";
  Dirs dirs;
  std::string content(24 << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) >> 5);
  WriteFile(dirs.root + "/r/big", content);
  const std::string copy = dirs.root + "/l/big";
  Terminal t({SFTPX_BINARY, "-n", "4", "-l", "80000", "-P", port, "-i", key, "-o",
              "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
              "LogLevel=ERROR", login + ":" + dirs.root + "/r/"},
             dirs.root + "/l", dirs.root + "/home");
  ASSERT_TRUE(t.started());
  ASSERT_TRUE(t.WaitFor(kPrompt)) << t.screen();
  // The master connection and a client for each further channel.
  for (int i = 0; i < 100 && Children(t.pid()).size() < 4; ++i) usleep(50000);
  const std::vector<std::pair<pid_t, char>> before = Children(t.pid());
  ASSERT_EQ(before.size(), 4u);

  t.Type("get big\r");
  struct stat st {};
  for (int i = 0; i < 200 && (stat(copy.c_str(), &st) != 0 || st.st_size == 0); ++i) usleep(10000);
  usleep(500000);
  t.Type("\x03");
  ASSERT_TRUE(t.WaitFor("interrupted")) << t.screen();
  ASSERT_TRUE(t.WaitFor(kPrompt)) << t.screen();
  ASSERT_EQ(stat(copy.c_str(), &st), 0);
  EXPECT_GT(st.st_size, 0);
  EXPECT_LT(st.st_size, static_cast<off_t>(content.size())) << "the get ended before the ^C";
  // Whole from its start: what is there is the remote file's first bytes.
  EXPECT_EQ(ReadFile(copy), content.substr(0, static_cast<size_t>(st.st_size)));
  EXPECT_EQ(Children(t.pid()), before);

  t.Type("reget big\r");
  ASSERT_TRUE(t.WaitFor("Resuming")) << t.screen();
  ASSERT_TRUE(t.WaitFor(kPrompt)) << t.screen();
  EXPECT_TRUE(SameBytes(dirs.root + "/r/big", copy));
  EXPECT_EQ(Children(t.pid()), before);
  EXPECT_EQ(t.screen().find("another channel"), std::string::npos) << t.screen();
  t.Type("quit\r");
  EXPECT_EQ(t.Wait(), 0) << t.screen();
}

TEST(Terminal, ArrowsRecallTabCompletesAndInterruptKeepsTheSession) {
  if (access(kServer, X_OK) != 0) GTEST_SKIP() << kServer << " is not installed";
  Dirs dirs;
  const std::string remote = dirs.root + "/r";
  WriteFile(remote + "/unique-remote-name.txt", "remote bytes");
  Terminal t({SFTPX_BINARY, "-D", kServer}, dirs.root + "/l", dirs.root + "/home");
  ASSERT_TRUE(t.started());
  ASSERT_TRUE(t.WaitFor(kPrompt)) << t.screen();
  t.Type("cd " + remote + "\r");
  ASSERT_TRUE(t.WaitFor(kPrompt)) << t.screen();
  t.Type("pwd\r");
  ASSERT_TRUE(t.WaitFor("Remote working directory: " + remote)) << t.screen();
  ASSERT_TRUE(t.WaitFor(kPrompt)) << t.screen();

  // Up brings back the last command.
  t.Type("\x1b[A\r");
  EXPECT_TRUE(t.WaitFor("Remote working directory: " + remote)) << t.screen();
  ASSERT_TRUE(t.WaitFor(kPrompt)) << t.screen();

  // Tab completes the remote name from a listing of the remote directory.
  t.Type("get uniq\t");
  EXPECT_TRUE(t.WaitFor("ue-remote-name.txt")) << t.screen();
  t.Type("\r");
  ASSERT_TRUE(t.WaitFor(kPrompt)) << t.screen();
  EXPECT_EQ(ReadFile(dirs.root + "/l/unique-remote-name.txt"), "remote bytes");

  // ^C drops the half-typed line, and a second one does not end sftpx either.
  t.Type("rm unique-remote-name.txt");
  ASSERT_TRUE(t.WaitFor("rm unique-remote-name.txt")) << t.screen();
  t.Type("\x03");
  ASSERT_TRUE(t.WaitFor(kPrompt)) << t.screen();
  t.Type("\x03");
  ASSERT_TRUE(t.WaitFor(kPrompt)) << t.screen();
  t.Type("lpwd\r");
  EXPECT_TRUE(t.WaitFor("Local working directory: " + dirs.root + "/l")) << t.screen();
  ASSERT_TRUE(t.WaitFor(kPrompt)) << t.screen();
  EXPECT_EQ(ReadFile(remote + "/unique-remote-name.txt"), "remote bytes");

  t.Type("quit\r");
  EXPECT_EQ(t.Wait(), 0) << t.screen();

  // The history is the user's alone, and the next session starts with it.
  const std::string history = dirs.root + "/home/.sftpx_history";
  struct stat st {};
  ASSERT_EQ(stat(history.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Terminal next({SFTPX_BINARY, "-D", kServer}, dirs.root + "/l", dirs.root + "/home");
  ASSERT_TRUE(next.WaitFor(kPrompt)) << next.screen();
  next.Type("\x1b[A\x1b[A\r");  // quit, then lpwd
  EXPECT_TRUE(next.WaitFor("Local working directory: ")) << next.screen();
  next.Type("quit\r");
  EXPECT_EQ(next.Wait(), 0) << next.screen();
}

// A history file in whose place stands a FIFO once held the prompt for ever, and one that is a
// hard link to another of the user's files overwrote it and made it 600: neither is used, nor a
// symbolic link, and the session goes on with a warning.
TEST(Terminal, HistoryFileThatIsNotARegularFileOfItsOwnIsLeftAlone) {
  if (access(kServer, X_OK) != 0) GTEST_SKIP() << kServer << " is not installed";
  const char* kinds[] = {"hard link", "symbolic link", "fifo"};
  for (const std::string kind : kinds) {
    SCOPED_TRACE(kind);
    Dirs dirs;
    const std::string history = dirs.root + "/home/.sftpx_history";
    const std::string other = dirs.root + "/home/notes";
    WriteFile(other, "the user's notes\n");
    chmod(other.c_str(), 0644);
    if (kind == "fifo")
      ASSERT_EQ(mkfifo(history.c_str(), 0600), 0);
    else if (kind == "hard link")
      ASSERT_EQ(link(other.c_str(), history.c_str()), 0);
    else
      ASSERT_EQ(symlink(other.c_str(), history.c_str()), 0);
    Terminal t({SFTPX_BINARY, "-D", kServer}, dirs.root + "/l", dirs.root + "/home");
    ASSERT_TRUE(t.started());
    EXPECT_TRUE(t.WaitFor("sftpx: warning: history file \"" + history + "\"")) << t.screen();
    ASSERT_TRUE(t.WaitFor(kPrompt)) << t.screen();
    t.Type("lpwd\r");
    EXPECT_TRUE(t.WaitFor("Local working directory: ")) << t.screen();
    ASSERT_TRUE(t.WaitFor(kPrompt)) << t.screen();
    t.Type("quit\r");
    EXPECT_EQ(t.Wait(), 0) << t.screen();
    EXPECT_EQ(t.screen().find("warning", t.screen().find("warning") + 1), std::string::npos)
        << t.screen();
    EXPECT_EQ(ReadFile(other), "the user's notes\n");
    struct stat st {};
    ASSERT_EQ(stat(other.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(lstat(history.c_str(), &st), 0);
    EXPECT_EQ(S_ISFIFO(st.st_mode), kind == "fifo");
    EXPECT_EQ(S_ISLNK(st.st_mode), kind == "symbolic link");
  }
}

// Without a terminal the commands are echoed after the prompt, and no history is written.
TEST(Terminal, PipedCommandsAreEchoedAndKeepNoHistory) {
  if (access(kServer, X_OK) != 0) GTEST_SKIP() << kServer << " is not installed";
  Dirs dirs;
  const std::string command = "cd '" + dirs.root + "/l' && HOME='" + dirs.root +
                              "/home' printf 'pwd\\nbogus\\n' | " SFTPX_BINARY " -D " +
                              kServer + " 2>/dev/null";
  FILE* out = popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, out)) > 0) text.append(buffer, n);
  EXPECT_EQ(pclose(out), 0);
  EXPECT_EQ(text, "sftpx> pwd\nRemote working directory: " + dirs.root + "/l\nsftpx> bogus\n");
  struct stat st {};
  EXPECT_NE(stat((dirs.root + "/home/.sftpx_history").c_str(), &st), 0);
}

}  // namespace
