// Upload: OPEN, then data pulled from the host 32768 bytes at a time and sent in pipelined
// WRITEs, progress as they are acknowledged, CLOSE, and optionally a SETSTAT of the file time.
#include <cstdint>
#include <memory>
#include <string>

#include "SftpContext.h"

namespace {
constexpr unsigned kChunkSize = 32768;  // one data request, one WRITE, one progress step
constexpr unsigned kBatch = 16;         // data requests made by one call of SendWritePacket
constexpr unsigned kLowWater = 15;      // a batch only at this many outstanding or fewer: <= 31

constexpr unsigned SSH_FXF_WRITE = 0x02;
constexpr unsigned SSH_FXF_CREAT = 0x08;
constexpr unsigned SSH_FXF_TRUNC = 0x10;
constexpr unsigned SSH_FXF_TEXT = 0x40;

// The area the host fills in a data request. It is allocated with the job's first batch and
// reused by every later one, so no chunk costs an allocation.
struct UploadState : CSftpJobExtra {
  unsigned char area[kChunkSize] = {};
};

unsigned char* DataArea(CSftpJob* job) {
  if (!job->extra) job->extra = std::make_unique<UploadState>();
  return static_cast<UploadState*>(job->extra.get())->area;
}

// The host may point buffer at storage of its own, and then its length stands. While buffer
// lies inside our area, the bytes must end inside it too: anything else would read past it.
bool StaysInArea(const unsigned char* buffer, unsigned length, const unsigned char* area) {
  const std::uintptr_t at =
      reinterpret_cast<std::uintptr_t>(buffer) - reinterpret_cast<std::uintptr_t>(area);
  return at >= kChunkSize || length <= kChunkSize - at;
}

// The data bytes one WRITE can carry: the packet's other fields are the type (1), the id (4),
// the handle string (4 + its length), the offset (8) and the data's length (4).
unsigned WriteRoom(const CSftpHandle& handle) {
  const unsigned long long fields = 21ULL + handle.length;
  return fields < kMaxPacketLength ? static_cast<unsigned>(kMaxPacketLength - fields) : 0;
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
}  // namespace

void* CSftpSubsystem::SendFile(const char* path, unsigned long long offset, SFTP_DATATYPE type) {
  return StartUpload(path, offset, type, nullptr);
}

void* CSftpSubsystem::SendFile(const char* path, unsigned long long offset, SFTP_DATATYPE type,
                               unsigned long long time) {
  return StartUpload(path, offset, type, &time);
}

// The four-argument form always sends the time in the OPEN, even 0; only a nonzero time is set
// again after the close.
void* CSftpSubsystem::StartUpload(const char* path, unsigned long long offset, SFTP_DATATYPE type,
                                  const unsigned long long* time) {
  const unsigned id = DrawRequestId();
  CSftpJob* job = CreateJob(context, SFTP_ACTION_SEND_FILE, path, nullptr);
  if (time != nullptr) job->file_time = *time;
  job->request_offset = offset;
  job->data_type = type;
  packet_start(SSH_FXP_OPEN);
  packet_put_uint32(id);
  packet_put_name_string(job->path.GetText());
  packet_put_uint32(OpenFlags(type, context->version, offset));
  packet_put_attr(time != nullptr ? TimeAttr(context->version, *time) : CSftpAttr());
  packet_send();
  job->state = SFTP_JOB_OPENING;
  AddRequest(context->requests, id, job, SSH_FXP_OPEN);
  return job;
}

// Only the OPEN is answered by a HANDLE: the router fails any other request answered so.
void CSftpSubsystem::UploadHandle(CSftpJob* job, unsigned) {
  packet_get_handle(job->handle);
  SendWritePacket(job);
}

// Only the status code is read; the message and language tag are not shown to the host.
void CSftpSubsystem::UploadStatus(CSftpJob* job, unsigned id, unsigned code) {
  switch (job->state) {
    case SFTP_JOB_OPENING:
      // Before the time was sent this answers the OPEN: without a handle nothing can have been
      // written, so even SSH_FX_OK fails. After, it answers the SETSTAT, whose code does not count.
      if (!job->times_sent)
        return FinishUpload(
            job, StatusToResult(SFTP_ACTION_SEND_FILE, code == SSH_FX_OK ? SSH_FX_FAILURE : code));
      return EndUploadWhenDone(job);
    case SFTP_JOB_WRITING:
      if (code == SSH_FX_OK) {
        UpdateSendSize(job);
        return SendWritePacket(job);  // re-reads cancelled: the host may have set it just now
      }
      job->status = code;
      return CloseUpload(job, id);
    case SFTP_JOB_CLOSING:
      // A WRITE still out when the data ended, or the CLOSE: a failure counts as much as one
      // while writing.
      if (code != SSH_FX_OK) job->status = code;
      UpdateSendSize(job);
      return EndUploadWhenDone(job);
    default:
      return;
  }
}

void CSftpSubsystem::SendWritePacket(CSftpJob* job) {
  if (job->cancelled) {
    job->status = SFTP_STATUS_CANCELLED;
    return CloseUpload(job, DrawRequestId());
  }
  if (job->outstanding > kLowWater) return;
  unsigned char* const area = DataArea(job);
  const unsigned room = WriteRoom(job->handle);
  // Offsets are 64 bits wide: bytes beyond the top would wrap round to the start of the file.
  auto fits = [&](unsigned length) {
    return length <= room && length <= ~0ULL - job->request_offset;
  };
  auto fail = [&](unsigned id) {
    job->status = SSH_FX_FAILURE;
    CloseUpload(job, id);
  };
  CSftpBuffer converted, spare;  // text mode's work buffers, reused for each chunk of the batch
  for (unsigned pass = 0; pass < kBatch; ++pass) {
    unsigned id = DrawRequestId();  // the WRITE of this pass carries it, or the CLOSE
    CSftpReadFileEvent request;
    request.transfer = job;
    request.buffer = area;
    request.length = kChunkSize;
    const bool go_on = NotifyListener(context->listener, job, &request);
    // finished wins over the return value, and the bytes of that call are not written; a
    // length of 0 ends the data as read(2) does, unless the host aborts.
    if (request.finished || (go_on && request.length == 0)) {
      // A line end the host's last chunk began stays held; it goes out as it is.
      const std::string held = job->newline_carry.Take();
      if (!held.empty()) {
        const unsigned length = static_cast<unsigned>(held.size());
        if (!fits(length)) return fail(id);
        SendUploadWrite(job, id, reinterpret_cast<const unsigned char*>(held.data()), length);
        id = DrawRequestId();
      }
      return CloseUpload(job, id);
    }
    if (!go_on) {
      // The host knows it stopped: nothing of this transfer reaches it any more.
      job->status = SFTP_STATUS_REFUSED;
      job->notify = false;
      return CloseUpload(job, id);
    }
    if (!StaysInArea(request.buffer, request.length, area)) return fail(id);
    const unsigned char* bytes = request.buffer;
    unsigned length = request.length;
    if (job->data_type == SFTP_DATATYPE_TEXT)
      bytes = TranslateNewlines(SFTP_DIRECTION_UPLOAD, context->version, context->server_newline,
                                bytes, length, &length, converted, spare, &job->newline_carry,
                                room);
    if (bytes == nullptr || !fits(length)) return fail(id);
    SendUploadWrite(job, id, bytes, length);
    job->unreported_bytes += request.length;  // progress counts the host's bytes, not the wire's
  }
}

// While writing, progress goes in steps of at most one chunk, one per acknowledgement; once
// closing, the rest goes at once.
void CSftpSubsystem::UpdateSendSize(CSftpJob* job) {
  CSftpReadFileEvent event;
  event.action = SFTP_ACTION_SEND_PROGRESS;
  event.transfer = job;
  if (job->state == SFTP_JOB_CLOSING || job->unreported_bytes <= kChunkSize) {
    event.length = job->unreported_bytes;
    job->unreported_bytes = 0;
  } else {
    event.length = kChunkSize;
    job->unreported_bytes -= kChunkSize;
  }
  NotifyListener(context->listener, job, &event);
}

// Built straight from the given bytes into the outgoing packet, with no copy in between.
void CSftpSubsystem::SendUploadWrite(CSftpJob* job, unsigned id, const unsigned char* bytes,
                                     unsigned length) {
  packet_start(SSH_FXP_WRITE);
  packet_put_uint32(id);
  packet_put_handle(job->handle);
  packet_put_uint64(job->request_offset);
  packet_put_string(bytes, length);
  packet_send();
  job->request_offset += length;
  job->state = SFTP_JOB_WRITING;
  AddRequest(context->requests, id, job, SSH_FXP_WRITE);
}

void CSftpSubsystem::CloseUpload(CSftpJob* job, unsigned id) {
  job->state = SFTP_JOB_CLOSING;
  SendHandleRequest(SSH_FXP_CLOSE, id, job);
  AddRequest(context->requests, id, job, SSH_FXP_CLOSE);
}

// The time goes out once the CLOSE and every WRITE are answered, whatever ended the writing, and
// under an id of its own.
void CSftpSubsystem::SendUploadTime(CSftpJob* job) {
  const unsigned id = DrawRequestId();
  packet_start(SSH_FXP_SETSTAT);
  packet_put_uint32(id);
  packet_put_name_string(job->path.GetText());
  packet_put_attr(TimeAttr(context->version, job->file_time));
  packet_send();
  job->state = SFTP_JOB_OPENING;
  job->times_sent = true;
  AddRequest(context->requests, id, job, SSH_FXP_SETSTAT);
}

// A cancelled transfer does not wait for the replies still out (they find no job and are
// dropped) nor sets the time; as those replies might have failed, it never reports success.
void CSftpSubsystem::EndUploadWhenDone(CSftpJob* job) {
  if (job->cancelled) {
    if (job->status == SSH_FX_OK) job->status = SFTP_STATUS_CANCELLED;
  } else if (job->outstanding > 0) {
    return;
  } else if (job->file_time != 0 && !job->times_sent) {
    return SendUploadTime(job);
  }
  FinishUpload(job, StatusToResult(SFTP_ACTION_SEND_FILE, job->status));
}

void CSftpSubsystem::FinishUpload(CSftpJob* job, int result) {
  CSftpReadFileEvent event;
  event.result = result;
  event.finished = true;
  event.transfer = job;
  NotifyListener(context->listener, job, &event);
  FinishJob(context, job);
}
