#include "Shell.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <glob.h>
#include <map>
#include <set>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Paths.h"

namespace sftpx {

namespace {
using Clock = std::chrono::steady_clock;

const char kHelp[] =
    "Available commands:\n"
    "cd [path]                          Change the remote directory (to the login directory)\n"
    "chmod mode path                    Change the permissions of path to the octal mode\n"
    "get [-a] [-p] [-r] [-t] remote [local]\n"
    "                                   Download a file (-r: a directory tree); -a resumes\n"
    "                                   from the local file's size, -p keeps the time and\n"
    "                                   mode, -t converts line ends (text mode)\n"
    "help, ?                            Show this text\n"
    "lcd [path]                         Change the local directory\n"
    "lmkdir path                        Create a local directory\n"
    "lpwd                               Print the local directory\n"
    "ls [-1] [-a] [-l] [path]           List a remote directory, or the matches of a pattern\n"
    "mkdir path                         Create a remote directory\n"
    "progress                           Toggle the progress line\n"
    "put [-a] [-p] [-r] [-t] local [remote]\n"
    "                                   Upload a file (-r: a directory tree); -a resumes\n"
    "                                   from the remote file's size, -p sets the remote\n"
    "                                   time and mode, -t converts line ends (text mode)\n"
    "pwd                                Print the remote directory\n"
    "quit, exit, bye                    Leave sftpx\n"
    "realpath path                      Print the canonical form of a remote path\n"
    "rename old new                     Rename a remote file\n"
    "rm path...                         Remove remote files\n"
    "rmdir path                         Remove a remote directory\n"
    "touch path                         Create an empty remote file\n"
    "version                            Show the SFTP protocol version\n"
    "Prefix a command with '-' to go on after it fails in batch mode, with '@' to not echo it.\n";

bool IsRegularEntry(const RemoteEntry& e) {
  if (IsLink(e)) return !IsDirectory(e);  // a link to a file is fetched as the file
  const unsigned type = e.permissions & S_IFMT;
  return type == 0 ? !e.is_directory : type == S_IFREG;
}

std::string Quoted(const std::string& text) { return "\"" + Printable(text) + "\""; }

// A link to a directory counts only when follow_link is set.
bool IsLocalDirectory(const std::string& path, bool follow_link = true) {
  struct stat st;
  return (follow_link ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) == 0 &&
         S_ISDIR(st.st_mode);
}

// How deep -r goes, as in OpenSSH's sftp: a server whose directory lists itself, or a deep
// local tree, ends here rather than at the longest path the system takes.
constexpr unsigned kMaxTreeDepth = 64;
const char kTooDeep[] = "more than 64 levels of directories; not entered";

unsigned TerminalWidth() {
  winsize ws{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 20) return ws.ws_col;
  return 80;
}

std::vector<std::string> SortedLocalNames(const std::string& dir, std::string* error) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    *error = std::strerror(errno);
    return names;
  }
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}
}  // namespace

Shell::Shell(Session& session, ShellOptions options) : session_(session), options_(options) {}

bool Shell::Start(const std::string& start_dir, std::string* error) {
  const int r = session_.RealPath(".", &home_);
  if (r != SFTP_RESULT_OK) {
    *error = r == kConnectionLost ? session_.lost_reason()
                                  : "cannot learn the remote directory: " + ResultText(r);
    return false;
  }
  cwd_ = home_;
  if (!start_dir.empty() && Cd({start_dir}) != Status::kOk) {
    *error = "cannot change to the remote directory " + Quoted(start_dir);
    return false;
  }
  return true;
}

Shell::Status Shell::Execute(const CommandLine& command) {
  if (command.words.empty()) return Status::kOk;
  using Handler = Status (Shell::*)(Args);
  static const std::map<std::string, Handler> kCommands = {
      {"bye", nullptr},          {"cd", &Shell::Cd},         {"chdir", &Shell::Cd},
      {"chmod", &Shell::Chmod},  {"dir", &Shell::Ls},        {"exit", nullptr},
      {"get", &Shell::Get},      {"help", &Shell::Help},     {"lcd", &Shell::Lcd},
      {"lchdir", &Shell::Lcd},   {"lmkdir", &Shell::Lmkdir}, {"lpwd", &Shell::Lpwd},
      {"ls", &Shell::Ls},        {"mkdir", &Shell::Mkdir},   {"progress", &Shell::Progress},
      {"put", &Shell::Put},      {"pwd", &Shell::Pwd},       {"quit", nullptr},
      {"realpath", &Shell::Realpath}, {"rename", &Shell::Rename}, {"rm", &Shell::Rm},
      {"rmdir", &Shell::Rmdir},  {"touch", &Shell::Touch},   {"version", &Shell::Version},
      {"?", &Shell::Help},
  };
  const auto it = kCommands.find(command.words[0]);
  if (it == kCommands.end()) {
    Report("unknown command", command.words[0], "try \"help\"");
    return Status::kFailed;
  }
  if (it->second == nullptr) return Status::kQuit;
  if (!session_.alive()) return Status::kFailed;
  // These match their operands as patterns; the others take the words as typed.
  static const std::set<std::string> kMatching = {"chmod", "dir", "get", "ls", "put", "rm"};
  const std::vector<std::string>& words =
      kMatching.count(command.words[0]) != 0 ? command.patterns : command.words;
  g_interrupted = 0;
  const Status status = (this->*(it->second))(Args(words.begin() + 1, words.end()));
  std::fflush(stdout);
  return status;
}

