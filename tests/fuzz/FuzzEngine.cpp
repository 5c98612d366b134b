// Fuzz target: one engine through the version exchange and a mix of operations chosen by the
// input. In the raw mode the rest of the input goes to InputData as server bytes in
// pseudo-random splits. In the scripted mode it steers a server that keeps a file in memory and
// answers what the engine asks, in an order, with short reads, failed requests, listings with
// extended attributes or cut off, duplicates, stray replies, oversized packets and a packet that
// breaks the stream as the input says, announcing a newline the input picks; the host then also
// checks that every operation ended with the right result (a failure of the engine's when the
// stream broke, and nothing sent after), every file or range arrived whole and every listing
// told what was sent. Host calls whose request is longer than the server takes must send
// nothing.
//
// The host answers upload data requests and, when the input asks for a hostile host, refuses,
// aborts, cancels, hands over odd lengths and starts operations from inside its events. Besides
// the sanitizers it checks what a host relies on: every packet is well framed and carries a
// fresh request id, every text and block of an event can be read, no event comes for a transfer
// that has ended or that the host stopped, nothing comes from the engine's destruction, and the
// request table agrees with the jobs after every call.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <unordered_map>
#include <vector>

#include "FuzzInput.h"
#include "SftpContext.h"
#include "SftpSubsystem.h"

namespace {

using namespace fuzz;

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

class Engine : public CSftpSubsystem {
public:
  using CSftpSubsystem::CSftpSubsystem;
  CSftpContext& ctx() { return *context; }
};

using Bytes = std::vector<std::uint8_t>;

unsigned Be32(const std::uint8_t* p) {
  return (unsigned(p[0]) << 24) | (unsigned(p[1]) << 16) | (unsigned(p[2]) << 8) | unsigned(p[3]);
}

const std::string kLongPath = "/" + std::string(300, 'p');
const char* const kPaths[] = {"/d", "/", "", kLongPath.c_str()};
const unsigned long long kOffsets[] = {0,           0,           1000,
                                       32767,       0xFFFFFFFFULL, 0x100000005ULL,
                                       0xFFFFFFFFFFFF0000ULL, 0xFFFFFFFFFFFFFFFFULL};
const unsigned kUploadSizes[] = {0, 100, 32768 + 100, 33 * 32768 + 7};  // the last needs a refill
const unsigned kFileSizes[] = {0, 1, 100, 32767, 32768, 32769, 3 * 32768 + 3, 33 * 32768 + 11};

// The host's transfer window, by the top three bits of the seed: mostly the protocol's.
struct WindowSetting {
  unsigned block, requests;
};
constexpr WindowSetting kWindows[] = {{0, 0}, {0, 0}, {0, 0}, {0, 0},
                                      {0, 0}, {8192, 3}, {65536, 64}, {262144, 0}};
// What the scripted server tells when it offers limits@openssh.com.
constexpr unsigned kServerMaxLength = 100000;
constexpr unsigned kOwnStorage = 70000;  // host storage for chunks it hands over itself
constexpr unsigned kMaxPacket = 262144;
constexpr unsigned kAttrExtended = 0x80000000;  // extended name and data pairs follow

// Local and remote file contents: text with CR LF, lone CR and lone LF.
const std::string& Pattern() {
  static const std::string bytes = [] {
    std::string b(2 * kOwnStorage, '\0');
    const char kText[] = "line\r\nx\ry\nzz\r\r\n\n";
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = kText[i % (sizeof kText - 1)];
    for (std::size_t i = 0; i < b.size(); i += 97) b[i] = static_cast<char>(i >> 7);
    return b;
  }();
  return bytes;
}

std::string Replace(const std::string& s, const std::string& from, const std::string& to) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t hit; (hit = s.find(from, at)) != std::string::npos; at = hit + from.size())
    out.append(s, at, hit - at).append(to);
  return out.append(s, at, std::string::npos);
}

// File handles: the bytes of a file opened for reading and writing are those of their offsets,
// whatever order the server takes writes in, so that every read can be checked byte for byte.
char FileByte(unsigned long long offset) {
  return static_cast<char>((offset * 0x9E3779B1ULL) >> 13);
}
std::string FileBytes(unsigned long long offset, std::size_t n) {
  std::string bytes(n, '\0');
  for (std::size_t i = 0; i < n; ++i) bytes[i] = FileByte(offset + i);
  return bytes;
}
const unsigned kFileLengths[] = {1, 100, 1000, 32768, 40000, 100000, 300000, 7};

// A request on the file handle, as the host asked it.
struct FileAsk {
  int action;
  unsigned long long offset;
  unsigned length;
};

// What the host knows of one transfer, for the checks of the scripted mode.
struct Transfer {
  bool download = true;
  SFTP_DATATYPE type = SFTP_DATATYPE_BINARY;
  unsigned long long offset = 0;
  std::string handle;      // the server's handle for it, from the id of its OPEN
  std::string bytes;       // received, or handed over
  bool stopped = false;    // the host refused a block or aborted
  bool cancelled = false;
  bool overlong = false;   // the host claimed more than the data area holds
  // Each text chunk the host handed over: its length and its CR LF pairs, to tell once the
  // newline is known (its data requests may come before the version event) whether it converts
  // to more than a WRITE packet holds.
  std::vector<std::pair<unsigned, unsigned long long>> chunks;
  unsigned finals = 0;
  int result = -1;
  // Where the host lowered a binary download's end (LimitReceive): nothing past it arrives.
  unsigned long long limit = ~0ULL;
  bool sized = false;  // SFTP_RECEIVE_FILE_SIZE: the size, once told, in every later event
  bool size_known = false;
  unsigned long long size = 0;
  bool broken = false;  // ended by the break of the stream
};

struct Host : CSftpSubsystemListener {
  Engine* engine = nullptr;
  Rng rng{0};
  bool hostile = false;
  bool scripted = false;
  bool options = false;  // transfers with the size and fsync options
  // Size hints for the binary downloads, from a stream of their own; the scripted server's file
  // size, which they are near, often wrongly.
  Rng hints{0};
  unsigned long long file_size = 0;
  bool closing = false;  // the engine is being destroyed
  unsigned depth = 0;    // operations started from inside events, nested
  unsigned started_inside = 0;
  std::set<unsigned> sent_ids;
  // Transfers the host was told have ended, or that it stopped itself: no event may name them.
  std::set<const void*> ended;
  std::vector<void*> handles;  // every transfer handle returned, for CancelTransfer
  std::deque<Transfer> transfers;  // a deque: records stay put while events start transfers
  std::map<const void*, std::size_t> current;  // live transfer handle to its record
  std::map<void*, unsigned long long> upload_left;  // bytes of the local file not yet handed over
  std::vector<unsigned char> own = std::vector<unsigned char>(kOwnStorage);
  std::string scratch;
  std::vector<Bytes> requests;  // scripted mode: requests the server has not answered
  unsigned last_open_id = 0;
  unsigned started[kKinds] = {};
  unsigned completed[kKinds] = {};
  unsigned failed = 0;  // operations other than transfers and listings that did not end with 0
  std::multiset<std::string> listed;  // names of every listing entry reported
  std::multiset<int> list_results;
  // From the version event: the negotiated version and the newline the engine uses.
  unsigned version = 0;
  std::string newline = "\r\n";
  bool newline_ignored = false;
  unsigned version_events = 0;
  unsigned long long max_packet = 0;  // the server's max-packet-length, 0 when not told
  // The scripted server broke the stream: every request still out fails, and nothing is sent.
  bool broken = false;
  unsigned packets_out = 0;

  // SFTPENGINE_FUZZ_TRACE set: every packet and event on standard error, to study a finding.
  const bool trace = std::getenv("SFTPENGINE_FUZZ_TRACE") != nullptr;

