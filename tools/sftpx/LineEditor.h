#pragma once
// The prompt's line editing on a terminal, on libedit: history with the arrow keys, kept across
// sessions in a file of the user's, and Tab completion of command names and of local and remote
// paths.
#include <clocale>
#include <csignal>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <histedit.h>
#include <locale.h>

namespace sftpx {

// Which side's files an argument of a command names.
enum class PathSide { kNone, kLocal, kRemote };
// get's first argument is remote and its second local, put's the reverse; lcd, lls and lmkdir
// take local paths, "!" and the commands without paths none, the others remote ones. position
// counts the arguments after the command that are not flags.
PathSide ArgumentSide(const std::string& command, size_t position);

// What Tab does to a line.
struct Completion {
  std::string insert;                // the text to add at the cursor, quoted for the line
  std::vector<std::string> choices;  // several names fit and none goes further: shown
};
// The names in dir on one side (dir as the user typed it, up to its last '/'; "" for the working
// directory), directories with a '/' after them.
using NameSource = std::function<std::vector<std::string>(PathSide side, const std::string& dir)>;
// Completes the word that ends text, the line up to the cursor: a command name when it is the
// first word, else a path of the side its command gives it. Names the terminal could not show
// as they are are never offered.
Completion CompleteLine(const std::string& text, const std::vector<std::string>& commands,
                        const NameSource& names);

// $HOME/.sftpx_history; "" without a home.
std::string DefaultHistoryFile();

class LineEditor {
public:
  // The names in a remote directory, as for NameSource; false when it cannot be listed.
  using RemoteNames = std::function<bool(const std::string& dir, std::vector<std::string>*)>;

  // On the terminal of standard input. The history is read from history_file and written back
  // after each line, at most kHistorySize lines; none is kept when it is "".
  LineEditor(const std::string& prompt, const std::string& history_file);
  ~LineEditor();
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;

  // False when libedit cannot work on this terminal.
  bool ok() const { return el_ != nullptr; }
  void SetCompletion(std::vector<std::string> commands, RemoteNames remote);

  // The next line, without its line end; false at the end of the input. A ^C drops the line
  // being typed and prompts again.
  bool ReadLine(std::string* line);

  static constexpr int kHistorySize = 1000;

private:
  static char* PromptText(EditLine* el);
  static unsigned char OnTab(EditLine* el, int ch);
  unsigned char Complete();
  std::vector<std::string> Names(PathSide side, const std::string& dir);
  // Opens the history file and reads it; without a file it can use, warns and keeps none.
  void OpenHistory();
  // The history file is still a regular file of one link; else it is given up, with a warning.
  bool HistoryUsable();
  void SaveHistory();

  EditLine* el_ = nullptr;
  History* history_ = nullptr;
  locale_t locale_ = locale_t(0);  // the user's character set, for the editor alone
  std::string prompt_;
  std::string history_file_;
  int history_fd_ = -1;
  std::vector<std::string> commands_;
  RemoteNames remote_;
  // The listings that Tab made for the line being typed: a second Tab does not list again.
  std::map<std::pair<PathSide, std::string>, std::vector<std::string>> cache_;
  // SIGINT as the commands have it, for waits on the server.
  struct sigaction outside_ {};
  sigset_t outside_mask_{};
};

}  // namespace sftpx
