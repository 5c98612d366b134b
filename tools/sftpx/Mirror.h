#pragma once
// mirror: makes a target tree match a source tree, moving only the files whose size or
// modification time differ, with the times kept; directories are made, links copied as links,
// and with --delete what the source lacks is removed. Downloads keep every rule of get -r for
// the server's names: none becomes a local path outside the local directory.
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "Plan.h"
#include "Reporter.h"
#include "Session.h"

namespace sftpx {

struct MirrorFlags {
  bool upload = false;        // -R: the local tree is the source
  bool delete_extra = false;  // --delete
  bool dry_run = false;       // --dry-run
  bool size_only = false;     // --size-only
  std::vector<std::string> excludes, includes;  // glob(7) patterns
  bool newer = false;         // --newer-than: only files modified after newer_than
  long long newer_than = 0;   // seconds since the epoch
  unsigned channels = 0;      // -n: the channels for one large file; 0: the session's default
};

// The words after "mirror"; false, with a message, when they are not what usage says.
bool ParseMirrorArgs(std::vector<std::string> args, long long now, MirrorFlags* flags,
                     std::string* remote, std::string* local, std::string* error);
// --newer-than's TIME: "YYYY-MM-DD[ HH:MM[:SS]]" (or with a 'T') in local time, "@SECONDS",
// or an age, "N" followed by s, m, h, d or w, before now.
bool ParseMirrorTime(const std::string& text, long long now, long long* seconds);

// One entry of a tree, links as links.
struct MirrorEntry {
  enum Kind { kFile, kDirectory, kLink, kOther };
  std::string name;
  Kind kind = kFile;
  bool has_size = false, has_mtime = false;
  unsigned long long size = 0, mtime = 0;
  unsigned permissions = 0;
  RemoteEntry attributes;  // as the side told them, for the transfer
};

// One side of a mirror. Paths are whole; nothing here follows a link but Look.
class MirrorTree {
public:
  virtual ~MirrorTree() = default;
  // The top of the tree, a link to a directory followed.
  virtual Outcome Look(const std::string& path, MirrorEntry* entry) = 0;
  // The entries of dir without "." and "..", sorted by name.
  virtual Outcome List(const std::string& dir, std::vector<MirrorEntry>* entries) = 0;
  // The entries of each of dirs, one outcome each; by default one List after another.
  virtual std::vector<Outcome> ListMany(const std::vector<std::string>& dirs,
                                        std::vector<std::vector<MirrorEntry>>* entries);
  virtual Outcome MakeDir(const std::string& dir) = 0;
  // A file or a link (never what it points to).
  virtual Outcome Remove(const std::string& path) = 0;
  virtual Outcome RemoveDir(const std::string& dir) = 0;
  virtual Outcome ReadLink(const std::string& path, std::string* target) = 0;
  virtual Outcome MakeLink(const std::string& path, const std::string& target) = 0;
};

class LocalTree : public MirrorTree {
public:
  Outcome Look(const std::string& path, MirrorEntry* entry) override;
  Outcome List(const std::string& dir, std::vector<MirrorEntry>* entries) override;
  Outcome MakeDir(const std::string& dir) override;
  Outcome Remove(const std::string& path) override;
  Outcome RemoveDir(const std::string& dir) override;
  Outcome ReadLink(const std::string& path, std::string* target) override;
  Outcome MakeLink(const std::string& path, const std::string& target) override;
};

class RemoteTree : public MirrorTree {
public:
  explicit RemoteTree(Session& session) : session_(session) {}
  Outcome Look(const std::string& path, MirrorEntry* entry) override;
  Outcome List(const std::string& dir, std::vector<MirrorEntry>* entries) override;
  // Side by side on the wire.
  std::vector<Outcome> ListMany(const std::vector<std::string>& dirs,
                                std::vector<std::vector<MirrorEntry>>* entries) override;
  Outcome MakeDir(const std::string& dir) override;
  Outcome Remove(const std::string& path) override;
  Outcome RemoveDir(const std::string& dir) override;
  Outcome ReadLink(const std::string& path, std::string* target) override;
  Outcome MakeLink(const std::string& path, const std::string& target) override;

private:
  Session& session_;
};

// What a run did, for its end line.
struct MirrorCounts {
  unsigned long long moved = 0, bytes = 0, skipped = 0, deleted = 0, failed = 0;
};

struct MirrorHost {
  Reporter& report;
  // Moves the transfers (in flight together, a large one split); false when any failed.
  std::function<bool(std::vector<Transfer>&, unsigned channels)> run;
  // Whether the commands should stop: ^C, or a connection lost for good.
  std::function<bool()> stop;
  // Why a result failed, as the session tells it.
  std::function<std::string(const Outcome&)> why;
  // Where the dry run's plan goes: standard output, or standard error where that is JSON.
  std::FILE* plan = stdout;
};

// One pass of mirror from source to target (the top directories, absolute). False when
// anything failed; counts holds what was done.
bool RunMirror(const MirrorFlags& flags, MirrorTree& source, MirrorTree& target,
               const std::string& from, const std::string& to, MirrorHost& host,
               MirrorCounts* counts);

// "Moved 3 files (1024 bytes), 9997 skipped, 2 deleted", or "Up to date: nothing moved, ...".
std::string MirrorEndLine(const MirrorFlags& flags, const MirrorCounts& counts,
                          unsigned reconnects);

}  // namespace sftpx