bool Shell::BatchLine(const std::string& line, bool echo, int* exit_status) {
  CommandLine command;
  std::string error;
  if (!ParseCommandLine(line, &command, &error)) {
    Report("batch", line, error);
    *exit_status = 1;
    return false;
  }
  if (command.words.empty()) return true;
  if (echo && !command.no_echo)
    std::printf("sftpx> %s\n", line.c_str() + line.find_first_not_of(" \t"));
  const Status status = Execute(command);
  if (!session_.alive()) {
    std::fprintf(stderr, "sftpx: %s\n", session_.lost_reason().c_str());
    *exit_status = 255;
    return false;
  }
  *exit_status = status == Status::kFailed && !command.ignore_errors ? 1 : 0;
  return status == Status::kOk || (status == Status::kFailed && command.ignore_errors);
}

int Shell::RunBatch(std::istream& in, bool echo) {
  std::string line;
  int status = 0;
  while (std::getline(in, line))
    if (!BatchLine(line, echo, &status)) return status;
  return 0;
}

int Shell::RunCommands(const std::vector<std::string>& lines) {
  int status = 0;
  for (const std::string& line : lines)
    if (!BatchLine(line, false, &status)) return status;
  return 0;
}

int Shell::RunInteractive(std::istream& in, bool prompt) {
  std::string line;
  for (;;) {
    if (prompt) {
      std::printf("sftpx> ");
      std::fflush(stdout);
    }
    if (!std::getline(in, line)) {
      if (prompt) std::printf("\n");
      return 0;
    }
    CommandLine command;
    std::string error;
    if (!ParseCommandLine(line, &command, &error)) {
      Report("command", line, error);
      continue;
    }
    if (Execute(command) == Status::kQuit) return 0;
    if (!session_.alive()) {
      std::fprintf(stderr, "sftpx: %s\n", session_.lost_reason().c_str());
      return 255;
    }
  }
}

// ---- listing and navigation ----------------------------------------------------------------

Shell::Status Shell::Ls(Args args) {
  std::string flags, error;
  if (!TakeFlags(&args, "1al", &flags, &error) || args.size() > 1)
    return Usage("ls [-1] [-a] [-l] [path]");
  bool all = flags.find('a') != std::string::npos;
  const bool long_format = flags.find('l') != std::string::npos;
  const std::string arg = args.empty() ? "" : GlobUnescape(args[0]);
  const std::string path = JoinPath(cwd_, arg);
  const std::string pattern = args.empty() ? "" : BaseName(args[0]);
  std::vector<RemoteEntry> entries;
  std::string prefix;  // a short listing of a named path shows the names under it
  if (HasGlob(pattern)) {
    const int r = Glob(DirName(path), pattern, &entries);
    if (r != SFTP_RESULT_OK) return Fail("ls", DirName(path), r);
    if (entries.empty()) {
      Report("ls", arg, "no match");
      return Status::kFailed;
    }
    const size_t slash = arg.rfind('/');
    if (slash != std::string::npos) prefix = arg.substr(0, slash + 1);
  } else {
    const int r = session_.List(path, &entries);
    if (r == kConnectionLost) return Fail("ls", path, r);
    if (r != SFTP_RESULT_OK) {
      RemoteEntry entry;  // maybe a file: then it is listed alone
      if (Stat(path, &entry) != SFTP_RESULT_OK || IsDirectory(entry)) return Fail("ls", path, r);
      entry.name = arg;
      entries = {entry};
      all = true;
    } else if (!arg.empty()) {
      prefix = arg.back() == '/' ? arg : arg + "/";
    }
  }
  std::vector<RemoteEntry> shown;
  for (RemoteEntry& e : entries)
    if (all || e.name.empty() || e.name[0] != '.') shown.push_back(std::move(e));
  std::sort(shown.begin(), shown.end(),
            [](const RemoteEntry& a, const RemoteEntry& b) { return a.name < b.name; });
  const std::time_t now = std::time(nullptr);
  if (long_format) {
    for (const RemoteEntry& e : shown) std::printf("%s\n", LongListingLine(e, now).c_str());
    return Status::kOk;
  }
  std::vector<std::string> names;
  size_t widest = 0;
  for (const RemoteEntry& e : shown) {
    names.push_back(Printable(prefix + e.name));
    widest = std::max(widest, names.back().size());
  }
  winsize ws{};
  const bool columns = flags.find('1') == std::string::npos && isatty(STDOUT_FILENO) &&
                       ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0;
  const size_t per_line = columns ? std::max<size_t>(1, ws.ws_col / (widest + 2)) : 1;
  for (size_t i = 0; i < names.size(); ++i) {
    const bool last = (i + 1) % per_line == 0 || i + 1 == names.size();
    if (last)
      std::printf("%s\n", names[i].c_str());
    else
      std::printf("%-*s  ", static_cast<int>(widest), names[i].c_str());
  }
  return Status::kOk;
}

