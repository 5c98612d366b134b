// Directory listing: OPENDIR, READDIR until the server ends the reading, CLOSE, then one STAT per
// symbolic link so that the host sees each link's target, and one final event. Under a wide
// window several READDIRs are out on the handle and the STATs are kept within the window.
#include <deque>
#include <string>
#include <string_view>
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

// A NAME entry, copied out of its packet while an earlier READDIR is unanswered.
struct HeldEntry {
  std::string name;
  std::string longname;
  CSftpAttr attr;
};

// One READDIR on the handle. Its answer is held while an earlier READDIR is still out, so that
// entries reach the host in the server's order: a NAME's whole entries, or a STATUS's code.
struct ReadDirSlot {
  unsigned id = 0;
  bool answered = false;
  bool is_name = false;
  bool whole = true;  // the NAME held every entry it declares
  unsigned code = 0;  // the STATUS's
  std::vector<HeldEntry> entries;
};

struct ListingState : CSftpJobExtra {
  unsigned read_ahead = 1;  // READDIRs kept out on the handle
  unsigned lookups = 0;     // STATs kept out; 0: all at once
  std::deque<ReadDirSlot> readdirs;  // the READDIRs out or held, oldest first
  // The first STATUS ended the reading with end_code, or a NAME cut short failed it: no READDIR
  // goes out any more, and the CLOSE waits for the answers to those still out.
  bool ended = false;
  unsigned end_code = 0;
  // The links: held back, in the order seen, while the directory is read; then each under the
  // id of its STAT until the answer comes.
  std::vector<std::string> held;
  std::unordered_map<unsigned, std::string> looked_up;
};

ListingState& StateOf(CSftpJob* job) { return static_cast<ListingState&>(*job->extra); }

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
  const ListingState& st = StateOf(job);
  if (!st.looked_up.empty() || !st.held.empty()) return;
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
  ReadDirSlot slot;
  slot.id = id;
  StateOf(job).readdirs.push_back(std::move(slot));
}

// The last link seen is looked up first; as many look-ups as the window holds are in flight.
void SendLinkLookups(CSftpContext& c, CSftpJob* job) {
  ListingState& state = StateOf(job);
  if (state.lookups == 0) state.looked_up.reserve(state.held.size());
  while (!state.held.empty() && (state.lookups == 0 || state.looked_up.size() < state.lookups)) {
    std::string name = std::move(state.held.back());
    state.held.pop_back();
    const unsigned id = DrawRequestId(c);
    // The separator goes in even after a trailing '/': directory '/' and name 'x' give '//x'.
    CSftpString path(job->path);
    path.Append("/");
    path.Append(name.c_str());
    state.looked_up.emplace(id, std::move(name));
    SendRequest(c, job, SSH_FXP_STAT, id, SFTP_JOB_RESOLVING_LINKS, [&](CSftpBuffer& out) {
      out.PutString(path.GetText());
      if (c.version >= 4) out.PutUint32(kLinkStatFlags);
    });
  }
}

// One entry, in the server's order; links are held back until the directory is closed.
void TakeEntry(CSftpContext& c, CSftpJob* job, std::string_view name_bytes,
               std::string_view longname, const CSftpAttr& attr) {
  const std::string name(name_bytes);
  // 0xA000 marks a link even when a version 4 type byte says otherwise.
  if (attr.type == SSH_FILEXFER_TYPE_SYMLINK || IsLinkMode(attr.permissions)) {
    StateOf(job).held.push_back(name);
    return;
  }
  CSftpString owner;
  CSftpString group;
  const bool parsed = OwnerFromLongName(std::string(longname).c_str(), owner, group);
  const unsigned fields = FieldsSent(attr, c.version) | (parsed ? unsigned(SFTP_FIELD_OWNER) : 0u);
  ReportEntry(c, job, name, attr, parsed ? owner : attr.owner, parsed ? group : attr.group, false,
              fields);
}

// The first STATUS ends the reading, normally with SSH_FX_EOF; those of READDIRs sent past the
// end say nothing more. A NAME cut short fails the reading wherever it comes.
void EndReading(ListingState& st, unsigned code, bool cut = false) {
  if (st.ended && !cut) return;
  st.ended = true;
  st.end_code = cut ? SSH_FX_FAILURE : code;
}

// Held answers that are now the oldest are taken in order, a NAME's entries even after the end,
// as a server may have read the directory in another order than the READDIRs came. Then either
// the READDIRs out are made up to the window again or, once the reading is over and every
// READDIR answered, the directory is closed; the first request goes under the id drawn on the
// reply's arrival.
void ReadOn(CSftpContext& c, CSftpJob* job, unsigned id) {
  ListingState& st = StateOf(job);
  while (!st.readdirs.empty() && st.readdirs.front().answered) {
    const ReadDirSlot slot = std::move(st.readdirs.front());
    st.readdirs.pop_front();
    if (!slot.is_name) {
      EndReading(st, slot.code);
      continue;
    }
    for (const HeldEntry& e : slot.entries) TakeEntry(c, job, e.name, e.longname, e.attr);
    if (!slot.whole) EndReading(st, SSH_FX_FAILURE, true);
  }
  if (st.ended) {
    if (st.readdirs.empty()) SendClose(c, job, id, st.end_code);
    return;
  }
  for (bool fresh = false; st.readdirs.size() < st.read_ahead; fresh = true)
    SendReadDir(c, job, fresh ? DrawRequestId(c) : id);
}

