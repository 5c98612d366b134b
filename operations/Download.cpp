// Download pipeline: OPEN, a window of READs, block events in file order, CLOSE. The window is
// the protocol's, or the host's wide one: READs of its block size, refilled one for one. Asked
// to, it learns the file's size from an FSTAT of the handle sent before the first READs. A size
// told (by the host's hint or the FSTAT) keeps the READs below it and one block past it.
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
  // Where reading stops: the end of a range the host asked for, lowered to the lowest READ
  // offset answered with SSH_FX_EOF. No READ asks for a byte at or past it.
  unsigned long long end = kNoEnd;
  // The file's size as told before its bytes came: READs cover the bytes below it and one block
  // from it, which notices a file that grew. Bytes past it drop it, and reading goes on as for a
  // file of unknown size. kNoEnd: nothing told.
  unsigned long long hint = kNoEnd;
  // Under a wide window, while neither a range's end nor a hint says where the file ends, at
  // most ramp READs are out: 2 at first, one more for each block that comes whole, up to the
  // window, which doubles them each round trip. A file is asked for no more blocks past its end
  // than came in the last round trip, not a window of them. 0: the window from the start. A
  // server that answers below our block size answers short each time: a block as long as the
  // last short one (short_length) counts as whole.
  unsigned ramp = 0;
  unsigned short_length = 0;

  // SFTP_RECEIVE_FILE_SIZE. While the FSTAT is out (size_asked, under size_id) a CLOSE waits
  // for its answer (close_waits): the handle it names stays open, and no reply can come for a
  // job that has ended.
  bool want_size = false;
  bool size_asked = false;
  unsigned size_id = 0;
  bool close_waits = false;
  bool size_known = false;
  unsigned long long size = 0;
};

DownloadState& StateOf(CSftpJob* job) { return static_cast<DownloadState&>(*job->extra); }

// Records the status the transfer ends with and closes the file under id; while the FSTAT is
// out the CLOSE waits, the job closing all the same: replies to READs are dropped meanwhile.
void Close(CSftpContext& c, CSftpJob* job, unsigned id, unsigned status) {
  DownloadState& st = StateOf(job);
  if (!st.size_asked) return SendClose(c, job, id, status);
  job->status = status;
  job->state = SFTP_JOB_CLOSING;
  st.close_waits = true;
}

// The transfer ends for a reason of the engine's own, which the final event tells.
void Stop(CSftpContext& c, CSftpJob* job, unsigned id, unsigned status, const char* reason) {
  KeepEngineStatus(job, status, reason);
  Close(c, job, id, status);
}

void SetEventFields(CSftpJob* job, CSftpWriteFileEvent& event) {
  const DownloadState& st = StateOf(job);
  event.transfer = job;
  event.request = job;
  event.file_size_known = st.size_known;
  event.file_size = st.size;  // 0 while unknown
}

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

// A size told for the file. Bytes already in past it show a file that grew: it says nothing then.
void Hint(DownloadState& st, unsigned long long size) {
  unsigned long long seen = st.delivered;
  if (!st.held.empty()) seen = st.held.rbegin()->first + st.held.rbegin()->second.size();
  if (seen <= size) st.hint = size;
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
  if (job->cancelled) return Stop(c, job, DrawRequestId(c), SFTP_STATUS_CANCELLED, "cancelled");
  DownloadState& st = StateOf(job);
  const Window& w = st.window;
  const bool unknown_end = st.end == kNoEnd && st.hint == kNoEnd;
  const unsigned requests =
      st.ramp != 0 && unknown_end ? std::min(st.ramp, w.requests) : w.requests;
  // The FSTAT takes no room in the window: the READs go as they would without it.
  const unsigned reads_out = job->outstanding - (st.size_asked ? 1u : 0u);
  if (reads_out + w.batch > requests) return;
  const unsigned count = (requests - reads_out) / w.batch * w.batch;
  // Nothing is asked for more than a window above the lowest READ still out: that bounds what
  // a server answering out of order can make us hold.
  unsigned long long lowest = job->request_offset;
  for (const ReadSlot& r : st.reads) lowest = std::min(lowest, r.offset);
  for (unsigned i = 0; i < count; ++i) {
    if (job->request_offset >= st.end || job->request_offset > st.hint ||
        job->request_offset - lowest > (w.requests - 1ull) * w.block)
      break;
    // Offsets are 64 bits wide: the next READ would wrap round to the start of the file, so
    // the file ends here.
    if (job->request_offset > kNoEnd - w.block) {
      st.end = job->request_offset;
      break;
    }
    // The last READ of a range is cut to its end, the last below a hint to the hint; the READ
    // at the hint is a whole block.
    unsigned long long length = std::min<unsigned long long>(w.block, st.end - job->request_offset);
    if (job->request_offset < st.hint) length = std::min(length, st.hint - job->request_offset);
    SendRead(c, job, job->request_offset, static_cast<unsigned>(length));
    job->request_offset += length;
  }
}

