// Download pipeline: OPEN, a window of READs, block events in file order, CLOSE.
#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "SftpContext.h"

namespace {

constexpr unsigned kBlockSize = 32768;
constexpr unsigned long long kNoEnd = std::numeric_limits<unsigned long long>::max();

constexpr unsigned SSH_FXF_READ = 0x00000001;
constexpr unsigned SSH_FXF_TEXT = 0x00000040;

// How far reading runs ahead: at most `blocks` READs out, none asking more than `blocks` blocks
// above the lowest READ still out; a call sends `batch` READs, and only when no more than
// blocks - batch are out.
struct Window {
  unsigned blocks;
  unsigned batch;
};
// Offsets are kept: READs are pipelined and their blocks put back in file order.
constexpr Window kPipelined{31, 16};
// With SSH_FXF_TEXT a server may ignore offsets and hand out the next bytes of its stream, or
// keep them and answer short; nothing tells the two apart. One READ at a time, at the raw bytes
// received so far, reads the same file from either.
constexpr Window kSerial{1, 1};

struct ReadSlot {
  unsigned id;
  unsigned long long offset;
  unsigned length;
};

struct DownloadState : CSftpJobExtra {
  Window window = kPipelined;
  std::vector<ReadSlot> reads;  // every READ still out
  unsigned long long delivered = 0;  // file position of the next byte the host is owed
  // Blocks that arrived ahead of a gap, raw, keyed by offset. Every one lies inside the window
  // above the lowest READ still out, so together they stay below its size.
  std::map<unsigned long long, std::vector<unsigned char>> held;
  unsigned long long end = kNoEnd;  // lowest READ offset answered with SSH_FX_EOF
};

DownloadState& StateOf(CSftpJob* job) { return static_cast<DownloadState&>(*job->extra); }

// Takes the READ answered by the reply being handled out of the list.
bool TakeRead(DownloadState& st, unsigned id, ReadSlot* slot) {
  auto it = std::find_if(st.reads.begin(), st.reads.end(),
                         [id](const ReadSlot& r) { return r.id == id; });
  if (it == st.reads.end()) return false;
  *slot = *it;
  st.reads.erase(it);
  return true;
}

// The reading is over once every byte below the end of file has reached the host. Without an
// end of file that happens only at the top of the offset range, when no READ is out.
bool ReadingOver(const DownloadState& st) {
  if (!st.held.empty()) return false;
  return std::none_of(st.reads.begin(), st.reads.end(),
                      [&st](const ReadSlot& r) { return r.offset < st.end; });
}

}  // namespace

void* CSftpSubsystem::ReceiveFile(const char* path, unsigned long long offset,
                                  SFTP_DATATYPE type) {
  const unsigned id = DrawRequestId();
  CSftpJob* job = CreateJob(context, SFTP_ACTION_RECEIVE_FILE, path, nullptr);
  job->request_offset = offset;
  job->data_type = type;
  auto state = std::make_unique<DownloadState>();
  state->delivered = offset;
  const bool server_text = type == SFTP_DATATYPE_TEXT && context->version >= 4;
  if (server_text) state->window = kSerial;
  job->extra = std::move(state);

  packet_start(SSH_FXP_OPEN);
  packet_put_uint32(id);
  packet_put_name_string(job->path.GetText());
  packet_put_uint32(server_text ? SSH_FXF_READ | SSH_FXF_TEXT : SSH_FXF_READ);
  packet_put_attr(CSftpAttr());
  packet_send();
  job->state = SFTP_JOB_OPENING;
  AddRequest(context->requests, id, job, SSH_FXP_OPEN);
  return job;
}

void CSftpSubsystem::SendReadRequestPacket(CSftpJob* job) {
  if (job->cancelled) {
    const unsigned id = DrawRequestId();
    SendHandleRequest(SSH_FXP_CLOSE, id, job);
    job->state = SFTP_JOB_CLOSING;
    job->status = SFTP_STATUS_CANCELLED;
    AddRequest(context->requests, id, job, SSH_FXP_CLOSE);
    return;
  }
  DownloadState& st = StateOf(job);
  const Window& w = st.window;
  if (job->outstanding > w.blocks - w.batch) return;
  // Nothing is asked for more than a window above the lowest READ still out: that bounds what
  // a server answering out of order can make us hold.
  unsigned long long lowest = job->request_offset;
  for (const ReadSlot& r : st.reads) lowest = std::min(lowest, r.offset);
  for (unsigned i = 0; i < w.batch; ++i) {
    if (job->request_offset >= st.end ||
        job->request_offset - lowest > (w.blocks - 1ull) * kBlockSize)
      break;
    // Offsets are 64 bits wide: the next READ would wrap round to the start of the file, so
    // the file ends here.
    if (job->request_offset > kNoEnd - kBlockSize) {
      st.end = job->request_offset;
      break;
    }
    SendRead(job, job->request_offset, kBlockSize);
    job->request_offset += kBlockSize;
  }
}

// Only the OPEN is answered by a HANDLE.
void CSftpSubsystem::DownloadHandle(CSftpJob* job, unsigned id) {
  packet_get_handle(job->handle);
  SendReadRequestPacket(job);
  // A start at the top of the offset range leaves nothing to read.
  if (job->state == SFTP_JOB_OPENING) EndReading(job, SSH_FX_EOF, id);
}

void CSftpSubsystem::DownloadData(CSftpJob* job) {
  unsigned n = 0;
  const unsigned char* data = packet_get_data_ptr(&n);  // points into in_packet until we return
  switch (job->state) {
    case SFTP_JOB_READING:
      return AcceptBlock(job, data, n);
    case SFTP_JOB_CLOSING:
      // A block that crossed our CLOSE: the transfer ends here, its bytes unused.
      return EndDownload(job, StatusToResult(job->action, job->status));
    default:
      return;
  }
}