Shell::Status Shell::Cd(Args args) {
  if (args.size() > 1) return Usage("cd [path]");
  const std::string target = args.empty() ? home_ : JoinPath(cwd_, args[0]);
  std::string canonical;
  int r = session_.RealPath(target, &canonical);
  if (r != SFTP_RESULT_OK) return Fail("cd", target, r);
  RemoteEntry entry;
  r = Stat(canonical, &entry);
  if (r == SFTP_RESULT_OK && !IsDirectory(entry)) {
    Report("cd", canonical, "Not a directory");
    return Status::kFailed;
  }
  // A parent that cannot be listed does not stop us; the server has the last word later.
  if (r == SFTP_RESULT_NO_SUCH_FILE || r == kConnectionLost) return Fail("cd", canonical, r);
  cwd_ = canonical;
  return Status::kOk;
}

Shell::Status Shell::Pwd(Args args) {
  if (!args.empty()) return Usage("pwd");
  std::printf("Remote working directory: %s\n", Printable(cwd_).c_str());
  return Status::kOk;
}

Shell::Status Shell::Lcd(Args args) {
  if (args.size() > 1) return Usage("lcd [path]");
  const char* home = std::getenv("HOME");
  const std::string target = args.empty() ? (home ? home : "/") : args[0];
  if (chdir(target.c_str()) != 0) {
    Report("lcd", target, std::strerror(errno));
    return Status::kFailed;
  }
  return Status::kOk;
}

Shell::Status Shell::Lpwd(Args args) {
  if (!args.empty()) return Usage("lpwd");
  char buffer[4096];
  if (getcwd(buffer, sizeof buffer) == nullptr) {
    Report("lpwd", ".", std::strerror(errno));
    return Status::kFailed;
  }
  std::printf("Local working directory: %s\n", buffer);
  return Status::kOk;
}

Shell::Status Shell::Lmkdir(Args args) {
  if (args.size() != 1) return Usage("lmkdir path");
  if (mkdir(args[0].c_str(), 0777) != 0) {
    Report("lmkdir", args[0], std::strerror(errno));
    return Status::kFailed;
  }
  return Status::kOk;
}

// ---- transfers ------------------------------------------------------------------------------