// Line-end bytes held back for a pair that never completed are file data: they go to the host
// before the final event.
void Finish(CSftpContext& c, CSftpJob* job, int result) {
  const std::string held = job->newlines.Take();
  if (!held.empty()) {
    CSftpWriteFileEvent tail;
    SetEventFields(job, tail);
    tail.data = reinterpret_cast<const unsigned char*>(held.data());
    tail.length = static_cast<unsigned>(held.size());
    if (!NotifyListener(c, job, &tail)) job->notify = false;
  }
  CSftpWriteFileEvent event;
  SetEventFields(job, event);
  event.result = result;
  event.finished = true;
  // A download that reached the end of the file has no status to tell; a failed one, what
  // decided it, the engine's own reasons as SSH_FX_FAILURE.
  if (result != SFTP_RESULT_OK) {
    FillStatus(job, event.status);
  }
  FinishWith(c, job, event);
}

// One block event; data is valid only for the call. A refusal silences the job and closes it.
void Deliver(CSftpContext& c, CSftpJob* job, const unsigned char* data, unsigned n) {
  CSftpWriteFileEvent event;
  SetEventFields(job, event);
  event.raw_length = n;
  event.data = data;
  event.length = n;
  if (job->data_type == SFTP_DATATYPE_TEXT)
    event.data = job->newlines.Translate(SFTP_DIRECTION_DOWNLOAD, c.version, c.server_newline,
                                         data, n, &event.length);
  if (NotifyListener(c, job, &event)) return;
  // The host stopped the transfer: close the file unless a CLOSE is already out, and tell the
  // host nothing more.
  job->notify = false;
  if (job->state != SFTP_JOB_CLOSING)
    Stop(c, job, DrawRequestId(c), SFTP_STATUS_REFUSED, "refused by the host");
}

// Only the OPEN is answered by a HANDLE. The FSTAT takes the id drawn on its arrival, so that
// the READs carry the ids they have without it.
void Handle(CSftpContext& c, CSftpJob* job, const CSftpReply& reply, unsigned id) {
  KeepHandle(job, reply.handle);
  DownloadState& st = StateOf(job);
  if (st.want_size && !job->cancelled) {
    SendRequest(c, job, SSH_FXP_FSTAT, id, SFTP_JOB_OPENING, [&](CSftpBuffer& out) {
      PutHandle(out, job->handle);
      if (c.version >= 4) out.PutUint32(SSH_FILEXFER_ATTR_SIZE);
    });
    st.size_asked = true;
    st.size_id = id;
  }
  SendReads(c, job);
  // A start at the top of the offset range leaves nothing to read. (With the FSTAT out under
  // id, the CLOSE waits and draws its own.)
  if (job->state == SFTP_JOB_OPENING) Close(c, job, id, SSH_FX_EOF);
}

// The FSTAT is answered: a CLOSE that waited for it goes now.
void SizeAnswered(CSftpContext& c, CSftpJob* job, unsigned id) {
  DownloadState& st = StateOf(job);
  st.size_asked = false;
  if (st.close_waits) {
    st.close_waits = false;
    SendClose(c, job, id, job->status);
  }
}

// Only the FSTAT is answered by ATTRS. A record without a size, or cut short, leaves it unknown.
void Attrs(CSftpContext& c, CSftpJob* job, const CSftpReply& reply) {
  if (job->state != SFTP_JOB_READING && job->state != SFTP_JOB_CLOSING) return;
  DownloadState& st = StateOf(job);
  if (!st.size_asked || reply.id != st.size_id) return;
  if (reply.whole && (reply.attrs.flags & SSH_FILEXFER_ATTR_SIZE) != 0) {
    st.size_known = true;
    st.size = reply.attrs.size;
    Hint(st, st.size);
  }
  SizeAnswered(c, job, DrawRequestId(c));
  // A ramp the size ended may widen to the window.
  if (job->state == SFTP_JOB_READING && !job->cancelled) SendReads(c, job);
}

