#pragma once
// The commands of sftpx, in batch mode and at the prompt, over one session.
#include <functional>
#include <istream>
#include <map>
#include <string>
#include <vector>

#include "Channels.h"
#include "CommandLine.h"
#include "Format.h"
#include "Plan.h"
#include "Reporter.h"
#include "Retry.h"
#include "Session.h"
#include "Sides.h"
#include "Transfers.h"

namespace sftpx {

class LineEditor;

struct ShellOptions {
  bool quiet = false;     // no progress, no "Fetching" lines
  bool progress = false;  // a progress line on standard error
  unsigned parallel = 64;  // files in flight when one command moves many
  unsigned channels = 1;   // ranges, each on its own channel, of one large file (-n); 0: as
                           // many as the split rule calls for
  // Files below this size are not split unless get or put is given -n; 0: any file that gives
  // each channel a range of 1 MiB.
  unsigned long long split_from = 0;
  Channels* more_channels = nullptr;  // the channels beyond the session's; none without it
  TransferFlags always;  // flags that every get and put takes (sftpx -a, -f, -p, -r)
  // ls prints a JSON object per entry, and get and put a summary object, on standard output;
  // the notices are left out.
  bool json = false;
  // The lines that sftp shows at its prompt and not in a batch: "Changing to: dir" for a
  // start in host:dir, "Removing path" for each file rm removes.
  bool chatty = false;
  Reconnector* reconnect = nullptr;    // --retry: makes a lost connection again; none without it
};

class Shell {
public:
  Shell(Session& session, ShellOptions options);

  // Learns the remote working directory (the login directory) and moves to start_dir when it
  // is not empty.
  bool Start(const std::string& start_dir, std::string* error);

  enum class Status { kOk, kFailed, kQuit };
  Status Execute(const CommandLine& command);

  // Exit statuses: 0 when every command succeeded (or failed under a '-' prefix), 1 at the
  // first other failure, 255 when the connection is lost.
  int RunBatch(std::istream& in, bool echo);
  int RunCommands(const std::vector<std::string>& lines);
  // The commands typed at the prompt: through the editor when there is one, else read from in
  // after a prompt, or without a terminal echoed after the prompt as they are read.
  int RunInteractive(std::istream& in, bool prompt, LineEditor* editor = nullptr);

  // The exit status of a batch whose connection is lost: 1 once --retry has spent its
  // retries (the bytes copied were told), else 255.
  int LostStatus() const;

  // The names of the commands, for completion.
  static std::vector<std::string> CommandNames();

private:
  using Args = std::vector<std::string>;
  using Handler = Status (Shell::*)(Args);
  // Each command's handler; none for the ones that end the session.
  static const std::map<std::string, Handler>& Commands();
  // Runs one line of a batch; false when the batch ends with it, with its exit status.
  bool BatchLine(const std::string& line, bool echo, int* exit_status);
  Status Ls(Args args);
  Status Cd(Args args);
  Status Pwd(Args args);
  Status Lcd(Args args);
  Status Lpwd(Args args);
  Status Lmkdir(Args args);
  Status Get(Args args);
  Status Put(Args args);
  Status Mkdir(Args args);
  Status Rmdir(Args args);
  Status Rm(Args args);
  Status Rename(Args args);
  Status Chmod(Args args);
  Status Touch(Args args);
  Status Realpath(Args args);
  Status Version(Args args);
  Status Progress(Args args);
  Status Help(Args args);
  Status Lls(Args args);
  Status Reget(Args args);
  Status Reput(Args args);
  Status Df(Args args);
  Status Ln(Args args);
  Status Symlink(Args args);
  Status Chown(Args args);
  Status Chgrp(Args args);
  Status Copy(Args args);
  Status Lumask(Args args);
  Status Mirror(Args args);

  // chown and chgrp: the owner or the group of each path.
  Status ChangeOwner(const char* command, Args args);
  // get and put, -a given or not.
  Status TransferCommand(const char* command, Args args, bool resume);
  // The same, and with --json the summary object once it has ended.
  Status Summarized(const char* command, Args args, bool resume);
  // ls: one line per entry of dir, long or short, as the flags say; prefix goes before the
  // names shown.
  void ShowListing(std::vector<RemoteEntry>& entries, const std::string& prefix,
                   const std::string& flags, const std::string& dir);
  // Runs argv (through the user's shell when shell is set) and waits for it; the terminal's ^C
  // goes to it, not to sftpx.
  void RunLocal(const std::vector<std::string>& argv);
  // "!command" and "!": the user's shell, given the command or alone.
  Status Escape(const std::string& command);

  // A remote path as typed, made absolute: "~" and "~/x" expand on the server, relative paths
  // start at the working directory. A pattern keeps its escapes; the home directory is escaped
  // into it.
  std::string RemotePath(const std::string& arg, bool pattern = false);
  std::string RemoteHome();

  // get and put: the flags, and the words after them. False, with a message, when they are
  // not what usage says.
  // -n N gives the channels for one large file; *channels is left as it is without it.
  bool TakeTransferFlags(Args* args, const char* command, TransferFlags* flags,
                         unsigned* channels);
  // Reports the plan's steps in order; false when one of them is an error.
  bool Show(const Plan& plan);
  // The remote paths an argument stands for: itself, or the matches of a pattern in its last
  // component. False, with a message, when a pattern matches nothing.
  bool ExpandRemote(const std::string& what, const std::string& arg,
                    std::vector<std::string>* paths);
  // The matches of a pattern in dir, with a warning for each name that is skipped.
  Outcome Matches(const std::string& dir, const std::string& pattern,
                  std::vector<DirEntry>* matches);
  // Hands the transfers to transfers_ and reports each failure; false when any failed.
  bool RunAll(const std::string& what, std::vector<Transfer>& transfers, unsigned channels,
              unsigned long long split_from);
  // --retry: the transfers a lost connection cut go on over a new one from their last whole
  // byte, and those it kept from starting start, until none is cut or no retry is left.
  void Resume(std::vector<Transfer>& transfers, unsigned channels, unsigned long long split_from);
  // Makes the connection again when --retry allows, with a warning either way; false when the
  // session stays lost.
  bool Reconnect();

  // A failure of rmdir (or of rm) of path that the server told only as "Failure", said as
  // what a look at path shows: "Directory not empty", "Not a directory" ("Is a directory").
  Outcome Refined(const Outcome& failed, const std::string& path, bool rmdir);
  // A failure to create target, said as "already exists" when the server gave no reason of
  // its own and target is there.
  Outcome Exists(const Outcome& failed, const std::string& target);
  // The end of a message for a result, as this session stands.
  std::string Why(const Outcome& outcome) const;
  Status Fail(const std::string& what, const std::string& path, int result);
  Status Fail(const std::string& what, const std::string& path, const Outcome& outcome);
  Status Fail(const std::string& what, const std::string& path, const std::string& reason);
  Status Usage(const std::string& usage);

  Session& session_;
  ShellOptions options_;
  Reporter report_;
  LocalFiles local_;
  RemoteFiles remote_;
  Planner planner_;
  std::string home_;  // the remote login directory
  std::string user_home_;  // the user's home directory on the server, once asked for
  std::string cwd_;   // the remote working directory, canonical
  Transfers transfers_;
  // What the transfers of the commands moved: the files that arrived whole, and their bytes.
  struct Moved {
    unsigned long long files = 0;
    unsigned long long bytes = 0;
  } moved_;
};

}  // namespace sftpx