  void OutputData(const unsigned char* d, unsigned int n) override {
    if (trace) {
      std::fprintf(stderr, "out type %u id %u:", d[4], n >= 9 ? Be32(d + 5) : 0);
      for (unsigned i = 9; i < n && i < 40; ++i) std::fprintf(stderr, " %02x", d[i]);
      std::fprintf(stderr, "%s\n", n > 40 ? " ..." : "");
    }
    Check(!closing, "packet sent by the engine's destruction");
    // The script marks the break before the engine reads it: the events at the start of the
    // input that holds it (cancelled requests ending) may still start requests.
    Check(!engine->ctx().broken, "packet sent on a broken stream");
    ++packets_out;
    Check(n >= 5, "packet shorter than its length field and type");
    // Servers take packets up to 256 KiB (OpenSSH's sftp-server, and this engine itself).
    Check(n - 4 <= kMaxPacket, "packet longer than a server takes");
    Check(Be32(d) == n - 4, "packet length field disagrees with the packet");
    const unsigned type = d[4];
    Check(type == 1 || (type >= 3 && type <= 18) || type == 200,
          "packet of a type a client does not send");
    // Once the script has broken the stream, nothing sent is answered any more.
    if (scripted && !broken) requests.emplace_back(d, d + n);
    if (type == 1) return;  // INIT carries a version, not an id
    Check(n >= 9, "request without an id");
    const unsigned id = Be32(d + 5);
    Check(sent_ids.insert(id).second, "request id sent twice");
    if (type == 3) last_open_id = id;
  }

  void Read(const char* text) {
    if (text != nullptr) scratch.assign(text);
  }
  void Read(const unsigned char* data, unsigned length) {
    if (length == 0) return;
    Check(data != nullptr, "block of nonzero length without data");
    scratch.assign(reinterpret_cast<const char*>(data), length);
  }

  // A transfer named in an event is a job of the engine, and not one that has ended.
  Transfer* Named(void* transfer) {
    Check(ended.count(transfer) == 0, "event of a transfer after its end");
    bool found = false;
    for (const CSftpJobNode* node = engine->ctx().jobs; node != nullptr; node = node->next)
      found = found || node->job == transfer;
    Check(found, "event of a transfer that is not a job of the engine");
    const auto it = current.find(transfer);
    return it == current.end() ? nullptr : &transfers[it->second];
  }
  void Ended(void* transfer, Transfer* t, int result) {
    ended.insert(transfer);
    if (broken) Check(result != SFTP_RESULT_OK, "request ended well on a broken stream");
    if (t == nullptr) return;
    ++t->finals;
    t->result = result;
    t->broken = broken;
  }
  // A transfer's events carry it as their request; its final status says what its result does.
  static void CheckTransferEvent(const CSftpSubsystemEvent* e, void* transfer, bool finished) {
    Check(SftpEventRequest(e) == transfer, "transfer event without its request handle");
    const CSftpStatus* status = SftpEventStatus(e);
    Check(status != nullptr, "transfer event without a status");
    if (!finished) {
      Check(status->code == 0, "status in an event that ends nothing");
      return;
    }
    Check((e->result == SFTP_RESULT_OK) == (status->code == SSH_FX_OK),
          "final status disagrees with the result");
    Check(status->from_server || status->code == SSH_FX_FAILURE || e->result == SFTP_RESULT_OK,
          "the engine's reason with a code of its own");
    Check(status->message != nullptr && status->language != nullptr, "status without its texts");
  }
  void Completed(Kind kind, int result) {
    ++completed[kind];
    if (broken) {
      Check(result != SFTP_RESULT_OK, "request ended well on a broken stream");
      return;
    }
    if (kind == kList)
      list_results.insert(result);  // a listing cut off by the server fails: checked later
    else
      failed += result != SFTP_RESULT_OK;
  }
  void Cancel(void* transfer) {
    if (engine->CancelTransfer(transfer) == 0) return;
    const auto it = current.find(transfer);
    if (it != current.end()) transfers[it->second].cancelled = true;
  }

  // Kind bytes from kFileOps on drive one file handle: the file once its open ended well, its
  // requests out, and where a sequential reader asks next.
  void* file = nullptr;
  bool file_opening = false;
  bool file_closing = false;
  unsigned long long file_next = 0;
  std::map<void*, FileAsk> file_requests;
  unsigned char FileEvent(CSftpSubsystemEvent* e);
  void StartFileOp(std::uint8_t kind, std::uint8_t arg);
  bool CloseOpenFile();

  unsigned char OnSftpEvent(CSftpSubsystemEvent* e) override;
  unsigned char Block(CSftpWriteFileEvent* e);
  unsigned char DataRequest(CSftpReadFileEvent* e, Transfer* t);
  void HandOver(Transfer* t, const unsigned char* bytes, unsigned length);
  void Meddle();
  void Start(std::uint8_t kind, std::uint8_t arg);
  void Hint(void* transfer, const Transfer& t);
  void LateHint(void* transfer);
};

unsigned char Host::OnSftpEvent(CSftpSubsystemEvent* e) {
  if (trace) {
    const CSftpStatus* status = SftpEventStatus(e);
    std::fprintf(stderr, "event action %d result %d%s%s\n", e->action, e->result,
                 status != nullptr && status->message != nullptr ? ": " : "",
                 status != nullptr && status->message != nullptr ? status->message : "");
  }
  Check(!closing, "event raised by the engine's destruction");
  // Once the engine has taken the break in, what ends was ended by the engine, not answered by
  // the server. Before, at the start of the input that holds it, come the reads answered from
  // a read-ahead at their call, with what the server had sent.
  if (broken && engine->ctx().broken) {
    const CSftpStatus* status = SftpEventStatus(e);
    Check(status == nullptr || status->code == SSH_FX_OK || status->from_server == 0,
          "a request on a broken stream ended with the server's status");
  }
  switch (e->action) {
    case SFTP_ACTION_INIT_VERSION: {
      auto* v = static_cast<CSftpInitVersionEvent*>(e);
      Read(v->newline);
      ++version_events;
      if (e->result == SFTP_RESULT_OK) {
        version = v->version;
        newline = v->newline != nullptr && *v->newline != '\0' ? v->newline : "\r\n";
        newline_ignored = v->newline_ignored;
        max_packet = v->max_packet_length;
      }
      return 1;
    }
    case SFTP_ACTION_REAL_PATH:
      Read(static_cast<CSftpRealPathEvent*>(e)->path);
      Completed(kRealPath, e->result);
      break;
    case SFTP_ACTION_CREATE_DIR: Completed(kCreateDir, e->result); break;
    case SFTP_ACTION_REMOVE_DIR: Completed(kRemoveDir, e->result); break;
    case SFTP_ACTION_REMOVE_FILE: Completed(kRemoveFile, e->result); break;
    case SFTP_ACTION_RENAME_FILE: Completed(kRename, e->result); break;
    case SFTP_ACTION_CHANGE_PERMISSION: Completed(kChmod, e->result); break;
    case SFTP_ACTION_LIST_DIRECTORY: {
      auto* l = static_cast<CSftpListDirectoryEvent*>(e);
      Read(l->name);
      Read(l->owner);
      Read(l->group);
      if (l->finished)
        Completed(kList, e->result);
      else
        listed.insert(l->name != nullptr ? l->name : "");
      break;
    }
    case SFTP_ACTION_RECEIVE_FILE:
      return Block(static_cast<CSftpWriteFileEvent*>(e));
    case SFTP_ACTION_SEND_FILE:
    case SFTP_ACTION_SEND_PROGRESS: {
      auto* r = static_cast<CSftpReadFileEvent*>(e);
      Transfer* t = Named(r->transfer);
      if (t != nullptr) CheckTransferEvent(e, r->transfer, r->finished);
      if (r->finished) {
        if (t == nullptr) Completed(kNewFile, e->result);  // a new file ends like an upload
        Ended(r->transfer, t, e->result);
        return 1;
      }
      if (e->action == SFTP_ACTION_SEND_PROGRESS) break;
      Check(t != nullptr && !t->download, "data request of a transfer that is no upload");
      return DataRequest(r, t);
    }
    default:
      if (e->action >= SFTP_ACTION_OPEN_FILE) return FileEvent(e);
      return 1;
  }
  if (hostile && rng.Below(8) == 0) Meddle();
  return 1;
}