// The READDIR this reply answers, when it waits behind an earlier one still out; null when it is
// the oldest, whose answer is taken at once.
ReadDirSlot* LaterReadDir(CSftpJob* job, unsigned id) {
  auto& readdirs = StateOf(job).readdirs;
  for (ReadDirSlot& slot : readdirs)
    if (slot.id == id) return &slot == &readdirs.front() ? nullptr : &slot;
  return nullptr;
}

// Only the OPENDIR is answered by a HANDLE.
void Handle(CSftpContext& c, CSftpJob* job, const CSftpReply& reply, unsigned id) {
  if (job->state != SFTP_JOB_OPENING) return;
  KeepHandle(job, reply.handle);
  ReadOn(c, job, id);
}

void Status(CSftpContext& c, CSftpJob* job, const CSftpReply& reply, unsigned id) {
  switch (job->state) {
    case SFTP_JOB_OPENING:  // the directory could not be opened: nothing to close
      return Finish(c, job, SFTP_RESULT_LIST_FAILED);
    case SFTP_JOB_READING_DIR:  // the reading ends, normally with SSH_FX_EOF
      if (ReadDirSlot* later = LaterReadDir(job, reply.id)) {
        later->answered = true;
        later->code = reply.code;
        return;
      }
      StateOf(job).readdirs.pop_front();
      EndReading(StateOf(job), reply.code);
      return ReadOn(c, job, id);
    case SFTP_JOB_CLOSING:
      // The CLOSE's own status is not looked at: the status that ended the reading decides,
      // and after a failed reading the held-back links go with the job.
      if (job->status != SSH_FX_EOF) return Finish(c, job, SFTP_RESULT_LIST_FAILED);
      if (StateOf(job).held.empty()) return Finish(c, job, SFTP_RESULT_OK);
      return SendLinkLookups(c, job);
    case SFTP_JOB_RESOLVING_LINKS:
      // A failed look-up, a dangling link most often, leaves that link out of the listing.
      TakeLookup(job, reply.id);
      SendLinkLookups(c, job);
      return FinishWhenResolved(c, job);
    default:
      return;
  }
}

// Entries are reported in order. A reply that ends before the entries it declares are whole
// cannot be trusted: the whole entries stay reported, and the reading ends as if the server had
// failed it. A reply ahead of an earlier READDIR's waits for it, copied.
void Name(CSftpContext& c, CSftpJob* job, const CSftpReply& reply, unsigned id) {
  if (job->state != SFTP_JOB_READING_DIR) return;
  if (ReadDirSlot* later = LaterReadDir(job, reply.id)) {
    later->answered = true;
    later->is_name = true;
    later->whole = reply.whole;
    for (const CSftpNameEntry& entry : reply.names) {
      if (!entry.complete) break;
      later->entries.push_back(
          HeldEntry{std::string(entry.name), std::string(entry.longname), entry.attr});
    }
    return;
  }
  StateOf(job).readdirs.pop_front();
  for (const CSftpNameEntry& entry : reply.names) {
    if (!entry.complete) break;
    TakeEntry(c, job, entry.name, entry.longname, entry.attr);
  }
  if (!reply.whole) EndReading(StateOf(job), SSH_FX_FAILURE, true);
  ReadOn(c, job, id);
}

// A link's target, reported under the link's name and marked as a link in its mode. An answer
// cut short leaves the link out and fails the listing.
void Attrs(CSftpContext& c, CSftpJob* job, const CSftpReply& reply) {
  if (job->state != SFTP_JOB_RESOLVING_LINKS) return;
  const std::string name = TakeLookup(job, reply.id);
  SendLinkLookups(c, job);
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
                           listing::Attrs, IgnoreReply};

unsigned char CSftpSubsystem::ListDirectory(const char* path) {
  const unsigned id = DrawRequestId(*context);
  CSftpJob* job = CreateJob(context, SFTP_ACTION_LIST_DIRECTORY, path, nullptr);
  auto state = std::make_unique<listing::ListingState>();
  const CSftpWindow window = WindowOf(*context);
  if (window.wide) state->read_ahead = state->lookups = window.requests;
  job->extra = std::move(state);
  SendRequest(*context, job, SSH_FXP_OPENDIR, id, SFTP_JOB_OPENING,
              [path](CSftpBuffer& out) { out.PutString(path); });
  return 1;
}

void CSftpSubsystem::SendResolveLinkRequests(CSftpJob* job) {
  listing::SendLinkLookups(*context, job);
}
