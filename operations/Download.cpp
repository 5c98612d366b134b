// Download pipeline: OPEN, a window of READs, block events in file order, CLOSE. The window is
// the protocol's, or the host's wide one: READs of its block size, refilled one for one.
#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "SftpAttrCodec.h"
#include "SftpCore.h"

namespace download {
namespace {

constexpr unsigned kBlockSize = 32768;
constexpr unsigned long long kNoEnd = std::numeric_limits<unsigned long long>::max();

// How far reading runs ahead: at most `requests` READs of `block` bytes out, none asking more
// than `requests` blocks above the lowest READ still out; READs go in batches of `batch`, each
// only when it fits.
struct Window {
  unsigned requests;
  unsigned batch;
  unsigned block;
};
// Offsets are kept: READs are pipelined and their blocks put back in file order.
constexpr Window kPipelined{31, 16, kBlockSize};
// With SSH_FXF_TEXT a server may ignore offsets and hand out the next bytes of its stream, or
// keep them and answer short; nothing tells the two apart. One READ at a time, at the raw bytes
// received so far, reads the same file from either.
constexpr Window kSerial{1, 1, kBlockSize};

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

void SendRead(CSftpContext& c, CSftpJob* job, unsigned long long offset, unsigned length) {
  const unsigned id = DrawRequestId(c);
  SendRequest(c, job, SSH_FXP_READ, id, SFTP_JOB_READING, [&](CSftpBuffer& out) {
    PutHandle(out, job->handle);
    out.PutUint64(offset);
    out.PutUint32(length);
  });
  StateOf(job).reads.push_back(ReadSlot{id, offset, length});
}

// As many batches of READs as fit in the window; a cancelled download closes instead.
void SendReads(CSftpContext& c, CSftpJob* job) {
  if (job->cancelled) return SendClose(c, job, DrawRequestId(c), SFTP_STATUS_CANCELLED);
  DownloadState& st = StateOf(job);
  const Window& w = st.window;
  if (job->outstanding + w.batch > w.requests) return;
  const unsigned count = (w.requests - job->outstanding) / w.batch * w.batch;
  // Nothing is asked for more than a window above the lowest READ still out: that bounds what
  // a server answering out of order can make us hold.
  unsigned long long lowest = job->request_offset;
  for (const ReadSlot& r : st.reads) lowest = std::min(lowest, r.offset);
  for (unsigned i = 0; i < count; ++i) {
    if (job->request_offset >= st.end ||
        job->request_offset - lowest > (w.requests - 1ull) * w.block)
      break;
    // Offsets are 64 bits wide: the next READ would wrap round to the start of the file, so
    // the file ends here.
    if (job->request_offset > kNoEnd - w.block) {
      st.end = job->request_offset;
      break;
    }
    SendRead(c, job, job->request_offset, w.block);
    job->request_offset += w.block;
  }
}

// Line-end bytes held back for a pair that never completed are file data: they go to the host
// before the final event.
void Finish(CSftpContext& c, CSftpJob* job, int result) {
  const std::string held = job->newline_carry.Take();
  if (!held.empty()) {
    CSftpWriteFileEvent tail;
    tail.transfer = job;
    tail.data = reinterpret_cast<const unsigned char*>(held.data());
    tail.length = static_cast<unsigned>(held.size());
    if (!NotifyListener(c.listener, job, &tail)) job->notify = false;
  }
  CSftpWriteFileEvent event;
  event.result = result;
  event.finished = true;
  event.transfer = job;
  FinishWith(c, job, event);
}

// One block event; data is valid only for the call. A refusal silences the job and closes it.
void Deliver(CSftpContext& c, CSftpJob* job, const unsigned char* data, unsigned n) {
  CSftpBuffer first;
  CSftpBuffer second;
  CSftpWriteFileEvent event;
  event.transfer = job;
  event.raw_length = n;
  event.data = data;
  event.length = n;
  if (job->data_type == SFTP_DATATYPE_TEXT)
    event.data = TranslateNewlines(SFTP_DIRECTION_DOWNLOAD, c.version, c.server_newline, data, n,
                                   &event.length, first, second, &job->newline_carry);
  if (NotifyListener(c.listener, job, &event)) return;
  // The host stopped the transfer: close the file unless a CLOSE is already out, and tell the
  // host nothing more.
  job->notify = false;
  if (job->state != SFTP_JOB_CLOSING) SendClose(c, job, DrawRequestId(c), SFTP_STATUS_REFUSED);
}

// Only the OPEN is answered by a HANDLE.
void Handle(CSftpContext& c, CSftpJob* job, const CSftpReply& reply, unsigned id) {
  KeepHandle(job, reply.handle);
  SendReads(c, job);
  // A start at the top of the offset range leaves nothing to read.
  if (job->state == SFTP_JOB_OPENING) SendClose(c, job, id, SSH_FX_EOF);
}

void Data(CSftpContext& c, CSftpJob* job, const CSftpReply& reply) {
  const auto* data = reinterpret_cast<const unsigned char*>(reply.data.data());
  const unsigned n = static_cast<unsigned>(reply.data.size());
  if (job->state == SFTP_JOB_CLOSING)
    // A block that crossed our CLOSE: the transfer ends here, its bytes unused.
    return Finish(c, job, StatusToResult(job->action, job->status));
  if (job->state != SFTP_JOB_READING) return;
  DownloadState& st = StateOf(job);
  ReadSlot slot{};
  if (!TakeRead(st, reply.id, &slot)) return;
  const unsigned char* in_order = nullptr;  // the block, when it is the next the host is owed
  if (slot.offset >= st.end) {
    // Past the end of file: the file ends there, whatever the server sent.
  } else if (n == 0 || n > slot.length) {
    return SendClose(c, job, DrawRequestId(c), SSH_FX_FAILURE);  // not what we asked for
  } else {
    // A short block is not the end of the file: ask for the rest under a new id.
    if (n < slot.length && !job->cancelled) SendRead(c, job, slot.offset + n, slot.length - n);
    if (slot.offset == st.delivered)
      in_order = data;
    else
      st.held.emplace(slot.offset, std::vector<unsigned char>(data, data + n));
  }
  SendReads(c, job);
  if (in_order != nullptr) {
    st.delivered += n;
    Deliver(c, job, in_order, n);
    // Held blocks stay sorted by offset; the front is the next byte the host is owed.
    while (job->state == SFTP_JOB_READING && !st.held.empty() &&
           st.held.begin()->first == st.delivered) {
      const std::vector<unsigned char> block = std::move(st.held.begin()->second);
      st.held.erase(st.held.begin());
      const unsigned size = static_cast<unsigned>(block.size());
      st.delivered += size;
      Deliver(c, job, block.data(), size);
    }
  }
  if (job->state == SFTP_JOB_READING && ReadingOver(st))
    SendClose(c, job, DrawRequestId(c), SSH_FX_EOF);
}

void Status(CSftpContext& c, CSftpJob* job, const CSftpReply& reply, unsigned id) {
  switch (job->state) {
    case SFTP_JOB_OPENING:
      return Finish(c, job, SFTP_RESULT_OPEN_FAILED);
    case SFTP_JOB_READING:
      break;
    case SFTP_JOB_CLOSING:
      // Replies to READs still out and to the CLOSE carry nothing we keep.
      if (job->outstanding > 0 && !job->cancelled) return;
      return Finish(c, job, StatusToResult(job->action, job->status));
    default:
      return;
  }
  // SSH_FX_OK does not answer a READ: the bytes it stands for never came.
  const unsigned code = reply.code == SSH_FX_OK ? SSH_FX_FAILURE : reply.code;
  DownloadState& st = StateOf(job);
  ReadSlot slot{};
  if (!TakeRead(st, reply.id, &slot)) return;
  if (slot.offset >= st.end) {
    // The file ends below this READ: its answer, whatever it is, says nothing new.
  } else if (code == SSH_FX_EOF) {
    st.end = slot.offset;
    st.held.erase(st.held.lower_bound(st.end), st.held.end());
  } else {
    return SendClose(c, job, id, code);
  }
  if (ReadingOver(st)) SendClose(c, job, id, SSH_FX_EOF);
}
}  // namespace
}  // namespace download