// A file request's final event: one for each request out, what a read brings is the file's.
unsigned char Host::FileEvent(CSftpSubsystemEvent* e) {
  void* request = SftpEventRequest(e);
  const CSftpStatus* status = SftpEventStatus(e);
  Check(status != nullptr && status->message != nullptr, "file event without its status");
  const auto it = file_requests.find(request);
  Check(it != file_requests.end(), "event of a file request that is not out");
  const FileAsk ask = it->second;
  file_requests.erase(it);
  Check(ask.action == e->action, "file event of another action");
  if (e->action == SFTP_ACTION_FSTAT || e->action == SFTP_ACTION_FSTATVFS) return 1;
  const auto* f = static_cast<CSftpFileEvent*>(e);
  switch (e->action) {
    case SFTP_ACTION_OPEN_FILE:
      file_opening = false;
      Check((f->file != nullptr) == (e->result == SFTP_RESULT_OK), "open without its file");
      file = f->file;
      file_next = 0;
      break;
    case SFTP_ACTION_READ_AT:
      Check(f->offset == ask.offset, "read at another offset");
      if (e->result != SFTP_RESULT_OK) {
        Check(f->data == nullptr, "failed read with data");
        break;
      }
      if (status->code == SSH_FX_EOF) {
        Check(f->data == nullptr && f->length == 0, "end of file with data");
        break;
      }
      Check(status->code == SSH_FX_OK, "read ended well with a failure's code");
      Check(f->data != nullptr && f->length != 0 && f->length <= ask.length,
            "read of no bytes, or of more than asked");
      Read(f->data, f->length);
      Check(!scripted || scratch == FileBytes(ask.offset, f->length),
            "read bytes are not the file's");
      break;
    case SFTP_ACTION_CLOSE_FILE:
      Check(f->file == file, "close of another file");
      for (const auto& out : file_requests)
        Check(out.second.action == SFTP_ACTION_OPEN_FILE, "a request on the file outlived its close");
      file = nullptr;
      file_closing = false;
      break;
    default:
      break;
  }
  if (hostile && rng.Below(8) == 0) Meddle();
  return 1;
}

// One call on the file handle, by the kind's low bits; offsets from the argument, lengths from
// the host's generator. A file closing or never opened takes no call.
void Host::StartFileOp(std::uint8_t kind, std::uint8_t arg) {
  const unsigned op = kind & 0x0F;
  const unsigned long long offset = (arg & 0x80) ? kOffsets[arg & 7] : (arg & 0x7F) * 1031ULL;
  const unsigned length = kFileLengths[rng.Below(8)];
  if (op == 0) {
    if (file != nullptr || file_opening) return;
    void* request = engine->OpenFile("/fh", SFTP_OPEN_READ | SFTP_OPEN_WRITE);
    if (request == nullptr) return;
    file_opening = true;
    file_requests[request] = FileAsk{SFTP_ACTION_OPEN_FILE, 0, 0};
    return;
  }
  if (op == 13) {
    if (file_requests.empty()) return;
    auto it = file_requests.begin();
    std::advance(it, rng.Below(static_cast<unsigned>(file_requests.size())));
    Check(engine->CancelRequest(it->first) == 1, "a request out is not alive");
    return;
  }
  if (file == nullptr) return;
  const unsigned before = packets_out;
  const std::string bytes = FileBytes(offset, length);
  void* request = nullptr;
  int action = SFTP_ACTION_READ_AT;
  unsigned long long at = offset;
  switch (op) {
    case 1: case 2: case 3:
      request = engine->ReadAt(file, offset, length);
      break;
    case 4:  // the sequential reader
      at = file_next;
      request = engine->ReadAt(file, at, length);
      if (request != nullptr) file_next += length;
      break;
    case 5: case 6:
      action = SFTP_ACTION_WRITE_AT;
      request = engine->WriteAt(file, offset, reinterpret_cast<const unsigned char*>(bytes.data()),
                                length);
      break;
    case 7:
      if (engine->ReadAhead(file, offset, arg & 1 ? 0 : length) != 0) file_next = offset;
      return;
    case 8:
      engine->WriteBehind(file, (arg & 3) * 70000u);
      return;
    case 9:
      action = SFTP_ACTION_FSTAT;
      request = engine->FStat(file);
      break;
    case 10: {
      action = SFTP_ACTION_FSETSTAT;
      CSftpStatChange change;
      change.fields = SFTP_FIELD_SIZE;
      change.size = offset;
      request = engine->FSetStat(file, change);
      break;
    }
    case 11:
      action = SFTP_ACTION_FSYNC;
      request = engine->FSync(file);
      break;
    case 12:
      action = SFTP_ACTION_CLOSE_FILE;
      request = engine->CloseFile(file);
      break;
    case 14:
      engine->ReadAhead(file, ~0ULL, 0);
      return;
    default:
      return;
  }
  if (file_closing || broken) Check(request == nullptr, "a call on a file closing or broken");
  if (request == nullptr) {
    Check(packets_out == before, "a file call that returned null sent");
    return;
  }
  Check(file_requests.count(request) == 0, "a new request has the handle of one out");
  file_requests[request] = FileAsk{action, at, length};
  if (action == SFTP_ACTION_CLOSE_FILE) file_closing = true;
}

// The end of a scripted run: what is due is delivered, and a file still open is closed. True
// when there is more for the server to answer.
bool Host::CloseOpenFile() {
  engine->Pump();
  if (file != nullptr && !file_closing && !broken) {
    void* request = engine->CloseFile(file);
    if (request != nullptr) {
      file_requests[request] = FileAsk{SFTP_ACTION_CLOSE_FILE, 0, 0};
      file_closing = true;
    }
  }
  return !requests.empty();
}

// A downloaded block, or the end of a transfer (an upload or a new file ends this way too when
// the server sends a HANDLE in the middle of it).
unsigned char Host::Block(CSftpWriteFileEvent* e) {
  Transfer* t = Named(e->transfer);
  Read(e->data, e->length);
  if (t != nullptr && t->download) {
    CheckTransferEvent(e, e->transfer, e->finished);
    Check(!t->size_known || (e->file_size_known && e->file_size == t->size),
          "download's size changed or was forgotten");
    Check(!e->file_size_known || t->sized, "size of a download that did not ask for it");
    t->size_known = e->file_size_known;
    t->size = e->file_size;
  }
  if (e->finished) {
    if (t == nullptr) Completed(kNewFile, e->result);
    Ended(e->transfer, t, e->result);
    return 1;
  }
  Check(t != nullptr && t->download, "block of a transfer that is no download");
  LateHint(e->transfer);
  t->bytes.append(scratch, 0, e->length);
  if (!hostile) return 1;
  switch (rng.Below(16)) {
    case 0:
      t->stopped = true;
      ended.insert(e->transfer);  // refused: nothing more of it may reach the host
      return 0;
    case 1:
      Cancel(e->transfer);
      return 1;
    case 2:
      Meddle();
      return 1;
    case 3: {
      // The rest of the file goes to another channel, from a point at or past this block.
      const unsigned long long end = t->offset + t->bytes.size() + rng.Below(1 << 17);
      if (engine->LimitReceive(e->transfer, end) != 0) t->limit = std::min(t->limit, end);
      return 1;
    }
    default:
      return 1;
  }
}