Shell::Status Shell::Get(Args args) {
  std::string flags, error;
  if (!TakeFlags(&args, "aprRt", &flags, &error) || args.empty() || args.size() > 2)
    return Usage("get [-a] [-p] [-r] [-t] remote [local]");
  const bool resume = flags.find('a') != std::string::npos;
  const bool preserve = flags.find('p') != std::string::npos;
  const bool recursive = flags.find_first_of("rR") != std::string::npos;
  const bool text = flags.find('t') != std::string::npos;
  if (resume && text) {
    Report("get", args[0], "-a cannot be used with -t: text mode changes the byte counts");
    return Status::kFailed;
  }
  const std::string remote = JoinPath(cwd_, GlobUnescape(args[0]));
  const std::string pattern = BaseName(args[0]);
  const std::string local_arg = args.size() == 2 ? GlobUnescape(args[1]) : "";

  struct Source {
    std::string remote;
    RemoteEntry entry;
    bool known = false;
    std::string name;  // the local name it gets inside a target directory
    bool server_named = false;  // name is the server's, from a listing
  };
  std::vector<Source> sources;
  bool ok = true;
  if (HasGlob(pattern)) {
    std::vector<RemoteEntry> matches;
    const int r = Glob(DirName(remote), pattern, &matches);
    if (r != SFTP_RESULT_OK) return Fail("get", DirName(remote), r);
    if (matches.empty()) {
      Report("get", remote, "no match");
      return Status::kFailed;
    }
    for (RemoteEntry& m : matches) {
      if (!IsSafeLocalName(m.name)) {
        Warn("skipping " + Quoted(m.name) + " from " + Quoted(DirName(remote)) +
             ": not a safe local name");
        continue;
      }
      sources.push_back({JoinPath(DirName(remote), m.name), m, true, m.name, true});
    }
  } else {
    Source s;
    s.remote = remote;
    s.known = Stat(remote, &s.entry) == SFTP_RESULT_OK;
    s.name = BaseName(GlobUnescape(args[0]));  // of "." not the server's name for cwd_
    sources.push_back(s);
  }

  const bool into_dir =
      local_arg.empty() || sources.size() > 1 || IsLocalDirectory(local_arg);
  std::vector<Transfer> transfers;
  for (const Source& s : sources) {
    // "/", "." and ".." have no name of their own, and what the server makes of them is its
    // choice: a name from its answer could be ".bashrc" or ".ssh". Only the user names these.
    const bool has_name = IsSafeLocalName(s.name);
    if (!has_name && local_arg.empty()) {
      Report("get", s.remote, "name the local target");
      ok = false;
      continue;
    }
    const std::string local = into_dir && has_name ? JoinPath(local_arg, s.name) : local_arg;
    const size_t planned = transfers.size();
    const bool tree = s.known && IsDirectory(s.entry);
    if (tree) {
      if (!recursive) {
        Report("get", s.remote, "is a directory (use get -r)");
        ok = false;
        continue;
      }
      if (!options_.quiet)
        std::printf("Fetching %s/ to %s\n", Printable(s.remote).c_str(),
                    Printable(local).c_str());
      ok = PlanGetTree(s.remote, local, s.server_named, resume, text, &transfers) && ok;
    } else {
      if (!options_.quiet)
        std::printf("Fetching %s to %s\n", Printable(s.remote).c_str(),
                    Printable(local).c_str());
      ok = PlanGetFile(s.remote, local, s.known ? &s.entry : nullptr, resume, text, &transfers) &&
           ok;
    }
    if (tree || s.server_named)
      for (size_t i = planned; i < transfers.size(); ++i) transfers[i].no_follow = true;
  }
  std::fflush(stdout);
  if (g_interrupted) {
    Report("get", remote, "interrupted");
    return Status::kFailed;
  }
  ok = RunAll("get", transfers) && ok;
  if (preserve) {
    for (const Transfer& t : transfers) {
      if (!t.finished || t.result != SFTP_RESULT_OK || !t.size_known) continue;
      const timespec times[2] = {{static_cast<time_t>(t.source.mtime), 0},
                                 {static_cast<time_t>(t.source.mtime), 0}};
      // Setuid, setgid and sticky bits are the server's to ask for, not to get: as in
      // OpenSSH's sftp, only the permission bits are kept.
      if (utimensat(AT_FDCWD, t.local.c_str(), times, 0) != 0 ||
          (t.source.permissions != 0 && chmod(t.local.c_str(), t.source.permissions & 0777) != 0)) {
        Report("get -p", t.local, std::strerror(errno));
        ok = false;
      }
    }
  }
  return ok ? Status::kOk : Status::kFailed;
}

bool Shell::PlanGetFile(const std::string& remote, const std::string& local,
                        const RemoteEntry* entry, bool resume, bool text,
                        std::vector<Transfer>* transfers) {
  Transfer t;
  t.direction = Transfer::kGet;
  t.remote = remote;
  t.local = local;
  t.text = text;
  if (entry != nullptr) {
    t.source = *entry;
    t.size = entry->size;
    t.size_known = true;
    if ((entry->permissions & 0777) != 0) t.local_mode = entry->permissions & 0777;
  }
  if (resume) {
    struct stat st;
    if (stat(local.c_str(), &st) == 0) {
      if (!S_ISREG(st.st_mode)) {
        Report("get -a", local, "not a regular file");
        return false;
      }
      t.offset = static_cast<unsigned long long>(st.st_size);
      if (t.size_known && t.offset > t.size) {
        Report("get -a", local, "the local file is larger than the remote one");
        return false;
      }
      if (t.size_known && t.offset == t.size) {
        if (!options_.quiet) std::printf("%s is already complete\n", Printable(local).c_str());
        return true;
      }
    }
  }
  transfers->push_back(std::move(t));
  return true;
}

