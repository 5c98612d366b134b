// Directory listing: OPENDIR, READDIR until the server ends the reading, CLOSE, then one STAT per
// symbolic link so that the host sees each link's target, and one final event.
#include "SftpContext.h"

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "SftpBuffer.h"

namespace {
// SIZE | PERMISSIONS | ACCESSTIME | MODIFYTIME | OWNERGROUP: a version 4 server may send only
// the fields asked for, and the modification time has a bit of its own there.
constexpr unsigned kLinkStatFlags = SSH_FILEXFER_ATTR_SIZE | SSH_FILEXFER_ATTR_PERMISSIONS |
                                    SSH_FILEXFER_ATTR_ACCESSTIME |
                                    SSH_FILEXFER_ATTR_MODIFYTIME |
                                    SSH_FILEXFER_ATTR_OWNERGROUP;

bool HasLongName(unsigned version) { return version == 2 || version == 3; }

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
void ReportEntry(CSftpContext* context, CSftpJob* job, const std::string& name,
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
  NotifyListener(context->listener, job, &event);  // false does not stop a listing
}

void FinishListing(CSftpContext* context, CSftpJob* job, int result) {
  CSftpListDirectoryEvent event;
  event.result = result;
  event.finished = true;
  NotifyListener(context->listener, job, &event);
  FinishJob(context, job);
}

// Once every look-up is answered. job->status still holds the SSH_FX_EOF that ended the reading
// unless an answer could not be read.
void FinishWhenResolved(CSftpContext* context, CSftpJob* job) {
  if (!StateOf(job).looked_up.empty()) return;
  FinishListing(context, job,
                job->status == SSH_FX_EOF ? SFTP_RESULT_OK : SFTP_RESULT_LIST_FAILED);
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

// The last link seen is looked up first. All look-ups are in flight together.
void CSftpSubsystem::SendResolveLinkRequests(CSftpJob* job) {
  ListingState& state = StateOf(job);
  std::vector<std::string> held = std::move(state.held);
  state.held = {};
  state.looked_up.reserve(held.size());
  for (auto name = held.rbegin(); name != held.rend(); ++name) {
    const unsigned id = DrawRequestId();
    // The separator goes in even after a trailing '/': directory '/' and name 'x' give '//x'.
    CSftpString path(job->path);
    path.Append("/");
    path.Append(name->c_str());
    packet_start(SSH_FXP_STAT);
    packet_put_uint32(id);
    packet_put_string(path.GetText());
    if (context->version >= 4) packet_put_uint32(kLinkStatFlags);
    packet_send();
    state.looked_up.emplace(id, std::move(*name));
    job->state = SFTP_JOB_RESOLVING_LINKS;
    AddRequest(context->requests, id, job, SSH_FXP_STAT);
  }
}

void CSftpSubsystem::ListingHandle(CSftpJob* job, unsigned id) {
  packet_get_handle(job->handle);  // a stray HANDLE still replaces the stored one
  if (job->state == SFTP_JOB_OPENING) SendReadDir(job, id);
}

// Entries are reported as they are decoded; links are held back until the directory is closed.
// A reply that ends before the entries it declares are whole cannot be trusted: the entries
// decoded so far stay reported, and the reading ends as if the server had failed it.
void CSftpSubsystem::ListingName(CSftpJob* job, unsigned id) {
  if (job->state != SFTP_JOB_READING_DIR) return;
  const unsigned version = context->version;
  CSftpBuffer& in = context->in_packet;
  bool whole = in.GetLength() >= 4;
  for (unsigned count = packet_get_uint32(); whole && count != 0; --count) {
    CSftpString wire_name;
    CSftpString longname;
    CSftpAttr attr;  // fresh, so that a field whose flag is clear reads as 0
    const unsigned before = in.GetLength();
    whole = packet_get_name_string(wire_name);
    // Every byte of the name, a NUL inside included, so that the host can tell it was cut.
    const std::string name(wire_name.GetText(), whole ? before - in.GetLength() - 4 : 0);
    whole = whole && (!HasLongName(version) || packet_get_string(longname)) &&
            DecodeAttr(in, version, attr);
    if (!whole) break;
    // 0xA000 marks a link even when a version 4 type byte says otherwise.
    if (attr.type == SSH_FILEXFER_TYPE_SYMLINK || IsLinkMode(attr.permissions)) {
      StateOf(job).held.push_back(name);
      continue;
    }
    CSftpString owner;
    CSftpString group;
    const bool parsed = ParsingUID(owner, group, longname) != 0;
    const unsigned fields = FieldsSent(attr, version) | (parsed ? unsigned(SFTP_FIELD_OWNER) : 0u);
    ReportEntry(context, job, name, attr, parsed ? owner : attr.owner,
                parsed ? group : attr.group, false, fields);
  }
  if (whole)
    SendReadDir(job, id);
  else
    ListingStatus(job, id, SSH_FX_FAILURE);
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
      else if (StateOf(job).held.empty())
        FinishListing(context, job, SFTP_RESULT_OK);
      else
        SendResolveLinkRequests(job);
      return;
    case SFTP_JOB_RESOLVING_LINKS:
      // A failed look-up, a dangling link most often, leaves that link out of the listing.
      TakeLookup(job, job->last_request_id);
      FinishWhenResolved(context, job);
      return;
    default:
      return;
  }
}

// A link's target, reported under the link's name and marked as a link in its mode. An answer
// cut short leaves the link out and fails the listing.
void CSftpSubsystem::ListingAttrs(CSftpJob* job) {
  if (job->state != SFTP_JOB_RESOLVING_LINKS) return;
  const std::string name = TakeLookup(job, job->last_request_id);
  CSftpAttr attr;  // fresh: flags 0, type 1, every field 0
  if (DecodeAttr(context->in_packet, context->version, attr)) {
    MarkLinkMode(attr.permissions);
    ReportEntry(context, job, name, attr, attr.owner, attr.group, IsLink(attr),
                FieldsSent(attr, context->version));
  } else {
    job->status = SSH_FX_FAILURE;
  }
  FinishWhenResolved(context, job);
}

void CSftpSubsystem::SendReadDir(CSftpJob* job, unsigned id) {
  SendHandleRequest(SSH_FXP_READDIR, id, job);
  job->state = SFTP_JOB_READING_DIR;
  AddRequest(context->requests, id, job, SSH_FXP_READDIR);
}
