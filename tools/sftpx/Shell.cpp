#include "Shell.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fnmatch.h>
#include <map>
#include <pwd.h>
#include <set>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "LineEditor.h"
#include "Mirror.h"
#include "Paths.h"

namespace sftpx {

namespace {
const char kHelp[] =
    "Available commands:\n"
    "bye                                Quit sftpx\n"
    "cd [path]                          Change remote directory to 'path' (to the login\n"
    "                                   directory without one)\n"
    "chgrp [-h] grp path                Change group of file 'path' to 'grp'\n"
    "chmod [-h] mode path               Change permissions of file 'path' to 'mode'\n"
    "chown [-h] own path                Change owner of file 'path' to 'own'\n"
    "copy oldpath newpath               Copy remote file\n"
    "cp oldpath newpath                 Copy remote file\n"
    "df [-hi] [path]                    Display statistics for current directory or\n"
    "                                   filesystem containing 'path'\n"
    "exit                               Quit sftpx\n"
    "get [-afpRt] [-n N] remote [local] Download file (-R: a directory tree); -a resumes,\n"
    "                                   -f flushes the copy to disk, -p keeps the time and\n"
    "                                   mode, -t converts line ends, -n moves one large file\n"
    "                                   in N ranges over N channels\n"
    "help                               Display this help text\n"
    "lcd [path]                         Change local directory to 'path'\n"
    "lls [ls-options [path]]            Display local directory listing\n"
    "lmkdir path                        Create local directory\n"
    "ln [-s] oldpath newpath            Link remote file (-s for symlink)\n"
    "lpwd                               Print local working directory\n"
    "ls [-1afhlnrSt] [path]             Display remote directory listing\n"
    "lumask umask                       Set local umask to 'umask'\n"
    "mirror [-R] [--delete] [--dry-run] [--exclude GLOB]... [--include GLOB]...\n"
    "       [--newer-than TIME] [--size-only] [-n N] remote_dir [local_dir]\n"
    "                                   Make local_dir match remote_dir (-R: the other\n"
    "                                   way), moving only what differs\n"
    "mkdir path                         Create remote directory\n"
    "progress                           Toggle display of progress meter\n"
    "put [-afpRt] [-n N] local [remote] Upload file, with the options of get\n"
    "pwd                                Display remote working directory\n"
    "quit                               Quit sftpx\n"
    "realpath [path]                    Print the canonical form of a remote path\n"
    "reget [-fpRt] [-n N] remote [local]\n"
    "                                   Resume download file\n"
    "rename [-l] oldpath newpath        Rename remote file (-l: never over an existing one)\n"
    "reput [-fpRt] local [remote]       Resume upload file\n"
    "rm path                            Delete remote file\n"
    "rmdir path                         Remove remote directory\n"
    "symlink oldpath newpath            Symlink remote file\n"
    "touch path                         Create an empty remote file\n"
    "version                            Show SFTP version\n"
    "!command                           Execute 'command' in local shell\n"
    "!                                  Escape to local shell\n"
    "?                                  Synonym for help\n"
    "Prefix a command with '-' to go on after it fails in batch mode, with '@' to not echo it.\n";

constexpr unsigned kMaxChannels = 64;

// "~" and "~/x" on this machine: $HOME, or the password database's home.
std::string LocalPath(const std::string& arg) {
  // Anything else, "~user" among it, comes back as typed. An empty HOME counts as unset, and "/"
  // is the last resort, so the result for "~" is never empty. With HOME=/home/u, "~/a" joins
  // /home/u and "a"; "~/" has nothing after the slash and gives the directory itself.
  if (arg != "~" && arg.compare(0, 2, "~/") != 0) return arg;
  const char* home = std::getenv("HOME");
  std::string dir = home && *home ? home : "";
  if (dir.empty())
    if (const passwd* pw = getpwuid(getuid())) dir = pw->pw_dir;
  if (dir.empty()) dir = "/";
  return arg.size() > 2 ? JoinPath(dir, arg.substr(2)) : dir;
}

// The same for a pattern: the home directory goes in escaped.
std::string LocalPattern(const std::string& arg) {
  if (arg != "~" && arg.compare(0, 2, "~/") != 0) return arg;
  // Only the home part is escaped, so that a bracket or star in its name is not matched as a
  // wildcard, while wildcards the user typed stay live: "~/x*" becomes the escaped home followed
  // by "/x*".
  return GlobEscape(LocalPath("~")) + arg.substr(1);
}

// What the transfers take of the shell's options; the channels beyond the session's are
// those of Channels.
TransferOptions ForTransfers(const ShellOptions& options) {
  TransferOptions t;
  t.progress = options.progress && !options.quiet;
  t.parallel = options.parallel;
  if (Channels* more = options.more_channels)
    t.more_channels = [more](unsigned count, std::vector<TransferChannel*>* out,
                             std::string* error) {
      std::vector<Session*> sessions;
      if (!more->Get(count, &sessions, error)) return false;
      out->assign(sessions.begin(), sessions.end());
      return true;
    };
  return t;
}

}  // namespace

Shell::Shell(Session& session, ShellOptions options)
    : session_(session),
      options_(options),
      report_(options.quiet || options.json),
      remote_(session),
      planner_(local_, remote_, [] { return g_interrupted != 0; }),
      transfers_(session, report_, ForTransfers(options)) {}

bool Shell::Start(const std::string& start_dir, std::string* error) {
  const Outcome r = session_.RealPath(".", &home_);
  if (!r.ok()) {
    *error = r.result == kConnectionLost ? session_.lost_reason()
                                         : "cannot learn the remote directory: " + Why(r);
    return false;
  }
  cwd_ = home_;
  if (start_dir.empty()) return true;
  // The directory as typed, made absolute, as sftp names it.
  if (options_.chatty)
    std::printf("Changing to: %s\n", Printable(RemotePath(start_dir)).c_str());
  if (Cd({start_dir}) != Status::kOk) {
    *error = "cannot change to the remote directory " + Quoted(start_dir);
    return false;
  }
  return true;
}

const std::map<std::string, Shell::Handler>& Shell::Commands() {
  static const std::map<std::string, Handler> kCommands = {
      {"bye", nullptr},          {"cd", &Shell::Cd},         {"chdir", &Shell::Cd},
      {"chgrp", &Shell::Chgrp},  {"chmod", &Shell::Chmod},   {"chown", &Shell::Chown},
      {"copy", &Shell::Copy},    {"cp", &Shell::Copy},       {"df", &Shell::Df},
      {"dir", &Shell::Ls},       {"exit", nullptr},          {"get", &Shell::Get},
      {"help", &Shell::Help},    {"lcd", &Shell::Lcd},       {"lchdir", &Shell::Lcd},
      {"lls", &Shell::Lls},      {"lmkdir", &Shell::Lmkdir}, {"ln", &Shell::Ln},
      {"lpwd", &Shell::Lpwd},    {"ls", &Shell::Ls},         {"lumask", &Shell::Lumask},
      {"mirror", &Shell::Mirror}, {"mkdir", &Shell::Mkdir},  {"progress", &Shell::Progress}, {"put", &Shell::Put},
      {"pwd", &Shell::Pwd},      {"quit", nullptr},          {"realpath", &Shell::Realpath},
      {"reget", &Shell::Reget},  {"rename", &Shell::Rename}, {"reput", &Shell::Reput},
      {"rm", &Shell::Rm},        {"rmdir", &Shell::Rmdir},   {"symlink", &Shell::Symlink},
      {"touch", &Shell::Touch},  {"version", &Shell::Version}, {"?", &Shell::Help},
  };
  return kCommands;
}

// Follows the map's order, so the names come out sorted. Completion is built from the same table
// as Execute, so the two cannot drift apart.
std::vector<std::string> Shell::CommandNames() {
  std::vector<std::string> names;
  for (const auto& [name, handler] : Commands()) names.push_back(name);
  return names;
}

Shell::Status Shell::Execute(const CommandLine& command) {
  if (command.words.empty()) return Status::kOk;
  if (command.words[0] == "!") {
    std::fflush(stdout);
    return Escape(command.shell);
  }
  const std::map<std::string, Handler>& kCommands = Commands();
  const auto it = kCommands.find(command.words[0]);
  if (it == kCommands.end()) {
    Fail("unknown command", command.words[0], "try \"help\"");
    return Status::kFailed;
  }
  if (it->second == nullptr) return Status::kQuit;
  if (!session_.alive()) return Status::kFailed;
  // These match their operands as patterns; the others take the words as typed.
  static const std::set<std::string> kMatching = {"chgrp", "chmod", "chown", "dir",
                                                  "get",   "lls",   "ls",    "put",
                                                  "reget", "reput", "rm"};
  const std::vector<std::string>& words =
      kMatching.count(command.words[0]) != 0 ? command.patterns : command.words;
  Args args(words.begin() + 1, words.end());
  // The commands without options take "--" before a path that starts with '-', as those with
  // options do (TakeFlags) and as OpenSSH's sftp has it.
  static const std::set<std::string> kNoOptions = {
      "cd", "chdir", "copy", "cp", "lcd", "lchdir", "lmkdir",
      "mkdir", "realpath", "rm", "rmdir", "symlink", "touch"};
  if (!args.empty() && args[0] == "--" && kNoOptions.count(command.words[0]) != 0)
    args.erase(args.begin());
  g_interrupted = 0;
  if (options_.reconnect != nullptr) options_.reconnect->NewCommand();
  const Status status = (this->*(it->second))(std::move(args));
  // A channel that a split lost leaves no zombie behind it until the next split.
  if (options_.more_channels != nullptr) options_.more_channels->Reap();
  std::fflush(stdout);
  return status;
}

int Shell::LostStatus() const {
  return options_.reconnect != nullptr && options_.reconnect->exhausted() ? 1 : 255;
}

bool Shell::Reconnect() {
  Reconnector* again = options_.reconnect;
  if (again == nullptr || g_interrupted || again->exhausted()) return false;
  // One channel of a split may be lost while the session's lives: its range goes again.
  const std::string lost = session_.alive() ? "another channel was lost" : session_.lost_reason();
  report_.Warning(lost + "; reconnecting (" + std::to_string(again->used() + 1) + " of " +
                  std::to_string(again->limit()) + ")");
  std::string why;
  if (again->Reconnect(&why)) return true;
  report_.Warning("cannot reconnect: " + why);
  return false;
}

void Shell::Resume(std::vector<Transfer>& transfers, unsigned channels,
                   unsigned long long split_from) {
  using Range = std::pair<unsigned long long, unsigned long long>;
  const auto cut = [](const Transfer& t) {
    return t.progress.finished && !t.outcome.interrupted && !t.outcome.local_failure() &&
           t.outcome.result == kConnectionLost;
  };
  // Where the bytes from `from` on stop being whole, given the ranges that arrived.
  const auto whole_from = [](unsigned long long from, std::vector<Range> ranges) {
    std::sort(ranges.begin(), ranges.end());
    for (const Range& r : ranges)
      if (r.first <= from) from = std::max(from, r.second);
    return from;
  };
  for (;;) {
    std::vector<size_t> left;
    for (size_t i = 0; i < transfers.size(); ++i)
      if (cut(transfers[i])) left.push_back(i);
    if (left.empty() || !Reconnect()) break;
    // again[k] goes on with transfers[owner[k]]: the whole rest of it, or one hole of a split
    // download that kept its pieces.
    std::vector<Transfer> again;
    std::vector<size_t> owner;
    for (const size_t i : left) {
      Transfer& t = transfers[i];
      // A download goes on only from the file it was planned for: the new connection's server
      // may serve other bytes.
      if (t.direction == Transfer::kGet && t.size_known) {
        RemoteEntry now;
        const Outcome looked = session_.Stat(t.remote, &now);
        if (!session_.alive()) break;  // lost again at once: the next turn reconnects
        if (!looked.ok() || !SameFile(now, t)) {
          t.outcome = {};
          t.outcome.result = SFTP_RESULT_FAILURE;
          t.outcome.Because(TransferOutcome::kMessage,
                            "the remote file changed while the connection was down; get it "
                            "again without -a");
          continue;
        }
      }
      Transfer a = t;
      a.progress = {};
      a.outcome = {};
      a.pieces.clear();
      if (!t.pieces.empty()) {
        std::vector<Range> arrived = t.pieces;
        std::sort(arrived.begin(), arrived.end());
        unsigned long long at = t.offset + t.progress.done;
        arrived.push_back({t.size, t.size});
        for (const Range& r : arrived) {
          if (r.first > at) {
            a.part = a.bounded = true;
            a.announce = false;
            a.offset = at;
            a.end = std::min(r.first, t.size);
            again.push_back(a);
            owner.push_back(i);
          }
          at = std::max(at, r.second);
        }
        continue;
      }
      // A download's copy holds every byte up to what arrived (a split one is cut back to its
      // whole part); an upload's remote file holds what the server acknowledged, no more than
      // its size now. Converted line ends leave no such point: a text transfer starts over.
      unsigned long long whole = t.text ? t.offset : t.offset + t.progress.done;
      if (!t.text && t.direction == Transfer::kPut) {
        RemoteEntry now;
        const Outcome looked = session_.Stat(t.remote, &now);
        whole = looked.ok() && (now.fields & SFTP_FIELD_SIZE) ? std::min(whole, now.size)
                                                              : t.offset;
      }
      a.offset = whole;
      again.push_back(std::move(a));
      owner.push_back(i);
    }
    if (!session_.alive()) continue;  // lost again at once: the next turn reconnects
    // Each hole goes alone, to be split as its file was; the other transfers go together.
    std::vector<Transfer> rest;
    for (Transfer& a : again) {
      if (!a.part) {
        rest.push_back(std::move(a));
        continue;
      }
      std::vector<Transfer> one(1, std::move(a));
      if (session_.alive()) transfers_.Run(one, channels, split_from);
      if (!one.front().progress.finished) {  // lost before it could start
        one.front().progress.finished = true;
        one.front().outcome.result = kConnectionLost;
      }
      a = std::move(one.front());
    }
    transfers_.Run(rest, channels, split_from);
    size_t next_rest = 0;
    for (Transfer& a : again)
      if (!a.part) a = std::move(rest[next_rest++]);
    for (size_t k = 0; k < again.size(); ++k) {
      Transfer& t = transfers[owner[k]];
      const Transfer& a = again[k];
      if (a.part) continue;
      t.progress = a.progress;
      t.progress.done = a.offset + a.progress.done - t.offset;
      t.outcome = a.outcome;
      t.size = a.size;
      t.size_known = a.size_known;
      t.announce = a.announce;
      t.pieces = a.pieces;
    }
    // A file whose holes were fetched: whole, cut again (with the pieces that came), or failed.
    for (const size_t i : left) {
      Transfer& t = transfers[i];
      if (t.pieces.empty() || std::find(owner.begin(), owner.end(), i) == owner.end()) continue;
      std::vector<Range> arrived = t.pieces;
      arrived.push_back({t.offset, t.offset + t.progress.done});
      const TransferOutcome* failed = nullptr;
      bool lost = false;
      for (size_t k = 0; k < again.size(); ++k) {
        const Transfer& h = again[k];
        if (owner[k] != i || !h.part) continue;
        if (!h.outcome.failed()) {
          arrived.push_back({h.offset, h.end});
          continue;
        }
        arrived.push_back({h.offset, h.offset + h.progress.done});
        arrived.insert(arrived.end(), h.pieces.begin(), h.pieces.end());
        if (cut(h))
          lost = true;
        else if (failed == nullptr)
          failed = &h.outcome;
      }
      const unsigned long long prefix = whole_from(t.offset, arrived);
      t.progress.done = prefix - t.offset;
      t.pieces = prefix >= t.size ? std::vector<Range>{} : arrived;
      t.outcome = {};
      if (failed != nullptr)
        t.outcome = *failed;
      else if (lost || prefix < t.size)
        t.outcome.result = kConnectionLost;
    }
  }
  // Holes that no retry filled: the copy is cut back to its whole prefix, for a later get -a.
  for (Transfer& t : transfers) {
    if (t.pieces.empty()) continue;
    t.pieces.clear();
    if (truncate(t.local.c_str(), static_cast<off_t>(t.offset + t.progress.done)) != 0)
      t.outcome.Because(TransferOutcome::kLocal, std::strerror(errno));
  }
}

bool Shell::BatchLine(const std::string& line, bool echo, int* exit_status) {
  CommandLine command;
  std::string error;
  if (!ParseCommandLine(line, &command, &error)) {
    Fail("batch", line, error);
    *exit_status = 1;
    return false;
  }
  if (command.words.empty()) return true;
  if (echo && !command.no_echo)
    std::printf("sftpx> %s\n", line.c_str() + line.find_first_not_of(" \t"));
  const Status status = Execute(command);
  if (!session_.alive()) {
    report_.Error(session_.lost_reason());
    *exit_status = LostStatus();
    return false;
  }
  *exit_status = status == Status::kFailed && !command.ignore_errors ? 1 : 0;
  return status == Status::kOk || (status == Status::kFailed && command.ignore_errors);
}

// Stops at the first line BatchLine says to stop at and hands its status on. Running off the end
// of the input gives 0, also when the last line failed under a "-" prefix.
int Shell::RunBatch(std::istream& in, bool echo) {
  std::string line;
  int status = 0;
  while (std::getline(in, line))
    if (!BatchLine(line, echo, &status)) return status;
  return 0;
}

// The same rules as RunBatch for lines that come as a list, without the echo.
int Shell::RunCommands(const std::vector<std::string>& lines) {
  int status = 0;
  for (const std::string& line : lines)
    if (!BatchLine(line, false, &status)) return status;
  return 0;
}

// Reads lines until the end of input or a quit, which give 0, or until the connection is lost,
// which gives 255. Unlike in a batch, a line that fails to parse or to run is reported and the
// loop goes on; it does not change the exit status.
int Shell::RunInteractive(std::istream& in, bool prompt, LineEditor* editor) {
  if (editor != nullptr) {
    // Completion lists the remote directory in question, with an empty one standing for the
    // current one, and marks directories with a slash. The callback captures this shell, so the
    // editor must not call it once the shell is gone. A failed listing returns false without a
    // message, which would break into the line being typed.
    editor->SetCompletion(CommandNames(), [this](const std::string& dir,
                                                 std::vector<std::string>* names) {
      std::vector<RemoteEntry> entries;
      if (!session_.List(RemotePath(dir.empty() ? "." : dir), &entries).ok()) return false;
      for (const RemoteEntry& e : entries) names->push_back(e.name + (IsDirectory(e) ? "/" : ""));
      return true;
    });
  }
  std::string line;
  for (;;) {
    if (editor != nullptr) {
      if (!editor->ReadLine(&line)) return 0;
    } else {
      if (prompt) {
        std::printf("sftpx> ");
        std::fflush(stdout);
      }
      // ^C at the prompt is not for this read, which a handler would end.
      struct sigaction ignore {}, outside {};
      // Ignored only around the read: the handler that was there before is put back before the
      // line runs, so that ^C can still cancel a transfer. Both ways out of the read pass the
      // restoring call.
      ignore.sa_handler = SIG_IGN;
      sigaction(SIGINT, &ignore, &outside);
      const bool got = static_cast<bool>(std::getline(in, line));
      sigaction(SIGINT, &outside, nullptr);
      if (!got) {
        if (prompt) std::printf("\n");
        return 0;
      }
      // Without a terminal the commands show in the output as a batch's do.
      if (!prompt) std::printf("sftpx> %s\n", line.c_str());
    }
    CommandLine command;
    std::string error;
    if (!ParseCommandLine(line, &command, &error)) {
      Fail("command", line, error);
      continue;
    }
    if (Execute(command) == Status::kQuit) return 0;
    if (!session_.alive()) {
      report_.Error(session_.lost_reason());
      return 255;
    }
  }
}

// ---- listing and navigation ----------------------------------------------------------------

Shell::Status Shell::Ls(Args args) {
  std::string flags, error;
  if (!TakeFlags(&args, "1Safhlnrt", &flags, &error) || args.size() > 1) {
    if (!error.empty()) report_.Error("ls: " + error);
    return Usage("ls [-1afhlnrSt] [path]");
  }
  // Links as links, with their own attributes, and links that lead nowhere too: what ls -l
  // of a directory shows.
  const unsigned options = SFTP_LIST_LINKS_AS_LINKS | SFTP_LIST_DANGLING_LINKS;
  const bool long_names = session_.version() == 3;
  const std::string arg = args.empty() ? "" : GlobUnescape(args[0]);
  const std::string pattern = args.empty() ? "" : BaseName(args[0]);
  const std::string path = args.empty() ? cwd_ : GlobUnescape(RemotePath(args[0], true));
  std::vector<RemoteEntry> entries;
  std::string prefix;  // a listing of a named path shows the names under it
  std::string listed_dir = path;
  const auto dir_prefix = [](const std::string& named) {
    return named.empty() || named.back() == '/' ? named : named + "/";
  };
  if (HasGlob(pattern)) {
    const std::string dir = DirName(path);
    listed_dir = dir;
    const Outcome listed = session_.List(dir, &entries, options, long_names);
    if (!listed.ok()) return Fail("ls", dir, listed);
    std::vector<Skipped> skipped;
    const auto unmatched = [&](const RemoteEntry& e) {
      if (e.name == "." || e.name == ".." ||
          fnmatch(pattern.c_str(), e.name.c_str(), FNM_PERIOD) != 0)
        return true;
      if (e.name.find('\0') != std::string::npos) {
        skipped.push_back({e.name, dir, SkipReason::kNulByte});
        return true;
      }
      return false;
    };
    entries.erase(std::remove_if(entries.begin(), entries.end(), unmatched), entries.end());
    Plan plan;
    plan.steps.assign(skipped.begin(), skipped.end());
    Show(plan);
    if (entries.empty()) {
      Fail("ls", arg, "no match");
      return Status::kFailed;
    }
    const size_t slash = arg.rfind('/');
    if (slash != std::string::npos) prefix = arg.substr(0, slash + 1);
    // One match that is a directory: its entries, as OpenSSH's sftp shows them.
    if (entries.size() == 1 && IsDirectory(entries[0]) && !IsLink(entries[0])) {
      const std::string sub = JoinPath(dir, entries[0].name);
      prefix = dir_prefix(prefix + entries[0].name);
      listed_dir = sub;
      const Outcome in = session_.List(sub, &entries, options, long_names);
      if (!in.ok()) return Fail("ls", sub, in);
    } else {
      flags += 'a';  // matched names are shown, dot files too
    }
  } else if (!args.empty()) {
    // One stat: a directory is listed, anything else shown alone.
    RemoteEntry entry;
    entry.name = arg;
    Outcome looked = session_.Stat(path, &entry);
    // A link that leads nowhere is shown as the link it is.
    if (looked.missing() && session_.Stat(path, &entry, true).ok()) looked = {};
    if (!looked.ok() && looked.result != kNotOffered) return Fail("ls", path, looked);
    if (looked.ok() && !IsDirectory(entry)) {
      if (options_.json) entry.name = BaseName(path);  // the name, not the words typed
      entries = {entry};
      flags += 'a';
      ShowListing(entries, "", flags, DirName(path));
      return Status::kOk;
    }
    const Outcome listed = session_.List(path, &entries, options, long_names);
    if (!listed.ok()) return Fail("ls", path, listed);
    prefix = dir_prefix(arg);
  } else {
    const Outcome listed = session_.List(path, &entries, options, long_names);
    if (!listed.ok()) return Fail("ls", path, listed);
  }
  ShowListing(entries, prefix, flags, listed_dir);
  return Status::kOk;
}

void Shell::ShowListing(std::vector<RemoteEntry>& entries, const std::string& prefix,
                        const std::string& flags, const std::string& dir) {
  // The letters in their order, as OpenSSH's sftp takes them: -1 undoes -l, -n and -h, and a
  // later sort letter replaces an earlier one.
  bool all = false, long_view = false, numeric = false, si = false, reverse = false;
  char sort = 'n';  // name, 't'ime, 'S'ize, 'f': as the server sent them
  for (const char f : flags) {
    switch (f) {
      case '1': long_view = numeric = si = false; break;
      case 'a': all = true; break;
      case 'h': si = true; break;
      case 'l': long_view = true; break;
      case 'n': long_view = numeric = true; break;
      case 'r': reverse = true; break;
      case 'S': case 't': case 'f': sort = f; break;
    }
  }
  // Filtered in place: a listing may hold millions of entries.
  const auto hidden = [](const RemoteEntry& e) { return !e.name.empty() && e.name[0] == '.'; };
  if (!all) entries.erase(std::remove_if(entries.begin(), entries.end(), hidden), entries.end());
  if (sort != 'f') {
    std::stable_sort(entries.begin(), entries.end(),
                     [sort, reverse](const RemoteEntry& a, const RemoteEntry& b) {
                       const RemoteEntry& x = reverse ? b : a;
                       const RemoteEntry& y = reverse ? a : b;
                       if (sort == 't') return x.mtime > y.mtime;   // newest first
                       if (sort == 'S') return x.size > y.size;     // largest first
                       return x.name < y.name;
                     });
  } else if (reverse) {
    std::reverse(entries.begin(), entries.end());
  }
  if (options_.json) {
    for (const RemoteEntry& e : entries) {
      const std::string path = JoinPath(dir, e.name);
      std::string target;
      const bool link = IsLink(e) && session_.ReadLink(path, &target).ok();
      std::printf("%s\n", JsonEntry(e, path, link ? &target : nullptr).c_str());
    }
    return;
  }
  if (long_view) {
    const std::time_t now = std::time(nullptr);
    // As OpenSSH's sftp: in version 3 the server's own line, unless -n or -h asks for another
    // or the server tells the names of ids (users-groups-by-id@openssh.com): then the line is
    // built here, with those names, or with the numbers. A listing's entries have the names of
    // the server's lines, not the ids: -n, or a server that tells no names, takes the ids from
    // a stat of each entry.
    const bool ids = session_.version() == 3;
    const bool names = !numeric && session_.Offers("users-groups-by-id@openssh.com");
    const auto built = [&](const RemoteEntry& e) {
      return !ids || numeric || si || names || e.longname.empty();
    };
    if (ids && !names) {
      std::vector<std::string> paths;
      std::vector<RemoteEntry*> unknown;
      for (RemoteEntry& e : entries) {
        if (!built(e) || (e.fields & SFTP_FIELD_UIDGID)) continue;
        paths.push_back(JoinPath(dir, e.name));
        unknown.push_back(&e);
      }
      std::vector<RemoteEntry> looked;
      const std::vector<Outcome> outcomes = session_.StatMany(paths, true, &looked);
      for (size_t i = 0; i < unknown.size(); ++i) {
        if (!outcomes[i].ok()) continue;
        unknown[i]->uid = looked[i].uid;
        unknown[i]->gid = looked[i].gid;
        unknown[i]->fields |= looked[i].fields & SFTP_FIELD_UIDGID;
      }
    }
    std::map<unsigned, std::string> users, groups;
    if (ids && names) {
      std::vector<unsigned> uids, gids;
      for (const RemoteEntry& e : entries) {
        if (!(e.fields & SFTP_FIELD_UIDGID)) continue;
        uids.push_back(e.uid);
        gids.push_back(e.gid);
      }
      std::vector<std::string> unames, gnames;
      if (!uids.empty() && session_.UserGroupNames(uids, gids, &unames, &gnames).ok()) {
        for (size_t i = 0; i < uids.size() && i < unames.size(); ++i)
          if (!unames[i].empty()) users[uids[i]] = unames[i];
        for (size_t i = 0; i < gids.size() && i < gnames.size(); ++i)
          if (!gnames[i].empty()) groups[gids[i]] = gnames[i];
      }
    }
    for (RemoteEntry& e : entries) {
      // Version 3 without -n or -h: the server's own line, as OpenSSH's sftp prints it.
      if (!built(e)) {
        std::printf("%s\n", Printable(e.longname).c_str());
        continue;
      }
      if (ids && (e.fields & SFTP_FIELD_UIDGID)) {
        const auto u = users.find(e.uid), g = groups.find(e.gid);
        e.owner = u != users.end() ? u->second : std::to_string(e.uid);
        e.group = g != groups.end() ? g->second : std::to_string(e.gid);
      }
      e.name = prefix + e.name;
      std::printf("%s\n", LongListingLine(e, now, si).c_str());
    }
    return;
  }
  std::vector<std::string> names;
  size_t widest = 0;
  for (const RemoteEntry& e : entries) {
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
}

// Moves cwd_ only after the target has been resolved by the server and seen to be a directory, so
// any failure leaves the old one in place. Storing the canonical form means that later relative
// names do not pile up ".." parts. Without an operand the target is home_, the login directory.
Shell::Status Shell::Cd(Args args) {
  if (args.size() > 1) return Usage("cd [path]");
  const std::string target = args.empty() ? home_ : RemotePath(args[0]);
  std::string canonical;
  const Outcome resolved = session_.RealPath(target, &canonical);
  if (!resolved.ok()) return Fail("cd", target, resolved);
  Node node;
  const Outcome looked = remote_.Look(canonical, &node);
  if (looked.ok() && !IsDirectory(node.attributes)) {
    Fail("cd", canonical, "Not a directory");
    return Status::kFailed;
  }
  if (!looked.ok()) return Fail("cd", canonical, looked);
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
  const std::string target = LocalPath(args.empty() ? "~" : args[0]);
  // Changes the directory of the whole process, so relative local names of later transfers, lls
  // and "!" commands follow it.
  if (chdir(target.c_str()) != 0) {
    Fail("lcd", target, std::strerror(errno));
    return Status::kFailed;
  }
  return Status::kOk;
}

Shell::Status Shell::Lpwd(Args args) {
  if (!args.empty()) return Usage("lpwd");
  char buffer[4096];
  // A directory path that does not fit the buffer makes getcwd fail, and is reported like any
  // other error.
  if (getcwd(buffer, sizeof buffer) == nullptr) {
    Fail("lpwd", ".", std::strerror(errno));
    return Status::kFailed;
  }
  std::printf("Local working directory: %s\n", buffer);
  return Status::kOk;
}

Shell::Status Shell::Lmkdir(Args args) {
  if (args.size() != 1) return Usage("lmkdir path");
  if (mkdir(args[0].c_str(), 0777) != 0) {
    Fail("lmkdir", args[0], std::strerror(errno));
    return Status::kFailed;
  }
  return Status::kOk;
}

// ---- transfers ------------------------------------------------------------------------------

Shell::Status Shell::Get(Args args) { return Summarized("get", std::move(args), false); }
Shell::Status Shell::Put(Args args) { return Summarized("put", std::move(args), false); }
Shell::Status Shell::Reget(Args args) { return Summarized("get", std::move(args), true); }
Shell::Status Shell::Reput(Args args) { return Summarized("put", std::move(args), true); }

Shell::Status Shell::Summarized(const char* command, Args args, bool resume) {
  if (!options_.json) return TransferCommand(command, std::move(args), resume);
  std::vector<Reporter::Reported> errors;
  report_.Record(&errors);
  moved_ = {};
  const auto started = std::chrono::steady_clock::now();
  const Status status = TransferCommand(command, std::move(args), resume);
  report_.Record(nullptr);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::string list;
  for (const Reporter::Reported& e : errors)
    list += std::string(list.empty() ? "" : ",") + "{\"path\":" + JsonString(e.path) +
            ",\"reason\":" + JsonString(e.reason) + "}";
  // ok tells a failure that names no path (a usage error, a ^C) too.
  std::printf("{\"command\":\"%s\",\"ok\":%s,\"files\":%llu,\"bytes\":%llu,"
              "\"seconds\":%.3f,\"errors\":[%s],\"reconnects\":%u}\n",
              command, status == Status::kOk ? "true" : "false", moved_.files, moved_.bytes,
              seconds, list.c_str(), options_.reconnect ? options_.reconnect->used() : 0);
  return status;
}

Shell::Status Shell::TransferCommand(const char* command, Args args, bool resume) {
  const bool get = std::strcmp(command, "get") == 0;
  TransferFlags flags;
  unsigned channels = 0;
  if (!TakeTransferFlags(&args, command, &flags, &channels)) return Status::kFailed;
  flags.resume = flags.resume || resume || options_.always.resume;
  flags.fsync = flags.fsync || options_.always.fsync;
  flags.preserve = flags.preserve || options_.always.preserve;
  flags.recursive = flags.recursive || options_.always.recursive;
  if (flags.resume && flags.text) {
    Fail(command, args[0], "-a cannot be used with -t: text mode changes the byte counts");
    return Status::kFailed;
  }
  if (!get && flags.resume && channels > 1) {
    Fail(command, args[0],
         "-a cannot be used with -n: a split upload leaves the remote size no resume point");
    return Status::kFailed;
  }
  const unsigned long long split_from = channels != 0 ? 0 : options_.split_from;
  if (channels == 0) channels = options_.channels;
  // A resumed upload goes on from the remote file's size, which ranges written side by side
  // would not keep as the point where the copy stops.
  if (!get && flags.resume) channels = 1;
  // "~" on either side; the local argument of put is a pattern, the others are not.
  const std::string remote_arg = get ? args[0] : args.size() == 2 ? args[1] : "";
  std::string local_arg = get ? (args.size() == 2 ? args[1] : "") : args[0];
  local_arg = LocalPattern(local_arg);
  // Others stay as typed: the planner names a target from them ("get ." has no name).
  const bool tilde = remote_arg == "~" || remote_arg.compare(0, 2, "~/") == 0;
  const std::string remote = tilde ? RemotePath(remote_arg, true) : remote_arg;
  // "~" and "~/" end in the server's name for the home directory, not in one the user typed.
  const bool named = !tilde || BaseName(remote_arg) != "~";
  const auto make_plan = [&] {
    return get ? planner_.Get(flags, cwd_, remote, local_arg, named)
               : planner_.Put(flags, cwd_, local_arg, remote);
  };
  Plan plan = make_plan();
  // Cut while it looked: nothing has moved yet, so the plan is made again on a new connection.
  while (!session_.alive() && !plan.interrupted && Reconnect()) plan = make_plan();
  bool ok = Show(plan);
  if (plan.interrupted) return Status::kFailed;
  ok = RunAll(command, plan.transfers, channels, split_from) && ok;
  for (const Transfer& t : plan.transfers) {
    moved_.bytes += t.progress.done;
    moved_.files += t.progress.finished && !t.outcome.failed();
  }
  if (!options_.json && options_.reconnect != nullptr && options_.reconnect->used() > 0) {
    const unsigned reconnects = options_.reconnect->used();
    unsigned long long bytes = 0;
    for (const Transfer& t : plan.transfers) bytes += t.offset + t.progress.done;
    std::printf("%s: %u reconnect%s, %llu bytes in %zu file%s\n", command, reconnects,
                reconnects == 1 ? "" : "s", bytes, plan.transfers.size(),
                plan.transfers.size() == 1 ? "" : "s");
  }
  if (flags.preserve) {
    for (const Transfer& t : plan.transfers) {
      if (!t.progress.finished || t.outcome.result != SFTP_RESULT_OK) continue;
      if (get) {
        const Outcome kept = local_.Keep(t.local, t.source);
        if (!kept.ok()) {
          Fail("get -p", t.local, Why(kept));
          ok = false;
        }
        continue;
      }
      // The modification time went with the upload; the mode follows it.
      const Outcome r = session_.ChangePermission(t.remote, t.local_mode);
      if (!r.ok()) {
        Fail("chmod", t.remote, r);
        ok = false;
      }
    }
  }
  return ok ? Status::kOk : Status::kFailed;
}

// Takes the flags off the front of args and leaves one or two operands, which TransferCommand
// relies on when it reads args[0]. On false the usage has been shown already. *channels keeps the
// caller's 0 when there is no -n, and the last -n counts when there are several.
bool Shell::TakeTransferFlags(Args* args, const char* command, TransferFlags* flags,
                              unsigned* channels) {
  const std::string name = command;
  const std::string usage = name + " [-afpRt] [-n channels] " +
                            (name == "get" ? "remote [local]" : "local [remote]");
  // -n takes a value, in the next word or the same one; the other flags take none.
  for (size_t i = 0; i < args->size() && (*args)[i] != "--"; ++i) {
    const std::string& word = (*args)[i];
    if (word.size() < 2 || word[0] != '-' || word[1] != 'n') {
      // The first operand ends the search, as "--" does, so a file name further on that looks like
      // -n is not taken for the flag. Other flags are passed over and left for TakeFlags.
      if (word.size() < 2 || word[0] != '-') break;
      continue;
    }
    std::string value = word.substr(2);
    // "-n 4" takes two words and "-n4" one. A -n with nothing after it leaves value empty, which
    // ParseCount refuses.
    const size_t words = value.empty() ? 2 : 1;
    if (value.empty() && i + 1 < args->size()) value = (*args)[i + 1];
    if (!ParseCount(value, 1, kMaxChannels, channels)) {
      Usage(usage);
      return false;
    }
    args->erase(args->begin() + static_cast<std::ptrdiff_t>(i),
                args->begin() + static_cast<std::ptrdiff_t>(std::min(i + words, args->size())));
    // The next word has moved into this place and must be looked at too. For "-n 4 -R dir" i is 0
    // here: the unsigned value wraps round, and the loop's ++i brings it back to 0, where "-R" now
    // stands.
    --i;
  }
  std::string letters, error;
  if (!TakeFlags(args, "afPprRt", &letters, &error) || args->empty() || args->size() > 2) {
    if (!error.empty()) report_.Error(name + ": " + error);
    Usage(usage);
    return false;
  }
  const auto has = [&](const char* any) { return letters.find_first_of(any) != std::string::npos; };
  flags->resume = has("a");
  flags->fsync = has("f");
  flags->preserve = has("pP");
  flags->recursive = has("rR");
  flags->text = has("t");
  return true;
}

// Prints a plan's steps in their order: notices, warnings for what is skipped, and errors. Ls and
// Matches use it as well, with a plan that holds nothing but skipped names. Returns plan.ok(),
// which becomes part of the command's status.
bool Shell::Show(const Plan& plan) {
  const bool get = plan.direction == Transfer::kGet;
  for (const PlanStep& step : plan.steps) {
    if (const Notice* n = std::get_if<Notice>(&step)) {
      if (n->kind == Notice::kComplete)
        report_.Notice(Printable(n->to) + " is already complete");
      else if (n->kind == Notice::kStart)
        continue;  // told once the remote file is open (see Announce)
      else
        report_.Notice(std::string(get ? "Fetching " : "Uploading ") + Printable(n->from) +
                       (n->kind == Notice::kStartTree ? "/" : "") + " to " + Printable(n->to));
    } else if (const Skipped* k = std::get_if<Skipped>(&step)) {
      std::string where;
      if (!k->dir.empty()) where = (k->from_match ? " from " : " in ") + Quoted(k->dir);
      report_.Warning("skipping " + Quoted(k->name) + where + ": " + SkipText(k->reason));
    } else {
      const Problem& p = std::get<Problem>(step);
      report_.Problem(p.what, p.path, Why(p.why));
    }
  }
  std::fflush(stdout);
  return plan.ok();
}

bool Shell::RunAll(const std::string& what, std::vector<Transfer>& transfers, unsigned channels,
                   unsigned long long split_from) {
  if (transfers.empty()) return true;
  // With --retry a split download cut by the connection keeps what arrived of its ranges.
  if (options_.reconnect != nullptr)
    for (Transfer& t : transfers) t.keep_pieces = t.direction == Transfer::kGet && !t.text;
  transfers_.Run(transfers, channels, split_from);
  Resume(transfers, channels, split_from);
  bool ok = true;
  bool interrupted = false;
  for (const Transfer& t : transfers) {
    const TransferOutcome& o = t.outcome;
    if (o.interrupted) {
      interrupted = true;
      ok = false;
    } else if (o.local_failure()) {
      Fail(what, t.remote,
           (t.direction == Transfer::kGet ? "writing " : "reading ") + Quoted(t.local) + ": " +
               o.text);
      ok = false;
    } else if (o.source == TransferOutcome::kMessage) {
      Fail(what, t.remote, o.text);
      ok = false;
    } else if (o.result == kConnectionLost) {
      // The bytes that got across stay where they landed, for a resume with -a.
      const unsigned long long copied = t.offset + t.progress.done;
      std::string text =
          (o.text.empty() ? "connection closed" : o.text) + "; " + std::to_string(copied);
      if (t.size_known) text += " of " + std::to_string(t.size);
      text += " bytes copied";
      if (copied > 0) text += "; the partial file is kept";
      Fail(what, t.remote, text);
      ok = false;
    } else if (o.result != SFTP_RESULT_OK) {
      Fail(what, t.remote, o.text.empty() ? Why({o.result, ""}) : o.text);
      ok = false;
    }
  }
  if (interrupted) Fail(what, transfers.front().remote, "interrupted");
  return ok;
}

Shell::Status Shell::Mirror(Args args) {
  static const char kUsage[] =
      "mirror [-R] [--delete] [--dry-run] [--exclude GLOB]... [--include GLOB]... "
      "[--newer-than TIME] [--size-only] [-n N] remote_dir [local_dir]";
  MirrorFlags flags;
  std::string remote_arg, local_arg, error;
  if (!ParseMirrorArgs(args, static_cast<long long>(std::time(nullptr)), &flags, &remote_arg,
                       &local_arg, &error)) {
    if (!error.empty()) report_.Error("mirror: " + error);
    return Usage(kUsage);
  }
  // The local directory is the user's to name: by default the remote one's name as typed,
  // never one the server gave ("." or "~" have none of their own).
  const std::string name = BaseName(remote_arg);
  if (local_arg.empty() && (!IsSafeLocalName(name) || name == "~")) {
    Fail("mirror", remote_arg, "name the local directory");
    return Status::kFailed;
  }
  const std::string remote = RemotePath(remote_arg);
  const std::string local = LocalPath(local_arg.empty() ? name : local_arg);
  LocalTree local_tree;
  RemoteTree remote_tree(session_);
  MirrorTree& source = flags.upload ? static_cast<MirrorTree&>(local_tree) : remote_tree;
  MirrorTree& target = flags.upload ? static_cast<MirrorTree&>(remote_tree) : local_tree;
  MirrorHost host{
      report_,
      [this](std::vector<Transfer>& transfers, unsigned channels) {
        const unsigned long long split_from = channels != 0 ? 0 : options_.split_from;
        return RunAll("mirror", transfers, channels != 0 ? channels : options_.channels,
                      split_from);
      },
      [this] { return g_interrupted != 0 || !session_.alive(); },
      [this](const Outcome& o) { return Why(o); },
      options_.json ? stderr : stdout};
  MirrorCounts total;
  bool ok = false;
  // A pass cut while it looks or deletes is run again on a new connection: what the first
  // one moved is then up to date. A cut transfer goes on by itself (RunAll).
  for (;;) {
    MirrorCounts pass;
    ok = RunMirror(flags, source, target, flags.upload ? local : remote,
                   flags.upload ? remote : local, host, &pass);
    const unsigned long long before = total.moved;
    total.moved += pass.moved;
    total.bytes += pass.bytes;
    total.deleted += pass.deleted;
    total.failed = pass.failed;
    total.skipped = pass.skipped > before ? pass.skipped - before : 0;
    if (session_.alive() || g_interrupted || !Reconnect()) break;
  }
  const unsigned reconnects = options_.reconnect ? options_.reconnect->used() : 0;
  if (options_.json)
    std::printf("{\"command\":\"%s\",\"ok\":%s,\"dry_run\":%s,\"moved\":%llu,"
                "\"bytes\":%llu,\"skipped\":%llu,\"deleted\":%llu,\"failed\":%llu,"
                "\"reconnects\":%u}\n",
                flags.upload ? "mirror -R" : "mirror", ok ? "true" : "false",
                flags.dry_run ? "true" : "false", total.moved,
                total.bytes, total.skipped, total.deleted, total.failed, reconnects);
  else
    std::printf("%s\n", MirrorEndLine(flags, total, reconnects).c_str());
  return ok ? Status::kOk : Status::kFailed;
}

// ---- path operations ------------------------------------------------------------------------

Shell::Status Shell::Mkdir(Args args) {
  if (args.size() != 1) return Usage("mkdir path");
  const std::string path = RemotePath(args[0]);
  const Outcome r = session_.CreateDir(path);
  // Exists may turn a bare failure into "already exists" at the cost of one more request, made
  // only after mkdir has failed.
  return r.ok() ? Status::kOk : Fail("mkdir", path, Exists(r, path));
}

Shell::Status Shell::Rmdir(Args args) {
  if (args.size() != 1) return Usage("rmdir path");
  const std::string path = RemotePath(args[0]);
  const Outcome r = session_.RemoveDir(path);
  return r.ok() ? Status::kOk : Fail("rmdir", path, Refined(r, path, true));
}

Shell::Status Shell::Rm(Args args) {
  if (args.empty()) return Usage("rm path...");
  bool ok = true;
  std::vector<std::string> paths;
  for (const std::string& arg : args) ok = ExpandRemote("rm", arg, &paths) && ok;
  if (options_.chatty)
    for (const std::string& path : paths) report_.Notice("Removing " + Printable(path));
  // All of them on the wire at once.
  const std::vector<Outcome> removed = session_.RemoveFiles(paths);
  for (size_t i = 0; i < paths.size(); ++i) {
    if (removed[i].ok()) continue;
    Fail("rm", paths[i], Refined(removed[i], paths[i], false));
    ok = false;
  }
  return ok ? Status::kOk : Status::kFailed;
}

Outcome Shell::Refined(const Outcome& failed, const std::string& path, bool rmdir) {
  // Only the bare "Failure" that sftp-server gives for ENOTEMPTY and EISDIR, and the "No such
  // file" it gives for ENOTDIR: a server that said more is not second-guessed.
  if (failed.code != SFTP_FX_FAILURE && !(rmdir && failed.code == SFTP_FX_NO_SUCH_FILE))
    return failed;
  RemoteEntry entry;
  if (!session_.Stat(path, &entry, true).ok() || !(entry.fields & SFTP_FIELD_PERMISSIONS))
    return failed;
  const bool directory = IsDirectory(entry) && !IsLink(entry);
  if (!rmdir) return directory ? Outcome{failed.result, "Is a directory", failed.code} : failed;
  if (!directory) return {failed.result, "Not a directory", failed.code};
  if (failed.code != SFTP_FX_FAILURE) return failed;
  // A listing kept small: a directory with more in it than that is not empty either.
  std::vector<RemoteEntry> entries;
  session_.set_listing_limit(64 << 10);
  const Outcome listed = session_.List(path, &entries);
  session_.set_listing_limit(kListingLimit);
  const auto dots = [](const RemoteEntry& e) { return e.name == "." || e.name == ".."; };
  if (listed.result == kListingTooLong ||
      (listed.ok() && !std::all_of(entries.begin(), entries.end(), dots)))
    return {failed.result, "Directory not empty", failed.code};
  return failed;
}

Shell::Status Shell::Rename(Args args) {
  std::string flags, error;
  if (!TakeFlags(&args, "l", &flags, &error) || args.size() != 2)
    return Usage("rename [-l] oldpath newpath");
  const std::string from = RemotePath(args[0]);
  const std::string to = RemotePath(args[1]);
  // Onto an existing name, atomically, where the server offers it, as OpenSSH's sftp does;
  // -l and other servers: SSH_FXP_RENAME, which refuses an existing target.
  const bool posix = flags.empty() && session_.Offers("posix-rename@openssh.com");
  // The two requests differ in what happens to a target that exists: the first replaces it, the
  // second is refused, and that refusal is what Exists explains.
  const Outcome r = posix ? session_.PosixRename(from, to) : session_.Rename(from, to);
  return r.ok() ? Status::kOk : Fail("rename", from, Exists(r, to));
}

Shell::Status Shell::Chmod(Args args) {
  std::string flags, error;
  if (!TakeFlags(&args, "h", &flags, &error) || args.size() < 2)
    return Usage("chmod [-h] mode path...");
  const std::string& mode_text = args[0];
  char* end = nullptr;
  const unsigned long mode = std::strtoul(mode_text.c_str(), &end, 8);
  // strtoul stops at the first character that is no octal digit, so *end shows leftovers: "644" is
  // read whole, while "689" stops at the 8 and is refused, as is anything above 07777.
  if (mode_text.empty() || *end != '\0' || mode > 07777) {
    Fail("chmod", mode_text, "not an octal mode");
    return Status::kFailed;
  }
  CSftpStatChange change;
  change.fields = SFTP_FIELD_PERMISSIONS;
  change.permissions = static_cast<unsigned>(mode);
  bool ok = true;
  for (size_t i = 1; i < args.size(); ++i) {
    std::vector<std::string> paths;
    // An operand that matches nothing or cannot be listed has been reported by now; the remaining
    // ones are still worked on.
    if (!ExpandRemote("chmod", args[i], &paths)) {
      ok = false;
      continue;
    }
    for (const std::string& path : paths) {
      // -h: the link itself (lsetstat@openssh.com).
      const Outcome r = flags.empty() ? session_.ChangePermission(path, change.permissions)
                                      : session_.SetStat(path, change, true);
      if (!r.ok()) {
        Fail("chmod", path, r);
        ok = false;
      }
      // Stops at once, or each remaining path would be reported with the same lost connection.
      if (r.result == kConnectionLost) return Status::kFailed;
    }
  }
  return ok ? Status::kOk : Status::kFailed;
}

Shell::Status Shell::Chown(Args args) { return ChangeOwner("chown", std::move(args)); }
Shell::Status Shell::Chgrp(Args args) { return ChangeOwner("chgrp", std::move(args)); }

// The common body of chown and chgrp. Owner and group travel in one request, so each path is
// looked up first and the half that is to stay is sent back as it was: "chown 1000 f" on a file
// with ids 0:50 sends 1000:50.
Shell::Status Shell::ChangeOwner(const char* command, Args args) {
  const bool owner = std::strcmp(command, "chown") == 0;
  std::string flags, error;
  if (!TakeFlags(&args, "h", &flags, &error) || args.size() < 2)
    return Usage(std::string(command) + (owner ? " [-h] own path..." : " [-h] grp path..."));
  const bool link_itself = !flags.empty();
  // Version 3 takes numeric ids, version 4 names.
  const bool ids = session_.version() == 3;
  const std::string& who = args[0];
  unsigned id = 0;
  if (ids) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(who.c_str(), &end, 10);
    // The digit check refuses what strtoull would let pass: a leading blank, "+5", or "-1", which
    // it wraps round to a large number. errno catches a value too large for the type, and the last
    // limit is that of a 32-bit id.
    if (who.empty() || *end != '\0' || errno != 0 || value > 0xffffffffu ||
        who.find_first_not_of("0123456789") != std::string::npos) {
      Fail(command, who, "not a numeric id (this server's protocol version takes numbers)");
      return Status::kFailed;
    }
    id = static_cast<unsigned>(value);
  }
  bool ok = true;
  for (size_t i = 1; i < args.size(); ++i) {
    std::vector<std::string> paths;
    if (!ExpandRemote(command, args[i], &paths)) {
      ok = false;
      continue;
    }
    for (const std::string& path : paths) {
      // The owner and the group go together: the one that stays is the current one.
      RemoteEntry now;
      // With -h the look-up and the change both concern the link itself. Asking about one and
      // changing the other would give the link the group of its target.
      Outcome r = session_.Stat(path, &now, link_itself);
      CSftpStatChange change;
      // Without the current ids the other half is not known, and sending a default would hand the
      // file to id 0. The path fails instead, with nothing changed.
      if (r.ok() && ids && !(now.fields & SFTP_FIELD_UIDGID))
        r = {SFTP_RESULT_FAILURE, "the server did not tell the current owner"};
      if (r.ok() && ids) {
        change.fields = SFTP_FIELD_UIDGID;
        change.uid = owner ? id : now.uid;
        change.gid = owner ? now.gid : id;
      } else if (r.ok()) {
        change.fields = SFTP_FIELD_OWNER;
        // The pointers come from who and now, which both live until SetStat has returned. Building
        // these names in temporaries here would leave the request with dangling pointers.
        change.owner = owner ? who.c_str() : now.owner.c_str();
        change.group = owner ? now.group.c_str() : who.c_str();
      }
      if (r.ok()) r = session_.SetStat(path, change, link_itself);
      if (!r.ok()) {
        Fail(command, path, r);
        ok = false;
      }
      if (r.result == kConnectionLost) return Status::kFailed;
    }
  }
  return ok ? Status::kOk : Status::kFailed;
}

Shell::Status Shell::Touch(Args args) {
  if (args.size() != 1) return Usage("touch path");
  const std::string path = RemotePath(args[0]);
  // A file that is seen to exist is not opened at all (it may be read-only); where it cannot be
  // looked at, the open creates without truncating.
  Node node;
  if (remote_.Look(path, &node).ok()) {
    report_.Notice(Printable(path) + " exists, left unchanged");
    return Status::kOk;
  }
  const Outcome r = session_.TouchFile(path);
  return r.ok() ? Status::kOk : Fail("touch", path, r);
}

Shell::Status Shell::Ln(Args args) {
  std::string flags, error;
  if (!TakeFlags(&args, "s", &flags, &error) || args.size() != 2)
    return Usage("ln [-s] oldpath newpath");
  if (!flags.empty()) return Symlink(std::move(args));
  const std::string target = RemotePath(args[0]);
  const std::string link = RemotePath(args[1]);
  // The command names the existing file first, while the session's call takes the new link first.
  // Symlink has the same turn.
  const Outcome r = session_.MakeHardlink(link, target);
  return r.ok() ? Status::kOk : Fail("ln", link, Exists(r, link));
}

Shell::Status Shell::Symlink(Args args) {
  if (args.size() != 2) return Usage("symlink oldpath newpath");
  // The target stays as typed: a relative one is read from the link's directory.
  const std::string link = RemotePath(args[1]);
  const Outcome r = session_.MakeSymlink(link, args[0]);
  if (!r.ok()) return Fail("symlink", link, Exists(r, link));
  // Servers disagree on the order of SYMLINK's two paths, and one that reads them the other
  // way round still answers SSH_FX_OK: the link is believed only once it reads back as asked.
  std::string made;
  const Outcome back = session_.ReadLink(link, &made);
  if (back.ok() && made == args[0]) return Status::kOk;
  // Made the other way round, the link sits at the target's name: as sftpx resolves it, or,
  // when relative, as the server did, from its own working directory.
  for (const std::string& at : {RemotePath(args[0]), args[0]}) {
    std::string reverse;
    if (session_.ReadLink(at, &reverse).ok() && (reverse == link || reverse == args[1]))
      return Fail("symlink", link,
                  "the server made the link the other way round: " + at + " -> " + reverse);
  }
  if (back.ok()) return Fail("symlink", link, "the server made the link to " + made);
  return Fail("symlink", link, "the server reported success, but no link is there");
}

Shell::Status Shell::Copy(Args args) {
  if (args.size() != 2) return Usage("cp oldpath newpath");
  const std::string from = RemotePath(args[0]);
  const std::string to = RemotePath(args[1]);
  if (!session_.Offers("copy-data")) {
    Fail("cp", from, "Operation not supported by the server (it has no copy-data)");
    return Status::kFailed;
  }
  // Only a regular file has data to copy; a directory would open and read as nothing.
  Node node;
  const Outcome looked = remote_.Look(from, &node);
  if (looked.ok() && node.kind != Node::kFile) {
    Fail("cp", from, "not a regular file");
    return Status::kFailed;
  }
  if (!looked.ok()) return Fail("cp", from, looked);
  // The destination's open empties it: onto its own source, by another name or through a link,
  // the copy would leave the file empty. Some servers refuse REALPATH of a name that does not
  // exist yet: then its directory's, with the name.
  std::string source, target, dir;
  Outcome r = session_.RealPath(from, &source);
  if (!r.ok()) return Fail("cp", from, r);
  if (!session_.RealPath(to, &target).ok()) {
    r = session_.RealPath(DirName(to), &dir);
    if (!r.ok()) return Fail("cp", to, r);
    target = JoinPath(dir, BaseName(to));
  }
  if (CleanPath(source) == CleanPath(target)) {
    Fail("cp", from, "the destination is the same file, which the copy would empty");
    return Status::kFailed;
  }
  r = session_.CopyData(from, to);
  return r.ok() ? Status::kOk : Fail("cp", from, r);
}

// Prints one header and one row, in inodes, scaled sizes or units of 1024 bytes; -i wins when -h
// is given as well. "Avail" is what is left to ordinary users, "(root)" all that is free.
Shell::Status Shell::Df(Args args) {
  std::string flags, error;
  if (!TakeFlags(&args, "hi", &flags, &error) || args.size() > 1) return Usage("df [-hi] [path]");
  const std::string path = args.empty() ? cwd_ : RemotePath(args[0]);
  FsStats st;
  const Outcome r = session_.StatVfs(path, &st);
  if (!r.ok()) return Fail("df", path, r);
  // The used share in whole percent, rounded down: a total of 200 with 50 free gives 75%. A file
  // system that reports a total of 0, as some do for inodes, shows "ERR" and avoids a division by
  // zero.
  const auto capacity = [](unsigned long long total, unsigned long long free) {
    if (total == 0) return std::string("ERR");
    char text[24];
    std::snprintf(text, sizeof text, "%3llu%%", 100 * (total - free) / total);
    return std::string(text);
  };
  if (flags.find('i') != std::string::npos) {
    std::printf("     Inodes        Used       Avail      (root)    %%Capacity\n");
    std::printf("%11llu %11llu %11llu %11llu         %s\n", st.files, st.files - st.ffree,
                st.favail, st.ffree, capacity(st.files, st.ffree).c_str());
  } else if (flags.find('h') != std::string::npos) {
    std::printf("    Size     Used    Avail   (root)    %%Capacity\n");
    std::printf("%7sB %7sB %7sB %7sB         %s\n", ScaledSize(st.blocks * st.frsize).c_str(),
                ScaledSize((st.blocks - st.bfree) * st.frsize).c_str(),
                ScaledSize(st.bavail * st.frsize).c_str(), ScaledSize(st.bfree * st.frsize).c_str(),
                capacity(st.blocks, st.bfree).c_str());
  } else {
    std::printf("        Size         Used        Avail       (root)    %%Capacity\n");
    std::printf("%12llu %12llu %12llu %12llu         %s\n", st.frsize * st.blocks / 1024,
                st.frsize * (st.blocks - st.bfree) / 1024, st.frsize * st.bavail / 1024,
                st.frsize * st.bfree / 1024, capacity(st.blocks, st.bfree).c_str());
  }
  return Status::kOk;
}

Shell::Status Shell::Lumask(Args args) {
  if (args.size() != 1) return Usage("lumask umask");
  char* end = nullptr;
  const unsigned long mask = std::strtoul(args[0].c_str(), &end, 8);
  if (args[0].empty() || *end != '\0' || mask > 0777) {
    Fail("lumask", args[0], "not an octal mask");
    return Status::kFailed;
  }
  // Set for the whole process, so it applies to files that downloads create, to lmkdir and to
  // local programs started afterwards. A refused mask leaves the old one in place.
  umask(static_cast<mode_t>(mask));
  std::printf("Local umask: %03lo\n", mask);
  return Status::kOk;
}

Shell::Status Shell::Lls(Args args) {
  // ls itself, without a shell between: the words reach it as they were typed and quoted,
  // patterns expanded here as a shell would.
  std::vector<std::string> argv = {"ls"};
  for (const std::string& arg : args) {
    const std::string pattern = LocalPattern(arg);
    // A pattern without a match is passed on as plain text, as a shell does, so that ls itself
    // names the missing file. Options such as -l have no wildcard and take the same way.
    const std::vector<std::string> matches =
        HasGlob(pattern) ? local_.Glob(pattern) : std::vector<std::string>{};
    if (matches.empty())
      argv.push_back(GlobUnescape(pattern));
    else
      argv.insert(argv.end(), matches.begin(), matches.end());
  }
  RunLocal(argv);
  return Status::kOk;
}

// Uses the user's shell, or /bin/sh when SHELL is unset or empty. A blank command opens it for use
// by hand; other text goes to it unchanged through -c, so quoting and pipes are the shell's
// business. A failing program is reported by RunLocal but does not fail the command.
Shell::Status Shell::Escape(const std::string& command) {
  const char* env = std::getenv("SHELL");
  const std::string shell = env && *env ? env : "/bin/sh";
  if (command.find_first_not_of(" \t") == std::string::npos)
    RunLocal({shell});
  else
    RunLocal({shell, "-c", command});
  return Status::kOk;
}

// Starts argv[0], found through PATH, and waits for it. argv must not be empty. Failures, by exit
// status or signal, are only reported, as there is nothing for a caller to decide.
void Shell::RunLocal(const std::vector<std::string>& argv) {
  // Flushed before the fork, so that earlier output comes before the program's and the child does
  // not hold a copy of unwritten text.
  std::fflush(stdout);
  std::fflush(stderr);
  // ^C belongs to the program while it runs: sftpx neither stops nor counts it.
  struct sigaction ignore {}, saved {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ignore, &saved);
  const pid_t pid = fork();
  if (pid == 0) {
    // An ignored signal stays ignored across exec, so without this line ^C would not stop the
    // program either.
    signal(SIGINT, SIG_DFL);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    std::fprintf(stderr, "sftpx: cannot run %s: %s\n", Quoted(argv[0]).c_str(),
                 std::strerror(errno));
    // _exit and not exit: the child must not run the parent's exit handlers or flush its buffers a
    // second time. The parent then reports status 127, the number shells use for a command that
    // cannot be run.
    _exit(127);
  }
  int status = 0;
  if (pid < 0) {
    report_.Error(std::string("fork: ") + std::strerror(errno));
  } else {
    // A signal may end the wait early; giving up then would leave the child unreaped and running
    // beside the prompt.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status))
      report_.Error(Quoted(argv[0]) + " exited abnormally");
    else if (WEXITSTATUS(status) != 0)
      report_.Error(Quoted(argv[0]) + " exited with status " +
                    std::to_string(WEXITSTATUS(status)));
  }
  sigaction(SIGINT, &saved, nullptr);
  // Whatever ^C was noted around the program was meant for it, not for the next command.
  g_interrupted = 0;
}

Shell::Status Shell::Realpath(Args args) {
  if (args.size() > 1) return Usage("realpath [path]");
  const std::string path = RemotePath(args.empty() ? "." : args[0]);
  std::string canonical;
  const Outcome r = session_.RealPath(path, &canonical);
  if (!r.ok()) return Fail("realpath", path, r);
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
  transfers_.set_progress(options_.progress && !options_.quiet);
  std::printf("Progress meter %s\n", options_.progress ? "enabled" : "disabled");
  return Status::kOk;
}

Shell::Status Shell::Help(Args) {
  std::fputs(kHelp, stdout);
  return Status::kOk;
}

// ---- helpers --------------------------------------------------------------------------------

std::string Shell::RemotePath(const std::string& arg, bool pattern) {
  // With pattern set, the directory put in front is escaped and the operand is left alone. In a
  // directory named "[old]", "*.log" then matches files in it, and the brackets are not read as a
  // character set.
  const auto escaped = [pattern](const std::string& dir) {
    return pattern ? GlobEscape(dir) : dir;
  };
  if (arg == "~" || arg.compare(0, 2, "~/") == 0) {
    const std::string home = escaped(RemoteHome());
    return arg.size() > 2 ? JoinPath(home, arg.substr(2)) : home;
  }
  return JoinPath(escaped(cwd_), arg);
}

std::string Shell::RemoteHome() {
  // expand-path@openssh.com or home-directory when offered; else the login directory, which
  // is the home directory on most servers.
  if (user_home_.empty()) {
    // Asked once, at the first "~", and kept for the session; the fallback to the login directory
    // is kept too, so a server without the extensions is not asked again.
    std::string home;
    user_home_ = session_.ExpandPath("~", &home).ok() && !home.empty() ? home : home_;
  }
  return user_home_;
}

bool Shell::ExpandRemote(const std::string& what, const std::string& arg,
                         std::vector<std::string>* paths) {
  // Appends the remote paths one operand stands for. The current directory is escaped on joining
  // and the whole is then unescaped, so path is the plain name, while pattern keeps the escapes: a
  // quoted star is a name, a bare one a wildcard.
  const std::string path = GlobUnescape(RemotePath(arg, true));
  const std::string pattern = BaseName(arg);
  if (!HasGlob(pattern)) {
    // A plain name is passed on without a look at the server; whether it exists shows when the
    // command uses it.
    paths->push_back(path);
    return true;
  }
  std::vector<DirEntry> matches;
  const Outcome listed = Matches(DirName(path), pattern, &matches);
  if (!listed.ok()) {
    Fail(what, DirName(path), Why(listed));
    return false;
  }
  if (matches.empty()) {
    Fail(what, path, "no match");
    return false;
  }
  // The matches are joined to the plain directory and are complete names from here on, so a star
  // within a file's name is not expanded again.
  for (const DirEntry& m : matches) paths->push_back(JoinPath(DirName(path), m.name));
  return true;
}

Outcome Shell::Matches(const std::string& dir, const std::string& pattern,
                       std::vector<DirEntry>* matches) {
  std::vector<Skipped> skipped;
  const Outcome listed = remote_.Glob(dir, pattern, matches, &skipped);
  // Names the look-up had to leave out are shown as warnings through a plan made for that purpose.
  // They do not make the outcome a failure.
  Plan plan;
  plan.steps.assign(skipped.begin(), skipped.end());
  Show(plan);
  return listed;
}

Outcome Shell::Exists(const Outcome& failed, const std::string& target) {
  // Version 3 has no code for it: OpenSSH's server says "Failure" of a name that is taken.
  RemoteEntry entry;
  // Only the general failure code is worth the extra question; a specific one such as permission
  // denied already tells the reason. The stat looks at the link itself, so a name taken by a link
  // that leads nowhere counts as taken.
  if (failed.code != SFTP_FX_FAILURE || !session_.Stat(target, &entry, true).ok()) return failed;
  return {failed.result, "already exists", failed.code};
}

std::string Shell::Why(const Outcome& outcome) const {
  return ResultWhy(outcome, session_.interrupted());
}

Shell::Status Shell::Fail(const std::string& what, const std::string& path, int result) {
  return Fail(what, path, Why({result, ""}));
}

Shell::Status Shell::Fail(const std::string& what, const std::string& path,
                          const Outcome& outcome) {
  return Fail(what, path, Why(outcome));
}

// The other two forms end here after turning their result into words. Returning kFailed lets a
// handler report and leave in one statement.
Shell::Status Shell::Fail(const std::string& what, const std::string& path,
                          const std::string& reason) {
  report_.Problem(what, path, reason);
  return Status::kFailed;
}

Shell::Status Shell::Usage(const std::string& usage) {
  report_.Usage(usage);
  return Status::kFailed;
}

}  // namespace sftpx