unsigned char Host::DataRequest(CSftpReadFileEvent* e, Transfer* t) {
  const std::string& pattern = Pattern();
  const bool in_own = e->buffer == own.data();
  const unsigned area = e->length;  // the engine's area: the window's block
  Check(e->buffer != nullptr, "data request without a buffer");
  unsigned long long& left = upload_left[e->transfer];
  if (hostile) {
    switch (rng.Below(24)) {
      case 0:
        t->stopped = true;
        ended.insert(e->transfer);  // aborted: nothing more of it may reach the host
        return 0;
      case 1:
        // More than the data area holds: the engine must not read past it.
        if (!in_own) {
          e->length = area + 1 + rng.Below(100);
          std::memcpy(e->buffer, pattern.data(), std::min<std::size_t>(area, pattern.size()));
          t->overlong = true;
          return 1;
        }
        break;
      case 2: {
        e->buffer = own.data();
        e->length = rng.Below(kOwnStorage + 1);
        std::memcpy(e->buffer, pattern.data() + rng.Below(kOwnStorage), e->length);
        HandOver(t, e->buffer, e->length);
        return 1;
      }
      case 7: {
        // Nothing but line ends: a long server newline makes this more than a packet holds.
        e->buffer = own.data();
        e->length = kOwnStorage;
        for (unsigned i = 0; i < kOwnStorage; ++i) own[i] = i % 2 == 0 ? '\r' : '\n';
        HandOver(t, e->buffer, e->length);
        return 1;
      }
      case 3:
        e->length = 0;
        return 1;
      case 4:
        e->length = 100;
        e->finished = true;
        return static_cast<unsigned char>(rng.Below(2));  // finished wins over the answer
      case 5:
        Cancel(e->transfer);
        break;
      case 6:
        Meddle();
        break;
      default:
        break;
    }
  }
  const unsigned room = std::min(in_own ? kOwnStorage : area, kOwnStorage);
  unsigned n = e->length < room ? e->length : room;
  if (left < n) n = static_cast<unsigned>(left);
  std::memcpy(e->buffer, pattern.data() + rng.Below(kOwnStorage), n);
  HandOver(t, e->buffer, n);
  e->length = n;
  left -= n;
  if (n == 0) e->finished = true;
  return 1;
}

// Notes the bytes of a chunk, and whether their conversion to the server's line ends makes more
// than a WRITE packet can carry, its header included.
void Host::HandOver(Transfer* t, const unsigned char* bytes, unsigned length) {
  const std::string chunk(reinterpret_cast<const char*>(bytes), length);
  t->bytes += chunk;
  if (t->type != SFTP_DATATYPE_TEXT) return;
  unsigned long long pairs = 0;
  for (std::size_t at = chunk.find("\r\n"); at != std::string::npos; at = chunk.find("\r\n", at + 2))
    ++pairs;
  t->chunks.emplace_back(length, pairs);
}

// What a hostile host does between the lines: cancel a transfer, or start another operation.
void Host::Meddle() {
  if (rng.Below(2) == 0 && !handles.empty()) {
    Cancel(handles[rng.Below(static_cast<unsigned>(handles.size()))]);
    return;
  }
  // Bounded, or transfers started from the events of transfers would go on and on.
  if (depth >= 2 || started_inside >= 8) return;
  ++depth;
  ++started_inside;
  Start(static_cast<std::uint8_t>(rng.Below(kCancel)), static_cast<std::uint8_t>(rng.Next()));
  --depth;
}

// A block of host bytes for SendExtended, larger than any packet a server takes.
const std::vector<unsigned char>& ExtendedData() {
  static const std::vector<unsigned char> data(4 * kMaxPacket, 0x5A);
  return data;
}

void Host::Start(std::uint8_t kind_byte, std::uint8_t arg) {
  const char* path = kPaths[arg & 3];
  const unsigned long long offset = kOffsets[(arg >> 2) & 7];
  const SFTP_DATATYPE type = (arg & 0x20) ? SFTP_DATATYPE_TEXT : SFTP_DATATYPE_BINARY;
  if (kind_byte >= kFileOps) return StartFileOp(kind_byte, arg);
  const Kind kind = static_cast<Kind>(kind_byte % kKinds);
  // A new version exchange in the middle would make the scripted server's replies a failure.
  if (scripted && kind == kReinit) return;
  void* transfer = nullptr;
  bool sent = true;  // the call started its request
  unsigned long long range_end = ~0ULL;
  switch (kind) {
    case kRealPath: sent = engine->GetRealPath(path) != 0; break;
    case kCreateDir: sent = engine->CreateDir(path) != 0; break;
    case kRemoveDir: sent = engine->RemoveDir(path) != 0; break;
    case kRemoveFile: sent = engine->RemoveFile(path) != 0; break;
    case kRename: sent = engine->RenameFile(path, kPaths[(arg >> 2) & 3]) != 0; break;
    case kChmod: sent = engine->ChangePermission(path, arg * 0x01010101u) != 0; break;
    case kNewFile: sent = engine->NewFile(path) != 0; break;
    case kList: sent = engine->ListDirectory(path) != 0; break;
    case kDownload:
      transfer = options ? engine->ReceiveFile(path, offset, type, SFTP_RECEIVE_FILE_SIZE)
                         : engine->ReceiveFile(path, offset, type);
      sent = transfer != nullptr;
      break;
    case kDownloadRange: {
      const unsigned long long length = kRangeLengths[arg >> 5];
      transfer = engine->ReceiveFileRange(path, offset, length, SFTP_DATATYPE_BINARY,
                                          options ? unsigned{SFTP_RECEIVE_FILE_SIZE} : 0u);
      sent = transfer != nullptr;
      range_end = length > ~0ULL - offset ? ~0ULL : offset + length;
      break;
    }
    case kUpload:
      transfer = options ? engine->SendFile(path, offset, type, 0, SFTP_SEND_FSYNC)
                         : engine->SendFile(path, offset, type);
      sent = transfer != nullptr;
      break;
    case kUploadTimed:
      transfer = options ? engine->SendFile(path, offset, type, arg * 0x0101010101010101ULL,
                                            SFTP_SEND_FSYNC)
                         : engine->SendFile(path, offset, type, arg * 0x0101010101010101ULL);
      sent = transfer != nullptr;
      break;
    case kExtendedHuge: {
      // Type, id and the name's string take 19 bytes with the length field beside the data.
      const char* name = "x@fuzz";
      const unsigned long long limit = max_packet != 0 ? max_packet : kMaxPacket + 4ULL;
      const bool exact = scripted && (arg & 1) != 0 && version != 0 && !broken && limit >= 19;
      const unsigned long long length =
          (limit >= 19 ? limit - 19 : 0) + (exact ? 0 : 1 + (arg >> 1));
      if (length > ExtendedData().size()) return;
      const unsigned before = packets_out;
      void* request =
          engine->SendExtended(name, ExtendedData().data(), static_cast<unsigned>(length));
      if (!exact) {
        Check(request == nullptr && packets_out == before,
              "extended request longer than the server takes was sent");
        return;
      }
      Check(request != nullptr && packets_out == before + 1,
            "extended request as long as the server takes was not sent");
      return;
    }
    case kCancel: {
      const unsigned i = arg % (handles.size() + 1);
      Cancel(i < handles.size() ? handles[i] : nullptr);
      return;
    }
    case kPump: engine->Pump(); return;
    case kSetUtf8: engine->SetUTF8(arg & 1); return;
    case kReinit: engine->InitVersionExchange(arg & 1); return;
    default: return;
  }
  // Refused: before the version exchange (the forms with options and ranges), fsync unoffered,
  // or on a broken stream.
  if (!sent) return;
  ++started[kind];
  // The new job is at the head of the list; it may have the address of one that has ended.
  const void* job = engine->ctx().jobs->job;
  ended.erase(job);
  current.erase(job);
  if (transfer == nullptr) return;
  Check(transfer == job, "transfer handle is not the new job");
  handles.push_back(transfer);
  Transfer t;
  t.download = kind == kDownload || kind == kDownloadRange;
  t.sized = options && t.download;
  t.type = kind == kDownloadRange ? SFTP_DATATYPE_BINARY : type;
  t.offset = offset;
  t.limit = range_end;
  t.handle = "h" + std::to_string(last_open_id);
  current[transfer] = transfers.size();
  transfers.push_back(t);
  if (t.download) Hint(transfer, t);
  if (!t.download) upload_left[transfer] = kUploadSizes[arg >> 6];
}

