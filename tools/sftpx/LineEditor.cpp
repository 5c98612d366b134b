#include "LineEditor.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cwchar>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "Format.h"
#include "Reporter.h"

namespace sftpx {

namespace {

volatile std::sig_atomic_t g_prompt_interrupted = 0;

void OnPromptInterrupt(int) { g_prompt_interrupted = 1; }

// The signal mask in which the editor waits for a key: SIGINT is blocked everywhere else while a
// line is read, so that a ^C that comes before the wait is not missed by it.
sigset_t g_key_wait_mask;

// libedit's character reader, but one that a ^C ends wherever it lands: the flag is looked at
// with SIGINT blocked, and the wait lets it in atomically.
int ReadKey(EditLine*, wchar_t* out) {
  char bytes[MB_LEN_MAX];
  size_t have = 0;
  for (;;) {
    if (g_prompt_interrupted) {
      errno = EINTR;
      return -1;
    }
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (ppoll(&p, 1, nullptr, &g_key_wait_mask) < 0) {
      if (errno == EINTR) continue;  // a resize or a resume, which libedit has handled
      return -1;
    }
    const ssize_t n = read(STDIN_FILENO, bytes + have, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return n == 0 ? 0 : -1;
    ++have;
    mbstate_t state{};
    const size_t r = mbrtowc(out, bytes, have, &state);
    if (r == static_cast<size_t>(-2) && have < sizeof bytes) continue;  // more bytes to come
    if (r == static_cast<size_t>(-1) || r == static_cast<size_t>(-2)) {
      have = 0;  // not a character of this locale: dropped
      continue;
    }
    if (r == 0) *out = L'\0';
    return 1;
  }
}

// The line up to the cursor as the command parser will read it, with the last word left open.
struct PartialLine {
  std::vector<std::string> words;
  bool open_word = false;  // the text ends inside the last word
  char quote = 0;          // the quote open at the end
};

// Quotes and escapes as ParseCommandLine takes them; an open quote or a trailing backslash is
// where the user is typing, not an error.
PartialLine SplitPartial(const std::string& text) {
  PartialLine out;
  size_t i = text.find_first_not_of(" \t");
  if (i == std::string::npos) return out;
  while (i < text.size() && (text[i] == '-' || text[i] == '@')) ++i;
  std::string word;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (out.quote != 0) {
      if (c == out.quote)
        out.quote = 0;
      else if (c == '\\' && out.quote == '"' && i + 1 < text.size() &&
               (text[i + 1] == '"' || text[i + 1] == '\\'))
        word += text[++i];
      else
        word += c;
      continue;
    }
    if (c == ' ' || c == '\t') {
      if (out.open_word) out.words.push_back(word);
      word.clear();
      out.open_word = false;
      continue;
    }
    out.open_word = true;
    if (c == '\'' || c == '"')
      out.quote = c;
    else if (c == '\\' && i + 1 < text.size())
      word += text[++i];
    else if (c != '\\')
      word += c;
  }
  if (out.open_word) out.words.push_back(word);
  return out;
}

// text as it must be typed to stand for itself in a word open with quote (0: none).
std::string QuoteFor(const std::string& text, char quote) {
  std::string out;
  for (const char c : text) {
    if (quote == '\'') {
      out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    } else if (quote == '"') {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    } else {
      // Blanks, quotes and backslashes split or change the word; glob characters would match.
      if (std::string(" \t'\"\\*?[#").find(c) != std::string::npos) out += '\\';
      out += c;
    }
  }
  return out;
}

// The longest common start of the names, cut back to a whole UTF-8 character.
std::string CommonPrefix(const std::vector<std::string>& names) {
  std::string prefix = names.front();
  for (const std::string& n : names) {
    size_t k = 0;
    while (k < prefix.size() && k < n.size() && prefix[k] == n[k]) ++k;
    prefix.resize(k);
  }
  size_t lead = prefix.size();
  while (lead > 0 && (static_cast<unsigned char>(prefix[lead - 1]) & 0xC0) == 0x80) --lead;
  if (lead > 0) {
    const unsigned char u = static_cast<unsigned char>(prefix[lead - 1]);
    const size_t need = u >= 0xF0 ? 4 : u >= 0xE0 ? 3 : u >= 0xC0 ? 2 : 1;
    if (prefix.size() - (lead - 1) < need) prefix.resize(lead - 1);
  }
  return prefix;
}

bool StartsWith(const std::string& text, const std::string& start) {
  return text.compare(0, start.size(), start) == 0;
}

}  // namespace

PathSide ArgumentSide(const std::string& command, size_t position) {
  if (command == "get" || command == "reget")
    return position == 0 ? PathSide::kRemote : position == 1 ? PathSide::kLocal : PathSide::kNone;
  if (command == "put" || command == "reput")
    return position == 0 ? PathSide::kLocal : position == 1 ? PathSide::kRemote : PathSide::kNone;
  static const std::set<std::string> kLocal = {"lcd", "lchdir", "lls", "lmkdir"};
  static const std::set<std::string> kNone = {"bye",  "exit", "help",     "lpwd",    "lumask",
                                              "pwd",  "quit", "progress", "version", "?"};
  // The first argument of these is a mode, an owner or a group.
  static const std::set<std::string> kValueFirst = {"chmod", "chown", "chgrp"};
  if (command.empty() || command[0] == '!' || kNone.count(command) != 0) return PathSide::kNone;
  if (kLocal.count(command) != 0) return PathSide::kLocal;
  if (kValueFirst.count(command) != 0 && position == 0) return PathSide::kNone;
  return PathSide::kRemote;
}

Completion CompleteLine(const std::string& text, const std::vector<std::string>& commands,
                        const NameSource& names) {
  const PartialLine line = SplitPartial(text);
  Completion out;
  const std::string current = line.open_word ? line.words.back() : "";
  const size_t index = line.open_word ? line.words.size() - 1 : line.words.size();
  std::vector<std::string> matches;
  std::string typed;  // the part of the name already on the line
  if (index == 0) {
    for (const std::string& c : commands)
      if (StartsWith(c, current)) matches.push_back(c);
    typed = current;
  } else {
    const std::string& command = line.words[0];
    const bool takes_count = command == "get" || command == "put" || command == "reget" ||
                             command == "reput";
    size_t position = 0;
    bool flags = true;
    for (size_t k = 1; k < index; ++k) {
      const std::string& w = line.words[k];
      if (flags && w == "--") {
        flags = false;
      } else if (flags && w.size() > 1 && w[0] == '-') {
        if (takes_count && w == "-n") ++k;  // -n takes the next word
      } else {
        flags = false;
        ++position;
      }
    }
    if (flags && current.size() > 0 && current[0] == '-') return out;
    const PathSide side = ArgumentSide(command, position);
    if (side == PathSide::kNone) return out;
    const size_t slash = current.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : current.substr(0, slash + 1);
    typed = current.substr(dir.size());
    for (const std::string& n : names(side, dir)) {
      if (n == "./" || n == "../" || !StartsWith(n, typed)) continue;
      if (n[0] == '.' && (typed.empty() || typed[0] != '.')) continue;
      matches.push_back(n);
    }
  }
  // A name that Printable would change holds characters that drive the terminal.
  matches.erase(std::remove_if(matches.begin(), matches.end(),
                               [](const std::string& n) { return Printable(n) != n; }),
                matches.end());
  if (matches.empty()) return out;
  std::sort(matches.begin(), matches.end());
  // Every match starts with what is typed, even where that ends inside a character.
  std::string common = CommonPrefix(matches);
  if (common.size() < typed.size()) common = typed;
  out.insert = QuoteFor(common.substr(typed.size()), line.quote);
  if (matches.size() == 1 && common.back() != '/') {
    if (line.quote != 0) out.insert += line.quote;
    out.insert += ' ';
  }
  if (matches.size() > 1 && common.size() == typed.size()) out.choices = matches;
  return out;
}

std::string DefaultHistoryFile() {
  const char* home = std::getenv("HOME");
  std::string dir = home != nullptr ? home : "";
  if (dir.empty()) {
    const passwd* pw = getpwuid(getuid());
    if (pw != nullptr && pw->pw_dir != nullptr) dir = pw->pw_dir;
  }
  if (dir.empty()) return "";
  return dir + (dir.back() == '/' ? "" : "/") + ".sftpx_history";
}

LineEditor::LineEditor(const std::string& prompt, const std::string& history_file)
    : prompt_(prompt), history_file_(history_file) {
  // The terminal's character set for typing and showing the line; the rest of sftpx keeps the
  // C locale, in which names match as bytes.
  locale_ = newlocale(LC_CTYPE_MASK, "", locale_t(0));
  const locale_t outer = locale_ != locale_t(0) ? uselocale(locale_) : locale_t(0);
  el_ = el_init("sftpx", stdin, stdout, stderr);
  if (outer != locale_t(0)) uselocale(outer);
  if (el_ == nullptr) return;
  history_ = history_init();
  HistEvent ev;
  history(history_, &ev, H_SETSIZE, kHistorySize);
  history(history_, &ev, H_SETUNIQUE, 1);
  OpenHistory();
  el_set(el_, EL_CLIENTDATA, this);
  el_set(el_, EL_HIST, history, history_);
  el_set(el_, EL_PROMPT, &LineEditor::PromptText);
  el_set(el_, EL_GETCFN, &ReadKey);
  el_set(el_, EL_EDITOR, "emacs");
  el_set(el_, EL_TERMINAL, nullptr);
  // libedit puts the terminal back for a stop, a ^C or a resize, and redraws the line after.
  el_set(el_, EL_SIGNAL, 1);
  el_source(el_, nullptr);  // the user's ~/.editrc
  // The wide call keeps these names as they are; the narrow one copies them and never frees
  // the copies.
  el_wset(el_, EL_ADDFN, L"sftpx-complete", L"Complete a command or path", &LineEditor::OnTab);
  el_set(el_, EL_BIND, "^I", "sftpx-complete", nullptr);
  // Words left and right with ^Left and ^Right; ^W deletes the word before the cursor.
  el_set(el_, EL_BIND, "\\e[1;5C", "em-next-word", nullptr);
  el_set(el_, EL_BIND, "\\e[1;5D", "ed-prev-word", nullptr);
  el_set(el_, EL_BIND, "^W", "ed-delete-prev-word", nullptr);
}

LineEditor::~LineEditor() {
  if (el_ != nullptr) el_end(el_);
  if (history_ != nullptr) history_end(history_);
  if (history_fd_ >= 0) close(history_fd_);
  if (locale_ != locale_t(0)) freelocale(locale_);
}

void LineEditor::SetCompletion(std::vector<std::string> commands, RemoteNames remote) {
  commands_ = std::move(commands);
  remote_ = std::move(remote);
}

bool LineEditor::ReadLine(std::string* line) {
  // ^C at the prompt interrupts the read and nothing else; the commands' handler comes back
  // for the line's command.
  struct sigaction at_prompt {};
  at_prompt.sa_handler = OnPromptInterrupt;
  sigemptyset(&at_prompt.sa_mask);
  sigaction(SIGINT, &at_prompt, &outside_);
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  sigprocmask(SIG_BLOCK, &interrupt, &outside_mask_);
  g_key_wait_mask = outside_mask_;
  sigdelset(&g_key_wait_mask, SIGINT);
  const locale_t outer = locale_ != locale_t(0) ? uselocale(locale_) : locale_t(0);
  bool got = false;
  for (;;) {
    cache_.clear();
    g_prompt_interrupted = 0;
    int count = 0;
    const char* text = el_gets(el_, &count);
    if (text != nullptr && count > 0) {
      line->assign(text, static_cast<size_t>(count));
      while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
      got = true;
      break;
    }
    std::fputs("\n", stdout);
    std::fflush(stdout);
    if (!g_prompt_interrupted) break;  // end of input, or the terminal is gone
  }
  if (outer != locale_t(0)) uselocale(outer);
  sigprocmask(SIG_SETMASK, &outside_mask_, nullptr);
  sigaction(SIGINT, &outside_, nullptr);
  if (got && line->find_first_not_of(" \t") != std::string::npos) {
    HistEvent ev;
    history(history_, &ev, H_ENTER, line->c_str());
    SaveHistory();
  }
  return got;
}

void LineEditor::OpenHistory() {
  if (history_file_.empty()) return;
  // Commands name files and hosts: the file is the user's alone, whatever mode it had. It is
  // opened without waiting (a FIFO in its place would hold the prompt) and not through a link,
  // and kept only as a regular file of one link: one linked to another of the user's files
  // would overwrite that file.
  const int fd = open(history_file_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                      0600);
  history_fd_ = fd;
  if (!HistoryUsable()) return;
  fchmod(fd, 0600);
  // libedit reads only a named file: this one's, through its descriptor.
  HistEvent ev;
  history(history_, &ev, H_LOAD, ("/dev/fd/" + std::to_string(fd)).c_str());
}

bool LineEditor::HistoryUsable() {
  struct stat st {};
  std::string why;
  if (history_fd_ < 0 || fstat(history_fd_, &st) != 0)
    why = std::strerror(errno);
  else if (!S_ISREG(st.st_mode))
    why = "not a regular file";
  else if (st.st_nlink != 1)
    why = "it has other links";
  if (why.empty()) return true;
  Reporter().Warning("history file " + Quoted(history_file_) + ": " + why + "; no history is kept");
  if (history_fd_ >= 0) close(history_fd_);
  history_fd_ = -1;
  return false;
}

void LineEditor::SaveHistory() {
  if (history_fd_ < 0 || !HistoryUsable()) return;
  const int fd = dup(history_fd_);
  FILE* f = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (f == nullptr) {
    if (fd >= 0) close(fd);
    return;
  }
  if (ftruncate(fd, 0) == 0 && lseek(fd, 0, SEEK_SET) == 0) {
    HistEvent ev;
    history(history_, &ev, H_SAVE_FP, f);
  }
  std::fclose(f);
}

char* LineEditor::PromptText(EditLine* el) {
  void* self = nullptr;
  el_get(el, EL_CLIENTDATA, &self);
  return const_cast<char*>(static_cast<LineEditor*>(self)->prompt_.c_str());
}

unsigned char LineEditor::OnTab(EditLine* el, int) {
  void* self = nullptr;
  el_get(el, EL_CLIENTDATA, &self);
  return static_cast<LineEditor*>(self)->Complete();
}

unsigned char LineEditor::Complete() {
  const LineInfo* info = el_line(el_);
  // Only at the end of a word: completing inside one would split it.
  if (info->cursor != info->lastchar && *info->cursor != ' ' && *info->cursor != '\t')
    return CC_ERROR;
  const std::string before(info->buffer, static_cast<size_t>(info->cursor - info->buffer));
  const bool blank_after = info->cursor != info->lastchar;
  Completion c = CompleteLine(before, commands_, [this](PathSide side, const std::string& dir) {
    return Names(side, dir);
  });
  if (blank_after && !c.insert.empty() && c.insert.back() == ' ') c.insert.pop_back();
  if (!c.insert.empty()) {
    if (el_insertstr(el_, c.insert.c_str()) != 0) return CC_ERROR;
    return CC_REFRESH;
  }
  if (c.choices.empty()) return CC_ERROR;
  // The choices in columns below the line, which libedit then draws again.
  size_t widest = 0;
  for (const std::string& n : c.choices) widest = std::max(widest, n.size());
  winsize ws{};
  const size_t width = ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : 80;
  const size_t per_line = std::max<size_t>(1, width / (widest + 2));
  std::fputs("\n", stdout);
  for (size_t i = 0; i < c.choices.size(); ++i) {
    const bool last = (i + 1) % per_line == 0 || i + 1 == c.choices.size();
    if (last)
      std::printf("%s\n", c.choices[i].c_str());
    else
      std::printf("%-*s  ", static_cast<int>(widest), c.choices[i].c_str());
  }
  std::fflush(stdout);
  return CC_REDISPLAY;
}

std::vector<std::string> LineEditor::Names(PathSide side, const std::string& dir) {
  const auto key = std::make_pair(side, dir);
  const auto kept = cache_.find(key);
  if (kept != cache_.end()) return kept->second;
  std::vector<std::string> names;
  if (side == PathSide::kRemote && remote_) {
    // A wait on the server takes ^C as a command's wait does.
    struct sigaction at_prompt {};
    sigset_t at_prompt_mask;
    sigaction(SIGINT, &outside_, &at_prompt);
    sigprocmask(SIG_SETMASK, &outside_mask_, &at_prompt_mask);
    if (!remote_(dir, &names)) names.clear();
    sigprocmask(SIG_SETMASK, &at_prompt_mask, nullptr);
    sigaction(SIGINT, &at_prompt, nullptr);
  } else if (side == PathSide::kLocal) {
    const std::string path = dir.empty() ? "." : dir;
    if (DIR* d = opendir(path.c_str())) {
      while (const dirent* e = readdir(d)) {
        std::string name = e->d_name;
        struct stat st;
        if (stat((path + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) name += '/';
        names.push_back(std::move(name));
      }
      closedir(d);
    }
  }
  cache_[key] = names;
  return names;
}

}  // namespace sftpx
