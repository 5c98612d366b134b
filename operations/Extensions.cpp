// Links and the extensions of OpenSSH's server: READLINK and SYMLINK, and the SSH_FXP_EXTENDED
// requests hardlink, posix-rename, statvfs, expand-path, home-directory and users-groups-by-id,
// one request each; and copy-data, which opens both files, copies and closes them.
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Additions.h"
#include "SftpAttrCodec.h"
#include "SftpReader.h"

namespace extensions {
namespace {
// The product name in the server's vendor-id (vendor name, product name, product version,
// build number), or "" when it sent none that holds one.
std::string_view VendorProduct(const CSftpContext& c) {
  const std::string* id = FindExtension(c, "vendor-id");
  if (id == nullptr) return {};
  CSftpReader in(reinterpret_cast<const unsigned char*>(id->data()),
                 static_cast<unsigned>(id->size()));
  in.String();
  return in.String().value_or(std::string_view());
}

// Which path of SYMLINK the server reads first. The draft puts the link first; OpenSSH's server
// reads the target first, and so do most others (paramiko, ProFTPD, Go's pkg/sftp). A server
// that tells its order (symlink-order@rjk.greenend.org.uk, as gesftpserver does) is taken at its
// word; then come the servers known to read the draft's order, by what they announce; every
// other server gets OpenSSH's order.
bool TargetFirst(const CSftpContext& c) {
  if (const std::string* order = FindExtension(c, "symlink-order@rjk.greenend.org.uk")) {
    if (*order == "targetpath-linkpath") return true;
    if (*order == "linkpath-targetpath") return false;
  }
  // AsyncSSH announces OpenSSH's extensions at every version but reads the draft's order, except
  // at version 3 from a client whose SSH version string names OpenSSH (ssh's does) or paramiko.
  if (VendorProduct(c) == "AsyncSSH") return c.version == 3;
  // Twisted's conch speaks version 3 only, announces nothing at all and reads the draft's order.
  if (c.version == 3 && c.extensions.empty()) return false;
  return true;
}

// The ids UsersGroupsById asked for: the answer must name as many.
struct UsersGroupsState : CSftpJobExtra {
  unsigned users = 0;
  unsigned groups = 0;
};

// copy-data: both files open, the copy, then both closed whatever came before.
enum class CopyStep { kOpenFrom, kOpenTo, kCopy, kClose };
struct CopyState : CSftpJobExtra {
  unsigned long long from_offset = 0;
  unsigned long long length = 0;
  unsigned long long to_offset = 0;
  CopyStep step = CopyStep::kOpenFrom;
  std::string to_handle;  // job->handle holds the source's
  unsigned closes = 0;    // CLOSEs not yet answered
};
CopyState& CopyOf(CSftpJob* job) { return static_cast<CopyState&>(*job->extra); }

// Starts a job whose request is sent by send(job, id); null, and nothing sent, before the
// version exchange, for a path that is null or too long (path2 as well when given), when the
// server did not announce extension, or for a request longer than the server takes.
template <typename Send>
void* Start(CSftpContext& c, SFTP_ACTION action, const char* path, const char* path2,
            const char* extension, const Send& send) {
  if (!Exchanged(c) || !Usable(c, path) || (path2 != nullptr && !Usable(c, path2)))
    return nullptr;
  if (extension != nullptr && FindExtension(c, extension) == nullptr) return nullptr;
  CSftpJob* job = CreateJob(&c, action, path, path2);
  send(job, DrawRequestId(c));
  return Started(c, job);
}

// ReadLink, ExpandPath, HomeDirectory: path is null when they failed.
void FinishName(CSftpContext& c, CSftpJob* job, const char* path) {
  CSftpRealPathEvent event;
  event.action = job->action;
  event.result = StatusToResult(job->action, job->status);
  event.path = path;
  FinishWithStatus(c, job, event);
}

void FinishStatVfs(CSftpContext& c, CSftpJob* job, const unsigned long long* values) {
  CSftpStatVfsEvent event;
  event.result = StatusToResult(SFTP_ACTION_STATVFS, job->status);
  if (values != nullptr) {
    unsigned long long* fields[] = {&event.bsize,  &event.frsize, &event.blocks, &event.bfree,
                                    &event.bavail, &event.files,  &event.ffree,  &event.favail,
                                    &event.fsid,   &event.flag,   &event.namemax};
    for (unsigned i = 0; i < 11; ++i) *fields[i] = values[i];
  }
  FinishWithStatus(c, job, event);
}

using Names = std::vector<std::string>;

void FinishUsersGroups(CSftpContext& c, CSftpJob* job, const Names* users, const Names* groups) {
  CSftpUsersGroupsEvent event;
  event.result = StatusToResult(SFTP_ACTION_USERS_GROUPS, job->status);
  std::vector<const char*> user_texts;
  std::vector<const char*> group_texts;
  if (users != nullptr && groups != nullptr) {
    for (const std::string& name : *users) user_texts.push_back(name.c_str());
    for (const std::string& name : *groups) group_texts.push_back(name.c_str());
    event.user_names = user_texts.data();
    event.user_count = static_cast<unsigned>(user_texts.size());
    event.group_names = group_texts.data();
    event.group_count = static_cast<unsigned>(group_texts.size());
  }
  FinishWithStatus(c, job, event);
}

// One of the two lists of users-groups-by-id's answer: a string holding a string per id asked
// for, in order. A list that holds more or fewer names than asked for answers another question.
bool ReadNames(CSftpReader& in, unsigned expected, Names& names) {
  const auto list = in.String();
  if (!list) return false;
  CSftpReader inner(reinterpret_cast<const unsigned char*>(list->data()),
                    static_cast<unsigned>(list->size()));
  while (inner.Left() != 0) {
    const auto name = inner.String();
    if (!name || names.size() == expected) return false;
    names.emplace_back(*name);  // cut at a NUL byte when shown
  }
  return names.size() == expected;
}

// ---- copy-data

// Both handles are closed at once; the copy ends when the two answers are in.
void CloseCopy(CSftpContext& c, CSftpJob* job, unsigned id) {
  CopyState& st = CopyOf(job);
  st.step = CopyStep::kClose;
  SendRequest(c, job, SSH_FXP_CLOSE, id, SFTP_JOB_CLOSING,
              [job](CSftpBuffer& out) { PutHandle(out, job->handle); });
  st.closes = 1;
  if (st.to_handle.empty()) return;
  SendRequest(c, job, SSH_FXP_CLOSE, DrawRequestId(c), SFTP_JOB_CLOSING, [&](CSftpBuffer& out) {
    out.PutString(st.to_handle.data(), static_cast<unsigned>(st.to_handle.size()));
  });
  st.closes = 2;
}

// The first status that is not SSH_FX_OK decides: a failed CLOSE of the destination may have
// lost data the copy reported as written. A cancelled copy keeps its "cancelled" and goes on
// to close what is open.
void CopyStatus(CSftpContext& c, CSftpJob* job, const CSftpReply& reply, unsigned id) {
  CopyState& st = CopyOf(job);
  switch (st.step) {
    case CopyStep::kOpenFrom:
    case CopyStep::kOpenTo:
      if (!job->cancelled) KeepRefusal(job, reply);  // a failed OPEN, or SSH_FX_OK: no handle
      break;
    case CopyStep::kCopy:
      if (!job->cancelled) KeepStatus(job, reply);
      break;
    case CopyStep::kClose:
      if (job->status == SSH_FX_OK && reply.code != SSH_FX_OK) KeepStatus(job, reply);
      if (--st.closes == 0) FinishPath(c, job);
      return;
  }
  if (job->handle.length == 0) return FinishPath(c, job);  // nothing is open
  CloseCopy(c, job, id);
}

void CopyHandle(CSftpContext& c, CSftpJob* job, const CSftpReply& reply, unsigned id) {
  CopyState& st = CopyOf(job);
  if (st.step != CopyStep::kOpenFrom && st.step != CopyStep::kOpenTo) return;
  // A handle cut short names no file: nothing can be closed or copied with it.
  const bool whole = reply.whole && !reply.handle.empty();
  if (!whole && !job->cancelled)
    KeepEngineStatus(job, SSH_FX_FAILURE, "the server's handle is cut short");
  if (whole && st.step == CopyStep::kOpenFrom) KeepHandle(job, reply.handle);
  if (whole && st.step == CopyStep::kOpenTo) st.to_handle.assign(reply.handle);
  if (!whole || job->cancelled) {
    if (job->handle.length == 0) return FinishPath(c, job);
    return CloseCopy(c, job, id);
  }
  if (st.step == CopyStep::kOpenFrom) {
    st.step = CopyStep::kOpenTo;
    const unsigned flags =
        SSH_FXF_WRITE | SSH_FXF_CREAT | (st.to_offset == 0 ? unsigned(SSH_FXF_TRUNC) : 0u);
    SendRequest(c, job, SSH_FXP_OPEN, id, SFTP_JOB_OPENING, [&](CSftpBuffer& out) {
      out.PutString(job->path2.GetText());
      out.PutUint32(flags);
      EncodeAttr(out, c.version, CSftpAttr());
    });
    return;
  }
  st.step = CopyStep::kCopy;
  SendExtension(c, job, id, "copy-data", kAnsweredByStatus, [&](CSftpBuffer& out) {
    PutHandle(out, job->handle);
    out.PutUint64(st.from_offset);
    out.PutUint64(st.length);
    out.PutString(st.to_handle.data(), static_cast<unsigned>(st.to_handle.size()));
    out.PutUint64(st.to_offset);
  });
}

// ---- the family

void Status(CSftpContext& c, CSftpJob* job, const CSftpReply& reply, unsigned id) {
  switch (job->action) {
    case SFTP_ACTION_COPY_DATA:
      return CopyStatus(c, job, reply, id);
    case SFTP_ACTION_READ_LINK:
    case SFTP_ACTION_EXPAND_PATH:
      KeepRefusal(job, reply);
      return FinishName(c, job, nullptr);
    case SFTP_ACTION_STATVFS:
      KeepRefusal(job, reply);
      return FinishStatVfs(c, job, nullptr);
    case SFTP_ACTION_USERS_GROUPS:
      KeepRefusal(job, reply);
      return FinishUsersGroups(c, job, nullptr, nullptr);
    default:
      KeepStatus(job, reply);
      return FinishPath(c, job);
  }
}

void Handle(CSftpContext& c, CSftpJob* job, const CSftpReply& reply, unsigned id) {
  if (job->action == SFTP_ACTION_COPY_DATA) CopyHandle(c, job, reply, id);
}

// The first entry's name is the answer; a NAME without a whole first entry names nothing, and
// "" would read as a path.
void Name(CSftpContext& c, CSftpJob* job, const CSftpReply& reply, unsigned) {
  if (job->action != SFTP_ACTION_READ_LINK && job->action != SFTP_ACTION_EXPAND_PATH) return;
  if (reply.names.empty() || !reply.names[0].complete) {
    KeepEngineStatus(job, SSH_FX_FAILURE, "the server's name is cut short");
    return FinishName(c, job, nullptr);
  }
  KeepAnswer(job);
  const std::string path(reply.names[0].name);
  FinishName(c, job, path.c_str());
}

void Extended(CSftpContext& c, CSftpJob* job, const CSftpReply& reply) {
  CSftpReader in(reinterpret_cast<const unsigned char*>(reply.data.data()),
                 static_cast<unsigned>(reply.data.size()));
  if (job->action == SFTP_ACTION_STATVFS) {
    unsigned long long values[11];
    for (unsigned long long& value : values) value = in.Uint64();
    if (!in.Whole()) {
      KeepEngineStatus(job, SSH_FX_FAILURE, "the server's statvfs answer is cut short");
      return FinishStatVfs(c, job, nullptr);
    }
    KeepAnswer(job);
    return FinishStatVfs(c, job, values);
  }
  if (job->action == SFTP_ACTION_USERS_GROUPS) {
    const UsersGroupsState& asked = static_cast<const UsersGroupsState&>(*job->extra);
    Names users;
    Names groups;
    if (!ReadNames(in, asked.users, users) || !ReadNames(in, asked.groups, groups)) {
      KeepEngineStatus(job, SSH_FX_FAILURE,
                       "the server's names do not match the ids asked for");
      return FinishUsersGroups(c, job, nullptr, nullptr);
    }
    KeepAnswer(job);
    return FinishUsersGroups(c, job, &users, &groups);
  }
}

void PutPaths(CSftpBuffer& out, const char* first, const char* second) {
  out.PutString(first);
  out.PutString(second);
}

// copy-data closes the files it opened, as their answers come.
void Cancel(CSftpContext& c, CSftpJob* job) {
  if (job->action != SFTP_ACTION_COPY_DATA) return CancelAtOnce(c, job);
  KeepCancelled(job);
}
}  // namespace
}  // namespace extensions