void CSftpSubsystem::DownloadStatus(CSftpJob* job, unsigned id, unsigned code) {
  switch (job->state) {
    case SFTP_JOB_OPENING:
      return EndDownload(job, SFTP_RESULT_OPEN_FAILED);
    case SFTP_JOB_READING:
      break;
    case SFTP_JOB_CLOSING:
      // Replies to READs still out and to the CLOSE carry nothing we keep.
      if (job->outstanding > 0 && !job->cancelled) return;
      return EndDownload(job, StatusToResult(job->action, job->status));
    default:
      return;
  }
  // SSH_FX_OK does not answer a READ: the bytes it stands for never came.
  if (code == SSH_FX_OK) code = SSH_FX_FAILURE;
  DownloadState& st = StateOf(job);
  ReadSlot slot{};
  if (!TakeRead(st, job->last_request_id, &slot)) return;
  if (slot.offset >= st.end) {
    // The file ends below this READ: its answer, whatever it is, says nothing new.
  } else if (code == SSH_FX_EOF) {
    st.end = slot.offset;
    st.held.erase(st.held.lower_bound(st.end), st.held.end());
  } else {
    return EndReading(job, code, id);
  }
  if (ReadingOver(st)) EndReading(job, SSH_FX_EOF, id);
}

void CSftpSubsystem::AcceptBlock(CSftpJob* job, const unsigned char* data, unsigned n) {
  DownloadState& st = StateOf(job);
  ReadSlot slot{};
  if (!TakeRead(st, job->last_request_id, &slot)) return;
  const unsigned char* in_order = nullptr;  // the block, when it is the next the host is owed
  if (slot.offset >= st.end) {
    // Past the end of file: the file ends there, whatever the server sent.
  } else if (n == 0 || n > slot.length) {
    return EndReading(job, SSH_FX_FAILURE, DrawRequestId());  // not what we asked for
  } else {
    // A short block is not the end of the file: ask for the rest under a new id.
    if (n < slot.length && !job->cancelled) SendRead(job, slot.offset + n, slot.length - n);
    if (slot.offset == st.delivered)
      in_order = data;
    else
      st.held.emplace(slot.offset, std::vector<unsigned char>(data, data + n));
  }
  SendReadRequestPacket(job);
  if (in_order != nullptr) {
    st.delivered += n;
    DeliverBlock(job, in_order, n);
    // Held blocks stay sorted by offset; the front is the next byte the host is owed.
    while (job->state == SFTP_JOB_READING && !st.held.empty() &&
           st.held.begin()->first == st.delivered) {
      const std::vector<unsigned char> block = std::move(st.held.begin()->second);
      st.held.erase(st.held.begin());
      const unsigned size = static_cast<unsigned>(block.size());
      st.delivered += size;
      DeliverBlock(job, block.data(), size);
    }
  }
  if (job->state == SFTP_JOB_READING && ReadingOver(st))
    EndReading(job, SSH_FX_EOF, DrawRequestId());
}

void CSftpSubsystem::SendRead(CSftpJob* job, unsigned long long offset, unsigned length) {
  const unsigned id = DrawRequestId();
  packet_start(SSH_FXP_READ);
  packet_put_uint32(id);
  packet_put_handle(job->handle);
  packet_put_uint64(offset);
  packet_put_uint32(length);
  packet_send();
  job->state = SFTP_JOB_READING;
  AddRequest(context->requests, id, job, SSH_FXP_READ);
  StateOf(job).reads.push_back(ReadSlot{id, offset, length});
}

void CSftpSubsystem::EndReading(CSftpJob* job, unsigned status, unsigned id) {
  job->status = status;
  job->state = SFTP_JOB_CLOSING;
  SendHandleRequest(SSH_FXP_CLOSE, id, job);
  AddRequest(context->requests, id, job, SSH_FXP_CLOSE);
}

void CSftpSubsystem::DeliverBlock(CSftpJob* job, const unsigned char* data, unsigned n) {
  CSftpBuffer first;
  CSftpBuffer second;
  CSftpWriteFileEvent event;
  event.transfer = job;
  event.raw_length = n;
  event.data = data;
  event.length = n;
  if (job->data_type == SFTP_DATATYPE_TEXT)
    event.data = TranslateNewlines(SFTP_DIRECTION_DOWNLOAD, context->version,
                                   context->server_newline, data, n, &event.length, first,
                                   second, &job->newline_carry);
  if (NotifyListener(context->listener, job, &event)) return;
  // The host stopped the transfer: close the file unless a CLOSE is already out, and tell the
  // host nothing more.
  job->notify = false;
  if (job->state == SFTP_JOB_CLOSING) return;
  const unsigned id = DrawRequestId();
  job->state = SFTP_JOB_CLOSING;
  SendHandleRequest(SSH_FXP_CLOSE, id, job);
  AddRequest(context->requests, id, job, SSH_FXP_CLOSE);
}

void CSftpSubsystem::EndDownload(CSftpJob* job, int result) {
  // Line-end bytes held back for a pair that never completed are file data: hand them over.
  const std::string held = job->newline_carry.Take();
  if (!held.empty()) {
    CSftpWriteFileEvent tail;
    tail.transfer = job;
    tail.data = reinterpret_cast<const unsigned char*>(held.data());
    tail.length = static_cast<unsigned>(held.size());
    if (!NotifyListener(context->listener, job, &tail)) job->notify = false;
  }
  CSftpWriteFileEvent event;
  event.result = result;
  event.finished = true;
  event.transfer = job;
  NotifyListener(context->listener, job, &event);
  FinishJob(context, job);
}
