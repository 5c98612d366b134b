// Remote files: OPEN gives a handle that outlives the request; READ, WRITE, FSTAT, FSETSTAT,
// fsync@openssh.com and fstatvfs@openssh.com on it are requests of their own, and CLOSE ends it.
#include <algorithm>
#include <deque>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Additions.h"
#include "SftpAttrCodec.h"
#include "SftpReader.h"

namespace file {
namespace {
// A status kept apart from any job: a read-ahead READ's, a written-behind WRITE's failure.
struct KeptStatus {
  bool set = false;
  unsigned code = SSH_FX_OK;
  bool from_server = false;
  std::string message;
  std::string language;

  void Keep(const CSftpReply& reply) {
    set = true;
    code = reply.code;
    from_server = reply.from_server;
    message.assign(reply.message);
    language.assign(reply.language);
  }
  void KeepEngine(const char* reason) {
    set = true;
    code = SSH_FX_FAILURE;
    from_server = false;
    message = reason;
    language = "en";
  }
  void ApplyTo(CSftpJob* job) const {
    job->status = code;
    job->status_from_server = from_server;
    job->status_message.Assign(message.c_str());
    job->status_language.Assign(language.c_str());
  }
};

// One READ of a read-ahead. ReadAts at the reader's offset take its bytes in order (claimed);
// those that came before its answer wait on it.
struct AheadSlot {
  unsigned id = 0;
  unsigned long long offset = 0;
  unsigned length = 0;
  unsigned claimed = 0;
  bool answered = false;
  std::size_t size = 0;  // the bytes its DATA brought
  // Those bytes, kept only when some are still unclaimed once the waiters are served: a reader
  // that waits gets them straight from the packet.
  std::string data;
  KeptStatus status;  // set when a STATUS came in its place, or the DATA failed
};

struct ReadAheadState {
  CSftpJob* reader = nullptr;  // the silent job whose READs the slots are; null when off
  unsigned block = 0;
  unsigned count = 0;            // READs kept out
  unsigned long long next = 0;   // where the sequential reader asks next
  unsigned long long end = 0;    // the offset of the next READ to send
  bool at_end = false;           // an end of file came: nothing more is asked for
  std::deque<AheadSlot> slots;   // in file order, at most count of them not yet claimed
  // ReadAts that took bytes of a slot before its answer, in the order they came; their bytes
  // are where their offsets say. The storage is kept from block to block.
  std::vector<CSftpJob*> waiting;
  std::vector<CSftpJob*> serving;  // storage for the waiters of the slot being answered
};

struct WriteBehindState {
  unsigned window = 0;         // 0: off
  CSftpJob* writer = nullptr;  // the silent job whose WRITEs are out, while any is
  unsigned long long unacknowledged = 0;
  std::vector<std::pair<unsigned, unsigned>> writes;  // the id and byte count of each one out
  KeptStatus failure;  // the first failed WRITE's, until a call on the file reports it
};

struct FileState : CSftpOpenFile {
  std::string handle;
  bool closing = false;  // CloseFile was called: no call takes the file any more
  ReadAheadState ahead;
  WriteBehindState behind;
};

struct RequestState {
  FileState* file = nullptr;  // OpenFile: set when the handle came
  unsigned long long offset = 0;
  unsigned length = 0;  // ReadAt: the length sent or claimed; WriteAt: the length of the call
  // A cancelled OpenFile's stand-in: silent, it closes the handle the server may still send.
  bool closer = false;
  bool reader = false;   // the read-ahead's silent job
  bool writer = false;   // the write-behind's silent job
  bool waits = false;    // a ReadAt waiting on a read-ahead slot
  std::string held;      // the bytes of a ReadAt answered from the read-ahead
};

// A request on a file carries its state in the job itself: one allocation per request.
struct FileRequest : CSftpJob {
  explicit FileRequest(SFTP_ACTION action) : CSftpJob(action, nullptr, nullptr) {}
  RequestState state;
};

RequestState& StateOf(CSftpJob* job) { return static_cast<FileRequest*>(job)->state; }

constexpr unsigned kOpenFlags = SFTP_OPEN_READ | SFTP_OPEN_WRITE | SFTP_OPEN_APPEND |
                                SFTP_OPEN_CREATE | SFTP_OPEN_TRUNCATE | SFTP_OPEN_EXCLUSIVE;
// The SFTP_OPEN_FLAG bits are the pflags of version 3, which version 4 keeps (it adds TEXT,
// never sent on a handle).
static_assert(unsigned{SFTP_OPEN_READ} == SSH_FXF_READ &&
                  unsigned{SFTP_OPEN_WRITE} == SSH_FXF_WRITE &&
                  unsigned{SFTP_OPEN_CREATE} == SSH_FXF_CREAT &&
                  unsigned{SFTP_OPEN_TRUNCATE} == SSH_FXF_TRUNC,
              "open flags are pflags");

FileState* FindFile(const CSftpContext& c, const void* file) {
  if (file == nullptr) return nullptr;
  for (const auto& open : c.files)
    if (open.get() == file) return static_cast<FileState*>(open.get());
  return nullptr;
}

// The open file a call names, or null when it takes no more calls (closing, or the stream
// broken: nothing is sent any more).
FileState* Usable(const CSftpContext& c, const void* file) {
  FileState* st = FindFile(c, file);
  return st != nullptr && !st->closing && !c.broken && Exchanged(c) ? st : nullptr;
}

void PutFileHandle(CSftpBuffer& out, const FileState& file) {
  out.PutString(file.handle.data(), static_cast<unsigned>(file.handle.size()));
}

CSftpJob* NewRequest(CSftpContext& c, SFTP_ACTION action, FileState* file) {
  auto* job = static_cast<FileRequest*>(EnterJob(&c, new FileRequest(action)));
  job->state.file = file;
  return job;
}

void Forget(CSftpContext& c, FileState* file) {
  // What is still out of a read-ahead or the writes behind finds no job.
  if (file->ahead.reader != nullptr) FinishJob(&c, file->ahead.reader);
  if (file->behind.writer != nullptr) FinishJob(&c, file->behind.writer);
  auto& files = c.files;
  files.erase(std::remove_if(files.begin(), files.end(),
                             [file](const auto& open) { return open.get() == file; }),
              files.end());
}

// The final event of a request, with the status its job holds; data, attr and vfs are what a
// successful ReadAt, FStat or FStatVfs brought. After CloseFile's event the file is gone.
void Finish(CSftpContext& c, CSftpJob* job, const unsigned char* data = nullptr,
            unsigned length = 0, const CSftpAttr* attr = nullptr,
            const unsigned long long* vfs = nullptr) {
  const int result = StatusToResult(job->action, job->status);
  if (job->action == SFTP_ACTION_FSTAT) {
    CSftpStatEvent event;
    event.action = job->action;
    event.result = result;
    if (attr != nullptr) attributes::FillStat(event, *attr, c.version);
    return FinishWithStatus(c, job, event);
  }
  if (job->action == SFTP_ACTION_FSTATVFS) {
    CSftpStatVfsEvent event;
    event.action = job->action;
    event.result = result;
    if (vfs != nullptr) {
      unsigned long long* fields[] = {&event.bsize,  &event.frsize, &event.blocks, &event.bfree,
                                      &event.bavail, &event.files,  &event.ffree,  &event.favail,
                                      &event.fsid,   &event.flag,   &event.namemax};
      for (unsigned i = 0; i < 11; ++i) *fields[i] = vfs[i];
    }
    return FinishWithStatus(c, job, event);
  }
  const RequestState& st = StateOf(job);
  FileState* file = st.file;
  const bool closes = job->action == SFTP_ACTION_CLOSE_FILE;
  CSftpFileEvent event(job->action);
  event.result = result;
  event.file = file;
  event.offset = st.offset;
  event.data = data;
  event.length = job->action == SFTP_ACTION_WRITE_AT ? st.length : length;
  FinishWithStatus(c, job, event);
  if (closes) Forget(c, file);
}

// Why a DATA does not answer a READ of asked bytes, or null when it does. More than asked for
// answers another request; none at all tells neither data nor an end.
const char* DataFault(const CSftpReply& reply, unsigned asked) {
  if (!reply.whole) return "the server's data is cut short";
  if (reply.data.empty()) return "the server's data holds no byte";
  if (reply.data.size() > asked) return "the server sent more data than was asked for";
  return nullptr;
}

// A request whose outcome is known at the call: its final event comes on the next InputData or
// Pump, as a cancelled request's does (the host does not hold its handle yet).
CSftpJob* Ready(CSftpContext& c, CSftpJob* job) {
  job->cancelled = true;
  c.cancels.push_back(job);
  return job;
}

// Returns the READ's id.
unsigned SendRead(CSftpContext& c, CSftpJob* job, const FileState& file,
                  unsigned long long offset, unsigned length) {
  const unsigned id = DrawRequestId(c);
  SendRequest(c, job, SSH_FXP_READ, id, SFTP_JOB_READING, [&](CSftpBuffer& out) {
    PutFileHandle(out, file);
    out.PutUint64(offset);
    out.PutUint32(length);
  });
  return id;
}

// The WRITEs of length bytes from offset, within the server's limits; sent records each one's
// id and byte count. False when the first could not be sent.
bool SendWrites(CSftpContext& c, CSftpJob* job, const FileState& file, unsigned long long offset,
                const unsigned char* data, unsigned length,
                std::vector<std::pair<unsigned, unsigned>>* sent = nullptr) {
  const unsigned block = WriteBlock(c, length, static_cast<unsigned>(file.handle.size()));
  for (unsigned done = 0; done < length;) {
    const unsigned n = std::min(block, length - done);
    const unsigned id = DrawRequestId(c);
    const unsigned before = job->outstanding;
    SendRequest(c, job, SSH_FXP_WRITE, id, SFTP_JOB_WRITING, [&](CSftpBuffer& out) {
      PutFileHandle(out, file);
      out.PutUint64(offset + done);
      out.PutString(data + done, n);
    });
    if (job->outstanding == before) return false;  // not sent
    if (sent != nullptr) sent->emplace_back(id, n);
    done += n;
  }
  return true;
}

// ---- Read-ahead

// What a slot's answer gives its claims: the bytes from offset on, or a status in their place.
struct SlotAnswer {
  unsigned long long offset;
  std::string_view data;
  const KeptStatus* status;  // null when the DATA answered
};

// A waiting or new ReadAt gets its claim on a slot: the bytes, the slot's status, or, where the
// slot came back short of the claim, a READ of its own. now: the event is delivered here (the
// slot's answer is being handled); else it waits for the next InputData or Pump.
void Serve(CSftpContext& c, CSftpJob* job, const SlotAnswer& slot, bool now) {
  RequestState& st = StateOf(job);
  st.waits = false;
  const unsigned long long start = st.offset - slot.offset;
  const std::string_view data = slot.data;
  if (slot.status != nullptr) {
    slot.status->ApplyTo(job);
  } else if (start >= data.size()) {
    SendRead(c, job, *st.file, st.offset, st.length);
    return;
  } else {
    KeepAnswer(job);
    const std::size_t n = std::min<std::size_t>(st.length, data.size() - start);
    if (now)
      return Finish(c, job, reinterpret_cast<const unsigned char*>(data.data()) + start,
                    static_cast<unsigned>(n));
    st.held.assign(data.substr(static_cast<std::size_t>(start), n));
  }
  if (now) return Finish(c, job);
  Ready(c, job);
}

// A slot answered short of a claim, or with an end of file: when that claim is the last one
// taken, what it did not get is given back, so that a reader going on where its read ended
// stays on the read-ahead (and finds the end again, or reads the rest on its own).
void GiveBack(ReadAheadState& ahead, AheadSlot& slot, const RequestState& st) {
  const unsigned long long start = st.offset - slot.offset;
  unsigned long long got = 0;
  if (!slot.status.set) {
    if (start >= slot.size) return;  // the claim reads on its own
    got = std::min<unsigned long long>(st.length, slot.size - start);
  } else if (slot.status.code != SSH_FX_EOF) {
    return;
  }
  if (got == st.length || ahead.next != st.offset + st.length) return;
  const unsigned back = static_cast<unsigned>(st.length - got);
  slot.claimed -= back;
  ahead.next -= back;
}

// Another block fits below the top of the offset range: no READ's offset wraps around to 0.
bool Room(const ReadAheadState& ahead) {
  return !ahead.at_end && ahead.block - 1ull <= ~0ull - ahead.end;
}

void SendSlot(CSftpContext& c, FileState& file) {
  ReadAheadState& ahead = file.ahead;
  const unsigned id = SendRead(c, ahead.reader, file, ahead.end, ahead.block);
  AheadSlot& slot = ahead.slots.emplace_back();
  slot.id = id;
  slot.offset = ahead.end;
  slot.length = ahead.block;
  if (ahead.block > ~0ull - ahead.end) ahead.at_end = true;  // the block ends at the top
  ahead.end += ahead.block;
}

// Slots answered and wholly claimed go; the window is filled again.
void Advance(CSftpContext& c, FileState& file) {
  ReadAheadState& ahead = file.ahead;
  while (!ahead.slots.empty() && ahead.slots.front().answered &&
         ahead.slots.front().claimed == ahead.slots.front().length)
    ahead.slots.pop_front();
  // Claims go in file order, and only the last one gives bytes back: the slots not wholly
  // claimed are the last ones.
  const auto first_open = std::find_if(ahead.slots.begin(), ahead.slots.end(),
                                       [](const AheadSlot& s) { return s.claimed < s.length; });
  for (auto open = ahead.slots.end() - first_open; open < ahead.count && Room(ahead) && !c.broken;
       ++open)
    SendSlot(c, file);
}

// The read-ahead ends: its READs' answers find no job, and a ReadAt still waiting on one reads
// on its own.
void StopAhead(CSftpContext& c, FileState& file) {
  ReadAheadState& ahead = file.ahead;
  if (ahead.reader == nullptr) return;
  std::vector<CSftpJob*> waiting;
  waiting.swap(ahead.waiting);
  CSftpJob* reader = ahead.reader;
  ahead.reader = nullptr;
  ahead.slots.clear();
  FinishJob(&c, reader);
  for (CSftpJob* job : waiting) {
    StateOf(job).waits = false;
    SendRead(c, job, file, StateOf(job).offset, StateOf(job).length);
  }
}

// A ReadAt at the reader's offset takes the next unclaimed bytes of the read-ahead, at most
// a slot's; a new slot is sent when the reader runs ahead of every one out. False when there is
// none to take and no more is read ahead: the ReadAt reads on its own.
bool Claim(CSftpContext& c, FileState& file, CSftpJob* job, unsigned length) {
  ReadAheadState& ahead = file.ahead;
  auto slot = std::find_if(ahead.slots.begin(), ahead.slots.end(),
                           [](const AheadSlot& s) { return s.claimed < s.length; });
  if (slot == ahead.slots.end()) {
    if (!Room(ahead)) return false;
    SendSlot(c, file);
    slot = ahead.slots.end() - 1;
  }
  RequestState& st = StateOf(job);
  st.offset = slot->offset + slot->claimed;
  st.length = std::min(length, slot->length - slot->claimed);
  slot->claimed += st.length;
  ahead.next += st.length;
  if (!slot->answered) {
    st.waits = true;
    job->state = SFTP_JOB_READING;
    ahead.waiting.push_back(job);
    return true;
  }
  GiveBack(ahead, *slot, st);
  Serve(c, job,
        SlotAnswer{slot->offset, slot->data, slot->status.set ? &slot->status : nullptr}, false);
  Advance(c, file);
  return true;
}

// The answer to one of the read-ahead's READs: its waiters are served in order.
void AheadReply(CSftpContext& c, CSftpJob* reader, const CSftpReply& reply) {
  FileState& file = *StateOf(reader).file;
  ReadAheadState& ahead = file.ahead;
  auto slot = std::find_if(ahead.slots.begin(), ahead.slots.end(),
                           [&](const AheadSlot& s) { return s.id == reply.id; });
  if (slot == ahead.slots.end()) return;
  slot->answered = true;
  std::string_view data;
  if (reply.type == SSH_FXP_DATA) {
    if (const char* fault = DataFault(reply, slot->length))
      slot->status.KeepEngine(fault);
    else
      data = reply.data;
    slot->size = data.size();
  } else if (reply.code == SSH_FX_OK) {
    slot->status.KeepEngine("the server answered with a status instead of the data asked for");
  } else {
    slot->status.Keep(reply);
  }
  // Nothing at or past an end of file is asked for again; a failure ends the read-ahead's
  // refills too, as what follows would likely fail alike.
  if (slot->status.set) ahead.at_end = true;
  std::vector<CSftpJob*> waiters;
  waiters.swap(ahead.serving);
  waiters.clear();
  const unsigned long long from = slot->offset, to = from + slot->length;
  const auto in_slot = [&](CSftpJob* job) {
    const unsigned long long at = StateOf(job).offset;
    return at >= from && at - from < to - from;
  };
  std::copy_if(ahead.waiting.begin(), ahead.waiting.end(), std::back_inserter(waiters), in_slot);
  ahead.waiting.erase(std::remove_if(ahead.waiting.begin(), ahead.waiting.end(), in_slot),
                      ahead.waiting.end());
  if (!waiters.empty()) GiveBack(ahead, *slot, StateOf(waiters.back()));
  if (slot->claimed < slot->length) slot->data.assign(data);
  // The events may start calls that change the slots: the waiters are served from a copy of
  // the status, and their bytes from the packet.
  KeptStatus status;
  if (slot->status.set) status = slot->status;
  const SlotAnswer answer{slot->offset, data, status.set ? &status : nullptr};
  for (CSftpJob* job : waiters) Serve(c, job, answer, true);
  if (ahead.reader != reader) return;  // ended from an event
  Advance(c, file);
  waiters.swap(ahead.serving);
}

// ---- Write-behind

void WriterStatus(CSftpContext& c, CSftpJob* writer, const CSftpReply& reply) {
  WriteBehindState& behind = StateOf(writer).file->behind;
  auto it = std::find_if(behind.writes.begin(), behind.writes.end(),
                         [&](const auto& w) { return w.first == reply.id; });
  if (it != behind.writes.end()) {
    behind.unacknowledged -= it->second;
    behind.writes.erase(it);
  }
  if (reply.code != SSH_FX_OK && !behind.failure.set) behind.failure.Keep(reply);
  if (writer->outstanding != 0) return;
  behind.writer = nullptr;
  FinishJob(&c, writer);
}

// Whether a WRITE written behind and sent before the request of id is still unanswered (ids
// are drawn in order, modulo 2^32).
bool WritesAhead(const WriteBehindState& behind, unsigned id) {
  return std::any_of(behind.writes.begin(), behind.writes.end(),
                     [id](const auto& w) { return id - w.first - 1 < 0x80000000u; });
}

// A failed WRITE written behind becomes the outcome of the request, once.
bool TakeWriteFailure(FileState& file, CSftpJob* job) {
  KeptStatus& failure = file.behind.failure;
  if (!failure.set) return false;
  failure.ApplyTo(job);
  failure = KeptStatus();
  return true;
}

void CloseHandle(CSftpContext& c, CSftpJob* job, unsigned id, std::string_view handle) {
  SendRequest(c, job, SSH_FXP_CLOSE, id, SFTP_JOB_CLOSING,
              [&](CSftpBuffer& out) {
                out.PutString(handle.data(), static_cast<unsigned>(handle.size()));
              });
}

void Status(CSftpContext& c, CSftpJob* job, const CSftpReply& reply, unsigned) {
  RequestState& st = StateOf(job);
  if (st.closer) return FinishJob(&c, job);  // the OPEN failed, or the CLOSE is answered
  if (st.reader) return AheadReply(c, job, reply);
  if (st.writer) return WriterStatus(c, job, reply);
  switch (job->action) {
    case SFTP_ACTION_OPEN_FILE:
    case SFTP_ACTION_FSTAT:
    case SFTP_ACTION_FSTATVFS:
      KeepRefusal(job, reply);  // SSH_FX_OK brings no handle, attributes or figures
      break;
    case SFTP_ACTION_READ_AT:
      // SSH_FX_EOF is the end of the file; SSH_FX_OK brings no data.
      KeepRefusal(job, reply);
      break;
    case SFTP_ACTION_WRITE_AT:
      // The first failure among the WRITEs decides; the event waits for all of them.
      if (job->status == SSH_FX_OK) KeepStatus(job, reply);
      if (job->outstanding != 0) return;
      break;
    case SFTP_ACTION_FSYNC:
    case SFTP_ACTION_CLOSE_FILE:
      // A WRITE written behind that failed before this answer came fails it; one sent ahead of
      // it and still unanswered (a server may answer out of order) leaves the data's fate
      // unknown, which is no success.
      if (TakeWriteFailure(*st.file, job)) break;
      if (WritesAhead(st.file->behind, reply.id)) {
        KeepEngineStatus(job, SSH_FX_FAILURE, "the server answered before the writes sent ahead");
        break;
      }
      KeepStatus(job, reply);
      break;
    default:
      KeepStatus(job, reply);
      break;
  }
  Finish(c, job);
}

void Handle(CSftpContext& c, CSftpJob* job, const CSftpReply& reply, unsigned id) {
  RequestState& st = StateOf(job);
  // A handle cut short names no file: nothing can be read, written or closed with it.
  const bool whole = reply.whole && !reply.handle.empty();
  if (st.closer) {
    if (!whole) return FinishJob(&c, job);
    return CloseHandle(c, job, id, reply.handle);
  }
  if (!whole) {
    KeepEngineStatus(job, SSH_FX_FAILURE, "the server's handle is cut short");
    return Finish(c, job);
  }
  auto file = std::make_unique<FileState>();
  file->handle.assign(reply.handle);
  st.file = file.get();
  c.files.push_back(std::move(file));
  KeepAnswer(job);
  Finish(c, job);
}

void Data(CSftpContext& c, CSftpJob* job, const CSftpReply& reply) {
  const RequestState& st = StateOf(job);
  if (st.reader) return AheadReply(c, job, reply);
  if (const char* fault = DataFault(reply, st.length)) {
    KeepEngineStatus(job, SSH_FX_FAILURE, fault);
    return Finish(c, job);
  }
  KeepAnswer(job);
  Finish(c, job, reinterpret_cast<const unsigned char*>(reply.data.data()),
         static_cast<unsigned>(reply.data.size()));
}

void Attrs(CSftpContext& c, CSftpJob* job, const CSftpReply& reply) {
  if (!reply.whole) {
    KeepEngineStatus(job, SSH_FX_FAILURE, "the server's attributes are cut short");
    return Finish(c, job);
  }
  KeepAnswer(job);
  Finish(c, job, nullptr, 0, &reply.attrs);
}

// fstatvfs@openssh.com: eleven uint64 figures.
void Extended(CSftpContext& c, CSftpJob* job, const CSftpReply& reply) {
  CSftpReader in(reinterpret_cast<const unsigned char*>(reply.data.data()),
                 static_cast<unsigned>(reply.data.size()));
  unsigned long long values[11];
  for (unsigned long long& value : values) value = in.Uint64();
  if (!in.Whole()) {
    KeepEngineStatus(job, SSH_FX_FAILURE, "the server's figures are cut short");
    return Finish(c, job);
  }
  KeepAnswer(job);
  Finish(c, job, nullptr, 0, nullptr, values);
}

void Cancel(CSftpContext& c, CSftpJob* job) {
  if (job->action != SFTP_ACTION_OPEN_FILE || job->state != SFTP_JOB_OPENING)
    return CancelAtOnce(c, job);
  KeepCancelled(job);
  // The OPEN may still succeed: a silent stand-in takes the answer and closes the handle, so
  // that the server does not keep the file open for the rest of the session.
  CSftpJob* closer = NewRequest(c, SFTP_ACTION_OPEN_FILE, nullptr);
  StateOf(closer).closer = true;
  closer->state = SFTP_JOB_OPENING;
  closer->notify = false;
  MoveRequests(c.requests, job, closer);
  c.cancels.push_back(job);
}

// A request on an open file: send(job, id) puts its packet out.
template <typename Send>
void* Start(CSftpContext& c, SFTP_ACTION action, void* file, const Send& send) {
  FileState* st = Usable(c, file);
  if (st == nullptr) return nullptr;
  CSftpJob* job = NewRequest(c, action, st);
  send(job, *st, DrawRequestId(c));
  return Started(c, job);
}

template <typename Fields>
void* StartPlain(CSftpContext& c, SFTP_ACTION action, unsigned char type, void* file,
                 const Fields& fields) {
  return Start(c, action, file, [&](CSftpJob* job, const FileState& st, unsigned id) {
    SendRequest(c, job, type, id, SFTP_JOB_WAIT_STATUS, [&](CSftpBuffer& out) {
      PutFileHandle(out, st);
      fields(out);
    });
  });
}

void* StartExtension(CSftpContext& c, SFTP_ACTION action, const char* name,
                     unsigned char answered_by, void* file) {
  if (FindExtension(c, name) == nullptr) return nullptr;
  return Start(c, action, file, [&](CSftpJob* job, const FileState& st, unsigned id) {
    SendExtension(c, job, id, name, answered_by,
                  [&](CSftpBuffer& out) { PutFileHandle(out, st); });
  });
}
}  // namespace
}  // namespace file

