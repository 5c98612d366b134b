#include "Shell.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "LineEditor.h"
#include "Paths.h"

namespace sftpx {

namespace {
using Clock = std::chrono::steady_clock;

const char kHelp[] =
    "Available commands:\n"
    "cd [path]                          Change the remote directory (to the login directory)\n"
    "chmod mode path                    Change the permissions of path to the octal mode\n"
    "get [-a] [-n N] [-p] [-r] [-t] remote [local]\n"
    "                                   Download a file (-r: a directory tree); -a resumes\n"
    "                                   from the local file's size, -p keeps the time and\n"
    "                                   mode, -t converts line ends (text mode), -n moves\n"
    "                                   one large file in N ranges over N channels\n"
    "help, ?                            Show this text\n"
    "lcd [path]                         Change the local directory\n"
    "lmkdir path                        Create a local directory\n"
    "lpwd                               Print the local directory\n"
    "ls [-1] [-a] [-l] [path]           List a remote directory, or the matches of a pattern\n"
    "mkdir path                         Create a remote directory\n"
    "progress                           Toggle the progress line\n"
    "put [-a] [-n N] [-p] [-r] [-t] local [remote]\n"
    "                                   Upload a file (-r: a directory tree); -a resumes\n"
    "                                   from the remote file's size, -p sets the remote\n"
    "                                   time and mode, -t converts line ends (text mode), -n\n"
    "                                   moves one large file in N ranges over N channels\n"
    "pwd                                Print the remote directory\n"
    "quit, exit, bye                    Leave sftpx\n"
    "realpath path                      Print the canonical form of a remote path\n"
    "rename old new                     Rename a remote file\n"
    "rm path...                         Remove remote files\n"
    "rmdir path                         Remove a remote directory\n"
    "touch path                         Create an empty remote file\n"
    "version                            Show the SFTP protocol version\n"
    "Prefix a command with '-' to go on after it fails in batch mode, with '@' to not echo it.\n";

// The ranges of a split transfer are at least this long: below it a channel costs more than
// it brings.
constexpr unsigned long long kMinRange = 1 << 20;
constexpr unsigned kMaxChannels = 64;
// What each channel of a split keeps in flight at least.
constexpr unsigned kLeastSplitRequests = 8;

bool ParseCount(const std::string& text, unsigned low, unsigned high, unsigned* out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
      text.size() > 6)
    return false;
  const unsigned value = static_cast<unsigned>(std::stoul(text));
  if (value < low || value > high) return false;
  *out = value;
  return true;
}

unsigned TerminalWidth() {
  winsize ws{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 20) return ws.ws_col;
  return 80;
}

}  // namespace

Shell::Shell(Session& session, ShellOptions options)
    : session_(session),
      options_(options),
      report_(options.quiet),
      remote_(session),
      planner_(local_, remote_, [] { return g_interrupted != 0; }) {}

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

const std::map<std::string, Shell::Handler>& Shell::Commands() {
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
  return kCommands;
}

std::vector<std::string> Shell::CommandNames() {
  std::vector<std::string> names;
  for (const auto& [name, handler] : Commands()) names.push_back(name);
  return names;
}

