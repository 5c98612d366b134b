// Directory listing: OPENDIR, READDIR until the server ends the reading, CLOSE, then one STAT per
// symbolic link so that the host sees each link's target, and one final event. Under a wide
// window several READDIRs are out on the handle, from one at first, widening as entries come,
// and the STATs are kept within the window.
// Options: links reported as READDIR gave them, with no STAT; links whose STAT fails reported so
// instead of being left out.
#include <algorithm>
#include <deque>
#include <optional>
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

constexpr const char* kNamesCut = "the server's directory entries were cut short";
constexpr const char* kLinkCut = "the server's answer to a link look-up was cut short";

// A NAME entry, copied out of its packet while an earlier READDIR is unanswered; and a link,
// while it waits for its look-up (attr only when a failed look-up reports the link itself).
struct HeldEntry {
  std::string name;
  std::string longname;
  CSftpAttr attr;
};

// A STATUS, copied out of its packet.
struct HeldStatus {
  unsigned code = 0;
  bool from_server = true;
  std::string message;
  std::string language;
};

// One READDIR on the handle. Its answer is held while an earlier READDIR is still out, so that
// entries reach the host in the server's order: a NAME's whole entries, or a STATUS.
struct ReadDirSlot {
  unsigned id = 0;
  bool answered = false;
  bool is_name = false;
  bool whole = true;  // the NAME held every entry it declares
  HeldStatus status;
  std::vector<HeldEntry> entries;
};

struct ListingState : CSftpJobExtra {
  unsigned options = 0;     // SFTP_LIST_OPTION bits
  unsigned read_ahead = 1;  // READDIRs kept out on the handle at most
  // READDIRs kept out now: one at first, one more for each NAME with entries up to read_ahead,
  // which doubles them each round trip: a directory is sent no more READDIRs past its end than
  // NAMEs came in the last round trip, not a window of them.
  unsigned ramp = 1;
  unsigned lookups = 0;     // STATs kept out; 0: all at once
  std::deque<ReadDirSlot> readdirs;  // the READDIRs out or held, oldest first
  // The first STATUS ended the reading, or a NAME cut short failed it, or the host cancelled:
  // the job's status says which. No READDIR goes out any more, and the CLOSE waits for the
  // answers to those still out.
  bool ended = false;
  // The links: held back, in the order seen, while the directory is read; then each under the
  // id of its STAT until the answer comes.
  std::vector<HeldEntry> held;
  std::unordered_map<unsigned, HeldEntry> looked_up;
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

// The access time, where the record carries one (in version 3 beside the modification time).
unsigned long long AccessTime(const CSftpAttr& attr) {
  return (attr.flags & SSH_FILEXFER_ATTR_ACCESSTIME) ? attr.atime : 0;
}

// What an entry event says besides the record's numbers; the texts point into the entry and
// the strings given, valid only during OnSftpEvent.
struct EntryTexts {
  const std::string& name;
  const std::string& longname;  // "" in version 4
  const CSftpString& owner;
  const CSftpString& group;
};

void ReportEntry(CSftpContext& c, CSftpJob* job, const EntryTexts& texts, const CSftpAttr& attr,
                 bool is_link, bool is_directory, unsigned fields) {
  CSftpListDirectoryEvent event;
  event.name = texts.name.c_str();
  event.name_length = static_cast<unsigned>(texts.name.size());
  event.size = attr.size;
  event.mtime = attr.mtime;
  event.permissions = attr.permissions;
  event.owner = texts.owner.GetText();
  event.group = texts.group.GetText();
  event.is_link = is_link;
  event.is_directory = is_directory;
  event.fields = fields;
  event.request = job;
  event.atime = AccessTime(attr);
  event.longname = texts.longname.c_str();
  event.type = FileTypeOf(attr, c.version);
  NotifyListener(c, job, &event);  // false does not stop a listing
}

// An entry as READDIR gave it. Owner and group come from a version 3 long name when it has
// them, else from the record.
void ReportAsRead(CSftpContext& c, CSftpJob* job, const std::string& name,
                  const std::string& longname, const CSftpAttr& attr, bool is_link) {
  CSftpString owner;
  CSftpString group;
  const bool parsed = OwnerFromLongName(longname.c_str(), owner, group);
  const unsigned fields = FieldsSent(attr, c.version) | (parsed ? unsigned(SFTP_FIELD_OWNER) : 0u);
  const EntryTexts texts{name, longname, parsed ? owner : attr.owner,
                         parsed ? group : attr.group};
  ReportEntry(c, job, texts, attr, is_link, !is_link && IsDirectory(attr), fields);
}

void Finish(CSftpContext& c, CSftpJob* job, int result) {
  CSftpListDirectoryEvent event;
  event.result = result;
  event.finished = true;
  FinishWithStatus(c, job, event);
}

// The status of the reply ends the listing, unless the host cancelled it first.
void KeepEnd(CSftpJob* job, const CSftpReply& reply) {
  if (!job->cancelled) KeepStatus(job, reply);
}

// Once every look-up is answered. job->status still holds the SSH_FX_EOF that ended the reading
// unless an answer could not be read.
void FinishWhenResolved(CSftpContext& c, CSftpJob* job) {
  const ListingState& st = StateOf(job);
  if (!st.looked_up.empty() || !st.held.empty()) return;
  Finish(c, job, job->status == SSH_FX_EOF ? SFTP_RESULT_OK : SFTP_RESULT_LIST_FAILED);
}

// The link whose STAT this reply answers; the look-up is over.
std::optional<HeldEntry> TakeLookup(CSftpJob* job, unsigned id) {
  auto& looked_up = StateOf(job).looked_up;
  const auto found = looked_up.find(id);
  if (found == looked_up.end()) return std::nullopt;
  HeldEntry link = std::move(found->second);
  looked_up.erase(found);
  return link;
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
    HeldEntry link = std::move(state.held.back());
    state.held.pop_back();
    const unsigned id = DrawRequestId(c);
    // The separator goes in even after a trailing '/': directory '/' and name 'x' give '//x'.
    CSftpString path(job->path);
    path.Append("/");
    path.Append(link.name.c_str());
    state.looked_up.emplace(id, std::move(link));
    SendRequest(c, job, SSH_FXP_STAT, id, SFTP_JOB_RESOLVING_LINKS, [&](CSftpBuffer& out) {
      out.PutString(path.GetText());
      if (c.version >= 4) out.PutUint32(kLinkStatFlags);
    });
  }
}