const CSftpFamily kFile{file::Status, file::Handle,  IgnoreAnswer,  file::Data,
                        file::Attrs,  file::Extended, file::Cancel};

// Ended by the engine: cancelled, closed, on a broken stream, or answered at the call.
void EndFileRequest(CSftpContext& c, CSftpJob* job) {
  file::RequestState& st = file::StateOf(job);
  if (st.reader || st.writer) {
    if (st.reader) st.file->ahead = file::ReadAheadState();
    if (st.writer) st.file->behind.writer = nullptr;
    return FinishJob(&c, job);
  }
  if (st.waits) {
    auto& w = st.file->ahead.waiting;
    w.erase(std::remove(w.begin(), w.end(), job), w.end());
  }
  if (st.held.empty()) return file::Finish(c, job);
  const std::string held = std::move(st.held);
  file::Finish(c, job, reinterpret_cast<const unsigned char*>(held.data()),
               static_cast<unsigned>(held.size()));
}

void* CSftpSubsystem::OpenFile(const char* path, unsigned int flags,
                               const CSftpStatChange* attributes) {
  CSftpContext& c = *context;
  if (!Exchanged(c) || !::Usable(c, path)) return nullptr;
  if ((flags & ~file::kOpenFlags) != 0 || (flags & (SFTP_OPEN_READ | SFTP_OPEN_WRITE)) == 0)
    return nullptr;
  CSftpAttr attr;
  if (attributes != nullptr && !attributes::ChangeAttr(*attributes, c.version, attr))
    return nullptr;
  CSftpJob* job = file::NewRequest(c, SFTP_ACTION_OPEN_FILE, nullptr);
  SendRequest(c, job, SSH_FXP_OPEN, DrawRequestId(c), SFTP_JOB_OPENING, [&](CSftpBuffer& out) {
    out.PutString(path);
    out.PutUint32(flags);
    EncodeAttr(out, c.version, attr);
  });
  return Started(c, job);
}

