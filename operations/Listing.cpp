// Directory listing: OPENDIR, READDIR until the server ends the reading, CLOSE, then one STAT per
// symbolic link so that the host sees each link's target, and one final event.
#include "SftpContext.h"

namespace {
// SIZE | PERMISSIONS | ACCESSTIME | OWNERGROUP. MODIFYTIME is not asked for, so a version 4
// server may leave it out; a fresh record then shows the time as 0.
constexpr unsigned kLinkStatFlags = SSH_FILEXFER_ATTR_SIZE | SSH_FILEXFER_ATTR_PERMISSIONS |
                                    SSH_FILEXFER_ATTR_ACCESSTIME |
                                    SSH_FILEXFER_ATTR_OWNERGROUP;

bool HasLongName(unsigned version) { return version == 2 || version == 3; }

// Walks the wire layout of bytes without decoding them; ok turns false at the first field that
// runs past the end.
struct Scan {
  const unsigned char* p;
  unsigned left;
  bool ok = true;

  unsigned U32() {
    if (left < 4) return Fail();
    const unsigned v = unsigned(p[0]) << 24 | unsigned(p[1]) << 16 | unsigned(p[2]) << 8 | p[3];
    Skip(4);
    return v;
  }
  void Skip(unsigned n) {
    if (left < n) {
      Fail();
      return;
    }
    p += n;
    left -= n;
  }
  void String() { Skip(U32()); }
  unsigned Fail() {
    ok = false;
    left = 0;
    return 0;
  }
};

// True when the packet still holds a whole NAME entry (file name, the long name in versions 2
// and 3, the attributes in the version's form). The decoder reads a missing field as zero, so a
// cut-off entry must be recognised before it is decoded, or it would be reported half empty.
bool WholeEntryFollows(const CSftpBuffer& packet, unsigned version) {
  Scan s{packet.GetData(), packet.GetLength()};
  s.String();
  if (HasLongName(version)) s.String();
  if (HasLongName(version)) {
    const unsigned flags = s.U32();
    if (flags & SSH_FILEXFER_ATTR_SIZE) s.Skip(8);
    if (flags & SSH_FILEXFER_ATTR_UIDGID) s.Skip(8);
    if (flags & SSH_FILEXFER_ATTR_PERMISSIONS) s.Skip(4);
    if (flags & SSH_FILEXFER_ATTR_ACMODTIME) s.Skip(8);
  } else if (version == 4) {
    const unsigned flags = s.U32();
    const unsigned time = (flags & SSH_FILEXFER_ATTR_SUBSECOND_TIMES) ? 12 : 8;
    s.Skip(1);  // type
    if (flags & SSH_FILEXFER_ATTR_SIZE) s.Skip(8);
    if (flags & SSH_FILEXFER_ATTR_OWNERGROUP) {
      s.String();
      s.String();
    }
    if (flags & SSH_FILEXFER_ATTR_PERMISSIONS) s.Skip(4);
    if (flags & SSH_FILEXFER_ATTR_ACCESSTIME) s.Skip(time);
    if (flags & SSH_FILEXFER_ATTR_CREATETIME) s.Skip(time);
    if (flags & SSH_FILEXFER_ATTR_MODIFYTIME) s.Skip(time);
    if (flags & SSH_FILEXFER_ATTR_ACL) s.String();
  }
  return s.ok;
}

// Versions 2 and 3 carry no type (0): the permission bits decide.
bool IsDirectory(const CSftpAttr& attr) {
  return attr.type == 0 ? IsDirectoryMode(attr.permissions)
                        : attr.type == SSH_FILEXFER_TYPE_DIRECTORY;
}

bool IsLink(const CSftpAttr& attr) {
  return attr.type == 0 ? IsLinkMode(attr.permissions) : attr.type == SSH_FILEXFER_TYPE_SYMLINK;
}

// The event's texts point into name, owner and group: valid only during OnSftpEvent.
void ReportEntry(CSftpContext* context, CSftpJob* job, const CSftpString& name,
                 const CSftpAttr& attr, const CSftpString& owner, const CSftpString& group,
                 bool is_link) {
  CSftpListDirectoryEvent event;
  event.name = name.GetText();
  event.size = attr.size;
  event.mtime = attr.mtime;
  event.permissions = attr.permissions;
  event.owner = owner.GetText();
  event.group = group.GetText();
  event.is_link = is_link;
  event.is_directory = IsDirectory(attr);
  NotifyListener(context->listener, job, &event);  // false does not stop a listing
}

void FinishListing(CSftpContext* context, CSftpJob* job, int result) {
  CSftpListDirectoryEvent event;
  event.result = result;
  event.finished = true;
  NotifyListener(context->listener, job, &event);
  FinishJob(context, job);
}

// Takes the held-back link whose STAT the reply with this id answers off the list.
bool TakePendingName(CSftpJob* job, unsigned id, CSftpString& name) {
  for (CSftpNameNode** link = &job->pending_names; *link != nullptr; link = &(*link)->next) {
    CSftpNameNode* node = *link;
    if (!node->requested || node->request_id != id) continue;
    name.Assign(node->name);
    *link = node->next;
    delete node;
    return true;
  }
  return false;
}
}  // namespace