void Data(CSftpContext& c, CSftpJob* job, const CSftpReply& reply) {
  const auto* data = reinterpret_cast<const unsigned char*>(reply.data.data());
  unsigned n = static_cast<unsigned>(reply.data.size());
  if (job->state == SFTP_JOB_CLOSING) {
    // A block that crossed our CLOSE: the transfer ends here, its bytes unused. Before the CLOSE
    // has gone, it is only dropped.
    if (StateOf(job).close_waits) return;
    return Finish(c, job, StatusToResult(job->action, job->status));
  }
  if (job->state != SFTP_JOB_READING) return;
  DownloadState& st = StateOf(job);
  ReadSlot slot{};
  if (!TakeRead(st, reply.id, &slot)) return;
  const unsigned char* in_order = nullptr;  // the block, when it is the next the host is owed
  if (slot.offset >= st.end) {
    // Past the end of file: the file ends there, whatever the server sent.
  } else if (n == 0 || n > slot.length) {
    return Stop(c, job, DrawRequestId(c), SSH_FX_FAILURE,
                "the server's data does not answer the read");  // not what we asked for
  } else {
    // A short block is not the end of the file: ask for the rest under a new id, up to the end.
    const unsigned long long got = slot.offset + n;
    if (got > st.hint) st.hint = kNoEnd;  // the file grew
    if (st.ramp != 0) {
      if (n == slot.length || n == st.short_length)
        st.ramp = std::min(st.ramp + 1, st.window.requests);
      else
        st.short_length = n;
    }
    if (n < slot.length && got < st.end && !job->cancelled)
      SendRead(c, job, got,
               static_cast<unsigned>(std::min<unsigned long long>(slot.length - n, st.end - got)));
    // The end may have been lowered under a READ already out: bytes past it are not ours.
    n = static_cast<unsigned>(std::min<unsigned long long>(n, st.end - slot.offset));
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
    Close(c, job, DrawRequestId(c), SSH_FX_EOF);
}

void Status(CSftpContext& c, CSftpJob* job, const CSftpReply& reply, unsigned id) {
  switch (job->state) {
    case SFTP_JOB_OPENING:
      // SSH_FX_OK gave no handle either: nothing can be read.
      if (reply.code == SSH_FX_OK)
        KeepEngineStatus(job, SSH_FX_FAILURE, "the server answered the open with no handle");
      else
        KeepStatus(job, reply);
      return Finish(c, job, SFTP_RESULT_OPEN_FAILED);
    case SFTP_JOB_READING:
    case SFTP_JOB_CLOSING:
      break;
    default:
      return;
  }
  DownloadState& st = StateOf(job);
  // A failed FSTAT, or a reply it cannot have, leaves the size unknown; the download goes on.
  if (st.size_asked && reply.id == st.size_id) return SizeAnswered(c, job, id);
  if (job->state == SFTP_JOB_CLOSING) {
    // Replies to READs still out and to the CLOSE carry nothing we keep.
    if (st.close_waits || (job->outstanding > 0 && !job->cancelled)) return;
    return Finish(c, job, StatusToResult(job->action, job->status));
  }
  ReadSlot slot{};
  if (!TakeRead(st, reply.id, &slot)) return;
  if (slot.offset >= st.end) {
    // The file ends below this READ: its answer, whatever it is, says nothing new.
  } else if (reply.code == SSH_FX_OK) {
    // SSH_FX_OK does not answer a READ: the bytes it stands for never came.
    return Stop(c, job, id, SSH_FX_FAILURE, "the server answered a read with no data");
  } else if (reply.code == SSH_FX_EOF) {
    st.end = slot.offset;
    st.held.erase(st.held.lower_bound(st.end), st.held.end());
  } else {
    KeepStatus(job, reply);
    return Close(c, job, id, reply.code);
  }
  if (ReadingOver(st)) Close(c, job, id, SSH_FX_EOF);
}
}  // namespace
}  // namespace download

const CSftpFamily kDownload{download::Status, download::Handle, IgnoreAnswer, download::Data,
                            download::Attrs, IgnoreReply, CancelByReplies};

