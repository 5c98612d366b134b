// Directory listing: OPENDIR, READDIR until the server ends the reading, CLOSE, then one STAT per
// symbolic link so that the host sees each link's target, and one final event.
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "SftpAttrCodec.h"
#include "SftpCore.h"

namespace listing {
namespace {
// SIZE | PERMISSIONS | ACCESSTIME | MODIFYTIME | OWNERGROUP: a version 4 server may send only
// the fields asked for, and the modification time has a bit of its own there.
constexpr unsigned kLinkStatFlags = SSH_FILEXFER_ATTR_SIZE | SSH_FILEXFER_ATTR_PERMISSIONS |
                                    SSH_FILEXFER_ATTR_ACCESSTIME |
                                    SSH_FILEXFER_ATTR_MODIFYTIME |
                                    SSH_FILEXFER_ATTR_OWNERGROUP;

// The links of a listing: held back, in the order seen, while the directory is read; then each
// under the id of its STAT until the answer comes.
struct ListingState : CSftpJobExtra {
  std::vector<std::string> held;
  std::unordered_map<unsigned, std::string> looked_up;
};

ListingState& StateOf(CSftpJob* job) {
  if (!job->extra) job->extra = std::make_unique<ListingState>();
  return static_cast<ListingState&>(*job->extra);
}

// Versions 2 and 3 carry no type (0): the permission bits decide.
bool IsDirectory(const CSftpAttr& attr) {
  return attr.type == 0 ? IsDirectoryMode(attr.permissions)
                        : attr.type == SSH_FILEXFER_TYPE_DIRECTORY;
}

bool IsLink(const CSftpAttr& attr) {
  return attr.type == 0 ? IsLinkMode(attr.permissions) : attr.type == SSH_FILEXFER_TYPE_SYMLINK;
}

// The SFTP_FIELD bits of what the server sent in this record.
unsigned FieldsSent(const CSftpAttr& attr, unsigned version) {
  const bool v4 = version == 4;
  unsigned fields = 0;
  if (attr.flags & SSH_FILEXFER_ATTR_SIZE) fields |= SFTP_FIELD_SIZE;
  if (attr.flags & SSH_FILEXFER_ATTR_PERMISSIONS) fields |= SFTP_FIELD_PERMISSIONS;
  if (attr.flags & (v4 ? SSH_FILEXFER_ATTR_MODIFYTIME : SSH_FILEXFER_ATTR_ACMODTIME))
    fields |= SFTP_FIELD_MTIME;
  if (attr.flags & (v4 ? SSH_FILEXFER_ATTR_OWNERGROUP : SSH_FILEXFER_ATTR_UIDGID))
    fields |= SFTP_FIELD_OWNER;
  return fields;
}

// The event's texts point into name, owner and group: valid only during OnSftpEvent.
void ReportEntry(CSftpContext& c, CSftpJob* job, const std::string& name,
                 const CSftpAttr& attr, const CSftpString& owner, const CSftpString& group,
                 bool is_link, unsigned fields) {
  CSftpListDirectoryEvent event;
  event.name = name.c_str();
  event.name_length = static_cast<unsigned>(name.size());
  event.size = attr.size;
  event.mtime = attr.mtime;
  event.permissions = attr.permissions;
  event.owner = owner.GetText();
  event.group = group.GetText();
  event.is_link = is_link;
  event.is_directory = IsDirectory(attr);
  event.fields = fields;
  NotifyListener(c.listener, job, &event);  // false does not stop a listing
}

void Finish(CSftpContext& c, CSftpJob* job, int result) {
  CSftpListDirectoryEvent event;
  event.result = result;
  event.finished = true;
  FinishWith(c, job, event);
}

// Once every look-up is answered. job->status still holds the SSH_FX_EOF that ended the reading
// unless an answer could not be read.
void FinishWhenResolved(CSftpContext& c, CSftpJob* job) {
  if (!StateOf(job).looked_up.empty()) return;
  Finish(c, job, job->status == SSH_FX_EOF ? SFTP_RESULT_OK : SFTP_RESULT_LIST_FAILED);
}

// The name of the link whose STAT this reply answers; the look-up is over.
std::string TakeLookup(CSftpJob* job, unsigned id) {
  auto& looked_up = StateOf(job).looked_up;
  const auto found = looked_up.find(id);
  if (found == looked_up.end()) return std::string();
  std::string name = std::move(found->second);
  looked_up.erase(found);
  return name;
}

void SendReadDir(CSftpContext& c, CSftpJob* job, unsigned id) {
  SendRequest(c, job, SSH_FXP_READDIR, id, SFTP_JOB_READING_DIR,
              [job](CSftpBuffer& out) { PutHandle(out, job->handle); });
}

// The last link seen is looked up first. All look-ups are in flight together.
void SendLinkLookups(CSftpContext& c, CSftpJob* job) {
  ListingState& state = StateOf(job);
  std::vector<std::string> held = std::move(state.held);
  state.held = {};
  state.looked_up.reserve(held.size());
  for (auto name = held.rbegin(); name != held.rend(); ++name) {
    const unsigned id = DrawRequestId(c);
    // The separator goes in even after a trailing '/': directory '/' and name 'x' give '//x'.
    CSftpString path(job->path);
    path.Append("/");
    path.Append(name->c_str());
    state.looked_up.emplace(id, std::move(*name));
    SendRequest(c, job, SSH_FXP_STAT, id, SFTP_JOB_RESOLVING_LINKS, [&](CSftpBuffer& out) {
      out.PutString(path.GetText());
      if (c.version >= 4) out.PutUint32(kLinkStatFlags);
    });
  }
}

// Only the OPENDIR is answered by a HANDLE.
void Handle(CSftpContext& c, CSftpJob* job, const CSftpReply& reply, unsigned id) {
  if (job->state != SFTP_JOB_OPENING) return;
  KeepHandle(job, reply.handle);
  SendReadDir(c, job, id);
}

void Status(CSftpContext& c, CSftpJob* job, const CSftpReply& reply, unsigned id) {
  switch (job->state) {
    case SFTP_JOB_OPENING:  // the directory could not be opened: nothing to close
      return Finish(c, job, SFTP_RESULT_LIST_FAILED);
    case SFTP_JOB_READING_DIR:  // the reading ends, normally with SSH_FX_EOF
      return SendClose(c, job, id, reply.code);
    case SFTP_JOB_CLOSING:
      // The CLOSE's own status is not looked at: the status that ended the reading decides,
      // and after a failed reading the held-back links go with the job.
      if (job->status != SSH_FX_EOF) return Finish(c, job, SFTP_RESULT_LIST_FAILED);
      if (StateOf(job).held.empty()) return Finish(c, job, SFTP_RESULT_OK);
      return SendLinkLookups(c, job);
    case SFTP_JOB_RESOLVING_LINKS:
      // A failed look-up, a dangling link most often, leaves that link out of the listing.
      TakeLookup(job, reply.id);
      return FinishWhenResolved(c, job);
    default:
      return;
  }
}

// Entries are reported in order; links are held back until the directory is closed. A reply
// that ends before the entries it declares are whole cannot be trusted: the whole entries stay
// reported, and the reading ends as if the server had failed it.
void Name(CSftpContext& c, CSftpJob* job, const CSftpReply& reply, unsigned id) {
  if (job->state != SFTP_JOB_READING_DIR) return;
  for (const CSftpNameEntry& entry : reply.names) {
    if (!entry.complete) break;
    const std::string name(entry.name);
    const CSftpAttr& attr = entry.attr;
    // 0xA000 marks a link even when a version 4 type byte says otherwise.
    if (attr.type == SSH_FILEXFER_TYPE_SYMLINK || IsLinkMode(attr.permissions)) {
      StateOf(job).held.push_back(name);
      continue;
    }
    CSftpString owner;
    CSftpString group;
    const bool parsed = OwnerFromLongName(std::string(entry.longname).c_str(), owner, group);
    const unsigned fields =
        FieldsSent(attr, c.version) | (parsed ? unsigned(SFTP_FIELD_OWNER) : 0u);
    ReportEntry(c, job, name, attr, parsed ? owner : attr.owner, parsed ? group : attr.group,
                false, fields);
  }
  if (reply.whole)
    SendReadDir(c, job, id);
  else
    SendClose(c, job, id, SSH_FX_FAILURE);
}

// A link's target, reported under the link's name and marked as a link in its mode. An answer
// cut short leaves the link out and fails the listing.
void Attrs(CSftpContext& c, CSftpJob* job, const CSftpReply& reply) {
  if (job->state != SFTP_JOB_RESOLVING_LINKS) return;
  const std::string name = TakeLookup(job, reply.id);
  if (reply.whole) {
    CSftpAttr attr = reply.attrs;
    MarkLinkMode(attr.permissions);
    ReportEntry(c, job, name, attr, attr.owner, attr.group, IsLink(attr),
                FieldsSent(attr, c.version));
  } else {
    job->status = SSH_FX_FAILURE;
  }
  FinishWhenResolved(c, job);
}
}  // namespace
}  // namespace listing

const CSftpFamily kListing{listing::Status, listing::Handle, listing::Name, IgnoreReply,
                           listing::Attrs};

unsigned char CSftpSubsystem::ListDirectory(const char* path) {
  const unsigned id = DrawRequestId(*context);
  CSftpJob* job = CreateJob(context, SFTP_ACTION_LIST_DIRECTORY, path, nullptr);
  SendRequest(*context, job, SSH_FXP_OPENDIR, id, SFTP_JOB_OPENING,
              [path](CSftpBuffer& out) { out.PutString(path); });
  return 1;
}

void CSftpSubsystem::SendResolveLinkRequests(CSftpJob* job) {
  listing::SendLinkLookups(*context, job);
}