void* CSftpSubsystem::ReadAt(void* file, unsigned long long offset, unsigned int length) {
  CSftpContext& c = *context;
  file::FileState* st = file::Usable(c, file);
  if (st == nullptr || length == 0) return nullptr;
  CSftpJob* job = file::NewRequest(c, SFTP_ACTION_READ_AT, st);
  file::StateOf(job).offset = offset;
  if (st->ahead.reader != nullptr) {
    if (offset == st->ahead.next && file::Claim(c, *st, job, length)) return job;
    // A seek: what was read ahead no longer applies.
    if (offset != st->ahead.next) file::StopAhead(c, *st);
  }
  // What the server takes, and the DATA answering it through the framing.
  const unsigned block = ReadBlock(c, length);
  c.max_in_packet = std::max(c.max_in_packet, block + 9);
  file::StateOf(job).length = block;
  file::SendRead(c, job, *st, offset, block);
  return Started(c, job);
}

void* CSftpSubsystem::WriteAt(void* file, unsigned long long offset, const unsigned char* data,
                              unsigned int length) {
  CSftpContext& c = *context;
  file::FileState* st = file::Usable(c, file);
  // Bytes past the top of the offset range would wrap around to the file's start.
  if (st == nullptr || data == nullptr || length == 0 || length - 1ull > ~0ull - offset)
    return nullptr;
  CSftpJob* job = file::NewRequest(c, SFTP_ACTION_WRITE_AT, st);
  file::StateOf(job).offset = offset;
  file::StateOf(job).length = length;
  if (file::TakeWriteFailure(*st, job)) return file::Ready(c, job);
  file::WriteBehindState& behind = st->behind;
  if (behind.window != 0 && behind.unacknowledged + length <= behind.window && !c.broken) {
    // Written behind: the WRITEs are the silent writer's, and the call's outcome is known now.
    if (behind.writer == nullptr) {
      behind.writer = file::NewRequest(c, SFTP_ACTION_WRITE_AT, st);
      file::StateOf(behind.writer).writer = true;
      behind.writer->notify = false;
    }
    const std::size_t before = behind.writes.size();
    if (file::SendWrites(c, behind.writer, *st, offset, data, length, &behind.writes)) {
      behind.unacknowledged += length;
      KeepEngineStatus(job, SSH_FX_OK, "");
      return file::Ready(c, job);
    }
    behind.writes.resize(before);
    if (behind.writer->outstanding == 0) {
      FinishJob(&c, behind.writer);
      behind.writer = nullptr;
    }
  }
  file::SendWrites(c, job, *st, offset, data, length);
  return Started(c, job);
}

