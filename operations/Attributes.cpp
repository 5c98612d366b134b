// The attributes of one path: STAT and LSTAT, answered by ATTRS; SETSTAT (or lsetstat@openssh.com
// for a link itself), answered by a STATUS. One request and one final event each.
#include "Additions.h"
#include "SftpAttrCodec.h"

namespace attributes {
namespace {
// The SFTP_FIELD bits of what the server sent in the record.
unsigned FieldsSent(const CSftpAttr& attr, unsigned version) {
  unsigned fields = 0;
  if (attr.flags & SSH_FILEXFER_ATTR_SIZE) fields |= SFTP_FIELD_SIZE;
  if (attr.flags & SSH_FILEXFER_ATTR_PERMISSIONS) fields |= SFTP_FIELD_PERMISSIONS;
  // Version 4 flags each time on its own; the other branch has one flag for both, so a record with
  // SIZE and ACMODTIME reports SIZE, ATIME and MTIME. Numeric ids there count as an owner too, and
  // the UIDGID bit tells the host they are numbers.
  if (version == 4) {
    if (attr.flags & SSH_FILEXFER_ATTR_ACCESSTIME) fields |= SFTP_FIELD_ATIME;
    if (attr.flags & SSH_FILEXFER_ATTR_MODIFYTIME) fields |= SFTP_FIELD_MTIME;
    if (attr.flags & SSH_FILEXFER_ATTR_OWNERGROUP) fields |= SFTP_FIELD_OWNER;
  } else {
    if (attr.flags & SSH_FILEXFER_ATTR_ACMODTIME) fields |= SFTP_FIELD_ATIME | SFTP_FIELD_MTIME;
    if (attr.flags & SSH_FILEXFER_ATTR_UIDGID) fields |= SFTP_FIELD_OWNER | SFTP_FIELD_UIDGID;
  }
  return fields;
}

}  // namespace

void FillStat(CSftpStatEvent& event, const CSftpAttr& attr, unsigned version) {
  event.fields = FieldsSent(attr, version);
  event.size = attr.size;
  event.permissions = attr.permissions;
  event.atime = attr.atime;
  event.mtime = attr.mtime;
  event.uid = attr.uid;
  event.gid = attr.gid;
  event.owner = attr.owner.GetText();
  event.group = attr.group.GetText();
  event.type = FileTypeOf(attr, version);
  event.is_link = event.type == SSH_FILEXFER_TYPE_SYMLINK;
  event.is_directory = event.type == SSH_FILEXFER_TYPE_DIRECTORY;
  // Borrowed, not copied: attr must outlive the delivery of the event.
  event.attr = &attr;
}

namespace {
// attr is null when the stat failed: the event then carries the status alone.
void FinishStat(CSftpContext& c, CSftpJob* job, const CSftpAttr* attr) {
  CSftpStatEvent event;
  event.result = StatusToResult(SFTP_ACTION_STAT, job->status);
  if (attr != nullptr) FillStat(event, *attr, c.version);
  FinishWithStatus(c, job, event);
}

// STAT and LSTAT differ only in the packet type; both run as SFTP_ACTION_STAT, so the reply
// handlers treat them alike. A null return comes before any job exists.
void* StartStat(CSftpContext& c, unsigned char type, const char* path) {
  if (!Exchanged(c) || !Usable(c, path)) return nullptr;
  CSftpJob* job = CreateJob(&c, SFTP_ACTION_STAT, path, nullptr);
  SendRequest(c, job, type, DrawRequestId(c), SFTP_JOB_WAIT_STATUS, [&](CSftpBuffer& out) {
    out.PutString(path);
    if (c.version == 4) out.PutUint32(kStatFlags);
  });
  return Started(c, job);
}

constexpr unsigned kChangeFields = SFTP_FIELD_SIZE | SFTP_FIELD_PERMISSIONS | SFTP_FIELD_ATIME |
                                   SFTP_FIELD_MTIME | SFTP_FIELD_UIDGID | SFTP_FIELD_OWNER;
}  // namespace

// Version 3 has one field for both times, in 32 bits, and ids for owners; version 4 has names.
bool ChangeAttr(const CSftpStatChange& change, unsigned version, CSftpAttr& attr) {
  const unsigned f = change.fields;
  // One unsupported bit refuses the whole change, so that nothing the host asked for is dropped
  // silently.
  if ((f & ~kChangeFields) != 0) return false;
  attr.type = SSH_FILEXFER_TYPE_UNKNOWN;
  if (f & SFTP_FIELD_SIZE) {
    attr.flags |= SSH_FILEXFER_ATTR_SIZE;
    attr.size = change.size;
  }
  if (f & SFTP_FIELD_PERMISSIONS) {
    attr.flags |= SSH_FILEXFER_ATTR_PERMISSIONS;
    attr.permissions = change.permissions;
  }
  // Copied even when not asked for; only the flags set below mark them as part of the change.
  attr.atime = change.atime;
  attr.mtime = change.mtime;
  if (version == 4) {
    // A false return may leave attr partly filled, so the caller must discard it.
    if (f & SFTP_FIELD_UIDGID) return false;
    if (f & SFTP_FIELD_ATIME) attr.flags |= SSH_FILEXFER_ATTR_ACCESSTIME;
    if (f & SFTP_FIELD_MTIME) attr.flags |= SSH_FILEXFER_ATTR_MODIFYTIME;
    if (f & SFTP_FIELD_OWNER) {
      // One flag covers both names, so neither can be changed alone.
      if (change.owner == nullptr || change.group == nullptr) return false;
      attr.flags |= SSH_FILEXFER_ATTR_OWNERGROUP;
      attr.owner.Assign(change.owner);
      attr.group.Assign(change.group);
    }
    return true;
  }
  // FieldsSent sets OWNER beside UIDGID for this version, so the fields of a stat need that bit
  // cleared before they come back as a change.
  if (f & SFTP_FIELD_OWNER) return false;
  if (f & SFTP_FIELD_UIDGID) {
    attr.flags |= SSH_FILEXFER_ATTR_UIDGID;
    attr.uid = change.uid;
    attr.gid = change.gid;
  }
  const unsigned times = f & (SFTP_FIELD_ATIME | SFTP_FIELD_MTIME);
  if (times == 0) return true;
  // The single flag sets both times: ATIME alone is refused, since sending it would overwrite the
  // other time as well.
  if (times != (SFTP_FIELD_ATIME | SFTP_FIELD_MTIME)) return false;
  // 0x100000000 would be cut to 0 in a 32-bit field, so it is refused instead.
  if (change.atime > 0xFFFFFFFFull || change.mtime > 0xFFFFFFFFull) return false;
  attr.flags |= SSH_FILEXFER_ATTR_ACMODTIME;
  return true;
}

namespace {

// For a stat even SSH_FX_OK ends in failure, as no attributes came with it; for a SETSTAT it is
// the success. The status is recorded first because both finishers build the result from
// job->status.
void Status(CSftpContext& c, CSftpJob* job, const CSftpReply& reply, unsigned) {
  if (job->action == SFTP_ACTION_STAT) {
    KeepRefusal(job, reply);
    return FinishStat(c, job, nullptr);
  }
  KeepStatus(job, reply);
  FinishPath(c, job);
}

void Attrs(CSftpContext& c, CSftpJob* job, const CSftpReply& reply) {
  // A SETSTAT job is left running here: only its STATUS ends it.
  if (job->action != SFTP_ACTION_STAT) return;
  if (!reply.whole) {
    KeepEngineStatus(job, SSH_FX_FAILURE, "the server's attributes are cut short");
    return FinishStat(c, job, nullptr);
  }
  KeepAnswer(job);
  FinishStat(c, job, &reply.attrs);
}
}  // namespace
}  // namespace attributes

