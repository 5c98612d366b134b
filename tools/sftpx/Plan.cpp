#include "Plan.h"

#include <deque>

#include "Paths.h"

namespace sftpx {

namespace {
const char kTooDeep[] = "more than 64 levels of directories; not entered";

Outcome Because(const std::string& text) { return {SFTP_RESULT_FAILURE, text}; }

// A file the download creates takes the remote permission bits, without setuid, setgid and
// sticky; a mode the server did not send leaves the default.
Transfer Download(const std::string& remote, const std::string& local, const Node& source) {
  Transfer t;
  t.direction = Transfer::kGet;
  t.remote = remote;
  t.local = local;
  t.source = source.attributes;
  const RemoteEntry& a = source.attributes;
  if ((a.fields & SFTP_FIELD_PERMISSIONS) && (a.permissions & 0777) != 0)
    t.local_mode = a.permissions & 0777;
  return t;
}

Transfer Upload(const std::string& local, const std::string& remote, const Node& source,
                bool preserve) {
  Transfer t;
  t.direction = Transfer::kPut;
  t.local = local;
  t.remote = remote;
  t.local_mode = source.attributes.permissions & 07777;
  if (preserve) t.file_time = source.attributes.mtime;
  return t;
}
}  // namespace

const char* SkipText(SkipReason reason) {
  switch (reason) {
    case SkipReason::kUnsafeName: return "not a safe local name";
    case SkipReason::kNulByte: return "the name holds a NUL byte";
    case SkipReason::kLinkToDirectory: return "a link to a directory is not followed";
    case SkipReason::kLink: return "a symbolic link is not followed";
    case SkipReason::kNotRegular: return "not a regular file";
  }
  return "";
}

bool Plan::ok() const {
  for (const PlanStep& step : steps)
    if (std::holds_alternative<Problem>(step)) return false;
  return true;
}

struct Planner::Source {
  std::string path;
  Node node;
  std::string name;           // the name it gets inside a target directory
  bool server_named = false;  // name is the server's, from a listing
};

// One get or put being planned: the same steps whichever way the files go.
struct Planner::Run {
  Transfer::Direction direction;
  const TransferFlags& flags;
  Side& source;
  Side& target;
  Plan plan;