void* CSftpSubsystem::FStat(void* file) {
  CSftpContext& c = *context;
  return file::StartPlain(c, SFTP_ACTION_FSTAT, SSH_FXP_FSTAT, file, [&](CSftpBuffer& out) {
    if (c.version == 4) out.PutUint32(attributes::kStatFlags);
  });
}

void* CSftpSubsystem::FSetStat(void* file, const CSftpStatChange& change) {
  CSftpContext& c = *context;
  CSftpAttr attr;
  if (!attributes::ChangeAttr(change, c.version, attr)) return nullptr;
  return file::StartPlain(c, SFTP_ACTION_FSETSTAT, SSH_FXP_FSETSTAT, file,
                          [&](CSftpBuffer& out) { EncodeAttr(out, c.version, attr); });
}

void* CSftpSubsystem::FSync(void* file) {
  CSftpContext& c = *context;
  file::FileState* st = file::Usable(c, file);
  if (st != nullptr && st->behind.failure.set && FindExtension(c, "fsync@openssh.com")) {
    CSftpJob* job = file::NewRequest(c, SFTP_ACTION_FSYNC, st);
    file::TakeWriteFailure(*st, job);
    return file::Ready(c, job);
  }
  return file::StartExtension(c, SFTP_ACTION_FSYNC, "fsync@openssh.com", kAnsweredByStatus, file);
}