// Entries go by position, one handler for each kind of reply and the cancel handler last; only
// STATUS and ATTRS act on these jobs.
const CSftpFamily kAttributes{attributes::Status, IgnoreAnswer, IgnoreAnswer, IgnoreReply,
                              attributes::Attrs, IgnoreReply, CancelAtOnce};

void* CSftpSubsystem::Stat(const char* path) {
  return attributes::StartStat(*context, SSH_FXP_STAT, path);
}

void* CSftpSubsystem::LStat(const char* path) {
  return attributes::StartStat(*context, SSH_FXP_LSTAT, path);
}

// Every check comes before CreateJob, so a refused change leaves no job behind and sends nothing.
void* CSftpSubsystem::SetStat(const char* path, const CSftpStatChange& change, bool link_itself) {
  CSftpContext& c = *context;
  if (!Exchanged(c) || !Usable(c, path)) return nullptr;
  CSftpAttr attr;
  if (!attributes::ChangeAttr(change, c.version, attr)) return nullptr;
  // There is no falling back to a plain SETSTAT, which would follow the link and change its
  // target.
  if (link_itself && FindExtension(c, "lsetstat@openssh.com") == nullptr) return nullptr;
  CSftpJob* job = CreateJob(&c, SFTP_ACTION_SET_STAT, path, nullptr);
  // Both requests carry the same body, the path and then the attributes, so one writer serves
  // either.
  const auto fields = [&](CSftpBuffer& out) {
    out.PutString(path);
    EncodeAttr(out, c.version, attr);
  };
  const unsigned id = DrawRequestId(c);
  if (link_itself)
    SendExtension(c, job, id, "lsetstat@openssh.com", kAnsweredByStatus, fields);
  else
    SendRequest(c, job, SSH_FXP_SETSTAT, id, SFTP_JOB_WAIT_STATUS, fields);
  return Started(c, job);
}