namespace download {
namespace {
void* Start(CSftpContext& c, const char* path, unsigned long long offset, SFTP_DATATYPE type,
            bool want_size, unsigned long long end = kNoEnd) {
  if (!Usable(c, path)) return nullptr;
  const unsigned id = DrawRequestId(c);
  CSftpJob* job = CreateJob(&c, SFTP_ACTION_RECEIVE_FILE, path, nullptr);
  job->request_offset = offset;
  job->data_type = type;
  auto state = std::make_unique<DownloadState>();
  state->delivered = offset;
  state->want_size = want_size;
  state->end = end;
  const bool server_text = type == SFTP_DATATYPE_TEXT && c.version >= 4;
  const CSftpWindow window = WindowOf(c);
  if (server_text) {
    state->window = kSerial;
  } else if (window.wide) {
    // Refilled one for one; the largest DATA reply asked for must get through the framing.
    const unsigned block = ReadBlock(c, window.block);
    state->window = Window{window.requests, 1, block};
    state->ramp = 2;
    c.max_in_packet = std::max(c.max_in_packet, block + 9);
  }
  job->extra = std::move(state);
  SendRequest(c, job, SSH_FXP_OPEN, id, SFTP_JOB_OPENING, [&](CSftpBuffer& out) {
    out.PutString(job->path.GetText());
    out.PutUint32(server_text ? SSH_FXF_READ | SSH_FXF_TEXT : SSH_FXF_READ);
    EncodeAttr(out, c.version, CSftpAttr());
  });
  return Started(c, job);
}

// What the named starts take: the exchange done, the server's limits in when they were asked
// for, and no option but the file's size.
bool Takes(const CSftpContext& c, unsigned options) {
  return Exchanged(c) && (options & ~unsigned{SFTP_RECEIVE_FILE_SIZE}) == 0;
}
}  // namespace
}  // namespace download

void FinishDownload(CSftpContext& c, CSftpJob* job, int result) {
  download::Finish(c, job, result);
}

void* CSftpSubsystem::ReceiveFile(const char* path, unsigned long long offset,
                                  SFTP_DATATYPE type) {
  return download::Start(*context, path, offset, type, false);
}

void* CSftpSubsystem::ReceiveFile(const char* path, unsigned long long offset, SFTP_DATATYPE type,
                                  unsigned int options) {
  if (!download::Takes(*context, options)) return nullptr;
  return download::Start(*context, path, offset, type, (options & SFTP_RECEIVE_FILE_SIZE) != 0);
}

void* CSftpSubsystem::ReceiveFileRange(const char* path, unsigned long long offset,
                                       unsigned long long length, SFTP_DATATYPE type,
                                       unsigned int options) {
  // Text changes the byte count, so a range of the file has no place in what the host gets.
  if (type != SFTP_DATATYPE_BINARY || !download::Takes(*context, options)) return nullptr;
  const unsigned long long end =
      length > download::kNoEnd - offset ? download::kNoEnd : offset + length;
  return download::Start(*context, path, offset, type, (options & SFTP_RECEIVE_FILE_SIZE) != 0,
                         end);
}

unsigned char CSftpSubsystem::LimitReceive(void* transfer, unsigned long long end) {
  CSftpJob* job = FindJob(*context, transfer);
  if (job == nullptr || job->action != SFTP_ACTION_RECEIVE_FILE ||
      job->data_type != SFTP_DATATYPE_BINARY ||
      (job->state != SFTP_JOB_OPENING && job->state != SFTP_JOB_READING))
    return 0;
  download::DownloadState& st = download::StateOf(job);
  end = std::max(end, st.delivered);
  if (end >= st.end) return 1;
  st.end = end;
  // What arrived ahead of a gap is kept only below the end. Every READ out has its reply still
  // to come, and the reply that leaves nothing below the end closes the file.
  st.held.erase(st.held.lower_bound(end), st.held.end());
  if (!st.held.empty()) {
    auto& [offset, block] = *st.held.rbegin();
    if (offset + block.size() > end) block.resize(static_cast<size_t>(end - offset));
  }
  return 1;
}

unsigned char CSftpSubsystem::HintReceiveSize(void* transfer, unsigned long long size) {
  CSftpJob* job = FindJob(*context, transfer);
  if (job == nullptr || job->action != SFTP_ACTION_RECEIVE_FILE ||
      job->data_type != SFTP_DATATYPE_BINARY || job->state != SFTP_JOB_OPENING)
    return 0;
  download::Hint(download::StateOf(job), size);
  return 1;
}

void CSftpSubsystem::SendReadRequestPacket(CSftpJob* job) { download::SendReads(*context, job); }