const CSftpFamily kExtensions{extensions::Status, extensions::Handle, extensions::Name,
                              IgnoreReply,        IgnoreReply,        extensions::Extended,
                              extensions::Cancel};

void* CSftpSubsystem::ReadLink(const char* path) {
  CSftpContext& c = *context;
  return extensions::Start(c, SFTP_ACTION_READ_LINK, path, nullptr, nullptr,
                           [&](CSftpJob* job, unsigned id) {
                             SendRequest(c, job, SSH_FXP_READLINK, id, SFTP_JOB_WAIT_NAME,
                                         [&](CSftpBuffer& out) { out.PutString(path); });
                           });
}

void* CSftpSubsystem::MakeSymlink(const char* link_path, const char* target) {
  CSftpContext& c = *context;
  if (target == nullptr) return nullptr;
  const bool target_first = extensions::TargetFirst(c);
  return extensions::Start(
      c, SFTP_ACTION_SYMLINK, link_path, target, nullptr, [&](CSftpJob* job, unsigned id) {
        SendRequest(c, job, SSH_FXP_SYMLINK, id, SFTP_JOB_WAIT_STATUS, [&](CSftpBuffer& out) {
          if (target_first)
            extensions::PutPaths(out, target, link_path);
          else
            extensions::PutPaths(out, link_path, target);
        });
      });
}

