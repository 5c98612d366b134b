/*
 * Turns file metadata from system calls on one side and session requests on the other into the
 * same Node form, so that a tree walk can treat both alike. Look follows a link and describes its
 * target, while a local List describes the link itself and then checks whether it leads to a
 * directory. Listings come back sorted by name without "." and "..". Failures travel as Outcome
 * values: local ones carry the errno text, remote ones mostly the session's own result.
 */
#include "Sides.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <glob.h>
#include <sys/stat.h>

#include "Paths.h"

namespace sftpx {

namespace {
// Reads errno, so it has to run straight after the failed call, before another library call can
// change it.
Outcome Errno() { return {SFTP_RESULT_FAILURE, std::strerror(errno)}; }

// A link to a directory counts only when follow_link is set.
bool IsLocalDirectory(const std::string& path, bool follow_link = true) {
  // A path that cannot be examined, such as a dangling link, counts as not a directory.
  struct stat st;
  return (follow_link ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) == 0 &&
         S_ISDIR(st.st_mode);
}

// The link kinds arise only when st comes from lstat, as in List; after stat, as in Look, the mode
// is already the target's. A link to a file and a dangling link both become kLink, and size and
// time are then the link's own.
Node LocalNode(const std::string& path, const struct stat& st) {
  Node node;
  node.kind = S_ISREG(st.st_mode)   ? Node::kFile
              : S_ISDIR(st.st_mode) ? Node::kDirectory
              : !S_ISLNK(st.st_mode) ? Node::kOther
              : IsLocalDirectory(path) ? Node::kLinkToDirectory
                                       : Node::kLink;
  node.attributes.name = BaseName(path);
  node.attributes.size = static_cast<unsigned long long>(st.st_size);
  node.attributes.mtime = static_cast<unsigned long long>(st.st_mtime);
  node.attributes.permissions = st.st_mode;
  node.attributes.is_link = S_ISLNK(st.st_mode);
  node.attributes.is_directory = S_ISDIR(st.st_mode);
  return node;
}

Node RemoteNode(RemoteEntry entry) {
  Node node;
  node.kind = KindOf(entry);
  node.attributes = std::move(entry);
  return node;
}

bool ByName(const RemoteEntry& a, const RemoteEntry& b) { return a.name < b.name; }
}  // namespace

// The order of the tests matters: a link that does not lead to a directory is a file before its
// mode is looked at. Otherwise the type bits decide: 0100644 leaves S_IFREG and gives kFile, a
// character device's 0020620 gives kOther, and a bare 0644 leaves 0, so is_directory decides.
Node::Kind KindOf(const RemoteEntry& e) {
  if (IsDirectory(e)) return IsLink(e) ? Node::kLinkToDirectory : Node::kDirectory;
  if (IsLink(e)) return Node::kFile;
  const unsigned type = e.permissions & S_IFMT;
  return (type == 0 ? !e.is_directory : type == S_IFREG) ? Node::kFile : Node::kOther;
}

// ---- local --------------------------------------------------------------------------------

Outcome LocalFiles::Look(const std::string& path, Node* node) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return Errno();
  *node = LocalNode(path, st);
  return {};
}

Outcome LocalFiles::List(const std::string& dir, std::vector<DirEntry>* entries) {
  entries->clear();
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return Errno();
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") entries->push_back({name, {}, {}});
  }
  closedir(d);
  std::sort(entries->begin(), entries->end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  // An entry whose lstat fails, perhaps because it was removed since readdir, stays in the list
  // with its own outcome; the listing as a whole still succeeds.
  for (DirEntry& e : *entries) {
    const std::string path = JoinPath(dir, e.name);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
      e.outcome = Errno();
    else
      e.node = LocalNode(path, st);
  }
  return {};
}

Outcome LocalFiles::MakeTreeDir(const std::string& dir, bool follow_link) {
  // Creating first and checking only on EEXIST lets an existing directory be merged into. Without
  // follow_link, a link to a directory is refused like a plain file.
  if (mkdir(dir.c_str(), 0777) != 0 && !(errno == EEXIST && IsLocalDirectory(dir, follow_link)))
    return {SFTP_RESULT_FAILURE, errno == EEXIST ? "exists and is not a directory"
                                                 : std::strerror(errno)};
  return {};
}