unsigned char CSftpSubsystem::ListDirectory(const char* path) {
  const unsigned id = DrawRequestId();
  CSftpJob* job = CreateJob(context, SFTP_ACTION_LIST_DIRECTORY, path, nullptr);
  packet_start(SSH_FXP_OPENDIR);
  packet_put_uint32(id);
  packet_put_string(path);
  packet_send();
  job->state = SFTP_JOB_OPENING;
  AddRequest(context->requests, id, job, SSH_FXP_OPENDIR);
  return 1;
}

// Held-back links sit at the head of the list in the reverse order of their arrival, so the
// last link seen is looked up first. All look-ups are in flight together.
void CSftpSubsystem::SendResolveLinkRequests(CSftpJob* job) {
  for (CSftpNameNode* node = job->pending_names; node != nullptr; node = node->next) {
    if (node->requested) continue;
    const unsigned id = DrawRequestId();
    node->request_id = id;
    node->requested = true;
    // The separator goes in even after a trailing '/': directory '/' and name 'x' give '//x'.
    CSftpString path(job->path);
    path.Append("/");
    path.Append(node->name.GetText());
    packet_start(SSH_FXP_STAT);
    packet_put_uint32(id);
    packet_put_string(path.GetText());
    if (context->version >= 4) packet_put_uint32(kLinkStatFlags);
    packet_send();
    job->state = SFTP_JOB_RESOLVING_LINKS;
    AddRequest(context->requests, id, job, SSH_FXP_STAT);
  }
}

void CSftpSubsystem::ListingHandle(CSftpJob* job, unsigned id) {
  packet_get_handle(job->handle);  // a stray HANDLE still replaces the stored one
  if (job->state == SFTP_JOB_OPENING) SendReadDir(job, id);
}

// Entries are reported as they are decoded; links are held back until the directory is closed.
// The count is a ceiling: decoding stops where the packet ends, and an entry cut off there is
// not reported, so a count beyond the entries sent neither repeats one nor loops.
void CSftpSubsystem::ListingName(CSftpJob* job, unsigned id) {
  if (job->state != SFTP_JOB_READING_DIR) return;
  const unsigned version = context->version;
  for (unsigned count = packet_get_uint32();
       count != 0 && WholeEntryFollows(context->in_packet, version); --count) {
    CSftpString name;
    CSftpString longname;
    CSftpAttr attr;  // fresh, so that a field whose flag is clear reads as 0
    packet_get_name_string(name);
    if (HasLongName(version)) packet_get_string(longname);
    packet_get_attr(attr);
    // 0xA000 marks a link even when a version 4 type byte says otherwise.
    if (attr.type == SSH_FILEXFER_TYPE_SYMLINK || IsLinkMode(attr.permissions)) {
      job->pending_names = new CSftpNameNode{0, false, name, job->pending_names};
      continue;
    }
    CSftpString owner;
    CSftpString group;
    const bool parsed = ParsingUID(owner, group, longname) != 0;
    ReportEntry(context, job, name, attr, parsed ? owner : attr.owner,
                parsed ? group : attr.group, false);
  }
  SendReadDir(job, id);
}

void CSftpSubsystem::ListingStatus(CSftpJob* job, unsigned id, unsigned status) {
  switch (job->state) {
    case SFTP_JOB_OPENING:  // the directory could not be opened: nothing to close
      FinishListing(context, job, SFTP_RESULT_LIST_FAILED);
      return;
    case SFTP_JOB_READING_DIR:  // the reading ends, normally with SSH_FX_EOF
      job->status = status;
      job->state = SFTP_JOB_CLOSING;
      SendHandleRequest(SSH_FXP_CLOSE, id, job);
      AddRequest(context->requests, id, job, SSH_FXP_CLOSE);
      return;
    case SFTP_JOB_CLOSING:
      // The CLOSE's own status is not looked at: the status that ended the reading decides,
      // and after a failed reading the held-back links go with the job.
      if (job->status != SSH_FX_EOF)
        FinishListing(context, job, SFTP_RESULT_LIST_FAILED);
      else if (job->pending_names == nullptr)
        FinishListing(context, job, SFTP_RESULT_OK);
      else
        SendResolveLinkRequests(job);
      return;
    case SFTP_JOB_RESOLVING_LINKS: {
      // A failed look-up, a dangling link most often, leaves that link out of the listing.
      CSftpString name;
      TakePendingName(job, job->last_request_id, name);
      if (job->pending_names == nullptr) FinishListing(context, job, SFTP_RESULT_OK);
      return;
    }
    default:
      return;
  }
}

// A link's target, reported under the link's name and marked as a link in its mode.
void CSftpSubsystem::ListingAttrs(CSftpJob* job) {
  if (job->state != SFTP_JOB_RESOLVING_LINKS) return;
  CSftpString name;
  TakePendingName(job, job->last_request_id, name);
  CSftpAttr attr;  // fresh: flags 0, type 1, every field 0
  packet_get_attr(attr);
  MarkLinkMode(attr.permissions);
  ReportEntry(context, job, name, attr, attr.owner, attr.group, IsLink(attr));
  if (job->pending_names == nullptr) FinishListing(context, job, SFTP_RESULT_OK);
}

void CSftpSubsystem::SendReadDir(CSftpJob* job, unsigned id) {
  SendHandleRequest(SSH_FXP_READDIR, id, job);
  job->state = SFTP_JOB_READING_DIR;
  AddRequest(context->requests, id, job, SSH_FXP_READDIR);
}
