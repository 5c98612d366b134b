// Upload: OPEN, then data pulled from the host a block at a time (32768 bytes, or the wide
// window's block) and sent in pipelined WRITEs, progress as they are acknowledged, optionally
// fsync@openssh.com once every WRITE is answered, CLOSE, and optionally a SETSTAT of the file
// time.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "SftpAttrCodec.h"
#include "SftpCore.h"

namespace upload {
namespace {
constexpr unsigned kChunkSize = 32768;  // the protocol's data request, WRITE and progress step

// The job's window, and the area the host fills in a data request: one block, one WRITE, one
// progress step. The area is the data field of a WRITE packet of the job's own, allocated with
// the job's first batch, once the handle and so the block size are known, and reused by every
// later one: a binary block placed there goes out as it lies, with no copy and no allocation.
struct UploadState : CSftpJobExtra {
  ~UploadState() override {
    // Protocol data does not linger in freed memory: what held it is overwritten.
    std::fill_n(packet.get(), used, static_cast<unsigned char>(0x2A));
  }
  CSftpWindow window;
  unsigned batch = 16;  // data requests made together, each batch only when it fits the window
  unsigned block = kChunkSize;
  // The WRITE's length, type, id, handle, offset and data length, then the area.
  // Left uninitialised: only what held data is wiped, below the high-water mark used.
  std::unique_ptr<unsigned char[]> packet;
  unsigned used = 0;
  unsigned header = 0;
  // fsync@openssh.com before the CLOSE: once the data has ended (data_ended), it waits for the
  // answers to the WRITEs still out.
  bool fsync = false;
  bool data_ended = false;
};

UploadState& StateOf(CSftpJob* job) { return static_cast<UploadState&>(*job->extra); }

// The upload ends for a reason of the engine's own, which the final event tells.
void Stop(CSftpContext& c, CSftpJob* job, unsigned id, unsigned status, const char* reason) {
  KeepEngineStatus(job, status, reason);
  SendClose(c, job, id, status);
}

unsigned char* DataArea(CSftpContext& c, CSftpJob* job) {
  UploadState& st = StateOf(job);
  if (!st.packet) {
    if (st.window.wide) st.block = WriteBlock(c, st.window.block, job->handle.length);
    st.header = 25 + job->handle.length;
    st.packet.reset(new unsigned char[st.header + st.block]);
  }
  return st.packet.get() + st.header;
}

// The bytes a data request says the host placed in the area (whether they go out or not) lie
// below the high-water mark.
void NoteFilled(UploadState& st, const unsigned char* buffer, unsigned length) {
  const unsigned char* area = st.packet.get() + st.header;
  const std::uintptr_t at =
      reinterpret_cast<std::uintptr_t>(buffer) - reinterpret_cast<std::uintptr_t>(area);
  if (at >= st.block) return;
  const unsigned end = static_cast<unsigned>(at + std::min<std::uintptr_t>(length, st.block - at));
  st.used = std::max(st.used, st.header + end);
}

// The host may point buffer at storage of its own, and then its length stands. While buffer
// lies inside our area, the bytes must end inside it too: anything else would read past it.
bool StaysInArea(const unsigned char* buffer, unsigned length, const unsigned char* area,
                 unsigned size) {
  const std::uintptr_t at =
      reinterpret_cast<std::uintptr_t>(buffer) - reinterpret_cast<std::uintptr_t>(area);
  return at >= size || length <= size - at;
}


unsigned OpenFlags(SFTP_DATATYPE type, unsigned version, unsigned long long offset) {
  // A resumed upload writes into the file as it stands: no CREAT, no TRUNC.
  unsigned flags = SSH_FXF_WRITE;
  if (offset == 0) flags |= SSH_FXF_CREAT | SSH_FXF_TRUNC;
  if (type == SFTP_DATATYPE_TEXT && version >= 4) flags |= SSH_FXF_TEXT;
  return flags;
}

// Version 4 has a modification time of its own; version 3 sets access and modification time
// together, both to the file time.
CSftpAttr TimeAttr(unsigned version, unsigned long long time) {
  CSftpAttr attr;
  attr.flags = version == 4 ? SSH_FILEXFER_ATTR_MODIFYTIME : SSH_FILEXFER_ATTR_ACMODTIME;
  attr.atime = time;
  attr.mtime = time;
  return attr;
}
// The four-argument form always sends the time in the OPEN, even 0; only a nonzero time is set
// again after the close.
void* Start(CSftpContext& c, const char* path, unsigned long long offset, SFTP_DATATYPE type,
            const unsigned long long* time, bool fsync = false) {
  if (!Usable(c, path)) return nullptr;
  const unsigned id = DrawRequestId(c);
  CSftpJob* job = CreateJob(&c, SFTP_ACTION_SEND_FILE, path, nullptr);
  if (time != nullptr) job->file_time = *time;
  job->request_offset = offset;
  job->data_type = type;
  auto state = std::make_unique<UploadState>();
  state->window = WindowOf(c);
  if (state->window.wide) state->batch = 1;  // refilled one for one
  state->fsync = fsync;
  job->extra = std::move(state);
  SendRequest(c, job, SSH_FXP_OPEN, id, SFTP_JOB_OPENING, [&](CSftpBuffer& out) {
    out.PutString(job->path.GetText());
    out.PutUint32(OpenFlags(type, c.version, offset));
    EncodeAttr(out, c.version, time != nullptr ? TimeAttr(c.version, *time) : CSftpAttr());
  });
  return Started(c, job);
}

// Built straight from the given bytes into the outgoing packet, with no copy in between.
void SendWrite(CSftpContext& c, CSftpJob* job, unsigned id, const unsigned char* bytes,
               unsigned length) {
  SendRequest(c, job, SSH_FXP_WRITE, id, SFTP_JOB_WRITING, [&](CSftpBuffer& out) {
    PutHandle(out, job->handle);
    out.PutUint64(job->request_offset);
    out.PutString(bytes, length);
  });
  job->request_offset += length;
}

// The WRITE of length bytes that the host placed at the start of the area, sent from the job's
// own packet.
void SendAreaWrite(CSftpContext& c, CSftpJob* job, unsigned id, unsigned length) {
  UploadState& st = StateOf(job);
  CSftpBuffer fields;
  fields.PutByte(SSH_FXP_WRITE);
  fields.PutUint32(id);
  PutHandle(fields, job->handle);
  fields.PutUint64(job->request_offset);
  fields.PutUint32(length);
  std::copy(fields.GetData(), fields.GetData() + fields.GetLength(), st.packet.get() + 4);
  st.used = std::max(st.used, st.header + length);
  SendBuilt(c, st.packet.get(), st.header + length);
  job->state = SFTP_JOB_WRITING;
  AddRequest(c.requests, id, job, SSH_FXP_WRITE);
  job->request_offset += length;
}

void Finish(CSftpContext& c, CSftpJob* job, int result) {
  CSftpReadFileEvent event;
  event.result = result;
  event.finished = true;
  event.transfer = job;
  event.request = job;
  // What decided a failure, the engine's own reasons as SSH_FX_FAILURE; success tells none.
  if (result != SFTP_RESULT_OK) {
    FillStatus(job, event.status);
  }
  FinishWith(c, job, event);
}

// The time goes out once the CLOSE and every WRITE are answered, whatever ended the writing, and
// under an id of its own.
void SendTime(CSftpContext& c, CSftpJob* job) {
  job->times_sent = true;
  SendRequest(c, job, SSH_FXP_SETSTAT, DrawRequestId(c), SFTP_JOB_OPENING, [&](CSftpBuffer& out) {
    out.PutString(job->path.GetText());
    EncodeAttr(out, c.version, TimeAttr(c.version, job->file_time));
  });
}

// A cancelled transfer does not wait for the replies still out (they find no job and are
// dropped) nor sets the time; as those replies might have failed, it never reports success.
void FinishWhenDone(CSftpContext& c, CSftpJob* job) {
  if (job->cancelled) {
    if (job->status == SSH_FX_OK) KeepEngineStatus(job, SFTP_STATUS_CANCELLED, "cancelled");
  } else if (job->outstanding > 0) {
    return;
  } else if (job->file_time != 0 && !job->times_sent) {
    return SendTime(c, job);
  }
  Finish(c, job, StatusToResult(SFTP_ACTION_SEND_FILE, job->status));
}

// While writing, progress goes in steps of at most one block, one per acknowledgement; once
// closing, the rest goes at once.
void ReportProgress(CSftpContext& c, CSftpJob* job) {
  CSftpReadFileEvent event;
  event.action = SFTP_ACTION_SEND_PROGRESS;
  event.transfer = job;
  event.request = job;
  const unsigned step = StateOf(job).block;
  if (job->state == SFTP_JOB_CLOSING || job->unreported_bytes <= step) {
    event.length = job->unreported_bytes;
    job->unreported_bytes = 0;
  } else {
    event.length = step;
    job->unreported_bytes -= step;
  }
  NotifyListener(c, job, &event);
}

// fsync@openssh.com on the handle: every WRITE has been answered with SSH_FX_OK.
void SendFsync(CSftpContext& c, CSftpJob* job, unsigned id) {
  SendRequest(c, job, SSH_FXP_EXTENDED, id, SFTP_JOB_WAIT_STATUS, [job](CSftpBuffer& out) {
    out.PutString("fsync@openssh.com");
    PutHandle(out, job->handle);
  });
}

// The data has ended: the CLOSE, or with fsync the fsync first, once every WRITE is answered.
void EndData(CSftpContext& c, CSftpJob* job, unsigned id) {
  UploadState& st = StateOf(job);
  if (!st.fsync) return SendClose(c, job, id, SSH_FX_OK);
  st.data_ended = true;
  if (job->outstanding == 0) SendFsync(c, job, id);
}

// As many batches of data requests to the host, each sent as a WRITE, as fit in the window;
// the end of the data, a refusal or a cancel closes the file instead.
void SendWrites(CSftpContext& c, CSftpJob* job) {
  if (job->cancelled) return Stop(c, job, DrawRequestId(c), SFTP_STATUS_CANCELLED, "cancelled");
  UploadState& st = StateOf(job);
  if (st.data_ended) {
    if (job->outstanding == 0) SendFsync(c, job, DrawRequestId(c));
    return;
  }
  const unsigned requests = st.window.requests;
  if (job->outstanding + st.batch > requests) return;
  const unsigned count = (requests - job->outstanding) / st.batch * st.batch;
  unsigned char* const area = DataArea(c, job);
  const unsigned block = st.block;
  const unsigned room = WriteRoom(c, job->handle.length);
  // A WRITE must fit in one packet; and offsets are 64 bits wide: bytes beyond the top would
  // wrap round to the start of the file. The reason it does not fit, or null.
  auto misfit = [&](const unsigned char* bytes, unsigned length) -> const char* {
    if (bytes == nullptr || length > room) return "a block of the file does not fit in a packet";
    if (length > ~0ULL - job->request_offset) return "the file would pass the largest offset";
    return nullptr;
  };
  for (unsigned pass = 0; pass < count; ++pass) {
    unsigned id = DrawRequestId(c);  // the WRITE of this pass carries it, or the CLOSE
    CSftpReadFileEvent request;
    request.transfer = job;
    request.request = job;
    request.buffer = area;
    request.length = block;
    const bool go_on = NotifyListener(c, job, &request);
    NoteFilled(st, request.buffer, request.length);
    // finished wins over the return value, and the bytes of that call are not written; a
    // length of 0 ends the data as read(2) does, unless the host aborts.
    if (request.finished || (go_on && request.length == 0)) {
      // A line end the host's last chunk began stays held; it goes out as it is.
      const std::string held = job->newlines.Take();
      if (!held.empty()) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(held.data());
        const unsigned length = static_cast<unsigned>(held.size());
        if (const char* reason = misfit(bytes, length))
          return Stop(c, job, id, SSH_FX_FAILURE, reason);
        SendWrite(c, job, id, bytes, length);
        id = DrawRequestId(c);
      }
      return EndData(c, job, id);
    }
    if (!go_on) {
      // The host knows it stopped: nothing of this transfer reaches it any more.
      job->notify = false;
      return Stop(c, job, id, SFTP_STATUS_REFUSED, "refused by the host");
    }
    if (!StaysInArea(request.buffer, request.length, area, block))
      return Stop(c, job, id, SSH_FX_FAILURE, "the host's block runs past the data area");
    const unsigned char* bytes = request.buffer;
    unsigned length = request.length;
    if (job->data_type == SFTP_DATATYPE_TEXT)
      bytes = job->newlines.Translate(SFTP_DIRECTION_UPLOAD, c.version, c.server_newline, bytes,
                                      length, &length, room);
    if (const char* reason = misfit(bytes, length))
      return Stop(c, job, id, SSH_FX_FAILURE, reason);
    if (bytes == area)
      SendAreaWrite(c, job, id, length);
    else
      SendWrite(c, job, id, bytes, length);
    job->unreported_bytes += request.length;  // progress counts the host's bytes, not the wire's
  }
}

// Only the OPEN is answered by a HANDLE.
void Handle(CSftpContext& c, CSftpJob* job, const CSftpReply& reply, unsigned) {
  KeepHandle(job, reply.handle);
  SendWrites(c, job);
}

// The status code decides the result; the server's message and language tag go with it into
// the final event.
void Status(CSftpContext& c, CSftpJob* job, const CSftpReply& reply, unsigned id) {
  const unsigned code = reply.code;
  switch (job->state) {
    case SFTP_JOB_OPENING:
      // Before the time was sent this answers the OPEN: without a handle nothing can have been
      // written, so even SSH_FX_OK fails. After, it answers the SETSTAT, whose code does not count.
      if (job->times_sent) return FinishWhenDone(c, job);
      if (code == SSH_FX_OK)
        KeepEngineStatus(job, SSH_FX_FAILURE, "the server answered the open with no handle");
      else
        KeepStatus(job, reply);
      return Finish(c, job, StatusToResult(SFTP_ACTION_SEND_FILE, job->status));
    case SFTP_JOB_WRITING:
      if (code == SSH_FX_OK) {
        ReportProgress(c, job);
        return SendWrites(c, job);  // re-reads cancelled: the host may have set it just now
      }
      KeepStatus(job, reply);
      return SendClose(c, job, id, code);
    case SFTP_JOB_WAIT_STATUS:
      // The fsync: its failure fails the upload, and the file is closed either way.
      if (code != SSH_FX_OK) KeepStatus(job, reply);
      return SendClose(c, job, id, code);
    case SFTP_JOB_CLOSING:
      // A WRITE still out when the data ended, or the CLOSE: a failure counts as much as one
      // while writing.
      if (code != SSH_FX_OK) KeepStatus(job, reply);
      ReportProgress(c, job);
      return FinishWhenDone(c, job);
    default:
      return;
  }
}

// Only the fsync is an SSH_FXP_EXTENDED, and a STATUS answers it: an EXTENDED_REPLY fails it.
void Extended(CSftpContext& c, CSftpJob* job, const CSftpReply& reply) {
  Status(c, job, StatusReply(reply.id, SSH_FX_FAILURE), DrawRequestId(c));
}
}  // namespace
}  // namespace upload