// The link is the new name of the target, as link(2) has it.
void* CSftpSubsystem::MakeHardlink(const char* link_path, const char* target) {
  CSftpContext& c = *context;
  if (target == nullptr) return nullptr;
  return extensions::Start(c, SFTP_ACTION_HARDLINK, link_path, target, "hardlink@openssh.com",
                           [&](CSftpJob* job, unsigned id) {
                             SendExtension(c, job, id, "hardlink@openssh.com", kAnsweredByStatus,
                                           [&](CSftpBuffer& out) {
                                             extensions::PutPaths(out, target, link_path);
                                           });
                           });
}

void* CSftpSubsystem::PosixRename(const char* oldPath, const char* newPath) {
  CSftpContext& c = *context;
  if (newPath == nullptr) return nullptr;
  return extensions::Start(c, SFTP_ACTION_POSIX_RENAME, oldPath, newPath,
                           "posix-rename@openssh.com", [&](CSftpJob* job, unsigned id) {
                             SendExtension(c, job, id, "posix-rename@openssh.com",
                                           kAnsweredByStatus, [&](CSftpBuffer& out) {
                                             extensions::PutPaths(out, oldPath, newPath);
                                           });
                           });
}

namespace {
// An extension whose request is one string, answered as answered_by says.
void* OneString(CSftpContext& c, SFTP_ACTION action, const char* extension, const char* text,
                unsigned char answered_by) {
  return extensions::Start(c, action, text, nullptr, extension, [&](CSftpJob* job, unsigned id) {
    SendExtension(c, job, id, extension, answered_by,
                  [&](CSftpBuffer& out) { out.PutString(text); });
  });
}
}  // namespace