const CSftpFamily kDownload{download::Status, download::Handle, IgnoreAnswer, download::Data,
                            IgnoreReply, IgnoreReply};

void* CSftpSubsystem::ReceiveFile(const char* path, unsigned long long offset,
                                  SFTP_DATATYPE type) {
  CSftpContext& c = *context;
  const unsigned id = DrawRequestId(c);
  CSftpJob* job = CreateJob(&c, SFTP_ACTION_RECEIVE_FILE, path, nullptr);
  job->request_offset = offset;
  job->data_type = type;
  auto state = std::make_unique<download::DownloadState>();
  state->delivered = offset;
  const bool server_text = type == SFTP_DATATYPE_TEXT && c.version >= 4;
  const CSftpWindow window = WindowOf(c);
  if (server_text) {
    state->window = download::kSerial;
  } else if (window.wide) {
    // Refilled one for one; the largest DATA reply asked for must get through the framing.
    const unsigned block = ReadBlock(c, window.block);
    state->window = download::Window{window.requests, 1, block};
    c.max_in_packet = std::max(c.max_in_packet, block + 9);
  }
  job->extra = std::move(state);
  SendRequest(c, job, SSH_FXP_OPEN, id, SFTP_JOB_OPENING, [&](CSftpBuffer& out) {
    out.PutString(job->path.GetText());
    out.PutUint32(server_text ? SSH_FXF_READ | SSH_FXF_TEXT : SSH_FXF_READ);
    EncodeAttr(out, c.version, CSftpAttr());
  });
  return job;
}

void CSftpSubsystem::SendReadRequestPacket(CSftpJob* job) { download::SendReads(*context, job); }