bool Shell::PlanGetTree(const std::string& remote, const std::string& local, bool server_named,
                        bool resume, bool text, std::vector<Transfer>* transfers) {
  bool ok = true;
  struct Dir {
    std::string remote, local;
    unsigned depth;
  };
  std::deque<Dir> dirs = {{remote, local, 0}};
  while (!dirs.empty() && !g_interrupted) {
    const auto [rdir, ldir, depth] = dirs.front();
    dirs.pop_front();
    if (depth >= kMaxTreeDepth) {
      Report("get", rdir, kTooDeep);
      ok = false;
      continue;
    }
    if (mkdir(ldir.c_str(), 0777) != 0 &&
        !(errno == EEXIST && IsLocalDirectory(ldir, depth == 0 && !server_named))) {
      Report("get", ldir, errno == EEXIST ? "exists and is not a directory" : std::strerror(errno));
      ok = false;
      continue;
    }
    std::vector<RemoteEntry> entries;
    const int r = session_.List(rdir, &entries);
    if (r != SFTP_RESULT_OK) {
      Fail("get", rdir, r);
      ok = false;
      if (r == kConnectionLost) return false;
      continue;
    }
    std::sort(entries.begin(), entries.end(),
              [](const RemoteEntry& a, const RemoteEntry& b) { return a.name < b.name; });
    for (const RemoteEntry& e : entries) {
      if (e.name == "." || e.name == "..") continue;
      // The names are the server's: one that is empty or holds a '/' would put the file
      // somewhere other than inside ldir.
      if (!IsSafeLocalName(e.name)) {
        Warn("skipping " + Quoted(e.name) + " in " + Quoted(rdir) + ": not a safe local name");
        continue;
      }
      const std::string rpath = JoinPath(rdir, e.name);
      const std::string lpath = JoinPath(ldir, e.name);
      if (IsDirectory(e) && IsLink(e)) {
        Warn("skipping " + Quoted(rpath) + ": a link to a directory is not followed");
      } else if (IsDirectory(e)) {
        dirs.push_back({rpath, lpath, depth + 1});
      } else if (IsRegularEntry(e)) {
        ok = PlanGetFile(rpath, lpath, &e, resume, text, transfers) && ok;
      } else {
        Warn("skipping " + Quoted(rpath) + ": not a regular file");
      }
    }
  }
  return ok && !g_interrupted;
}

Shell::Status Shell::Put(Args args) {
  std::string flags, error;
  if (!TakeFlags(&args, "aprRt", &flags, &error) || args.empty() || args.size() > 2)
    return Usage("put [-a] [-p] [-r] [-t] local [remote]");
  const bool resume = flags.find('a') != std::string::npos;
  const bool preserve = flags.find('p') != std::string::npos;
  const bool recursive = flags.find_first_of("rR") != std::string::npos;
  const bool text = flags.find('t') != std::string::npos;
  if (resume && text) {
    Report("put", args[0], "-a cannot be used with -t: text mode changes the byte counts");
    return Status::kFailed;
  }
  std::vector<std::string> sources;
  if (HasGlob(args[0])) {  // glob(3) takes the escapes as fnmatch(3) does
    glob_t g{};
    if (glob(args[0].c_str(), 0, nullptr, &g) == 0)
      for (size_t i = 0; i < g.gl_pathc; ++i) sources.push_back(g.gl_pathv[i]);
    globfree(&g);
    if (sources.empty()) {
      Report("put", args[0], "no match");
      return Status::kFailed;
    }
  } else {
    sources.push_back(GlobUnescape(args[0]));
  }
  const std::string remote_arg = args.size() == 2 ? JoinPath(cwd_, GlobUnescape(args[1])) : "";
  bool into_dir = remote_arg.empty() || sources.size() > 1;
  if (!into_dir) {
    RemoteEntry e;
    into_dir = Stat(remote_arg, &e) == SFTP_RESULT_OK && IsDirectory(e);
  }
  const std::string target_dir = remote_arg.empty() ? cwd_ : remote_arg;
  bool ok = true;
  std::vector<Transfer> transfers;
  for (const std::string& src : sources) {
    struct stat st;
    if (stat(src.c_str(), &st) != 0) {
      Report("put", src, std::strerror(errno));
      ok = false;
      continue;
    }
    std::string name = BaseName(src);
    if (!IsSafeLocalName(name)) {
      char* real = realpath(src.c_str(), nullptr);
      name = real ? BaseName(real) : "";
      std::free(real);
    }
    if (into_dir && !IsSafeLocalName(name)) {
      Report("put", src, "name the remote target");
      ok = false;
      continue;
    }
    const std::string remote = into_dir ? JoinPath(target_dir, name) : remote_arg;
    if (S_ISDIR(st.st_mode)) {
      if (!recursive) {
        Report("put", src, "is a directory (use put -r)");
        ok = false;
        continue;
      }
      if (!options_.quiet)
        std::printf("Uploading %s/ to %s\n", Printable(src).c_str(), Printable(remote).c_str());
      ok = PlanPutTree(src, remote, resume, text, preserve, &transfers) && ok;
    } else {
      if (!options_.quiet)
        std::printf("Uploading %s to %s\n", Printable(src).c_str(), Printable(remote).c_str());
      ok = PlanPutFile(src, remote, resume, text, preserve, &transfers) && ok;
    }
  }
  std::fflush(stdout);
  if (g_interrupted) {
    Report("put", args[0], "interrupted");
    return Status::kFailed;
  }
  ok = RunAll("put", transfers) && ok;
  if (preserve) {
    // The modification time went with the upload; the mode follows it.
    for (const Transfer& t : transfers) {
      if (!t.finished || t.result != SFTP_RESULT_OK) continue;
      const int r = session_.ChangePermission(t.remote, t.local_mode);
      if (r != SFTP_RESULT_OK) {
        Fail("chmod", t.remote, r);
        ok = false;
      }
    }
  }
  return ok ? Status::kOk : Status::kFailed;
}