void* CSftpSubsystem::StatVfs(const char* path) {
  return OneString(*context, SFTP_ACTION_STATVFS, "statvfs@openssh.com", path, kAnsweredByReply);
}

void* CSftpSubsystem::ExpandPath(const char* path) {
  return OneString(*context, SFTP_ACTION_EXPAND_PATH, "expand-path@openssh.com", path,
                   kAnsweredByName);
}

// OpenSSH's server takes no empty user name for home-directory; for the session's own user it
// expands "~" instead, as its client does.
void* CSftpSubsystem::HomeDirectory(const char* user) {
  CSftpContext& c = *context;
  if (user != nullptr && *user == '\0' && FindExtension(c, "expand-path@openssh.com") != nullptr)
    return OneString(c, SFTP_ACTION_EXPAND_PATH, "expand-path@openssh.com", "~", kAnsweredByName);
  return OneString(c, SFTP_ACTION_EXPAND_PATH, "home-directory", user, kAnsweredByName);
}

void* CSftpSubsystem::CopyData(const char* from, unsigned long long from_offset,
                               unsigned long long length, const char* to,
                               unsigned long long to_offset) {
  CSftpContext& c = *context;
  if (!Usable(c, to)) return nullptr;
  // The OPEN of to follows once from is open, with the same fields: the length field, type, id,
  // the path's string, the flags and the empty attributes (5 bytes in version 4, else 4).
  if (21ull + std::strlen(to) + (c.version >= 4 ? 1 : 0) > PacketLimit(c)) return nullptr;
  return extensions::Start(
      c, SFTP_ACTION_COPY_DATA, from, to, "copy-data", [&](CSftpJob* job, unsigned id) {
        auto state = std::make_unique<extensions::CopyState>();
        state->from_offset = from_offset;
        state->length = length;
        state->to_offset = to_offset;
        job->extra = std::move(state);
        SendRequest(c, job, SSH_FXP_OPEN, id, SFTP_JOB_OPENING, [&](CSftpBuffer& out) {
          out.PutString(from);
          out.PutUint32(SSH_FXF_READ);
          EncodeAttr(out, c.version, CSftpAttr());
        });
      });
}

