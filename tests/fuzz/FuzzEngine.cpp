// Fuzz target: one engine through the version exchange and a mix of operations chosen by the
// input, with the rest of the input fed to InputData as server bytes in pseudo-random splits.
// The host answers upload data requests and, when the input asks for a hostile host, refuses,
// aborts, cancels and starts operations from inside its events. Besides the sanitizers, the host
// checks what a host can rely on: every packet is well framed and carries a fresh request id,
// every text and block of an event can be read, no event comes for a transfer that has ended or
// that the host stopped, and the request table agrees with the jobs after every call.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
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

// splitmix64: small, and every seed gives a different stream.
struct Rng {
  std::uint64_t state;
  std::uint32_t Next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return static_cast<std::uint32_t>((z ^ (z >> 31)) >> 32);
  }
  unsigned Below(unsigned n) { return n == 0 ? 0 : Next() % n; }
};

class Engine : public CSftpSubsystem {
public:
  using CSftpSubsystem::CSftpSubsystem;
  CSftpContext& ctx() { return *context; }
};

const std::string kLongPath = "/" + std::string(300, 'p');
const char* const kPaths[] = {"/d", "/", "", kLongPath.c_str()};
const unsigned long long kOffsets[] = {0,           0,           1000,
                                       32767,       0xFFFFFFFFULL, 0x100000005ULL,
                                       0xFFFFFFFFFFFF0000ULL, 0xFFFFFFFFFFFFFFFFULL};
const unsigned kUploadSizes[] = {0, 100, 32768 + 100, 40 * 32768 + 7};

constexpr unsigned kBlock = 32768;
constexpr unsigned kOwnStorage = 70000;  // host storage for chunks it hands over itself

struct Host : CSftpSubsystemListener {
  Engine* engine = nullptr;
  Rng rng{0};
  bool hostile = false;
  unsigned depth = 0;  // operations started from inside events, nested
  std::set<unsigned> sent_ids;
  // Transfers the host was told have ended, or that it stopped itself: no event may name them.
  std::set<const void*> ended;
  std::vector<void*> handles;  // every transfer handle returned, for CancelTransfer
  bool closing = false;        // the engine is being destroyed
  std::map<void*, unsigned long long> upload_left;  // bytes of the local file not yet handed over
  std::vector<unsigned char> own = std::vector<unsigned char>(kOwnStorage);
  const std::vector<unsigned char>& pattern = Pattern();
  std::vector<unsigned char> scratch;

  // Local file contents: text with CR LF, lone CR and lone LF.
  static const std::vector<unsigned char>& Pattern() {
    static const std::vector<unsigned char> bytes = [] {
      std::vector<unsigned char> b(2 * kOwnStorage);
      const char kText[] = "line\r\nx\ry\nzz\r\r\n\n";
      for (std::size_t i = 0; i < b.size(); ++i) b[i] = kText[i % (sizeof kText - 1)];
      return b;
    }();
    return bytes;
  }

  void OutputData(const unsigned char* d, unsigned int n) override {
    Check(!closing, "packet sent by the engine's destruction");
    Check(n >= 5, "packet shorter than its length field and type");
    const unsigned length = (unsigned(d[0]) << 24) | (unsigned(d[1]) << 16) |
                            (unsigned(d[2]) << 8) | unsigned(d[3]);
    Check(length == n - 4, "packet length field disagrees with the packet");
    const unsigned type = d[4];
    Check(type == 1 || (type >= 3 && type <= 18), "packet of a type a client does not send");
    if (type == 1) return;  // INIT carries a version, not an id
    Check(n >= 9, "request without an id");
    const unsigned id = (unsigned(d[5]) << 24) | (unsigned(d[6]) << 16) |
                        (unsigned(d[7]) << 8) | unsigned(d[8]);
    Check(sent_ids.insert(id).second, "request id sent twice");
  }

  void Read(const char* text) {
    if (text != nullptr) scratch.assign(text, text + std::strlen(text));
  }
  void Read(const unsigned char* data, unsigned length) {
    if (length == 0) return;
    Check(data != nullptr, "block of nonzero length without data");
    scratch.assign(data, data + length);
  }

  // A transfer named in an event is a job of the engine, and not one that has ended.
  void Named(void* transfer) {
    Check(ended.count(transfer) == 0, "event of a transfer after its end");
    bool found = false;
    for (const CSftpJobNode* node = engine->ctx().jobs; node != nullptr; node = node->next)
      found = found || node->job == transfer;
    Check(found, "event of a transfer that is not a job of the engine");
  }