// A size hint for a download just started: none, the file's size, or one below or above it
// (the file shrank or grew), at the start, or near the top of the offsets. Whatever it is, the
// copy must be whole. A text download takes none.
void Host::Hint(void* transfer, const Transfer& t) {
  if (t.type != SFTP_DATATYPE_BINARY) {
    Check(engine->HintReceiveSize(transfer, 0) == 0, "a text download took a size hint");
    return;
  }
  unsigned long long size = file_size;
  switch (hints.Below(8)) {
    case 0:
    case 1: return;
    case 2: break;
    case 3: size -= std::min<unsigned long long>(size, 1 + hints.Below(40000)); break;
    case 4: size += 1 + hints.Below(40000); break;
    case 5: size = 0; break;
    case 6: size = t.offset + hints.Below(70000); break;
    default: size = ~0ULL - hints.Below(70000); break;
  }
  Check(engine->HintReceiveSize(transfer, size) == 1,
        "a binary download just started took no size hint");
}

// Once a block has come, its READ is out: a hint is too late.
void Host::LateHint(void* transfer) {
  Check(engine->HintReceiveSize(transfer, 0) == 0, "a size hint taken after the first READ");
}

// The request table and the jobs agree: used counts the entries in use, each job's outstanding
// counts its entries, every entry belongs to a job of the list, and a transfer keeps its window.
void CheckTable(CSftpContext& c) {
  const CSftpRequestTable& t = c.requests;
  unsigned used = 0;
  // The entries of each job, counted in one pass: the table is checked after every piece of
  // input, and a wide window keeps a thousand requests out.
  std::unordered_map<const CSftpJob*, unsigned> entries_of;
  for (unsigned i = 0; i < t.capacity; ++i) {
    if (t.entries[i].job == nullptr) continue;
    ++used;
    ++entries_of[t.entries[i].job];
  }
  Check(used == t.used, "table's used count disagrees with its entries");
  unsigned held = 0;
  // The protocol's window holds 31 READs or WRITEs and a CLOSE; a wide one its requests (64
  // when the host gave only a block size) and a CLOSE.
  const bool wide = c.window_block_size != 0 || c.window_requests != 0;
  const unsigned window = !wide ? 32 : (c.window_requests != 0 ? c.window_requests : 64) + 1;
  for (const CSftpJobNode* node = c.jobs; node != nullptr; node = node->next) {
    const CSftpJob* job = node->job;
    const auto found = entries_of.find(job);
    const unsigned n = found == entries_of.end() ? 0 : found->second;
    Check(job->outstanding == n, "job's outstanding count disagrees with the table");
    if (job->action == SFTP_ACTION_RECEIVE_FILE || job->action == SFTP_ACTION_SEND_FILE)
      Check(n <= window, "transfer with more than its window outstanding");
    held += n;
  }
  Check(held == used, "table entry of a job that is not in the job list");
  Check(!c.broken || c.jobs == nullptr, "a job outlived the break of the stream");
  // The index from id to entry names, for each id in use, its lowest entry.
  unsigned indexed = 0;
  for (unsigned i = 0; i < t.capacity; ++i) {
    if (t.entries[i].job == nullptr) continue;
    const auto it = t.by_id.find(t.entries[i].id);
    Check(it != t.by_id.end() && it->second <= i && t.entries[it->second].job != nullptr &&
              t.entries[it->second].id == t.entries[i].id,
          "id index misses an entry in use");
    indexed += it->second == i;
  }
  Check(indexed == t.by_id.size(), "id index names an entry not in use");
}

struct Input {
  const std::uint8_t* p;
  std::size_t left;
  std::uint8_t Byte() {
    if (left == 0) return 0;
    --left;
    return *p++;
  }
};

// The scripted server: one file that every path opens for reading, one directory that every
// path lists (files, a directory and a link to the file), writes kept per handle. It fails the
// requests the input says (kFail) and notes which code each failure stands for, so that the
// outcome can be checked.
struct Server {
  unsigned version = 3;
  std::string newline;  // the "newline" it announces; none when empty
  bool offers_limits = false;  // announces limits@openssh.com and answers with kServerMaxLength
  bool streams = false;  // kStreams
  std::string file;
  struct Open {
    bool write = false;
    bool text = false;     // opened with SSH_FXF_TEXT
    bool written = false;  // a WRITE came for it
    bool streaming = false;
    unsigned long long at = 0;  // a stream's next byte
  };
  std::map<std::string, Open> opened;  // file handles
  // Files opened for reading and writing (OpenFile's), by handle: their size; their bytes are
  // FileBytes of their offsets.
  std::map<std::string, unsigned long long> own_files;
  std::map<std::string, std::vector<std::pair<unsigned long long, std::string>>> writes;
  // Per handle: the code of each failed request, and the offset it asked at (0 for one that
  // names none).
  struct Failure {
    unsigned code;
    unsigned long long offset;
  };
  std::map<std::string, std::vector<Failure>> failures;
  std::map<std::string, unsigned> listed;  // directory handle to READDIRs answered
  std::multiset<std::string> listing;      // names the listings should report
  std::multiset<int> list_results;         // and the results they should end with
  unsigned oversized = 0;

  // The newline the engine should use: the announced one unless it is empty or too long.
  std::string InUse() const {
    return newline.empty() || newline.size() > 8 ? std::string("\r\n") : newline;
  }

  struct Reader {
    const Bytes& p;
    std::size_t at;
    unsigned u32() {
      at += 4;
      return Be32(&p[at - 4]);
    }
    unsigned long long u64() {
      const unsigned long long high = u32();
      return (high << 32) | u32();
    }
    std::string str() {
      const unsigned n = u32();
      at += n;
      return std::string(reinterpret_cast<const char*>(p.data()) + at - n, n);
    }
  };
  struct Writer {
    Bytes b{0, 0, 0, 0};
    Writer& u8(unsigned v) {
      b.push_back(static_cast<std::uint8_t>(v));
      return *this;
    }
    Writer& u32(unsigned v) {
      for (int s = 24; s >= 0; s -= 8) u8(v >> s);
      return *this;
    }
    Writer& u64(unsigned long long v) { return u32(static_cast<unsigned>(v >> 32)).u32(static_cast<unsigned>(v)); }
    Writer& str(const std::string& s) {
      u32(static_cast<unsigned>(s.size()));
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
      b.insert(b.end(), bytes, bytes + s.size());  // one memmove, not a loop of conversions
      return *this;
    }
    // Size and permissions, and with pairs >= 0 that many extended name and data pairs.
    Writer& attrs(unsigned long long size, unsigned permissions, unsigned char type, int pairs = -1) {
      u32(0x5 | (pairs >= 0 ? kAttrExtended : 0));
      if (version >= 4) u8(type);
      u64(size).u32(permissions);
      if (pairs < 0) return *this;
      u32(static_cast<unsigned>(pairs));
      for (int i = 0; i < pairs; ++i) str("x" + std::to_string(i) + "@fuzz").str(std::string(3 * i, 'v'));
      return *this;
    }
    unsigned version;
    Bytes Done() {
      const unsigned n = static_cast<unsigned>(b.size() - 4);
      for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
      return b;
    }
  };
  Writer Reply(unsigned type, unsigned id) {
    Writer w;
    w.version = version;
    w.u8(type).u32(id);
    return w;
  }
  Bytes Status(unsigned id, unsigned code) { return Reply(101, id).u32(code).str("").str("").Done(); }