void* CSftpSubsystem::UsersGroupsById(const unsigned int* uids, unsigned int uid_count,
                                      const unsigned int* gids, unsigned int gid_count) {
  CSftpContext& c = *context;
  if ((uids == nullptr && uid_count != 0) || (gids == nullptr && gid_count != 0)) return nullptr;
  // Beyond this the request is larger than any packet a server takes.
  constexpr unsigned kMostIds = (kMaxPacketLength - 64) / 4;
  if (uid_count > kMostIds || gid_count > kMostIds - uid_count) return nullptr;
  const char* extension = "users-groups-by-id@openssh.com";
  return extensions::Start(c, SFTP_ACTION_USERS_GROUPS, "", nullptr, extension,
                           [&](CSftpJob* job, unsigned id) {
    auto state = std::make_unique<extensions::UsersGroupsState>();
    state->users = uid_count;
    state->groups = gid_count;
    job->extra = std::move(state);
    SendExtension(c, job, id, extension, kAnsweredByReply, [&](CSftpBuffer& out) {
      for (const auto& [ids, count] : {std::make_pair(uids, uid_count),
                                       std::make_pair(gids, gid_count)}) {
        out.PutUint32(count * 4);
        for (unsigned i = 0; i < count; ++i) out.PutUint32(ids[i]);
      }
    });
  });
}
