/*
 * Runs child programs with their outputs captured, and builds, compares and lists files on disk.
 * RunProgram is the base for two others: Tree calls it to list a directory with find, and TempTree
 * calls it to delete its directory with rm. Tree passes file contents through ReadFile and Digest,
 * so two trees can be compared as plain maps. Helpers report trouble through their return values
 * rather than by throwing.
 */
#pragma once
// What the integration tests share: running sftpx and its servers as programs, files made and
// compared, and a fresh directory tree for each test.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace sftpx_test {

struct RunResult {
  // Stays -1 when a pipe cannot be made, because RunProgram then returns before forking.
  int status = -1;
  std::string out;
  std::string err;
};

// Runs argv in dir with the given standard input; collects both outputs and the exit status.
inline RunResult RunProgram(const std::vector<std::string>& argv, const std::string& dir,
              const std::string& input = "") {
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // The child must drop its copy of in[1] too, or it would hold its own standard input open and
    // never read end of file.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    // _exit keeps the child from flushing stdio buffers copied from the test process. 126 means
    // dir could not be entered, 127 that the program could not be started.
    if (chdir(dir.c_str()) != 0) _exit(126);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv does not search PATH, so argv[0] must be a path; a relative one is resolved from dir.
    execv(args[0], args.data());
    _exit(127);
  }
  // While the parent held these write ends, its reads below would never reach end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (!input.empty()) (void)!write(in[1], input.data(), input.size());
  close(in[1]);
  RunResult r;
  // Both pipes are drained together: a child blocked on a full stderr would never finish its
  // stdout.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buffer[65536];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        // poll skips negative descriptors, so the other pipe can go on alone.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by signal 9 gives 137, as in a shell.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// A file that cannot be opened reads as empty; Exists tells the two apart.
inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline bool Exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling link exists.
  return lstat(path.c_str(), &st) == 0;
}

// Deterministic bytes that differ at every offset and from one seed to the next.
inline std::string Pattern(size_t size, unsigned seed) {
  std::string s(size, '\0');
  // A 32-bit seed leaves the upper half of the constant intact, so the state starts nonzero;
  // xorshift would stay at zero forever.
  unsigned long long x = 0x9E3779B97F4A7C15ull ^ seed;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s[i] = static_cast<char>(x);
  }
  return s;
}

// Byte for byte, in slices, so that large files need little memory.
inline ::testing::AssertionResult SameFiles(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) return ::testing::AssertionFailure() << "cannot open " << a << " or " << b;
  std::vector<char> ba(1 << 20), bb(1 << 20);
  unsigned long long offset = 0;
  for (;;) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    const std::streamsize na = fa.gcount(), nb = fb.gcount();
    const std::streamsize n = std::min(na, nb);
    for (std::streamsize i = 0; i < n; ++i)
      if (ba[i] != bb[i])
        return ::testing::AssertionFailure() << a << " and " << b << " differ at "
                                             << offset + static_cast<unsigned long long>(i);
    // Checked after the shared bytes, so a differing byte is reported before a length. Files of 1
    // MiB and 1 MiB + 5 match in the first pass, then give 0 and 5 here.
    if (na != nb)
      return ::testing::AssertionFailure() << a << " and " << b << " differ in length after "
                                           << offset + static_cast<unsigned long long>(n);
    if (na == 0) return ::testing::AssertionSuccess();
    offset += static_cast<unsigned long long>(na);
  }
}

// Short contents as they are, long ones as their size and a hash, so that a failure prints
// something readable.
inline std::string Digest(const std::string& content) {
  if (content.size() <= 64) return content;
  // std::hash is only sure to repeat within one run, so don't store these digests as expected
  // values.
  return "<" + std::to_string(content.size()) + " bytes, hash " +
         std::to_string(std::hash<std::string>()(content)) + ">";
}

// Every file and directory below root, with the contents of the files.
inline std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> out;
  const RunResult r = RunProgram({"/usr/bin/find", ".", "-mindepth", "1"}, root);
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    struct stat st;
    const std::string path = root + "/" + line;
    lstat(path.c_str(), &st);
    // find prints "./r/a", which is stored as "r/a". A link is recorded without its target.
    out[line.substr(2)] =
        S_ISDIR(st.st_mode) ? "<dir>" : S_ISLNK(st.st_mode) ? "<link>" : Digest(ReadFile(path));
  }
  return out;
}

class TempTree {
public:
  TempTree() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/sftpx-test-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable string.
    root_ = mkdtemp(&pattern[0]) ? pattern : "";
    mkdir((root_ + "/r").c_str(), 0755);
    mkdir((root_ + "/l").c_str(), 0755);
  }
  ~TempTree() {
    // An empty root_ means no directory was made, so nothing is removed.
    if (!root_.empty()) RunProgram({"/bin/rm", "-rf", root_}, "/");
  }
  const std::string& root() const { return root_; }
  std::string r(const std::string& p = "") const { return root_ + "/r" + (p.empty() ? "" : "/" + p); }
  std::string l(const std::string& p = "") const { return root_ + "/l" + (p.empty() ? "" : "/" + p); }

private:
  std::string root_;
};

}  // namespace sftpx_test