bool Shell::PlanPutFile(const std::string& local, const std::string& remote, bool resume,
                        bool text, bool preserve, std::vector<Transfer>* transfers) {
  struct stat st;
  if (stat(local.c_str(), &st) != 0) {
    Report("put", local, std::strerror(errno));
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    Report("put", local, "not a regular file");
    return false;
  }
  Transfer t;
  t.direction = Transfer::kPut;
  t.local = local;
  t.remote = remote;
  t.text = text;
  t.size = static_cast<unsigned long long>(st.st_size);
  t.size_known = true;
  t.local_mode = st.st_mode & 07777;
  if (preserve) t.file_time = static_cast<unsigned long long>(st.st_mtime);
  if (resume) {
    RemoteEntry e;
    const int r = Stat(remote, &e);
    if (r == SFTP_RESULT_OK) {
      if (IsDirectory(e)) {
        Report("put -a", remote, "is a directory");
        return false;
      }
      if (e.size > t.size) {
        Report("put -a", remote, "the remote file is larger than the local one");
        return false;
      }
      if (e.size == t.size) {
        if (!options_.quiet) std::printf("%s is already complete\n", Printable(remote).c_str());
        return true;
      }
      t.offset = e.size;
    } else if (r != SFTP_RESULT_NO_SUCH_FILE) {
      Fail("put -a", remote, r);
      return false;
    }
  }
  transfers->push_back(std::move(t));
  return true;
}

bool Shell::PlanPutTree(const std::string& local, const std::string& remote, bool resume,
                        bool text, bool preserve, std::vector<Transfer>* transfers) {
  bool ok = true;
  struct Dir {
    std::string local, remote;
    unsigned depth;
  };
  std::deque<Dir> dirs = {{local, remote, 0}};
  while (!dirs.empty() && !g_interrupted) {
    const auto [ldir, rdir, depth] = dirs.front();
    dirs.pop_front();
    if (depth >= kMaxTreeDepth) {
      Report("put", ldir, kTooDeep);
      ok = false;
      continue;
    }
    // Creating first saves a listing of the parent when the directory is new.
    int r = session_.CreateDir(rdir);
    if (r != SFTP_RESULT_OK) {
      RemoteEntry e;
      const int s = Stat(rdir, &e);
      if (s != SFTP_RESULT_OK || !IsDirectory(e)) {
        Fail("mkdir", rdir, s == SFTP_RESULT_OK ? SFTP_RESULT_FAILURE : r);
        ok = false;
        if (r == kConnectionLost) return false;
        continue;
      }
    }
    std::string error;
    const std::vector<std::string> names = SortedLocalNames(ldir, &error);
    if (!error.empty()) {
      Report("put", ldir, error);
      ok = false;
      continue;
    }
    for (const std::string& name : names) {
      const std::string lpath = JoinPath(ldir, name);
      const std::string rpath = JoinPath(rdir, name);
      // A link inside the tree may point anywhere (src/notes -> ~/.ssh/id_ed25519): none is
      // followed, as in OpenSSH's sftp.
      struct stat st;
      if (lstat(lpath.c_str(), &st) != 0) {
        Report("put", lpath, std::strerror(errno));
        ok = false;
      } else if (S_ISLNK(st.st_mode)) {
        Warn("skipping " + Quoted(lpath) + (IsLocalDirectory(lpath)
                                                ? ": a link to a directory is not followed"
                                                : ": a symbolic link is not followed"));
      } else if (S_ISDIR(st.st_mode)) {
        dirs.push_back({lpath, rpath, depth + 1});
      } else if (S_ISREG(st.st_mode)) {
        ok = PlanPutFile(lpath, rpath, resume, text, preserve, transfers) && ok;
      } else {
        Warn("skipping " + Quoted(lpath) + ": not a regular file");
      }
    }
  }
  return ok && !g_interrupted;
}