void* CSftpSubsystem::FStatVfs(void* file) {
  return file::StartExtension(*context, SFTP_ACTION_FSTATVFS, "fstatvfs@openssh.com",
                              kAnsweredByReply, file);
}

void* CSftpSubsystem::CloseFile(void* file) {
  CSftpContext& c = *context;
  file::FileState* st = file::Usable(c, file);
  if (st == nullptr) return nullptr;
  CSftpJob* close = file::NewRequest(c, SFTP_ACTION_CLOSE_FILE, st);
  file::CloseHandle(c, close, DrawRequestId(c), st->handle);
  if (Started(c, close) == nullptr) return nullptr;
  st->closing = true;
  // What is still out on the file ends before the CLOSE's answer can come, oldest first (the
  // job list has the newest first); the answers to it find no job.
  std::vector<CSftpJob*> ended;
  for (CSftpJobNode* node = c.jobs; node != nullptr; node = node->next) {
    CSftpJob* job = node->job;
    // The writer stays: its answers come before the CLOSE's, whose event tells a failure.
    if (job != close && !job->cancelled && ActionOf(job->action).family == &kFile &&
        file::StateOf(job).file == st && !file::StateOf(job).writer)
      ended.push_back(job);
  }
  // Reads waiting on the read-ahead wait no more: the CLOSE may be answered, and the file gone,
  // before their events are delivered.
  for (CSftpJob* job : st->ahead.waiting) file::StateOf(job).waits = false;
  st->ahead.waiting.clear();
  for (auto it = ended.rbegin(); it != ended.rend(); ++it) {
    CSftpJob* job = *it;
    job->cancelled = true;
    KeepEngineStatus(job, SSH_FX_FAILURE, "file closed");
    DropRequests(c.requests, job);
    c.cancels.push_back(job);
  }
  return close;
}