  unsigned char OnSftpEvent(CSftpSubsystemEvent* e) override;
  unsigned char Block(CSftpWriteFileEvent* e);
  unsigned char DataRequest(CSftpReadFileEvent* e);
  void Meddle();
  void Start(std::uint8_t kind, std::uint8_t arg);
};

unsigned char Host::OnSftpEvent(CSftpSubsystemEvent* e) {
  Check(!closing, "event raised by the engine's destruction");
  switch (e->action) {
    case SFTP_ACTION_INIT_VERSION:
      Read(static_cast<CSftpInitVersionEvent*>(e)->newline);
      return 1;
    case SFTP_ACTION_REAL_PATH:
      Read(static_cast<CSftpRealPathEvent*>(e)->path);
      break;
    case SFTP_ACTION_LIST_DIRECTORY: {
      auto* l = static_cast<CSftpListDirectoryEvent*>(e);
      Read(l->name);
      Read(l->owner);
      Read(l->group);
      break;
    }
    case SFTP_ACTION_RECEIVE_FILE:
      return Block(static_cast<CSftpWriteFileEvent*>(e));
    case SFTP_ACTION_SEND_FILE:
    case SFTP_ACTION_SEND_PROGRESS: {
      auto* r = static_cast<CSftpReadFileEvent*>(e);
      Named(r->transfer);
      if (r->finished) {
        ended.insert(r->transfer);
        return 1;
      }
      if (e->action == SFTP_ACTION_SEND_PROGRESS) break;
      return DataRequest(r);
    }
    default:
      return 1;
  }
  if (hostile && rng.Below(8) == 0) Meddle();
  return 1;
}

// A downloaded block, or the end of a transfer (an upload ends this way too when the server
// sends a HANDLE in the middle of it).
unsigned char Host::Block(CSftpWriteFileEvent* e) {
  Named(e->transfer);
  Read(e->data, e->length);
  if (e->finished) {
    ended.insert(e->transfer);
    return 1;
  }
  if (!hostile) return 1;
  switch (rng.Below(16)) {
    case 0:
      ended.insert(e->transfer);  // refused: nothing more of it may reach the host
      return 0;
    case 1:
      engine->CancelTransfer(e->transfer);
      return 1;
    case 2:
      Meddle();
      return 1;
    default:
      return 1;
  }
}

unsigned char Host::DataRequest(CSftpReadFileEvent* e) {
  const bool in_own = e->buffer == own.data();
  Check(e->buffer != nullptr, "data request without a buffer");
  unsigned long long& left = upload_left[e->transfer];
  if (hostile) {
    switch (rng.Below(24)) {
      case 0:
        ended.insert(e->transfer);  // aborted: nothing more of it may reach the host
        return 0;
      case 1:
        // More than the data area holds: the engine must not read past it.
        if (!in_own) {
          e->length = kBlock + 1 + rng.Below(100);
          std::memcpy(e->buffer, pattern.data(), kBlock);
          return 1;
        }
        break;
      case 2: {
        e->buffer = own.data();
        e->length = rng.Below(kOwnStorage + 1);
        std::memcpy(e->buffer, pattern.data() + rng.Below(kOwnStorage), e->length);
        return 1;
      }
      case 3:
        e->length = 0;
        return 1;
      case 4:
        e->length = 100;
        e->finished = true;
        return rng.Below(2);  // finished wins over the answer
      case 5:
        engine->CancelTransfer(e->transfer);
        break;
      case 6:
        Meddle();
        break;
      default:
        break;
    }
  }
  const unsigned room = in_own ? kOwnStorage : kBlock;
  unsigned n = e->length < room ? e->length : room;
  if (left < n) n = static_cast<unsigned>(left);
  std::memcpy(e->buffer, pattern.data() + rng.Below(kOwnStorage), n);
  e->length = n;
  left -= n;
  if (n == 0) e->finished = true;
  return 1;
}

// What a hostile host does between the lines: cancel a transfer, or start another operation.
void Host::Meddle() {
  if (rng.Below(2) == 0 && !handles.empty()) {
    engine->CancelTransfer(handles[rng.Below(static_cast<unsigned>(handles.size()))]);
    return;
  }
  if (depth >= 2) return;
  ++depth;
  Start(static_cast<std::uint8_t>(rng.Below(kCancel)), static_cast<std::uint8_t>(rng.Next()));
  --depth;
}