bool Shell::RunAll(const std::string& what, std::vector<Transfer>& transfers) {
  if (transfers.empty()) return true;
  const Clock::time_point start = Clock::now();
  Clock::time_point last_draw = start;
  const bool show = options_.progress && !options_.quiet;
  session_.RunTransfers(transfers, options_.parallel, [&](bool final) {
    if (!show) return;
    const Clock::time_point now = Clock::now();
    if (!final && now - last_draw < std::chrono::milliseconds(200)) return;
    last_draw = now;
    ProgressState state;
    state.total_known = true;
    size_t ended = 0;
    const Transfer* current = nullptr;
    for (const Transfer& t : transfers) {
      state.done += t.done;
      if (t.size_known)
        state.total += t.size > t.offset ? t.size - t.offset : 0;
      else
        state.total_known = false;
      if (t.finished) ++ended;
      if (t.handle != nullptr && !t.finished) current = &t;
    }
    const Transfer& shown = current ? *current : transfers.back();
    state.label = Printable(BaseName(shown.direction == Transfer::kGet ? shown.remote : shown.local));
    if (transfers.size() > 1 && final)
      state.label = std::to_string(transfers.size()) + " files";
    else if (transfers.size() > 1)
      state.label = std::to_string(ended) + "/" + std::to_string(transfers.size()) + " " + state.label;
    state.elapsed = std::chrono::duration<double>(now - start).count();
    state.rate = state.elapsed > 0 ? double(state.done) / state.elapsed : 0;
    state.finished = final;
    std::fprintf(stderr, "\r%s%s", ProgressLine(state, TerminalWidth() - 1).c_str(),
                 final ? "\n" : "");
    std::fflush(stderr);
  });
  bool ok = true;
  bool interrupted = false;
  for (const Transfer& t : transfers) {
    if (t.interrupted) {
      interrupted = true;
      ok = false;
    } else if (!t.local_error.empty()) {
      Report(what, t.remote,
             (t.direction == Transfer::kGet ? "writing " : "reading ") + Quoted(t.local) + ": " +
                 t.local_error);
      ok = false;
    } else if (t.result != SFTP_RESULT_OK) {
      Fail(what, t.remote, t.result);
      ok = false;
    }
  }
  if (interrupted) Report(what, transfers.front().remote, "interrupted");
  return ok;
}

// ---- path operations ------------------------------------------------------------------------

Shell::Status Shell::Mkdir(Args args) {
  if (args.size() != 1) return Usage("mkdir path");
  const std::string path = JoinPath(cwd_, args[0]);
  const int r = session_.CreateDir(path);
  return r == SFTP_RESULT_OK ? Status::kOk : Fail("mkdir", path, r);
}

Shell::Status Shell::Rmdir(Args args) {
  if (args.size() != 1) return Usage("rmdir path");
  const std::string path = JoinPath(cwd_, args[0]);
  const int r = session_.RemoveDir(path);
  return r == SFTP_RESULT_OK ? Status::kOk : Fail("rmdir", path, r);
}

Shell::Status Shell::Rm(Args args) {
  if (args.empty()) return Usage("rm path...");
  bool ok = true;
  for (const std::string& arg : args) {
    std::vector<std::string> paths;
    if (!ExpandRemote("rm", arg, &paths)) {
      ok = false;
      continue;
    }
    for (const std::string& path : paths) {
      const int r = session_.RemoveFile(path);
      if (r != SFTP_RESULT_OK) {
        Fail("rm", path, r);
        ok = false;
      }
      if (r == kConnectionLost) return Status::kFailed;
    }
  }
  return ok ? Status::kOk : Status::kFailed;
}

Shell::Status Shell::Rename(Args args) {
  if (args.size() != 2) return Usage("rename old new");
  const std::string from = JoinPath(cwd_, args[0]);
  const std::string to = JoinPath(cwd_, args[1]);
  const int r = session_.Rename(from, to);
  return r == SFTP_RESULT_OK ? Status::kOk : Fail("rename", from, r);
}

Shell::Status Shell::Chmod(Args args) {
  if (args.size() < 2) return Usage("chmod mode path...");
  const std::string& mode_text = args[0];
  char* end = nullptr;
  const unsigned long mode = std::strtoul(mode_text.c_str(), &end, 8);
  if (mode_text.empty() || *end != '\0' || mode > 07777) {
    Report("chmod", mode_text, "not an octal mode");
    return Status::kFailed;
  }
  bool ok = true;
  for (size_t i = 1; i < args.size(); ++i) {
    std::vector<std::string> paths;
    if (!ExpandRemote("chmod", args[i], &paths)) {
      ok = false;
      continue;
    }
    for (const std::string& path : paths) {
      const int r = session_.ChangePermission(path, static_cast<unsigned>(mode));
      if (r != SFTP_RESULT_OK) {
        Fail("chmod", path, r);
        ok = false;
      }
      if (r == kConnectionLost) return Status::kFailed;
    }
  }
  return ok ? Status::kOk : Status::kFailed;
}

