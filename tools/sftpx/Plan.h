#pragma once
// What get and put are to do, decided before anything moves: the transfers, where each one
// lands, and every path that is skipped or refused, with the reason. Planning prints nothing;
// it reaches the two sides through LocalSide and RemoteSide, so that it runs against fakes.
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "Format.h"
#include "Session.h"

namespace sftpx {

// The options of get and put.
struct TransferFlags {
  bool resume = false;     // -a: go on from the size of the target
  bool preserve = false;   // -p: keep the time and mode
  bool recursive = false;  // -r: a directory is a tree
  bool text = false;       // -t: convert line ends
  bool fsync = false;      // -f: flush the written file to its disk before it is closed
};

// What a side knows of one path.
struct Node {
  // A listing names links as links; a look-up follows the link at the end of a path. A
  // listing that resolves a link to a file shows the file.
  enum Kind { kFile, kDirectory, kLinkToDirectory, kLink, kOther };
  Kind kind = kFile;
  // Local paths fill every field from stat(2); fields says which ones a remote path has.
  RemoteEntry attributes;
  bool is_directory() const { return kind == kDirectory || kind == kLinkToDirectory; }
};

struct DirEntry {
  std::string name;
  Node node;
  Outcome outcome;  // not ok when the entry could not be looked at
};

class Side {
public:
  virtual ~Side() = default;
  virtual Outcome Look(const std::string& path, Node* node) = 0;
  // The entries of dir without "." and "..", sorted by name.
  virtual Outcome List(const std::string& dir, std::vector<DirEntry>* entries) = 0;
  // Makes a directory of a tree; one that is there as a directory will do, through a link at
  // its place only when follow_link.
  virtual Outcome MakeTreeDir(const std::string& dir, bool follow_link) = 0;
};

enum class SkipReason {
  kUnsafeName,       // a name of the server's that would not stay inside its directory
  kNulByte,          // a name that would be sent on cut at its NUL byte
  kLinkToDirectory,  // not followed: a loop would never end
  kLink,             // not followed: it may point anywhere
  kNotRegular,
};
const char* SkipText(SkipReason reason);

// A path left out, with a warning: "name" alone, or "name" in (or from the pattern's) dir.
struct Skipped {
  std::string name;
  std::string dir;
  SkipReason reason;
  bool from_match = false;  // a pattern's match in dir
};

// What the remote side has beyond a Side: the matches of a pattern.
class RemoteSide : public Side {
public:
  // The entries of dir whose names match the pattern, with dot files only when the pattern
  // starts with a dot; names with a NUL byte inside go to skipped.
  virtual Outcome Glob(const std::string& dir, const std::string& pattern,
                       std::vector<DirEntry>* matches, std::vector<Skipped>* skipped) = 0;
};

// What the local side has beyond a Side: glob(3), and the name of a path such as ".".
class LocalSide : public Side {
public:
  virtual std::vector<std::string> Glob(const std::string& pattern) = 0;
  // The last component of path once resolved, "" when it cannot be.
  virtual std::string ResolvedName(const std::string& path) = 0;
};

// An error on the way: "sftpx: what "path": reason", the command failing with it.
struct Problem {
  std::string what;
  std::string path;
  Outcome why;
};

// A line on standard output, unless quiet: "Fetching from/ to to", "to is already complete".
struct Notice {
  enum Kind { kStart, kStartTree, kComplete } kind;
  std::string from;
  std::string to;
};

using PlanStep = std::variant<Notice, Skipped, Problem>;

struct Plan {
  Transfer::Direction direction = Transfer::kGet;
  std::vector<Transfer> transfers;
  std::vector<PlanStep> steps;  // in the order they are to be reported
  bool interrupted = false;     // a ^C stopped the planning
  bool ok() const;              // no Problem among the steps
};

// How deep -r goes, as in OpenSSH's sftp: a server whose directory lists itself, or a deep
// local tree, ends here rather than at the longest path the system takes.
constexpr unsigned kMaxTreeDepth = 64;

class Planner {
public:
  // stop tells whether a ^C asks to stop; it is asked between directories.
  Planner(LocalSide& local, RemoteSide& remote, std::function<bool()> stop);

  // get remote_arg [local_arg]: remote_arg a pattern (see Paths.h), local_arg as typed, "" when
  // absent; relative remote paths start at cwd. named is false when the last component of
  // remote_arg is the server's rather than the user's (the expansion of "~").
  Plan Get(const TransferFlags& flags, const std::string& cwd, const std::string& remote_arg,
           const std::string& local_arg, bool named = true);
  // put local_arg [remote_arg]: local_arg a pattern.
  Plan Put(const TransferFlags& flags, const std::string& cwd, const std::string& local_arg,
           const std::string& remote_arg);

private:
  struct Source;
  struct Run;
  void PlanSource(Run& run, const Source& s, const std::string& target);
  void PlanTree(Run& run, const std::string& from, const std::string& to, bool server_named);
  void PlanFile(Run& run, const std::string& from, const std::string& to, const Node& source);

  LocalSide& local_;
  RemoteSide& remote_;
  std::function<bool()> stop_;
};

}  // namespace sftpx