unsigned char CSftpSubsystem::ReadAhead(void* file, unsigned long long offset,
                                        unsigned int window_bytes) {
  CSftpContext& c = *context;
  file::FileState* st = file::Usable(c, file);
  if (st == nullptr) return 0;
  file::StopAhead(c, *st);
  if (offset == ~0ull) return 1;
  const CSftpWindow window = WindowOf(c);
  file::ReadAheadState& ahead = st->ahead;
  ahead.block =
      ReadBlock(c, window_bytes != 0 ? std::min(window.block, window_bytes) : window.block);
  c.max_in_packet = std::max(c.max_in_packet, ahead.block + 9);
  const unsigned long long count =
      window_bytes != 0 ? (window_bytes + ahead.block - 1ull) / ahead.block : window.requests;
  ahead.count = static_cast<unsigned>(std::min<unsigned long long>(count, 1024));
  ahead.next = ahead.end = offset;
  ahead.at_end = false;
  ahead.reader = file::NewRequest(c, SFTP_ACTION_READ_AT, st);
  file::StateOf(ahead.reader).reader = true;
  ahead.reader->notify = false;
  if (file::Room(ahead)) file::SendSlot(c, *st);
  if (ahead.reader->outstanding == 0) {  // not sent, or no block fits below the top
    FinishJob(&c, ahead.reader);
    ahead = file::ReadAheadState();
    return 0;
  }
  file::Advance(c, *st);
  return 1;
}

unsigned char CSftpSubsystem::WriteBehind(void* file, unsigned int window_bytes) {
  file::FileState* st = file::Usable(*context, file);
  if (st == nullptr) return 0;
  st->behind.window = window_bytes;
  return 1;
}