  const char* command() const { return direction == Transfer::kGet ? "get" : "put"; }
  void Fail(const std::string& what, const std::string& path, Outcome why) {
    plan.steps.push_back(Problem{what, path, std::move(why)});
  }
  void Fail(const std::string& path, Outcome why) { Fail(command(), path, std::move(why)); }
  void Skip(Skipped skipped) { plan.steps.push_back(std::move(skipped)); }
};

Planner::Planner(LocalSide& local, RemoteSide& remote, std::function<bool()> stop)
    : local_(local), remote_(remote), stop_(std::move(stop)) {}

Plan Planner::Get(const TransferFlags& flags, const std::string& cwd,
                  const std::string& remote_arg, const std::string& local_arg, bool named) {
  Run run{Transfer::kGet, flags, remote_, local_, {}};
  run.plan.direction = Transfer::kGet;
  const std::string remote = JoinPath(cwd, GlobUnescape(remote_arg));
  const std::string pattern = BaseName(remote_arg);
  const std::string local = GlobUnescape(local_arg);
  std::vector<Source> sources;
  if (HasGlob(pattern)) {
    const std::string dir = DirName(remote);
    std::vector<DirEntry> matches;
    std::vector<Skipped> skipped;
    const Outcome listed = remote_.Glob(dir, pattern, &matches, &skipped);
    for (Skipped& s : skipped) run.Skip(std::move(s));
    if (!listed.ok()) {
      run.Fail(dir, listed);
      return std::move(run.plan);
    }
    if (matches.empty()) {
      run.Fail(remote, Because("no match"));
      return std::move(run.plan);
    }
    for (DirEntry& m : matches) {
      if (!IsSafeLocalName(m.name)) {
        run.Skip({m.name, dir, SkipReason::kUnsafeName, true});
        continue;
      }
      sources.push_back({JoinPath(dir, m.name), std::move(m.node), m.name, true});
    }
  } else {
    Source s;
    s.path = remote;
    // Unknown, it is taken for a file: the server has its say when it is opened.
    if (!remote_.Look(remote, &s.node).ok()) {
      s.node = Node{};
      s.node.attributes.fields = 0;
    }
    // Of "." not the server's name for cwd, and of "~" none.
    if (named) s.name = BaseName(GlobUnescape(remote_arg));
    sources.push_back(std::move(s));
  }

  Node target;
  const bool into_dir = local.empty() || sources.size() > 1 ||
                        (local_.Look(local, &target).ok() && target.is_directory());
  for (const Source& s : sources) {
    // "/", "." and ".." have no name of their own, and what the server makes of them (or of
    // "~") is its choice: a name from its answer could be ".bashrc" or ".ssh". Only the user
    // names these.
    const bool has_name = IsSafeLocalName(s.name);
    if (!has_name && local.empty()) {
      run.Fail(s.path, Because("name the local target"));
      continue;
    }
    PlanSource(run, s, into_dir && has_name ? JoinPath(local, s.name) : local);
  }
  if (stop_()) {
    run.Fail(remote, Because("interrupted"));
    run.plan.interrupted = true;
  }
  return std::move(run.plan);
}

Plan Planner::Put(const TransferFlags& flags, const std::string& cwd,
                  const std::string& local_arg, const std::string& remote_arg) {
  Run run{Transfer::kPut, flags, local_, remote_, {}};
  run.plan.direction = Transfer::kPut;
  std::vector<std::string> sources;
  if (HasGlob(local_arg)) {  // glob(3) takes the escapes as fnmatch(3) does
    sources = local_.Glob(local_arg);
    if (sources.empty()) {
      run.Fail(local_arg, Because("no match"));
      return std::move(run.plan);
    }
  } else {
    sources.push_back(GlobUnescape(local_arg));
  }
  const std::string remote = remote_arg.empty() ? "" : JoinPath(cwd, GlobUnescape(remote_arg));
  bool into_dir = remote.empty() || sources.size() > 1;
  if (!into_dir) {
    Node target;
    into_dir = remote_.Look(remote, &target).ok() && target.is_directory();
  }
  const std::string target_dir = remote.empty() ? cwd : remote;
  for (const std::string& path : sources) {
    Source s;
    s.path = path;
    const Outcome looked = local_.Look(path, &s.node);
    if (!looked.ok()) {
      run.Fail(path, looked);
      continue;
    }
    s.name = BaseName(path);
    if (!IsSafeLocalName(s.name)) s.name = local_.ResolvedName(path);
    if (into_dir && !IsSafeLocalName(s.name)) {
      run.Fail(path, Because("name the remote target"));
      continue;
    }
    PlanSource(run, s, into_dir ? JoinPath(target_dir, s.name) : remote);
  }
  if (stop_()) {
    run.Fail(local_arg, Because("interrupted"));
    run.plan.interrupted = true;
  }
  return std::move(run.plan);
}

void Planner::PlanSource(Run& run, const Source& s, const std::string& target) {
  const size_t planned = run.plan.transfers.size();
  const bool tree = s.node.is_directory();
  if (tree) {
    if (!run.flags.recursive) {
      run.Fail(s.path, Because(std::string("is a directory (use ") + run.command() + " -r)"));
      return;
    }
    run.plan.steps.push_back(Notice{Notice::kStartTree, s.path, target});
    PlanTree(run, s.path, target, s.server_named);
  } else {
    run.plan.steps.push_back(Notice{Notice::kStart, s.path, target});
    PlanFile(run, s.path, target, s.node);
    if (run.plan.transfers.size() > planned) run.plan.transfers.back().announce = true;
  }
  // Every name below a downloaded tree is the server's, and so is the top's own when it came
  // from a listing: a link planted in the place of one is not written through.
  if (run.direction == Transfer::kGet && (tree || s.server_named))
    for (size_t i = planned; i < run.plan.transfers.size(); ++i)
      run.plan.transfers[i].no_follow = true;
}

void Planner::PlanTree(Run& run, const std::string& from, const std::string& to,
                       bool server_named) {
  struct Dir {
    std::string from, to;
    unsigned depth;
  };
  std::deque<Dir> dirs = {{from, to, 0}};
  while (!dirs.empty() && !stop_()) {
    const Dir dir = std::move(dirs.front());
    dirs.pop_front();
    if (dir.depth >= kMaxTreeDepth) {
      run.Fail(dir.from, Because(kTooDeep));
      continue;
    }
    // Made before the source is listed: a new remote directory then saves a listing of its
    // parent. Only the top of a tree the user named may be a link.
    const Outcome made = run.target.MakeTreeDir(dir.to, dir.depth == 0 && !server_named);
    if (!made.ok()) {
      run.Fail(run.direction == Transfer::kPut ? "mkdir" : run.command(), dir.to, made);
      if (made.result == kConnectionLost) return;
      continue;
    }
    std::vector<DirEntry> entries;
    const Outcome listed = run.source.List(dir.from, &entries);
    if (!listed.ok()) {
      run.Fail(dir.from, listed);
      if (listed.result == kConnectionLost) return;
      continue;
    }
    for (const DirEntry& e : entries) {
      const std::string path = JoinPath(dir.from, e.name);
      if (!e.outcome.ok()) {
        run.Fail(path, e.outcome);
        continue;
      }
      // One that is empty or holds a '/' would put the file somewhere other than inside the
      // target directory.
      if (!IsSafeLocalName(e.name)) {
        run.Skip({e.name, dir.from, SkipReason::kUnsafeName});
        continue;
      }
      switch (e.node.kind) {
        case Node::kDirectory: dirs.push_back({path, JoinPath(dir.to, e.name), dir.depth + 1}); break;
        case Node::kFile: PlanFile(run, path, JoinPath(dir.to, e.name), e.node); break;
        // A link inside the tree may point anywhere (src/notes -> ~/.ssh/id_ed25519), and one
        // to a directory may make a loop: none is followed, as in OpenSSH's sftp.
        case Node::kLinkToDirectory: run.Skip({path, "", SkipReason::kLinkToDirectory}); break;
        case Node::kLink: run.Skip({path, "", SkipReason::kLink}); break;
        case Node::kOther: run.Skip({path, "", SkipReason::kNotRegular}); break;
      }
    }
  }
}

void Planner::PlanFile(Run& run, const std::string& from, const std::string& to,
                       const Node& source) {
  const bool get = run.direction == Transfer::kGet;
  // What the server can open is its business; a local special file is not uploaded.
  if (!get && source.kind != Node::kFile) {
    run.Fail(from, Because("not a regular file"));
    return;
  }
  Transfer t = get ? Download(from, to, source) : Upload(from, to, source, run.flags.preserve);
  t.text = run.flags.text;
  t.fsync = run.flags.fsync;
  t.size = source.attributes.size;
  t.size_known = (source.attributes.fields & SFTP_FIELD_SIZE) != 0;
  if (run.flags.resume) {
    const std::string what = std::string(run.command()) + " -a";
    Node target;
    const Outcome looked = run.target.Look(to, &target);
    if (looked.ok()) {
      const char* refusal = get ? (target.kind != Node::kFile ? "not a regular file" : nullptr)
                                : (target.is_directory() ? "is a directory" : nullptr);
      if (refusal != nullptr) return run.Fail(what, to, Because(refusal));
      const unsigned long long have = target.attributes.size;
      // Past the remote end the server sends nothing and the download "succeeds"; without
      // both sizes a longer or complete copy cannot be told from a partial one.
      if (!(target.attributes.fields & SFTP_FIELD_SIZE) || (!t.size_known && have > 0)) {
        return run.Fail(what, to, Because(std::string("the size of the remote file is unknown; ") +
                                          run.command() + " it without -a"));
      }
      if (t.size_known && have > t.size) {
        return run.Fail(what, to, Because(get ? "the local file is larger than the remote one"
                                              : "the remote file is larger than the local one"));
      }
      if (t.size_known && have == t.size) {
        run.plan.steps.push_back(Notice{Notice::kComplete, from, to});
        return;
      }
      t.offset = have;
    } else if (!get && !looked.missing()) {
      // Only a missing remote target starts from nothing. A local one that cannot be looked
      // at is opened as if it were missing, and the open has the last word.
      return run.Fail(what, to, looked);
    }
  }
  run.plan.transfers.push_back(std::move(t));
}

}  // namespace sftpx