std::vector<std::string> LocalFiles::Glob(const std::string& pattern) {
  std::vector<std::string> paths;
  // Zeroed so that globfree has a valid structure to work on even when glob fails; no match gives
  // an empty list.
  glob_t g{};
  if (glob(pattern.c_str(), 0, nullptr, &g) == 0)
    for (size_t i = 0; i < g.gl_pathc; ++i) paths.push_back(g.gl_pathv[i]);
  globfree(&g);
  return paths;
}

std::string LocalFiles::ResolvedName(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  const std::string name = real ? BaseName(real) : "";
  std::free(real);
  return name;
}

// Access and modification time both become the source's mtime. The times go first, and a failure
// there leaves the mode unchanged; chmod does not disturb the mtime just set. A mode of 0104755 is
// applied as 0755.
Outcome LocalFiles::Keep(const std::string& path, const RemoteEntry& source) {
  const timespec times[2] = {{static_cast<time_t>(source.mtime), 0},
                             {static_cast<time_t>(source.mtime), 0}};
  // Setuid, setgid and sticky bits are the server's to ask for, not to get: as in OpenSSH's
  // sftp, only the permission bits are kept.
  if (((source.fields & SFTP_FIELD_MTIME) && utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) ||
      ((source.fields & SFTP_FIELD_PERMISSIONS) && source.permissions != 0 &&
       chmod(path.c_str(), source.permissions & 0777) != 0))
    return Errno();
  return {};
}

// ---- remote -------------------------------------------------------------------------------

Outcome RemoteFiles::Look(const std::string& path, Node* node) {
  RemoteEntry entry;
  entry.name = BaseName(path);
  const Outcome looked = session_.Stat(path, &entry);
  if (!looked.ok()) return looked;
  *node = RemoteNode(std::move(entry));
  return {};
}

Outcome RemoteFiles::List(const std::string& dir, std::vector<DirEntry>* entries) {
  entries->clear();
  std::vector<RemoteEntry> listed;
  const Outcome r = session_.List(dir, &listed);
  if (!r.ok()) return r;
  std::sort(listed.begin(), listed.end(), ByName);
  for (RemoteEntry& e : listed) {
    if (e.name == "." || e.name == "..") continue;
    std::string name = e.name;
    entries->push_back({std::move(name), RemoteNode(std::move(e)), {}});
  }
  return {};
}

// A failed creation may only mean that the directory exists, so the path is looked up before
// giving up, except on a lost connection. If the look-up fails too, the creation's failure is
// returned, as it is the one that matters to the caller.
Outcome RemoteFiles::MakeTreeDir(const std::string& dir, bool) {
  const Outcome r = session_.CreateDir(dir);
  if (r.ok()) return {};
  if (r.result == kConnectionLost) return r;
  Node node;
  const Outcome looked = Look(dir, &node);
  if (looked.ok() && node.is_directory()) return {};
  return looked.ok() ? Outcome{SFTP_RESULT_FAILURE, "exists and is not a directory"} : r;
}

// Filters a single listing, with no further request per match. FNM_PERIOD keeps "*" from matching
// ".profile", which ".*" does match. matches is emptied first, but skipped is only appended to.
Outcome RemoteFiles::Glob(const std::string& dir, const std::string& pattern,
                          std::vector<DirEntry>* matches, std::vector<Skipped>* skipped) {
  matches->clear();
  std::vector<RemoteEntry> listed;
  const Outcome r = session_.List(dir, &listed);
  if (!r.ok()) return r;
  for (RemoteEntry& e : listed) {
    if (e.name == "." || e.name == ".." ||
        fnmatch(pattern.c_str(), e.name.c_str(), FNM_PERIOD) != 0)
      continue;
    // Sent on as a path, the name would end at its NUL and stand for another file.
    if (e.name.find('\0') != std::string::npos) {
      skipped->push_back({e.name, dir, SkipReason::kNulByte});
      continue;
    }
    // RemoteNode takes over the whole entry, so the name is copied out beforehand.
    std::string name = e.name;
    matches->push_back({std::move(name), RemoteNode(std::move(e)), {}});
  }
  std::sort(matches->begin(), matches->end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return {};
}

}  // namespace sftpx