const CSftpFamily kUpload{upload::Status, upload::Handle, IgnoreAnswer, IgnoreReply,
                          IgnoreReply, upload::Extended, CancelByReplies};

void* CSftpSubsystem::SendFile(const char* path, unsigned long long offset, SFTP_DATATYPE type) {
  return upload::Start(*context, path, offset, type, nullptr);
}

void* CSftpSubsystem::SendFile(const char* path, unsigned long long offset, SFTP_DATATYPE type,
                               unsigned long long time) {
  return upload::Start(*context, path, offset, type, &time);
}

void* CSftpSubsystem::SendFile(const char* path, unsigned long long offset, SFTP_DATATYPE type,
                               unsigned long long time, unsigned int options) {
  CSftpContext& c = *context;
  const bool fsync = (options & SFTP_SEND_FSYNC) != 0;
  if (!Exchanged(c) || (options & ~unsigned{SFTP_SEND_FSYNC}) != 0) return nullptr;
  if (fsync && FindExtension(c, "fsync@openssh.com") == nullptr) return nullptr;
  return upload::Start(c, path, offset, type, time != 0 ? &time : nullptr, fsync);
}

void CSftpSubsystem::SendWritePacket(CSftpJob* job) { upload::SendWrites(*context, job); }

void CSftpSubsystem::UpdateSendSize(CSftpJob* job) { upload::ReportProgress(*context, job); }