  // A failed request, answered as how says; a READ is never answered with SSH_FX_EOF, which
  // would only say the file ends there.
  Bytes Fail(const std::string& handle, unsigned id, unsigned how, bool read,
             unsigned long long offset = 0) {
    switch (how >> 6) {
      case kFailDenied:
        failures[handle].push_back({SSH_FX_PERMISSION_DENIED, offset});
        return Status(id, SSH_FX_PERMISSION_DENIED);
      case kFailEof:
        if (read) break;
        failures[handle].push_back({SSH_FX_FAILURE, offset});
        return Status(id, SSH_FX_EOF);
      case kFailWrongType:
        failures[handle].push_back({SSH_FX_FAILURE, offset});
        return Reply(105, id).attrs(7, 0100644, 1).Done();  // ATTRS answers none of them
      default:
        break;
    }
    failures[handle].push_back({SSH_FX_FAILURE, offset});
    return Status(id, SSH_FX_FAILURE);
  }

  // The first READDIR of a handle: a file, a directory, a link and a file again, shaped as the
  // input says (kList...). The names the engine should report, and its result, are noted: a
  // NAME that ends before its entries do fails the listing after its whole entries, and then
  // the links are not looked up.
  Bytes Listing(unsigned id, unsigned shape) {
    const bool plain = shape == kListPlain;
    const int pairs = !plain && (shape & kListExtended) ? (shape >> 3) & 3 : -1;
    const unsigned cut = plain ? 0 : (shape >> 1) & 3;
    const struct {
      const char* name;
      unsigned mode;
      unsigned char type;
    } entries[] = {{"f", 0100644, 1}, {"sub", 040755, 2}, {"ln", 0120777, 3}, {"e", 0100600, 1}};
    const unsigned n = sizeof entries / sizeof entries[0];
    Writer w = Reply(104, id);
    w.u32(cut == 1 ? n + 1 : n);
    std::vector<std::string> names;
    for (unsigned i = 0; i < n; ++i) {
      Writer e;
      e.version = version;
      e.str(entries[i].name);
      if (version < 4) e.str(std::string("-rw-r--r--    1 alice    staff  1 Jan  1 12:00 ") + entries[i].name);
      e.attrs(7, entries[i].mode, entries[i].type, pairs);
      std::size_t end = e.b.size();
      if (cut >= 2 && i == n - 1) {
        const std::size_t length = end - 4;
        end = 4 + 1 + (length - 2) * (shape >> 3) / 31;  // 1 to length - 1 bytes of it
      } else if (entries[i].mode != 0120777 || cut == 0) {
        names.push_back(entries[i].name);
      }
      w.b.insert(w.b.end(), e.b.begin() + 4, e.b.begin() + static_cast<std::ptrdiff_t>(end));
    }
    listing.insert(names.begin(), names.end());
    list_results.insert(cut != 0 ? SFTP_RESULT_LIST_FAILED : SFTP_RESULT_OK);
    return w.Done();
  }

  // shape: 0 to 255, how much of what a READ asked for comes back (255: all of it), or how the
  // first READDIR of a handle is answered. how: whether the request fails (kFail). queued: the
  // requests not yet answered.
  Bytes Answer(const Bytes& p, unsigned shape, unsigned how, const std::vector<Bytes>& queued) {
    const unsigned type = p[4];
    if (type == SSH_FXP_INIT) {
      Writer w;
      w.version = version;
      w.u8(SSH_FXP_VERSION).u32(version);
      if (!newline.empty()) w.str("newline").str(newline);
      if (offers_limits) w.str("limits@openssh.com").str("1");
      w.str("fsync@openssh.com").str("1");
      return w.Done();
    }
    Bytes own;
    if (FileAnswer(p, shape, how, &own)) return own;
    Reader r{p, 5};
    const unsigned id = r.u32();
    const bool fail = (how & kFail) == kFail;
    switch (type) {
      case SSH_FXP_OPEN: {
        r.str();
        const unsigned pflags = r.u32();
        Open& o = opened["h" + std::to_string(id)];
        o.write = (pflags & 0x02) != 0;
        o.text = (pflags & 0x40) != 0;
        return Reply(102, id).str("h" + std::to_string(id)).Done();
      }
      case SSH_FXP_OPENDIR:
        return Reply(102, id).str("h" + std::to_string(id)).Done();
      case SSH_FXP_READ: {
        const std::string handle = r.str();
        const unsigned long long asked = r.u64();
        unsigned long long offset = asked;
        const unsigned length = r.u32();
        Open& o = opened[handle];
        if (streams && o.text) {
          // The stream starts where the first READ sent asked: the lowest offset still asked.
          if (!o.streaming) {
            o.streaming = true;
            o.at = offset;
            for (const Bytes& q : queued) {
              Reader qr{q, 9};
              if (q[4] == SSH_FXP_READ && qr.str() == handle) o.at = std::min(o.at, qr.u64());
            }
          }
          offset = o.at;
        }
        if (offset >= file.size()) return Status(id, SSH_FX_EOF);
        if (fail) return Fail(handle, id, how, true, asked);
        unsigned n = static_cast<unsigned>(std::min<unsigned long long>(length, file.size() - offset));
        if (shape < 255) n = 1 + static_cast<unsigned>((n - 1) * static_cast<unsigned long long>(shape) / 255);
        if (o.streaming) o.at += n;
        return Reply(103, id).str(file.substr(offset, n)).Done();
      }
      case SSH_FXP_WRITE: {
        const std::string handle = r.str();
        const unsigned long long offset = r.u64();
        opened[handle].written = true;
        if (fail) return Fail(handle, id, how, false);
        writes[handle].emplace_back(offset, r.str());
        return Status(id, SSH_FX_OK);
      }
      case SSH_FXP_CLOSE: {
        const std::string handle = r.str();
        const auto it = opened.find(handle);
        if (fail && it != opened.end() && it->second.write && it->second.written)
          return Fail(handle, id, how, false);
        return Status(id, SSH_FX_OK);
      }
      case SSH_FXP_READDIR:
        if (listed[r.str()]++ != 0) return Status(id, SSH_FX_EOF);
        return Listing(id, shape);
      case SSH_FXP_STAT: return Reply(105, id).attrs(7, 0100644, 1).Done();
      case SSH_FXP_FSTAT:
        // A failed FSTAT leaves a download's size unknown, and fails nothing.
        if (fail) return Status(id, SSH_FX_FAILURE);
        return Reply(105, id).attrs(file.size(), 0100644, 1).Done();
      case 200: {  // EXTENDED: the limits, or an upload's fsync
        if (r.str() == "fsync@openssh.com") {
          const std::string handle = r.str();
          return fail ? Fail(handle, id, how, false) : Status(id, SSH_FX_OK);
        }
        return Reply(201, id).u64(0).u64(kServerMaxLength).u64(kServerMaxLength).u64(16).Done();
      }
      case SSH_FXP_REALPATH:
        return Reply(104, id).u32(1).str("/real").str("").attrs(0, 040755, 2).Done();
      default:
        return Status(id, SSH_FX_OK);  // SETSTAT and the path operations
    }
  }