Shell::Status Shell::Execute(const CommandLine& command) {
  if (command.words.empty()) return Status::kOk;
  const std::map<std::string, Handler>& kCommands = Commands();
  const auto it = kCommands.find(command.words[0]);
  if (it == kCommands.end()) {
    Fail("unknown command", command.words[0], "try \"help\"");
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
  remote_.Forget();  // what the server holds may change before the next command
  std::fflush(stdout);
  return status;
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

int Shell::RunInteractive(std::istream& in, bool prompt, LineEditor* editor) {
  if (editor != nullptr) {
    editor->SetCompletion(CommandNames(), [this](const std::string& dir,
                                                 std::vector<std::string>* names) {
      std::vector<RemoteEntry> entries;
      if (session_.List(JoinPath(cwd_, dir.empty() ? "." : dir), &entries) != SFTP_RESULT_OK)
        return false;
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
    std::vector<DirEntry> matches;
    const Outcome listed = Matches(DirName(path), pattern, &matches);
    if (!listed.ok()) return Fail("ls", DirName(path), Why(listed));
    for (DirEntry& m : matches) entries.push_back(std::move(m.node.attributes));
    if (entries.empty()) {
      Fail("ls", arg, "no match");
      return Status::kFailed;
    }
    const size_t slash = arg.rfind('/');
    if (slash != std::string::npos) prefix = arg.substr(0, slash + 1);
  } else {
    const int r = session_.List(path, &entries);
    if (!session_.alive()) return Fail("ls", path, r);
    if (r != SFTP_RESULT_OK) {
      Node node;  // maybe a file: then it is listed alone
      if (!remote_.Look(path, &node).ok() || IsDirectory(node.attributes))
        return Fail("ls", path, r);
      node.attributes.name = arg;
      entries = {node.attributes};
      all = true;
    } else if (!arg.empty()) {
      prefix = arg.back() == '/' ? arg : arg + "/";
    }
  }
  // Filtered in place: a listing may hold millions of entries.
  std::vector<RemoteEntry>& shown = entries;
  const auto hidden = [](const RemoteEntry& e) { return !e.name.empty() && e.name[0] == '.'; };
  if (!all) shown.erase(std::remove_if(shown.begin(), shown.end(), hidden), shown.end());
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
  Node node;
  r = remote_.Look(canonical, &node).result;
  if (r == SFTP_RESULT_OK && !IsDirectory(node.attributes)) {
    Fail("cd", canonical, "Not a directory");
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
    Fail("lcd", target, std::strerror(errno));
    return Status::kFailed;
  }
  return Status::kOk;
}

Shell::Status Shell::Lpwd(Args args) {
  if (!args.empty()) return Usage("lpwd");
  char buffer[4096];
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

Shell::Status Shell::Get(Args args) {
  TransferFlags flags;
  unsigned channels = 0;
  if (!TakeTransferFlags(&args, "get", &flags, &channels)) return Status::kFailed;
  const unsigned long long split_from = channels != 0 ? 0 : options_.split_from;
  if (channels == 0) channels = options_.channels;
  Plan plan = planner_.Get(flags, cwd_, args[0], args.size() == 2 ? args[1] : "");
  bool ok = Show(plan);
  if (plan.interrupted) return Status::kFailed;
  ok = RunAll("get", plan.transfers, channels, split_from) && ok;
  if (flags.preserve) {
    for (const Transfer& t : plan.transfers) {
      if (!t.finished || t.result != SFTP_RESULT_OK) continue;
      const Outcome kept = local_.Keep(t.local, t.source);
      if (!kept.ok()) {
        Fail("get -p", t.local, Why(kept));
        ok = false;
      }
    }
  }
  return ok ? Status::kOk : Status::kFailed;
}

Shell::Status Shell::Put(Args args) {
  TransferFlags flags;
  unsigned channels = 0;
  if (!TakeTransferFlags(&args, "put", &flags, &channels)) return Status::kFailed;
  const unsigned long long split_from = channels != 0 ? 0 : options_.split_from;
  if (channels == 0) channels = options_.channels;
  // A resumed upload goes on from the remote file's size, which ranges written side by side
  // would not keep as the point where the copy stops.
  if (flags.resume) channels = 1;
  Plan plan = planner_.Put(flags, cwd_, args[0], args.size() == 2 ? args[1] : "");
  bool ok = Show(plan);
  if (plan.interrupted) return Status::kFailed;
  ok = RunAll("put", plan.transfers, channels, split_from) && ok;
  if (flags.preserve) {
    // The modification time went with the upload; the mode follows it.
    for (const Transfer& t : plan.transfers) {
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

bool Shell::TakeTransferFlags(Args* args, const char* command, TransferFlags* flags,
                              unsigned* channels) {
  const std::string name = command;
  const std::string usage = name + " [-a] [-n channels] [-p] [-r] [-t] " +
                            (name == "get" ? "remote [local]" : "local [remote]");
  // -n takes a value, in the next word or the same one; the other flags take none.
  bool given_channels = false;
  for (size_t i = 0; i < args->size() && (*args)[i] != "--"; ++i) {
    const std::string& word = (*args)[i];
    if (word.size() < 2 || word[0] != '-' || word[1] != 'n') {
      if (word.size() < 2 || word[0] != '-') break;
      continue;
    }
    std::string value = word.substr(2);
    const size_t words = value.empty() ? 2 : 1;
    if (value.empty() && i + 1 < args->size()) value = (*args)[i + 1];
    if (!ParseCount(value, 1, kMaxChannels, channels)) {
      Usage(usage);
      return false;
    }
    given_channels = true;
    args->erase(args->begin() + static_cast<std::ptrdiff_t>(i),
                args->begin() + static_cast<std::ptrdiff_t>(std::min(i + words, args->size())));
    --i;
  }
  std::string letters, error;
  if (!TakeFlags(args, "aprRt", &letters, &error) || args->empty() || args->size() > 2) {
    Usage(usage);
    return false;
  }
  const auto has = [&](const char* any) { return letters.find_first_of(any) != std::string::npos; };
  flags->resume = has("a");
  flags->preserve = has("p");
  flags->recursive = has("rR");
  flags->text = has("t");
  if (flags->resume && flags->text) {
    Fail(name, (*args)[0], "-a cannot be used with -t: text mode changes the byte counts");
    return false;
  }
  if (flags->resume && given_channels && *channels > 1 && name == "put") {
    Fail(name, (*args)[0],
         "-a cannot be used with -n: a split upload leaves the remote size no resume point");
    return false;
  }
  return true;
}

bool Shell::Show(const Plan& plan) {
  const bool get = plan.direction == Transfer::kGet;
  for (const PlanStep& step : plan.steps) {
    if (const Notice* n = std::get_if<Notice>(&step)) {
      if (n->kind == Notice::kComplete)
        report_.Notice(Printable(n->to) + " is already complete");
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

std::function<void(bool final)> Shell::ProgressLine(const std::vector<Transfer>& transfers,
                                                   bool one_file) {
  if (!options_.progress || options_.quiet) return nullptr;
  const Clock::time_point start = Clock::now();
  return [&transfers, one_file, start, last_draw = start](bool final) mutable {
    const Clock::time_point now = Clock::now();
    if (!final && now - last_draw < std::chrono::milliseconds(200)) return;
    last_draw = now;
    ProgressState state;
    state.total_known = true;
    size_t ended = 0;
    const Transfer* current = nullptr;
    for (const Transfer& t : transfers) {
      state.done += t.done;
      const unsigned long long end = t.bounded ? t.end : t.size;
      if (t.size_known)
        state.total += end > t.offset ? end - t.offset : 0;
      else
        state.total_known = false;
      if (t.finished) ++ended;
      if (t.handle != nullptr && !t.finished) current = &t;
    }
    const Transfer& shown = current ? *current : transfers.back();
    state.label = Printable(BaseName(shown.direction == Transfer::kGet ? shown.remote : shown.local));
    if (transfers.size() > 1 && !one_file && final)
      state.label = std::to_string(transfers.size()) + " files";
    else if (transfers.size() > 1 && !one_file)
      state.label = std::to_string(ended) + "/" + std::to_string(transfers.size()) + " " + state.label;
    state.elapsed = std::chrono::duration<double>(now - start).count();
    state.rate = state.elapsed > 0 ? double(state.done) / state.elapsed : 0;
    state.finished = final;
    std::fprintf(stderr, "\r%s%s", sftpx::ProgressLine(state, TerminalWidth() - 1).c_str(),
                 final ? "\n" : "");
    std::fflush(stderr);
  };
}

bool Shell::RunAll(const std::string& what, std::vector<Transfer>& transfers, unsigned channels,
                   unsigned long long split_from) {
  if (transfers.empty()) return true;
  // A file in ranges: one that is alone, binary, of a known size, with a range of at least
  // kMinRange for each channel; a put -p sets the time at its close, which a later range's
  // writes would change.
  Transfer& first = transfers.front();
  const unsigned long long left = first.size > first.offset ? first.size - first.offset : 0;
  channels = static_cast<unsigned>(std::min<unsigned long long>(channels, left / kMinRange));
  std::vector<Session*> sessions = {&session_};
  std::string error;
  if (transfers.size() == 1 && channels > 1 && !first.text && first.size_known &&
      first.size >= split_from &&
      first.file_time == 0 && options_.more_channels != nullptr) {
    if (!options_.more_channels->Get(channels - 1, &sessions, &error)) {
      report_.Warning(error + "; the file goes over one channel");
      sessions.clear();
    }
    sessions.insert(sessions.begin(), &session_);
  }
  if (sessions.size() > 1) {
    RunSplit(first, sessions);
  } else {
    // Each file holds a handle while it moves.
    unsigned parallel = options_.parallel;
    if (session_.max_open_handles() > 0)
      parallel = static_cast<unsigned>(std::min<unsigned long long>(parallel, session_.max_open_handles()));
    session_.RunTransfers(transfers, std::max(parallel, 1u), ProgressLine(transfers, false));
  }
  bool ok = true;
  bool interrupted = false;
  for (const Transfer& t : transfers) {
    if (t.interrupted) {
      interrupted = true;
      ok = false;
    } else if (!t.local_error.empty()) {
      Fail(what, t.remote,
             (t.direction == Transfer::kGet ? "writing " : "reading ") + Quoted(t.local) + ": " +
                 t.local_error);
      ok = false;
    } else if (!t.error.empty()) {
      Fail(what, t.remote, t.error);
      ok = false;
    } else if (t.result == kConnectionLost) {
      // The bytes that got across stay where they landed, for a resume with -a.
      const unsigned long long copied = t.offset + t.done;
      std::string text = "connection closed; " + std::to_string(copied);
      if (t.size_known) text += " of " + std::to_string(t.size);
      text += " bytes copied";
      if (copied > 0) text += "; the partial file is kept";
      Fail(what, t.remote, text);
      ok = false;
    } else if (t.result != SFTP_RESULT_OK) {
      Fail(what, t.remote, t.result);
      ok = false;
    }
  }
  if (interrupted) Fail(what, transfers.front().remote, "interrupted");
  return ok;
}

void Shell::RunSplit(Transfer& t, const std::vector<Session*>& sessions) {
  const unsigned long long length = t.size - t.offset;
  const size_t n = sessions.size();
  std::vector<Transfer> parts(n, t);
  std::vector<Session::Job> jobs;
  for (size_t i = 0; i < n; ++i) {
    Transfer& p = parts[i];
    p.offset = t.offset + length * i / n;
    // The last range goes on to the end of the file, wherever that is by then.
    p.bounded = i + 1 < n;
    p.end = t.offset + length * (i + 1) / n;
    // An upload past the start opens the file as it stands: the first range creates it.
    const Transfer* after = i > 0 && t.direction == Transfer::kPut ? &parts[0] : nullptr;
    jobs.push_back({sessions[i], &p, after, 0});
  }
  // The channels share the window: one SSH connection carries them all, and each request in
  // flight past what the connection takes waits in memory here.
  const unsigned block_size = session_.block_size(), requests = session_.requests();
  if (requests > 0)
    for (Session* s : sessions)
      s->SetTransferWindow(block_size, std::max<unsigned>(kLeastSplitRequests, requests / n));
  Session::Run(jobs, 1, ProgressLine(parts, true));
  if (requests > 0)
    for (Session* s : sessions) s->SetTransferWindow(block_size, requests);
  // The first range that failed of itself tells the outcome; the copy holds the ranges up to
  // it and the part of it that arrived.
  t.finished = true;
  t.result = SFTP_RESULT_OK;
  unsigned long long prefix = t.offset;
  bool whole = true;
  bool opened = false;  // a range has written to the local file
  for (const Transfer& p : parts) {
    t.interrupted = t.interrupted || p.interrupted;
    opened = opened || p.opened;
    if (!whole) continue;
    prefix = p.offset + p.done;
    const bool failed = p.result != SFTP_RESULT_OK || !p.local_error.empty() || !p.error.empty();
    if (!failed) continue;
    whole = false;
    t.result = p.result;
    t.local_error = p.local_error;
    t.error = p.error;
  }
  t.done = prefix - t.offset;
  if (t.direction == Transfer::kGet && opened) {
    // The ranges past the first failure are dropped, so that a later get -a goes on from a
    // copy without holes; a whole copy loses what an older, longer file had past its end.
    if (truncate(t.local.c_str(), static_cast<off_t>(prefix)) != 0 && t.local_error.empty())
      t.local_error = std::strerror(errno);
  } else if (!whole && t.error.empty() && t.local_error.empty() && !t.interrupted) {
    t.error = (t.result == kConnectionLost ? "connection closed" : Why({t.result, ""})) +
              "; the remote file is whole up to " + std::to_string(prefix) +
              " bytes and has holes past it: put it again without -a";
  }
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
    Fail("chmod", mode_text, "not an octal mode");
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
  // A file that is seen to exist is not opened at all (it may be read-only); where the parent
  // cannot be listed, the open creates without truncating.
  Node node;
  if (remote_.Look(path, &node).ok()) {
    report_.Notice(Printable(path) + " exists, left unchanged");
    return Status::kOk;
  }
  const int r = session_.TouchFile(path);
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

bool Shell::ExpandRemote(const std::string& what, const std::string& arg,
                         std::vector<std::string>* paths) {
  const std::string path = JoinPath(cwd_, GlobUnescape(arg));
  const std::string pattern = BaseName(arg);
  if (!HasGlob(pattern)) {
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
  for (const DirEntry& m : matches) paths->push_back(JoinPath(DirName(path), m.name));
  return true;
}

Outcome Shell::Matches(const std::string& dir, const std::string& pattern,
                       std::vector<DirEntry>* matches) {
  std::vector<Skipped> skipped;
  const Outcome listed = remote_.Glob(dir, pattern, matches, &skipped);
  Plan plan;
  plan.steps.assign(skipped.begin(), skipped.end());
  Show(plan);
  return listed;
}

std::string Shell::Why(const Outcome& outcome) const {
  if (!outcome.text.empty()) return outcome.text;
  switch (outcome.result) {
    case kConnectionLost: return session_.interrupted() ? "interrupted" : "connection closed";
    case kRequestTooLong: return "path too long for a request";
    case kListingTooLong: return "listing too long";
    default: return ResultText(outcome.result);
  }
}

Shell::Status Shell::Fail(const std::string& what, const std::string& path, int result) {
  return Fail(what, path, Why({result, ""}));
}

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