// One entry, in the server's order; links are held back until the directory is closed, unless
// they are to be reported as they are. A cancelled listing reports no more entries.
void TakeEntry(CSftpContext& c, CSftpJob* job, std::string_view name, std::string_view longname,
               const CSftpAttr& attr) {
  if (job->cancelled) return;
  ListingState& st = StateOf(job);
  // 0xA000 marks a link even when a version 4 type byte says otherwise.
  const bool is_link = attr.type == SSH_FILEXFER_TYPE_SYMLINK || IsLinkMode(attr.permissions);
  if (is_link && !(st.options & SFTP_LIST_LINKS_AS_LINKS)) {
    // The record is kept only when a failed look-up is to report it.
    HeldEntry& link = st.held.emplace_back();
    link.name = name;
    link.longname = longname;
    if (st.options & SFTP_LIST_DANGLING_LINKS) link.attr = attr;
    return;
  }
  ReportAsRead(c, job, std::string(name), std::string(longname), attr, is_link);
}

// The first STATUS ends the reading, normally with SSH_FX_EOF; those of READDIRs sent past the
// end say nothing more. A NAME cut short fails the reading wherever it comes. The job's status
// is the end's; a cancel's stands.
void EndReading(CSftpJob* job, const HeldStatus& status) {
  ListingState& st = StateOf(job);
  if (st.ended) return;
  st.ended = true;
  if (job->cancelled) return;
  job->status = status.code;
  job->status_from_server = status.from_server;
  job->status_message.Assign(status.message.c_str());
  job->status_language.Assign(status.language.c_str());
}

void CutReading(CSftpJob* job) {
  StateOf(job).ended = true;
  if (!job->cancelled) KeepEngineStatus(job, SSH_FX_FAILURE, kNamesCut);
}

HeldStatus HoldStatus(const CSftpReply& reply) {
  HeldStatus held;
  held.code = reply.code;
  held.from_server = reply.from_server;
  held.message = std::string(reply.message).c_str();  // cut at a NUL byte, as KeepStatus does
  held.language = std::string(reply.language).c_str();
  return held;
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
      EndReading(job, slot.status);
      continue;
    }
    for (const HeldEntry& e : slot.entries) TakeEntry(c, job, e.name, e.longname, e.attr);
    if (!slot.whole) CutReading(job);
  }
  if (job->cancelled) st.ended = true;
  if (st.ended) {
    if (st.readdirs.empty()) SendClose(c, job, id, job->status);
    return;
  }
  for (bool fresh = false; st.readdirs.size() < st.ramp; fresh = true)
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
      KeepEnd(job, reply);
      return Finish(c, job, SFTP_RESULT_LIST_FAILED);
    case SFTP_JOB_READING_DIR:  // the reading ends, normally with SSH_FX_EOF
      if (ReadDirSlot* later = LaterReadDir(job, reply.id)) {
        later->answered = true;
        later->status = HoldStatus(reply);
        return;
      }
      StateOf(job).readdirs.pop_front();
      EndReading(job, HoldStatus(reply));
      return ReadOn(c, job, id);
    case SFTP_JOB_CLOSING:
      // The CLOSE's own status is not looked at: the status that ended the reading decides,
      // and after a failed reading the held-back links go with the job.
      if (job->status != SSH_FX_EOF) return Finish(c, job, SFTP_RESULT_LIST_FAILED);
      if (StateOf(job).held.empty()) return Finish(c, job, SFTP_RESULT_OK);
      return SendLinkLookups(c, job);
    case SFTP_JOB_RESOLVING_LINKS: {
      // Only the cancel's own ending comes here once the host has cancelled.
      if (job->cancelled) return Finish(c, job, SFTP_RESULT_LIST_FAILED);
      // A failed look-up, a dangling link most often, leaves that link out of the listing, or
      // reports the link itself when the host asked for it.
      const std::optional<HeldEntry> link = TakeLookup(job, reply.id);
      SendLinkLookups(c, job);
      if (link && (StateOf(job).options & SFTP_LIST_DANGLING_LINKS))
        ReportAsRead(c, job, link->name, link->longname, link->attr, true);
      return FinishWhenResolved(c, job);
    }
    default:
      return;
  }
}

