#pragma once
// The two sides of a transfer as the planner sees them: this machine's files, and the
// server's, reached through the session.
#include <string>
#include <vector>

#include "Plan.h"
#include "Session.h"

namespace sftpx {

class LocalFiles : public LocalSide {
public:
  Outcome Look(const std::string& path, Node* node) override;
  Outcome List(const std::string& dir, std::vector<DirEntry>* entries) override;
  Outcome MakeTreeDir(const std::string& dir, bool follow_link) override;
  std::vector<std::string> Glob(const std::string& pattern) override;
  std::string ResolvedName(const std::string& path) override;
  // get -p: the time and permission bits of source, those of them the server sent.
  Outcome Keep(const std::string& path, const RemoteEntry& source);
};

// Every remote look-up of the commands: one stat per path. Where the engine cannot send one,
// the attributes come from a listing of the parent directory, the last of which is kept until
// Forget(), so that looking at the files of one directory lists it once.
class RemoteFiles : public RemoteSide {
public:
  explicit RemoteFiles(Session& session) : session_(session) {}

  // OK with the node (a link followed), or the server's failure.
  Outcome Look(const std::string& path, Node* node) override;
  Outcome List(const std::string& dir, std::vector<DirEntry>* entries) override;
  // Creating first saves a listing of the parent when the directory is new.
  Outcome MakeTreeDir(const std::string& dir, bool follow_link) override;
  Outcome Glob(const std::string& dir, const std::string& pattern, std::vector<DirEntry>* matches,
               std::vector<Skipped>* skipped) override;

  // Drops the kept listing: the server's tree may have changed since.
  void Forget();

private:
  // NO_SUCH_FILE when the parent has no such name, or the listing's failure.
  Outcome LookInListing(const std::string& path, Node* node);
  // The listing of dir, from the server unless it is the one kept.
  const std::vector<RemoteEntry>& Listing(const std::string& dir, Outcome* result);

  Session& session_;
  bool kept_ = false;
  std::string kept_dir_;
  Outcome kept_result_;
  std::vector<RemoteEntry> kept_entries_;
};

// What a listing's entry is for a tree walk. A link to a file comes with its target's
// attributes and is taken as the file.
Node::Kind KindOf(const RemoteEntry& entry);

}  // namespace sftpx
