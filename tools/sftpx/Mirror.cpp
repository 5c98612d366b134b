/*
 * Brings one directory tree into line with another over SFTP, in either direction. The local and
 * the remote tree both answer with MirrorEntry values of kind, size and time, so one pass serves
 * downloads and uploads alike. RunMirror drives it in two steps: Plan walks both trees level by
 * level, makes directories and clears what is in the way as it goes, and queues files, links and
 * deletions; Carry then works through those queues in that order. A dry run prints the plan and
 * never reaches Carry. The parsed flags steer both steps, and the counts they leave feed the
 * closing line.
 */
#include "Mirror.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "CommandLine.h"
#include "Paths.h"
#include "Sides.h"

namespace sftpx {

namespace {
// Reads errno, so it has to come straight after the call that failed: another library call in
// between may overwrite it.
Outcome Errno() { return {SFTP_RESULT_FAILURE, std::strerror(errno)}; }
Outcome Because(const std::string& text) { return {SFTP_RESULT_FAILURE, text}; }

// The kind comes from the mode in st, so the caller decides about links: after lstat a link is
// kLink, after stat it has the kind of what it points to.
MirrorEntry LocalEntry(const std::string& name, const struct stat& st) {
  MirrorEntry e;
  e.name = name;
  e.kind = S_ISREG(st.st_mode)   ? MirrorEntry::kFile
           : S_ISDIR(st.st_mode) ? MirrorEntry::kDirectory
           : S_ISLNK(st.st_mode) ? MirrorEntry::kLink
                                 : MirrorEntry::kOther;
  e.has_size = e.has_mtime = true;
  e.size = static_cast<unsigned long long>(st.st_size);
  e.mtime = static_cast<unsigned long long>(st.st_mtime);
  e.permissions = st.st_mode;
  e.attributes.name = name;
  e.attributes.size = e.size;
  e.attributes.mtime = e.mtime;
  e.attributes.permissions = st.st_mode;
  e.attributes.fields = SFTP_FIELD_SIZE | SFTP_FIELD_MTIME | SFTP_FIELD_PERMISSIONS;
  return e;
}

// Takes r by value so that it can be moved into attributes; the move comes last because the fields
// above are read from r.
MirrorEntry RemoteMirrorEntry(RemoteEntry r) {
  MirrorEntry e;
  e.name = r.name;
  const unsigned type = r.permissions & S_IFMT;
  // A server may send no type bits at all. Then type is 0 and the entry counts as a file unless it
  // is marked as a directory; with type bits only S_IFREG makes a file, and a socket or device
  // ends as kOther.
  e.kind = IsLink(r)        ? MirrorEntry::kLink
           : IsDirectory(r) ? MirrorEntry::kDirectory
           : (type == 0 ? !r.is_directory : type == S_IFREG) ? MirrorEntry::kFile
                                                              : MirrorEntry::kOther;
  e.has_size = (r.fields & SFTP_FIELD_SIZE) != 0;
  e.has_mtime = (r.fields & SFTP_FIELD_MTIME) != 0;
  e.size = r.size;
  e.mtime = r.mtime;
  e.permissions = r.permissions;
  e.attributes = std::move(r);
  return e;
}

bool ByName(const MirrorEntry& a, const MirrorEntry& b) { return a.name < b.name; }

// "/a/b/" and "b": the relative path of an entry below the top.
std::string Below(const std::string& rel, const std::string& name) {
  return rel.empty() ? name : rel + "/" + name;
}

}  // namespace

// ---- arguments ----------------------------------------------------------------------------

bool ParseMirrorTime(const std::string& text, long long now, long long* seconds) {
  // Reads "@SECONDS", an age with a unit, or a local date, in that order. With now at 1000000,
  // "7d" gives 1000000 - 7 * 86400 = 395200. On false, *seconds is left as it was.
  if (text.empty()) return false;
  // Twelve digits at most keep std::stoll from throwing and the product with the largest unit,
  // 604800, well inside a long long.
  const auto digits = [](const std::string& s) {
    return !s.empty() && s.size() <= 12 && s.find_first_not_of("0123456789") == std::string::npos;
  };
  if (text[0] == '@') {
    if (!digits(text.substr(1))) return false;
    *seconds = std::stoll(text.substr(1));
    return true;
  }
  static const std::map<char, long long> kUnits = {
      {'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}, {'w', 7 * 86400}};
  const auto unit = kUnits.find(text.back());
  if (unit != kUnits.end() && digits(text.substr(0, text.size() - 1))) {
    *seconds = now - std::stoll(text.substr(0, text.size() - 1)) * unit->second;
    return true;
  }
  for (const char* format : {"%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M",
                             "%Y-%m-%dT%H:%M", "%Y-%m-%d"}) {
    // Cleared for each format, so that fields set by a format that failed halfway do not leak into
    // the next. A format counts only when it uses up the whole text: "%Y-%m-%d" alone does not
    // accept a date with a time after it.
    std::tm tm{};
    const char* end = strptime(text.c_str(), format, &tm);
    if (end == nullptr || *end != '\0') continue;
    // Lets mktime find out whether summer time held on that date; the 0 from the clearing would
    // claim that it did not.
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) return false;
    *seconds = static_cast<long long>(t);
    return true;
  }
  return false;
}

// Flags and operands may be mixed until "--". A wrong number of operands returns false without
// touching *error, while a bad option sets it. The flags may be partly filled when this returns
// false.
bool ParseMirrorArgs(std::vector<std::string> args, long long now, MirrorFlags* flags,
                     std::string* remote, std::string* local, std::string* error) {
  std::vector<std::string> rest;
  bool options = true;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" is shorter than two characters and so counts as an operand.
    if (!options || a.size() < 2 || a[0] != '-') {
      rest.push_back(a);
      continue;
    }
    // The options that take a value take it in the next word, or after '='.
    const size_t eq = a.find('=');
    // For "--exclude=*.o" the name is "--exclude" and the value "*.o". The options without a value
    // are compared with the whole word instead, so "--delete=x" ends as an unknown option.
    const std::string name = a.compare(0, 2, "--") == 0 ? a.substr(0, eq) : a;
    const auto value = [&](std::string* out) {
      if (a.compare(0, 2, "--") == 0 && eq != std::string::npos) {
        *out = a.substr(eq + 1);
        return true;
      }
      // Taking the next word moves the loop's own index on, so that word is not read again as an
      // option or operand.
      if (i + 1 >= args.size()) return false;
      *out = args[++i];
      return true;
    };
    std::string v;
    if (a == "--") {
      options = false;
    } else if (a == "-R" || a == "--reverse") {
      flags->upload = true;
    } else if (a == "--delete") {
      flags->delete_extra = true;
    } else if (a == "--dry-run") {
      flags->dry_run = true;
    } else if (a == "--size-only") {
      flags->size_only = true;
    } else if (name == "--exclude" || name == "--include") {
      if (!value(&v) || v.empty()) {
        *error = name + " takes a pattern";
        return false;
      }
      (name == "--exclude" ? flags->excludes : flags->includes).push_back(v);
    } else if (name == "--newer-than") {
      if (!value(&v) || !ParseMirrorTime(v, now, &flags->newer_than)) {
        *error = "--newer-than takes YYYY-MM-DD[ HH:MM[:SS]], @SECONDS or an age such as 7d";
        return false;
      }
      flags->newer = true;
    } else if (a.compare(0, 2, "-n") == 0) {
      // Both "-n8" and "-n 8" work: the value is what follows the two characters, and only when
      // that is empty the next word.
      v = a.substr(2);
      if ((v.empty() && !value(&v)) || !ParseCount(v, 1, 64, &flags->channels)) {
        *error = "-n takes a number of channels, 1 to 64";
        return false;
      }
    } else {
      *error = "unknown option " + a;
      return false;
    }
  }
  if (rest.empty() || rest.size() > 2) return false;
  *remote = rest[0];
  *local = rest.size() > 1 ? rest[1] : "";
  return true;
}

// ---- the two sides ------------------------------------------------------------------------

Outcome LocalTree::Look(const std::string& path, MirrorEntry* entry) {
  // stat follows links, so a link to a directory is accepted as the top of a tree. List uses
  // lstat, so links below the top stay links and are not entered.
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return Errno();
  *entry = LocalEntry(BaseName(path), st);
  return {};
}

Outcome LocalTree::List(const std::string& dir, std::vector<MirrorEntry>* entries) {
  entries->clear();
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return Errno();
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  for (const std::string& name : names) {
    struct stat st;
    // Gone since the listing: it is not there to mirror.
    if (lstat(JoinPath(dir, name).c_str(), &st) == 0) entries->push_back(LocalEntry(name, st));
  }
  std::sort(entries->begin(), entries->end(), ByName);
  return {};
}

// Creates first and looks afterwards, which leaves no gap between a test and the creation. The
// mode 0777 is narrowed by the user's umask.
Outcome LocalTree::MakeDir(const std::string& dir) {
  if (mkdir(dir.c_str(), 0777) == 0) return {};
  struct stat st;
  // One that is there as a directory will do; a link at its place will not.
  if (errno == EEXIST && lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return errno == EEXIST ? Because("exists and is not a directory") : Errno();
}

// unlink removes a link itself and not what it points to.
Outcome LocalTree::Remove(const std::string& path) {
  return unlink(path.c_str()) == 0 ? Outcome{} : Errno();
}

// rmdir takes only an empty directory, which is why Pass::Delete removes the entries below first.
Outcome LocalTree::RemoveDir(const std::string& dir) {
  return rmdir(dir.c_str()) == 0 ? Outcome{} : Errno();
}

Outcome LocalTree::ReadLink(const std::string& path, std::string* target) {
  std::string buffer(4096, '\0');
  const ssize_t n = readlink(path.c_str(), &buffer[0], buffer.size());
  if (n < 0) return Errno();
  // readlink writes no NUL at the end; its return value alone gives the length.
  buffer.resize(static_cast<size_t>(n));
  *target = buffer;
  return {};
}

Outcome LocalTree::MakeLink(const std::string& path, const std::string& target) {
  return symlink(target.c_str(), path.c_str()) == 0 ? Outcome{} : Errno();
}

Outcome RemoteTree::Look(const std::string& path, MirrorEntry* entry) {
  RemoteEntry r;
  r.name = BaseName(path);
  const Outcome looked = session_.Stat(path, &r);
  if (!looked.ok()) return looked;
  *entry = RemoteMirrorEntry(std::move(r));
  return {};
}

// A listing of one directory through ListMany. The base class does the reverse, with ListMany
// calling List, so RemoteTree has to keep its own ListMany or the two would call each other
// without end.
Outcome RemoteTree::List(const std::string& dir, std::vector<MirrorEntry>* entries) {
  std::vector<std::vector<MirrorEntry>> one;
  const Outcome outcome = ListMany({dir}, &one).front();
  entries->swap(one.front());
  return outcome;
}

// The plain way, one directory after the other. Outcomes and entries both have the order of dirs,
// and a directory that fails still takes its place in them; Plan pairs them up by index.
std::vector<Outcome> MirrorTree::ListMany(const std::vector<std::string>& dirs,
                                          std::vector<std::vector<MirrorEntry>>* entries) {
  entries->assign(dirs.size(), {});
  std::vector<Outcome> outcomes;
  for (size_t i = 0; i < dirs.size(); ++i) outcomes.push_back(List(dirs[i], &(*entries)[i]));
  return outcomes;
}

std::vector<Outcome> RemoteTree::ListMany(const std::vector<std::string>& dirs,
                                          std::vector<std::vector<MirrorEntry>>* entries) {
  std::vector<std::vector<RemoteEntry>> listed;
  const std::vector<Outcome> outcomes =
      session_.ListMany(dirs, &listed, SFTP_LIST_LINKS_AS_LINKS | SFTP_LIST_DANGLING_LINKS);
  entries->assign(dirs.size(), {});
  for (size_t i = 0; i < dirs.size(); ++i) {
    for (RemoteEntry& e : listed[i])
      if (e.name != "." && e.name != "..") (*entries)[i].push_back(RemoteMirrorEntry(std::move(e)));
    // Gives back the memory of each raw listing as soon as it is converted, so that a wide level
    // is not held twice in full; clear() would keep the capacity.
    std::vector<RemoteEntry>().swap(listed[i]);
    std::sort((*entries)[i].begin(), (*entries)[i].end(), ByName);
  }
  return outcomes;
}

// Any failure but a lost connection may only mean that the directory is there already, so the path
// is looked at before giving up. If that look fails too, the error of the creation is the one
// returned.
Outcome RemoteTree::MakeDir(const std::string& dir) {
  const Outcome made = session_.CreateDir(dir);
  if (made.ok() || made.result == kConnectionLost) return made;
  RemoteEntry e;
  if (session_.Stat(dir, &e, true).ok())
    return IsDirectory(e) && !IsLink(e) ? Outcome{} : Because("exists and is not a directory");
  return made;
}

Outcome RemoteTree::Remove(const std::string& path) { return session_.RemoveFile(path); }
Outcome RemoteTree::RemoveDir(const std::string& dir) { return session_.RemoveDir(dir); }

Outcome RemoteTree::ReadLink(const std::string& path, std::string* target) {
  return session_.ReadLink(path, target);
}

Outcome RemoteTree::MakeLink(const std::string& path, const std::string& target) {
  const Outcome made = session_.MakeSymlink(path, target);
  if (!made.ok()) return made;
  // Servers disagree on the order of SYMLINK's paths and answer OK either way: the link is
  // believed once it reads back as asked.
  std::string back;
  if (session_.ReadLink(path, &back).ok() && back == target) return {};
  return Because("the server did not make the link as asked");
}

// ---- one pass ------------------------------------------------------------------------------

namespace {

// The state of one run. RunMirror fills it by position, so a field added or moved here needs the
// same change in its initializer. Source and target are already chosen for the direction;
// flags.upload matters only for wording, for building a Transfer and for what follows a download.
struct Pass {
  const MirrorFlags& flags;
  MirrorTree& source;
  MirrorTree& target;
  MirrorHost& host;
  MirrorCounts& counts;
  bool ok = true;
  std::vector<Transfer> transfers;
  struct Link {
    std::string path, target;
  };
  std::vector<Link> links;
  std::vector<std::pair<std::string, bool>> deletes;  // a path, and whether it is a directory

  const char* command() const { return flags.upload ? "mirror -R" : "mirror"; }
  // Makes the whole run end as false but does not stop it; callers decide whether to go on. Skip
  // only warns and leaves the result alone.
  void Fail(const std::string& path, const Outcome& why) {
    host.report.Problem(command(), path, host.why(why));
    ok = false;
  }
  void Skip(const std::string& path, const std::string& why) {
    host.report.Warning("skipping " + Quoted(path) + ": " + why);
  }
  // What the dry run prints.
  void Would(const std::string& line) { std::fprintf(host.plan, "Would %s\n", line.c_str()); }

  // Matched as a path below the top when the pattern holds a '/', else as the name.
  static bool Matches(const std::vector<std::string>& patterns, const std::string& rel,
                      const std::string& name) {
    for (const std::string& p : patterns) {
      const std::string& what = p.find('/') != std::string::npos ? rel : name;
      if (fnmatch(p.c_str(), what.c_str(), 0) == 0) return true;
    }
    return false;
  }
  // The times must be equal, not merely no older: with equal sizes, a source at 100 and a target
  // at 101 still differ and the file is moved again. An unknown size on either side also means a
  // transfer, even with size_only.
  bool UpToDate(const MirrorEntry& s, const MirrorEntry& t) const {
    if (!s.has_size || !t.has_size || s.size != t.size) return false;
    // Without the source's time, the size alone can tell.
    return flags.size_only || !s.has_mtime || (t.has_mtime && s.mtime == t.mtime);
  }

  // from and to follow the direction of the mirror, while a Transfer names its ends remote and
  // local, so they swap places for an upload.
  void PlanFile(const std::string& from, const std::string& to, const MirrorEntry& s) {
    Transfer t;
    t.direction = flags.upload ? Transfer::kPut : Transfer::kGet;
    t.remote = flags.upload ? to : from;
    t.local = flags.upload ? from : to;
    t.size = s.size;
    t.size_known = s.has_size;
    t.announce = true;
    if (flags.upload) {
      t.file_time = s.mtime;
      t.local_mode = s.permissions & 07777;
    } else {
      // Every local name below the top is the server's: a link planted in its place is not
      // written through, and the file takes the remote permission bits, no special ones.
      t.no_follow = true;
      t.source = s.attributes;
      // A remote mode of 04755 gives 0755 here, while an upload keeps all of 07777. Without
      // permissions from the server, or with none of the nine bits set, local_mode keeps its
      // default.
      if ((s.attributes.fields & SFTP_FIELD_PERMISSIONS) && (s.permissions & 0777) != 0)
        t.local_mode = s.permissions & 0777;
    }
    if (flags.dry_run) {
      Would(std::string(flags.upload ? "upload " : "fetch ") + Printable(from) + " to " +
            Printable(to));
      ++counts.moved;
      counts.bytes += s.size;
      return;
    }
    transfers.push_back(std::move(t));
  }

  // What is in the way of the source's entry at to; false when it stays there.
  bool Clear(const std::string& to, const MirrorEntry& t) {
    if (t.kind == MirrorEntry::kDirectory) {
      Fail(to, Because("is a directory where the source has none"));
      return false;
    }
    if (flags.dry_run) return true;
    const Outcome removed = target.Remove(to);
    if (!removed.ok()) Fail(to, removed);
    return removed.ok();
  }

  void PlanLink(const std::string& from, const std::string& to, const MirrorEntry* t) {
    std::string link;
    const Outcome read = source.ReadLink(from, &link);
    if (!read.ok()) return Skip(from, "a symbolic link that cannot be read: " + host.why(read));
    if (link.empty() || link.find('\0') != std::string::npos)
      return Skip(from, "a symbolic link whose target cannot be made");
    // A link counts as up to date only when its text is the same. One that cannot be read back is
    // treated as different and replaced.
    if (t != nullptr && t->kind == MirrorEntry::kLink) {
      std::string now;
      if (target.ReadLink(to, &now).ok() && now == link) {
        ++counts.skipped;
        return;
      }
    }
    if (t != nullptr && !Clear(to, *t)) return;
    if (flags.dry_run) {
      Would("link " + Printable(to) + " -> " + Printable(link));
      ++counts.moved;
      return;
    }
    links.push_back({to, link});
  }

  // The target's entries the source lacks: what --delete removes.
  void PlanDeletes(const std::string& dir, const std::string& rel,
                   const std::vector<MirrorEntry>& entries, const std::set<std::string>& keep) {
    // entries is the listing made before this directory was planned, so nothing created in the
    // meantime can show up as extra.
    for (const MirrorEntry& t : entries) {
      // keep holds the source's names from before the filters, so a file that --include or
      // --newer-than passes over is not deleted from the target.
      if (keep.count(t.name) != 0) continue;
      const std::string path = JoinPath(dir, t.name);
      // A name that would not stay inside its directory names nothing of this tree.
      if (!IsSafeLocalName(t.name)) {
        Skip(t.name + " in " + dir, SkipText(SkipReason::kUnsafeName));
        continue;
      }
      // What the filters leave out of the mirror is left alone on the target too.
      if (Matches(flags.excludes, Below(rel, t.name), t.name)) continue;
      if (flags.dry_run) {
        Would("remove " + Printable(path) + (t.kind == MirrorEntry::kDirectory ? "/" : ""));
        ++counts.deleted;
        continue;
      }
      deletes.push_back({path, t.kind == MirrorEntry::kDirectory});
    }
  }

  void Plan(const std::string& from_top, const std::string& to_top) {
    struct Dir {
      std::string rel;
      bool target_there;
      unsigned depth;
    };
    MirrorEntry top;
    const Outcome looked = source.Look(from_top, &top);
    if (!looked.ok()) return Fail(from_top, looked);
    if (top.kind != MirrorEntry::kDirectory) return Fail(from_top, Because("not a directory"));
    // The top is the user's: a link to a directory will do there.
    MirrorEntry to;
    const Outcome there = target.Look(to_top, &to);
    // Whether the target directory can be listed. It stays false only in a dry run, where a
    // missing directory is announced but not made; everything below it is then planned as new.
    bool target_there = there.ok();
    if (there.ok() && to.kind != MirrorEntry::kDirectory)
      return Fail(to_top, Because("not a directory"));
    if (!there.ok() && there.result == kConnectionLost) return Fail(to_top, there);
    if (!there.ok() && flags.dry_run) {
      Would("make directory " + Printable(to_top));
    } else if (!there.ok()) {
      const Outcome made = target.MakeDir(to_top);
      if (!made.ok()) return Fail(to_top, made);
      target_there = true;
    }
    // A level of the tree at a time: its directories are listed side by side on each side.
    std::vector<Dir> level = {{"", target_there, 0}};
    while (!level.empty() && !host.stop()) {
      // All directories of a level share one depth, so the first speaks for them. The top has
      // depth 0; with a limit of 64, depths 0 to 63 are entered and 64 is reported.
      if (level.front().depth >= kMaxTreeDepth) {
        for (const Dir& dir : level)
          Fail(JoinPath(from_top, dir.rel), Because("more than 64 levels of directories; not entered"));
        return;
      }
      std::vector<std::string> from_dirs, into_dirs;
      for (const Dir& dir : level) {
        from_dirs.push_back(dir.rel.empty() ? from_top : JoinPath(from_top, dir.rel));
        if (dir.target_there) into_dirs.push_back(dir.rel.empty() ? to_top : JoinPath(to_top, dir.rel));
      }
      std::vector<std::vector<MirrorEntry>> sources, targets;
      const std::vector<Outcome> source_listed = source.ListMany(from_dirs, &sources);
      const std::vector<Outcome> target_listed = target.ListMany(into_dirs, &targets);
      std::vector<Dir> next;
      // into_dirs leaves out directories missing on the target, so targets has an index of its
      // own. With three directories and the second missing, targets[0] belongs to the first and
      // targets[1] to the third.
      size_t t_index = 0;
      for (size_t i = 0; i < level.size(); ++i) {
        const Dir& dir = level[i];
        const std::string& from = from_dirs[i];
        const std::string into = dir.rel.empty() ? to_top : JoinPath(to_top, dir.rel);
        std::vector<MirrorEntry> none;
        const std::vector<MirrorEntry>& present = dir.target_there ? targets[t_index] : none;
        // Advances the index before any of the continues below; a failed source listing would
        // otherwise shift the target's listings for the rest of the level.
        const Outcome* target_outcome = dir.target_there ? &target_listed[t_index++] : nullptr;
        // A directory whose listing failed is not planned at all: with its entries unknown,
        // PlanDeletes would take everything in the target's directory for extra.
        if (!source_listed[i].ok()) {
          Fail(from, source_listed[i]);
          if (source_listed[i].result == kConnectionLost) return;
          continue;
        }
        if (target_outcome != nullptr && !target_outcome->ok()) {
          Fail(into, *target_outcome);
          if (target_outcome->result == kConnectionLost) return;
          continue;
        }
        if (!PlanDir(dir, from, into, sources[i], present, &next)) return;
      }
      level = std::move(next);
    }
  }

  // One directory's entries against the target's; the directories to enter go to next. False
  // when the connection is lost.
  template <typename Dir>
  bool PlanDir(const Dir& dir, const std::string& from, const std::string& into,
               const std::vector<MirrorEntry>& entries, const std::vector<MirrorEntry>& present,
               std::vector<Dir>* next) {
    // Points into present, which must stay unchanged while the map is in use.
    std::map<std::string, const MirrorEntry*> have;
    for (const MirrorEntry& t : present) have.emplace(t.name, &t);
    std::set<std::string> names;  // the source's, once each
    for (const MirrorEntry& s : entries) {
      const std::string rel = Below(dir.rel, s.name);
      const std::string path = JoinPath(from, s.name);
      // One that is empty, holds a '/' or a NUL byte, or is "." or "..", would land outside
      // the directory it is written into; one listed twice could be a file and a link.
      if (!IsSafeLocalName(s.name)) {
        Skip(s.name + " in " + from, SkipText(SkipReason::kUnsafeName));
        continue;
      }
      // Comes before the filters on purpose, as PlanDeletes spares every name in this set.
      if (!names.insert(s.name).second) {
        Skip(path, "listed twice");
        continue;
      }
      // An excluded directory is not entered, so everything below it is left out as well, whatever
      // the includes say.
      if (Matches(flags.excludes, rel, s.name)) continue;
      const auto found = have.find(s.name);
      const MirrorEntry* t = found == have.end() ? nullptr : found->second;
      const std::string to = JoinPath(into, s.name);
      switch (s.kind) {
        // Includes are not asked about directories, since a file deeper down may match;
        // directories are therefore made even when nothing in them does.
        case MirrorEntry::kDirectory: {
          bool there_now = t != nullptr && t->kind == MirrorEntry::kDirectory;
          if (t != nullptr && !there_now && !Clear(to, *t)) break;
          if (!there_now && flags.dry_run) {
            Would("make directory " + Printable(to));
          } else if (!there_now) {
            const Outcome made = target.MakeDir(to);
            if (!made.ok()) {
              Fail(to, made);
              if (made.result == kConnectionLost) return false;
              break;
            }
            there_now = true;
          }
          // In a dry run there_now may be false here, which tells the next level not to list a
          // directory that does not exist.
          next->push_back({rel, there_now, dir.depth + 1});
          break;
        }
        case MirrorEntry::kFile:
          // The bound itself is too old: with newer_than at 1000, a file of 1000 is skipped and
          // one of 1001 goes on. A file without a time is not held back by it.
          if ((!flags.includes.empty() && !Matches(flags.includes, rel, s.name)) ||
              (flags.newer && s.has_mtime &&
               static_cast<long long>(s.mtime) <= flags.newer_than)) {
            ++counts.skipped;
            break;
          }
          if (t != nullptr && t->kind == MirrorEntry::kFile && UpToDate(s, *t)) {
            ++counts.skipped;
            break;
          }
          // Only an entry of another kind is cleared; an older file at the same path is left for
          // the transfer to deal with.
          if (t != nullptr && t->kind != MirrorEntry::kFile && !Clear(to, *t)) break;
          PlanFile(path, to, s);
          break;
        case MirrorEntry::kLink:
          if (!flags.includes.empty() && !Matches(flags.includes, rel, s.name)) break;
          PlanLink(path, to, t);
          break;
        case MirrorEntry::kOther:
          Skip(path, SkipText(SkipReason::kNotRegular));
          break;
      }
    }
    // Runs after the loop, when names is complete. An entry that Clear removed is still in
    // present, but its name is in names, so it is not queued for a second removal.
    if (flags.delete_extra) PlanDeletes(into, dir.rel, present, names);
    return true;
  }

  // Removes path, a directory with everything below it, printing each removal.
  void Delete(const std::string& path, bool dir, unsigned depth) {
    if (host.stop()) return;
    if (dir) {
      if (depth >= kMaxTreeDepth) return Fail(path, Because("more than 64 levels of directories"));
      std::vector<MirrorEntry> entries;
      const Outcome listed = target.List(path, &entries);
      if (!listed.ok()) return Fail(path, listed);
      for (const MirrorEntry& e : entries) {
        if (!IsSafeLocalName(e.name)) {
          Skip(e.name + " in " + path, SkipText(SkipReason::kUnsafeName));
          continue;
        }
        Delete(JoinPath(path, e.name), e.kind == MirrorEntry::kDirectory, depth + 1);
      }
    }
    const Outcome removed = dir ? target.RemoveDir(path) : target.Remove(path);
    if (!removed.ok()) return Fail(path, removed);
    host.report.Notice("Removing " + Printable(path) + (dir ? "/" : ""));
    ++counts.deleted;
  }

  void Carry() {
    // host.run stands on the left so that it is called even when planning has already set ok to
    // false.
    if (!transfers.empty()) ok = host.run(transfers, flags.channels) && ok;
    LocalFiles local;
    for (const Transfer& t : transfers) {
      if (!t.progress.finished || t.outcome.failed()) {
        ++counts.failed;
        continue;
      }
      ++counts.moved;
      // Counts the part before the offset too: an offset of 1000 and 500 bytes done add 1500.
      counts.bytes += t.offset + t.progress.done;
      if (flags.upload) continue;  // the time went with the upload
      const Outcome kept = local.Keep(t.local, t.source);
      if (!kept.ok()) Fail(t.local, kept);
    }
    for (const Link& l : links) {
      if (host.stop()) return;
      const Outcome made = target.MakeLink(l.path, l.target);
      if (!made.ok()) {
        Fail(l.path, made);
        ++counts.failed;
        continue;
      }
      ++counts.moved;
    }
    // Removals come last, and a stop while links are still being made returns before reaching
    // them.
    for (const auto& [path, dir] : deletes) Delete(path, dir, 0);
  }
};

}  // namespace

bool RunMirror(const MirrorFlags& flags, MirrorTree& source, MirrorTree& target,
               const std::string& from, const std::string& to, MirrorHost& host,
               MirrorCounts* counts) {
  Pass pass{flags, source, target, host, *counts, true, {}, {}, {}};
  pass.Plan(from, to);
  if (!host.stop() && !flags.dry_run) pass.Carry();
  // A run that was stopped is reported as not ok even when everything up to then worked.
  if (host.stop()) pass.ok = false;
  return pass.ok;
}

// Picks one of three openings, for a dry run, for nothing done or for work done, and adds failures
// and reconnects only when there were some. Three files of one byte in total read "Moved 3 files
// (1 byte), 0 skipped, 0 deleted".
std::string MirrorEndLine(const MirrorFlags& flags, const MirrorCounts& c, unsigned reconnects) {
  const auto n = [](unsigned long long v, const char* one, const char* many) {
    return std::to_string(v) + " " + (v == 1 ? one : many);
  };
  std::string line;
  if (flags.dry_run)
    line = "Dry run: " + n(c.moved, "file", "files") + " (" + n(c.bytes, "byte", "bytes") +
           ") to move, " + std::to_string(c.skipped) + " skipped, " + std::to_string(c.deleted) +
           " to delete";
  else if (c.moved == 0 && c.deleted == 0 && c.failed == 0)
    line = "Up to date: nothing moved, " + std::to_string(c.skipped) + " skipped";
  else
    line = "Moved " + n(c.moved, "file", "files") + " (" + n(c.bytes, "byte", "bytes") + "), " +
           std::to_string(c.skipped) + " skipped, " + std::to_string(c.deleted) + " deleted";
  if (c.failed > 0) line += ", " + std::to_string(c.failed) + " failed";
  if (reconnects > 0) line += ", " + n(reconnects, "reconnect", "reconnects");
  return line;
}

}  // namespace sftpx