// Entries are reported in order. A reply that ends before the entries it declares are whole
// cannot be trusted: the whole entries stay reported, and the reading ends as if the server had
// failed it. A reply ahead of an earlier READDIR's waits for it, copied.
void Name(CSftpContext& c, CSftpJob* job, const CSftpReply& reply, unsigned id) {
  if (job->state != SFTP_JOB_READING_DIR) return;
  ListingState& st = StateOf(job);
  if (!reply.names.empty() && reply.names.front().complete)
    st.ramp = std::min(st.ramp + 1, st.read_ahead);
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
  st.readdirs.pop_front();
  for (const CSftpNameEntry& entry : reply.names) {
    if (!entry.complete) break;
    TakeEntry(c, job, entry.name, entry.longname, entry.attr);
  }
  if (!reply.whole) CutReading(job);
  ReadOn(c, job, id);
}

// A link's target, reported under the link's name and marked as a link in its mode. An answer
// cut short leaves the link out and fails the listing.
void Attrs(CSftpContext& c, CSftpJob* job, const CSftpReply& reply) {
  if (job->state != SFTP_JOB_RESOLVING_LINKS) return;
  const HeldEntry link = TakeLookup(job, reply.id).value_or(HeldEntry());
  SendLinkLookups(c, job);
  if (reply.whole) {
    CSftpAttr attr = reply.attrs;
    MarkLinkMode(attr.permissions);
    const EntryTexts texts{link.name, link.longname, attr.owner, attr.group};
    ReportEntry(c, job, texts, attr, IsLink(attr), IsDirectory(attr), FieldsSent(attr, c.version));
  } else {
    KeepEngineStatus(job, SSH_FX_FAILURE, kLinkCut);
  }
  FinishWhenResolved(c, job);
}

// The directory's handle is closed first; once its links are being looked up it has none left.
void Cancel(CSftpContext& c, CSftpJob* job) {
  if (job->state == SFTP_JOB_RESOLVING_LINKS) return CancelAtOnce(c, job);
  KeepCancelled(job);
}
}  // namespace
}  // namespace listing

const CSftpFamily kListing{listing::Status, listing::Handle, listing::Name, IgnoreReply,
                           listing::Attrs,  IgnoreReply,     listing::Cancel};

namespace listing {
namespace {
CSftpJob* Start(CSftpContext& c, const char* path, unsigned options) {
  if (!Usable(c, path)) return nullptr;
  const unsigned id = DrawRequestId(c);
  CSftpJob* job = CreateJob(&c, SFTP_ACTION_LIST_DIRECTORY, path, nullptr);
  auto state = std::make_unique<ListingState>();
  state->options = options;
  const CSftpWindow window = WindowOf(c);
  if (window.wide) state->read_ahead = state->lookups = window.requests;
  job->extra = std::move(state);
  SendRequest(c, job, SSH_FXP_OPENDIR, id, SFTP_JOB_OPENING,
              [path](CSftpBuffer& out) { out.PutString(path); });
  return Started(c, job);
}
}  // namespace
}  // namespace listing

unsigned char CSftpSubsystem::ListDirectory(const char* path) {
  return listing::Start(*context, path, 0) != nullptr;
}

// Like the other named forms, nothing is sent before the version exchange.
void* CSftpSubsystem::StartListDirectory(const char* path, unsigned int options) {
  if (!Exchanged(*context)) return nullptr;
  return listing::Start(*context, path, options);
}

void CSftpSubsystem::SendResolveLinkRequests(CSftpJob* job) {
  listing::SendLinkLookups(*context, job);
}