void Host::Start(std::uint8_t kind, std::uint8_t arg) {
  const char* path = kPaths[arg & 3];
  const unsigned long long offset = kOffsets[(arg >> 2) & 7];
  const SFTP_DATATYPE type = (arg & 0x20) ? SFTP_DATATYPE_TEXT : SFTP_DATATYPE_BINARY;
  switch (kind % kKinds) {
    case kRealPath: engine->GetRealPath(path); break;
    case kCreateDir: engine->CreateDir(path); break;
    case kRemoveDir: engine->RemoveDir(path); break;
    case kRemoveFile: engine->RemoveFile(path); break;
    case kRename: engine->RenameFile(path, kPaths[(arg >> 2) & 3]); break;
    case kChmod: engine->ChangePermission(path, arg * 0x01010101u); break;
    case kNewFile: engine->NewFile(path); break;
    case kList: engine->ListDirectory(path); break;
    case kDownload: handles.push_back(engine->ReceiveFile(path, offset, type)); break;
    case kUpload:
    case kUploadTimed: {
      void* t = kind % kKinds == kUpload
                    ? engine->SendFile(path, offset, type)
                    : engine->SendFile(path, offset, type, arg * 0x0101010101010101ULL);
      handles.push_back(t);
      upload_left[t] = kUploadSizes[arg >> 6];
      break;
    }
    case kCancel: {
      const unsigned i = arg % (handles.size() + 1);
      engine->CancelTransfer(i < handles.size() ? handles[i] : nullptr);
      break;
    }
    case kPump: engine->Pump(); break;
    case kSetUtf8: engine->SetUTF8(arg & 1); break;
    case kReinit: engine->InitVersionExchange(arg & 1); break;
    default: break;
  }
  // A new job may take the address of one that has ended.
  if (engine->ctx().jobs != nullptr) ended.erase(engine->ctx().jobs->job);
}

// The request table and the jobs agree: used counts the entries in use, each job's outstanding
// counts its entries, every entry belongs to a job of the list, and a transfer keeps its window.
void CheckTable(CSftpContext& c) {
  const CSftpRequestTable& t = c.requests;
  unsigned used = 0;
  for (unsigned i = 0; i < t.capacity; ++i) used += t.entries[i].job != nullptr;
  Check(used == t.used, "table's used count disagrees with its entries");
  unsigned held = 0;
  for (const CSftpJobNode* node = c.jobs; node != nullptr; node = node->next) {
    const CSftpJob* job = node->job;
    unsigned n = 0;
    for (unsigned i = 0; i < t.capacity; ++i) n += t.entries[i].job == job;
    Check(job->outstanding == n, "job's outstanding count disagrees with the table");
    if (job->action == SFTP_ACTION_RECEIVE_FILE || job->action == SFTP_ACTION_SEND_FILE)
      Check(n <= 32, "transfer with more than its window outstanding");
    held += n;
  }
  Check(held == used, "table entry of a job that is not in the job list");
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
  auto owned = std::make_unique<Engine>(&host);
  Engine& engine = *owned;
  host.engine = &engine;
  Rng split{~static_cast<std::uint64_t>(seed)};
  bool taking = true;  // InputData has not refused the stream

  // Feeds up to n server bytes in pieces of 1 byte, a few bytes, up to a packet, or all at once.
  auto feed = [&](std::size_t n) {
    if (n > in.left) n = in.left;
    while (n != 0) {
      std::size_t piece = n;
      switch (split.Below(4)) {
        case 0: piece = 1; break;
        case 1: piece = 1 + split.Below(16); break;
        case 2: piece = 1 + split.Below(600); break;
        default: break;
      }
      if (piece > n) piece = n;
      if (taking) taking = engine.InputData(in.p, static_cast<unsigned>(piece)) != 0;
      in.p += piece;
      in.left -= piece;
      n -= piece;
      CheckTable(engine.ctx());
    }
  };

  if (flags & kUtf8) engine.SetUTF8(1);
  engine.InitVersionExchange((flags & kAskVersion3) ? 1 : 0);
  for (const Op& op : ops) {
    feed(op.gap);
    host.Start(op.kind, op.arg);
    CheckTable(engine.ctx());
  }
  feed(in.left);
  // The engine goes with transfers in flight: no leak, no event, no packet.
  host.closing = true;
  owned.reset();
  return 0;
}