  // The requests on a file of OpenFile's; false for every other request.
  bool FileAnswer(const Bytes& p, unsigned shape, unsigned how, Bytes* out) {
    const unsigned type = p[4];
    Reader r{p, 5};
    const unsigned id = r.u32();
    const bool fail = (how & kFail) == kFail;
    if (type == SSH_FXP_OPEN) {
      r.str();
      if ((r.u32() & 3) != 3) return false;
      own_files["h" + std::to_string(id)] = file.size();
      *out = Reply(102, id).str("h" + std::to_string(id)).Done();
      return true;
    }
    if (type != SSH_FXP_READ && type != SSH_FXP_WRITE && type != SSH_FXP_FSTAT &&
        type != SSH_FXP_FSETSTAT && type != SSH_FXP_CLOSE)
      return false;
    const std::string handle = r.str();
    const auto it = own_files.find(handle);
    if (it == own_files.end()) return false;
    unsigned long long& size = it->second;
    switch (type) {
      case SSH_FXP_READ: {
        const unsigned long long offset = r.u64();
        const unsigned length = r.u32();
        Check(length <= kMaxPacket - 13, "READ asks for more than a DATA packet carries");
        if (offset >= size) *out = Status(id, SSH_FX_EOF);
        else if (fail) *out = Fail(handle, id, how, true, offset);
        else {
          unsigned n = static_cast<unsigned>(std::min<unsigned long long>(length, size - offset));
          if (shape < 255) n = 1 + static_cast<unsigned>((n - 1) * static_cast<unsigned long long>(shape) / 255);
          *out = Reply(103, id).str(FileBytes(offset, n)).Done();
        }
        return true;
      }
      case SSH_FXP_WRITE: {
        const unsigned long long offset = r.u64();
        const std::string data = r.str();
        Check(data == FileBytes(offset, data.size()), "WRITE's bytes are not the host's");
        // Its last byte may be the last of the offset range, none past it.
        Check(data.empty() || data.size() - 1 <= ~0ULL - offset,
              "WRITE past the top of the offset range");
        if (fail) {
          *out = Fail(handle, id, how, false);
          return true;
        }
        const unsigned long long end =
            data.size() > ~0ULL - offset ? ~0ULL : offset + data.size();  // saturated at the top
        size = std::max(size, end);
        *out = Status(id, SSH_FX_OK);
        return true;
      }
      case SSH_FXP_FSTAT:
        *out = fail ? Status(id, SSH_FX_FAILURE) : Reply(105, id).attrs(size, 0100644, 1).Done();
        return true;
      case SSH_FXP_FSETSTAT: {
        const unsigned flags = r.u32();
        if (version >= 4) ++r.at;  // the type
        if (flags & 1) size = r.u64();
        *out = Status(id, SSH_FX_OK);
        return true;
      }
      default:  // CLOSE
        own_files.erase(it);
        *out = Status(id, SSH_FX_OK);
        return true;
    }
  }

  // The bytes written under a handle, in offset order from the transfer's start; false when they
  // do not join up or reach beyond the top of the 64-bit offset range.
  bool Written(const std::string& handle, unsigned long long start, std::string* out) {
    auto list = writes[handle];
    for (auto& w : list) {
      if (w.first < start || w.second.size() > ~0ULL - w.first) return false;
      w.first -= start;
    }
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    out->clear();
    for (const auto& [at, data] : list) {
      if (data.empty()) continue;  // answered in any order, it may sort after its neighbour
      if (at != out->size()) return false;
      *out += data;
    }
    return true;
  }
};

// The host's bytes as they should reach the server's file, or the server's file as it should
// reach the host, in the engine's line-end conversions.
std::string ToServer(const Transfer& t, const Server& server) {
  if (t.type != SFTP_DATATYPE_TEXT) return t.bytes;
  return Replace(t.bytes, "\r\n", server.version == 3 ? std::string("\n") : server.InUse());
}
std::string FromServer(const Transfer& t, const Server& server) {
  const std::string& file = server.file;
  const std::string raw = t.offset >= file.size() ? std::string() : file.substr(t.offset);
  if (t.type != SFTP_DATATYPE_TEXT) return raw;
  if (server.version == 3) return Replace(Replace(raw, "\r\n", "\n"), "\n", "\r\n");
  return Replace(raw, server.InUse(), "\r\n");
}

// A transfer that should have failed ended with 6 or 12: 6 when every failed request was
// refused with SSH_FX_PERMISSION_DENIED and nothing else went wrong, 12 when none was.
void CheckFailed(const Transfer& t, const std::vector<Server::Failure>& failures,
                 bool other_fault) {
  Check(t.result == SFTP_RESULT_FAILURE || t.result == SFTP_RESULT_PERMISSION_DENIED,
        "transfer with a failed request did not fail");
  const auto denied = static_cast<std::size_t>(
      std::count_if(failures.begin(), failures.end(), [](const Server::Failure& f) {
        return f.code == SSH_FX_PERMISSION_DENIED;
      }));
  if (denied == 0)
    Check(t.result == SFTP_RESULT_FAILURE, "transfer failed with the wrong result");
  else if (denied == failures.size() && !other_fault)
    Check(t.result == SFTP_RESULT_PERMISSION_DENIED, "refused transfer failed with the wrong result");
}

