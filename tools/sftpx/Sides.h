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

// Every remote look-up of the commands: one stat per path.
class RemoteFiles : public RemoteSide {
public:
  explicit RemoteFiles(Session& session) : session_(session) {}

  // OK with the node (a link followed), or the server's failure.
  Outcome Look(const std::string& path, Node* node) override;
  Outcome List(const std::string& dir, std::vector<DirEntry>* entries) override;
  Outcome MakeTreeDir(const std::string& dir, bool follow_link) override;
  Outcome Glob(const std::string& dir, const std::string& pattern, std::vector<DirEntry>* matches,
               std::vector<Skipped>* skipped) override;

private:
  Session& session_;
};

// What a listing's entry is for a tree walk. A link to a file comes with its target's
// attributes and is taken as the file.
Node::Kind KindOf(const RemoteEntry& entry);

}  // namespace sftpx