Shell::Status Shell::Touch(Args args) {
  if (args.size() != 1) return Usage("touch path");
  const std::string path = JoinPath(cwd_, args[0]);
  // Creating the file truncates one that exists; touch must not destroy data.
  RemoteEntry entry;
  if (Stat(path, &entry) == SFTP_RESULT_OK) {
    if (!options_.quiet) std::printf("%s exists, left unchanged\n", Printable(path).c_str());
    return Status::kOk;
  }
  const int r = session_.NewFile(path);
  return r == SFTP_RESULT_OK ? Status::kOk : Fail("touch", path, r);
}

Shell::Status Shell::Realpath(Args args) {
  if (args.size() > 1) return Usage("realpath [path]");
  const std::string path = JoinPath(cwd_, args.empty() ? "." : args[0]);
  std::string canonical;
  const int r = session_.RealPath(path, &canonical);
  if (r != SFTP_RESULT_OK) return Fail("realpath", path, r);
  std::printf("%s\n", Printable(canonical).c_str());
  return Status::kOk;
}

Shell::Status Shell::Version(Args args) {
  if (!args.empty()) return Usage("version");
  std::printf("SFTP protocol version %u\n", session_.version());
  return Status::kOk;
}

Shell::Status Shell::Progress(Args args) {
  if (!args.empty()) return Usage("progress");
  options_.progress = !options_.progress;
  std::printf("Progress meter %s\n", options_.progress ? "enabled" : "disabled");
  return Status::kOk;
}

Shell::Status Shell::Help(Args) {
  std::fputs(kHelp, stdout);
  return Status::kOk;
}

// ---- helpers --------------------------------------------------------------------------------

int Shell::Stat(const std::string& path, RemoteEntry* entry) {
  std::string p = CleanPath(path);
  if (BaseName(p) == "..") {
    std::string canonical;
    const int r = session_.RealPath(p, &canonical);
    if (r != SFTP_RESULT_OK) return r == kConnectionLost ? r : SFTP_RESULT_NO_SUCH_FILE;
    p = CleanPath(canonical);
  }
  if (p == "/") {
    *entry = RemoteEntry{};
    entry->name = "/";
    entry->permissions = S_IFDIR | 0755;
    entry->is_directory = true;
    return SFTP_RESULT_OK;
  }
  const std::string name = BaseName(p);
  std::vector<RemoteEntry> entries;
  const int r = session_.List(DirName(p), &entries);
  if (r != SFTP_RESULT_OK) return r;
  for (RemoteEntry& e : entries) {
    if (e.name == name) {
      *entry = std::move(e);
      return SFTP_RESULT_OK;
    }
  }
  return SFTP_RESULT_NO_SUCH_FILE;
}

int Shell::Glob(const std::string& dir, const std::string& pattern,
                std::vector<RemoteEntry>* out) {
  std::vector<RemoteEntry> entries;
  const int r = session_.List(dir, &entries);
  if (r != SFTP_RESULT_OK) return r;
  out->clear();
  for (RemoteEntry& e : entries)
    if (e.name != "." && e.name != ".." && fnmatch(pattern.c_str(), e.name.c_str(), FNM_PERIOD) == 0)
      out->push_back(std::move(e));
  std::sort(out->begin(), out->end(),
            [](const RemoteEntry& a, const RemoteEntry& b) { return a.name < b.name; });
  return SFTP_RESULT_OK;
}

bool Shell::ExpandRemote(const std::string& what, const std::string& arg,
                         std::vector<std::string>* paths) {
  const std::string path = JoinPath(cwd_, GlobUnescape(arg));
  const std::string pattern = BaseName(arg);
  if (!HasGlob(pattern)) {
    paths->push_back(path);
    return true;
  }
  std::vector<RemoteEntry> matches;
  const int r = Glob(DirName(path), pattern, &matches);
  if (r != SFTP_RESULT_OK) {
    Fail(what, DirName(path), r);
    return false;
  }
  if (matches.empty()) {
    Report(what, path, "no match");
    return false;
  }
  for (const RemoteEntry& m : matches) paths->push_back(JoinPath(DirName(path), m.name));
  return true;
}

void Shell::Report(const std::string& what, const std::string& path, const std::string& reason) {
  std::fflush(stdout);
  std::fprintf(stderr, "sftpx: %s %s: %s\n", what.c_str(), Quoted(path).c_str(), reason.c_str());
}

Shell::Status Shell::Fail(const std::string& what, const std::string& path, int result) {
  Report(what, path, result == kConnectionLost ? "connection closed" : ResultText(result));
  return Status::kFailed;
}

void Shell::Warn(const std::string& text) {
  std::fflush(stdout);
  std::fprintf(stderr, "sftpx: warning: %s\n", text.c_str());
}

Shell::Status Shell::Usage(const std::string& usage) {
  std::fflush(stdout);
  std::fprintf(stderr, "sftpx: usage: %s\n", usage.c_str());
  return Status::kFailed;
}

}  // namespace sftpx