void CheckOutcome(Host& host, Server& server) {
  Check(host.version_events == 1, "version exchange");
  // A break while the server's limits are asked fails the exchange itself.
  if (!host.broken || host.version != 0) {
    Check(host.version == server.version, "version exchange");
    Check(host.newline == server.InUse(), "newline in use is not the one announced");
    Check(host.newline_ignored == (server.newline.size() > 8),
          "long newline not said to be ignored");
  }
  for (const Transfer& t : host.transfers) {
    Check(t.finals <= 1, "transfer ended twice");
    if (t.stopped) continue;
    Check(t.finals == 1, "transfer without its final event");
    if (t.cancelled) continue;  // it may have ended early
    if (t.broken) continue;     // failed: checked as it ended
    std::vector<Server::Failure> failures = server.failures[t.handle];
    if (t.download) {
      // A READ at or past where the host lowered the end asks for bytes that are not this
      // transfer's: its failure may come and is rightly ignored. Every failure below the end
      // must fail the download.
      if (host.trace)
        for (const Server::Failure& f : failures)
          std::fprintf(stderr, "download %s: failed READ at %llu, end %llu\n", t.handle.c_str(),
                       f.offset, t.limit);
      failures.erase(std::remove_if(failures.begin(), failures.end(),
                                    [&t](const Server::Failure& f) { return f.offset >= t.limit; }),
                     failures.end());
      if (!failures.empty()) {
        CheckFailed(t, failures, false);
        continue;
      }
      Check(t.result == SFTP_RESULT_OK, "download failed against a sound server");
      std::string expected = FromServer(t, server);
      if (t.limit - t.offset < expected.size()) expected.resize(t.limit - t.offset);
      Check(t.bytes == expected, "download not delivered whole, or delivered past its end");
      Check(!t.size_known || t.size == server.file.size(), "download's size is not the file's");
      continue;
    }
    const std::string expected = ToServer(t, server);
    // A chunk longer once converted than a WRITE packet holds fails the upload; one longer than
    // a packet within the server's limits may, as the limits were in or not when it was asked.
    bool too_large = false;
    bool maybe_too_large = false;
    // The server's own newline: the version event may not have come, or failed.
    const std::string newline = server.InUse();
    if (server.version >= 4 && newline.size() > 2) {
      for (const auto& [length, pairs] : t.chunks) {
        const unsigned long long converted = length + pairs * (newline.size() - 2);
        too_large = too_large || converted > kMaxPacket - 64;
        maybe_too_large =
            maybe_too_large || (server.offers_limits && converted > kServerMaxLength - 64);
      }
    }
    // Near the top of the offset range the file can only take so much: the rest fails.
    const bool beyond_top = expected.size() > ~0ULL - t.offset;
    if (!failures.empty() || t.overlong || too_large) {
      CheckFailed(t, failures, t.overlong || too_large || beyond_top);
      continue;
    }
    if (maybe_too_large && t.result == SFTP_RESULT_FAILURE) continue;
    std::string written;
    Check(server.Written(t.handle, t.offset, &written), "upload's writes do not join up");
    if (beyond_top) {
      Check(t.result == SFTP_RESULT_FAILURE, "upload beyond the top of the range did not fail");
      Check(expected.compare(0, written.size(), written) == 0, "upload not written as given");
    } else {
      Check(t.result == SFTP_RESULT_OK, "upload failed against a sound server");
      Check(written == expected, "upload not written whole");
    }
  }
  for (unsigned k = 0; k < kKinds; ++k)
    if (k != kDownload && k != kDownloadRange && k != kUpload && k != kUploadTimed)
      Check(host.completed[k] == host.started[k], "operation without its one final event");
  Check(host.failed == 0, "operation failed against a sound server");
  // A break cuts listings anywhere, their entries held for look-ups among them.
  if (host.broken) return;
  Check(host.list_results == server.list_results, "listing result does not say how it ended");
  if (host.trace) {
    for (const std::string& name : host.listed) std::fprintf(stderr, "listed %s\n", name.c_str());
    for (const std::string& name : server.listing) std::fprintf(stderr, "sent %s\n", name.c_str());
  }
  Check(host.listed == server.listing, "listing entries are not the ones sent");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in{data, size};
  const std::uint8_t flags = in.Byte();
  std::uint32_t seed = 0;
  for (int i = 0; i < 4; ++i) seed = (seed << 8) | in.Byte();
  std::vector<Op> ops(in.Byte() % (kMaxOps + 1));
  for (Op& op : ops) {
    op.kind = in.Byte();
    op.arg = in.Byte();
    op.gap = static_cast<std::uint16_t>(in.Byte() << 8);
    op.gap = static_cast<std::uint16_t>(op.gap | in.Byte());
  }

  Host host;
  host.rng.state = seed;
  host.hostile = (flags & kHostile) != 0;
  host.scripted = (flags & kScripted) != 0;
  host.options = (seed >> 27) & 1;
  host.hints.state = ~static_cast<std::uint64_t>(seed) << 7;
  auto owned = std::make_unique<Engine>(&host);
  Engine& engine = *owned;
  host.engine = &engine;
  Rng split{~static_cast<std::uint64_t>(seed)};
  bool taking = true;  // InputData has not refused the stream

  // Hands bytes to the engine in pieces of 1 byte, a few bytes, up to a packet, or all at once.
  auto give = [&](const std::uint8_t* p, std::size_t n) {
    while (n != 0) {
      std::size_t piece = n;
      switch (split.Below(4)) {
        case 0: piece = 1; break;
        case 1: piece = 1 + split.Below(16); break;
        case 2: piece = 1 + split.Below(600); break;
        default: break;
      }
      if (piece > n) piece = n;
      if (taking) taking = engine.InputData(p, static_cast<unsigned>(piece)) != 0;
      p += piece;
      n -= piece;
      CheckTable(engine.ctx());
    }
  };

  Server server;
  server.version = (flags & kAskVersion3) ? 3 : 4;
  server.streams = (flags & kStreams) != 0;
  const unsigned newline = flags >> 5;
  if (kNewlines[newline] != nullptr)
    server.newline = kNewlines[newline];
  else if (newline != 0)
    server.newline.assign(kLongNewline, '\n');
  const std::string& pattern = Pattern();
  const unsigned file_size = kFileSizes[seed % 8];
  server.file = pattern.substr(seed % 97, std::min<std::size_t>(file_size, pattern.size() - 97));
  while (server.file.size() < file_size) server.file += server.file;
  server.file.resize(file_size);
  host.file_size = file_size;

  // Scripted mode: answers n requests, each steered by three bytes of the input: which request
  // is answered next, how short a READ's data is or how a listing is sent, and whether the
  // request fails, the reply is duplicated, follows a reply for an id never sent, or follows an
  // oversized packet.
  std::uint32_t stray_id = 0xEE000000;
  auto answer = [&](unsigned n) {
    for (; n != 0 && !host.requests.empty() && !host.broken; --n) {
      // The version comes first and plain: anything else first fails the exchange.
      const bool init = host.requests[0][4] == SSH_FXP_INIT;
      const unsigned pick = init ? 0 : in.Byte() % host.requests.size();
      const unsigned shape = init || in.left == 0 ? 255 : in.Byte();
      const unsigned how = init ? 0 : in.Byte();
      const Bytes request = host.requests[pick];
      host.requests.erase(host.requests.begin() + pick);
      Bytes out;
      if (how == kBreak) {
        // A NAME without its type, id and count: its first string's length reads as type 0.
        // The engine takes nothing after it, and no request is answered any more.
        host.broken = true;
        host.requests.clear();
        out = Server::Writer{}.u32(1).u8('/').Done();
      }
      if ((how & 0x18) == 0x18 && server.oversized < 4) {
        ++server.oversized;
        out.assign(4 + 262145, 0x65);
        out[0] = 0;
        out[1] = 4;
        out[2] = 0;
        out[3] = 1;
      }
      const Bytes reply = server.Answer(request, shape, how, host.requests);
      if ((how & 0x04) && reply.size() >= 9) {
        Bytes stray = reply;
        for (int i = 0; i < 4; ++i) stray[5 + i] = static_cast<std::uint8_t>(stray_id >> (24 - 8 * i));
        ++stray_id;
        out.insert(out.end(), stray.begin(), stray.end());
      }
      out.insert(out.end(), reply.begin(), reply.end());
      if (how & 0x02) out.insert(out.end(), reply.begin(), reply.end());
      give(out.data(), out.size());
    }
  };
  auto feed = [&](std::size_t n) {
    if (host.scripted) return answer(static_cast<unsigned>(n % 64));
    if (n > in.left) n = in.left;
    give(in.p, n);
    in.p += n;
    in.left -= n;
  };

  const WindowSetting window = kWindows[seed >> 29];
  engine.SetTransferWindow(window.block, window.requests);
  server.offers_limits = (seed >> 28) & 1;
  if (flags & kUtf8) engine.SetUTF8(1);
  engine.InitVersionExchange((flags & kAskVersion3) ? 1 : 0);
  for (const Op& op : ops) {
    feed(op.gap);
    host.Start(op.kind, op.arg);
    CheckTable(engine.ctx());
  }
  if (host.scripted) {
    answer(200000);
    while (host.CloseOpenFile()) answer(200000);
    Check(host.file_requests.empty(), "a file request without its final event");
    Check(host.requests.empty(), "the engine kept asking");
    CheckOutcome(host, server);
    Check(engine.ctx().jobs == nullptr, "a job outlived the replies to all its requests");
  } else {
    feed(in.left);
  }
  // The engine goes with transfers in flight: no leak, no event, no packet.
  host.closing = true;
  owned.reset();
  return 0;
}
