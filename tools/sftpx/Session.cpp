#include "Session.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace sftpx {

volatile std::sig_atomic_t g_interrupted = 0;

namespace {
// One read takes up to this much: a whole window of 31 blocks fits, so that one turn of the
// loop hands the engine many packets at once.
constexpr size_t kReadSize = 1 << 20;

// The one read buffer of every session: each read is handed to its engine whole before any
// other session reads (the channels of a split take turns in one loop), and a buffer each
// would hold 1 MiB per channel.
std::vector<unsigned char>& ReadBuffer() {
  static std::vector<unsigned char> buffer(kReadSize);
  return buffer;
}

// Servers take requests up to 256 KiB (OpenSSH's sftp-server drops the connection past it):
// paths that leave no room for the rest of a request are refused before they are sent. The
// rest is the type, id, string lengths, open flags and attributes, well within 64 bytes.
bool FitsOneRequest(size_t path_bytes) { return path_bytes + 64 <= (256u << 10); }

// Listings on the wire at once (ListMany).
constexpr unsigned long long kListingWindow = 128;

bool WriteAll(int fd, const unsigned char* data, size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}
}  // namespace

Session::Session(Transport& transport)
    : transport_(&transport), engine_(new CSftpSubsystem(this)) {}

Session::~Session() {
  engine_.reset();  // sends nothing; open handles die with the server process
  for (auto& [handle, t] : transfers_)
    if (t->progress.fd >= 0) close(t->progress.fd);
}

std::string ResultWhy(const Outcome& outcome, bool interrupted) {
  if (!outcome.text.empty()) return outcome.text;
  switch (outcome.result) {
    case kConnectionLost: return interrupted ? "interrupted" : "connection closed";
    case kRequestTooLong: return "path too long for a request";
    case kListingTooLong: return "listing too long";
    default: return ResultText(outcome.result);
  }
}

bool Session::Connect(unsigned ask_version, std::string* error,
                      const std::function<void()>& waiting) {
  return ConnectAll({this}, ask_version, error, waiting);
}

void Session::Restart(Transport& transport) {
  // The old engine's requests and handles died with its server: each one ends as lost.
  EndTransfersLost();
  for (auto& [request, call] : calls_) call->done = true;
  calls_.clear();
  listings_.clear();
  // The connection left behind goes too: its ssh and server see the end of their input, and
  // its server can apply no late WRITE.
  if (transport_ != &transport) transport_->Close();
  transport_ = &transport;
  max_open_handles_ = 0;  // the new server tells its own limits
  engine_.reset(new CSftpSubsystem(this));
  if (block_size_ != 0 || requests_ != 0) engine_->SetTransferWindow(block_size_, requests_);
  alive_ = true;
  lost_reason_.clear();
  interrupted_ = false;
  version_done_ = false;
  version_result_ = 0;
}

void Session::StartConnect(unsigned ask_version) {
  version_done_ = false;
  engine_->InitVersionExchange(ask_version == 3 ? 1 : 0);
  if (transport_->HasOutput()) transport_->Flush();
}

bool Session::ConnectAll(const std::vector<Session*>& sessions, unsigned ask_version,
                         std::string* error, const std::function<void()>& waiting_call) {
  for (Session* s : sessions) s->StartConnect(ask_version);
  Wait(sessions, [](const Session& s) { return s.version_done_; }, waiting_call);
  for (Session* s : sessions) {
    if (s->version_done_ && s->version_result_ == SFTP_RESULT_OK) continue;
    *error = s->lost_reason_.empty() ? "the server did not start the SFTP protocol"
                                     : s->lost_reason_;
    return false;
  }
  return true;
}

namespace {
// The reason of a failed final event: the server's message, or the meaning of its code.
Outcome OutcomeOf(const CSftpSubsystemEvent* e) {
  if (e->result == SFTP_RESULT_OK) return {};
  const CSftpStatus* status = SftpEventStatus(e);
  if (status == nullptr) return {e->result, ResultText(e->result)};
  const unsigned code = status->from_server ? status->code : SFTP_FX_OK;
  const std::string message = status->message ? status->message : "";
  if (!message.empty()) return {e->result, message, code};
  // A failure that names no code of its own reads as the engine's result.
  if (status->code == SFTP_FX_OK) return {e->result, ResultText(e->result), code};
  return {e->result, SftpStatusText(status->code), code};
}

const char kUnsupported[] = "Operation not supported by the server";
}  // namespace

void Session::Begin(Call& call, size_t path_bytes, const std::function<void*()>& start) {
  call.done = false;
  call.outcome = {kConnectionLost, ""};
  if (!FitsOneRequest(path_bytes)) {
    call.done = true;
    call.outcome = {kRequestTooLong, ""};
    return;
  }
  if (!alive_) {
    call.done = true;
    return;
  }
  // Null: nothing was sent, an extension the server did not announce.
  call.sent = std::chrono::steady_clock::now();
  void* handle = start();
  if (handle == nullptr) {
    call.done = true;
    call.outcome = {kNotOffered, kUnsupported};
    return;
  }
  if (calls_.empty()) heard_ = std::chrono::steady_clock::now();
  calls_[handle] = &call;
}

void Session::StartStat(Call& call, const std::string& path) {
  Begin(call, path.size(), [&] { return engine_->Stat(path.c_str()); });
}

void Session::Forget(Call& call) {
  for (auto it = calls_.begin(); it != calls_.end();)
    it = it->second == &call ? calls_.erase(it) : std::next(it);
}

void Session::Await(const std::vector<Call*>& calls) {
  WaitFor([&calls] {
    return std::all_of(calls.begin(), calls.end(), [](const Call* c) { return c->done; });
  });
  // Those still out when the session ended stay with their kConnectionLost.
  for (Call* c : calls) {
    if (c->done) continue;
    Forget(*c);
    c->done = true;
  }
}

Outcome Session::RunCall(Call& call, size_t path_bytes, const std::function<void*()>& start) {
  Begin(call, path_bytes, start);
  Await({&call});
  return call.outcome;
}

Outcome Session::RealPath(const std::string& path, std::string* canonical) {
  Call call{SFTP_ACTION_REAL_PATH};
  const Outcome outcome = RunCall(
      call, path.size(), [&] { return engine_->StartRealPath(path.c_str()); });
  if (outcome.ok()) *canonical = call.path;
  return outcome;
}

Outcome Session::CreateDir(const std::string& path) {
  Call call{SFTP_ACTION_CREATE_DIR};
  return RunCall(
      call, path.size(), [&] { return engine_->StartCreateDir(path.c_str()); });
}

Outcome Session::RemoveDir(const std::string& path) {
  Call call{SFTP_ACTION_REMOVE_DIR};
  return RunCall(
      call, path.size(), [&] { return engine_->StartRemoveDir(path.c_str()); });
}

Outcome Session::RemoveFile(const std::string& path) { return RemoveFiles({path}).front(); }

void Session::RunWindow(std::vector<Call>& calls,
                        const std::function<void(Call&, size_t)>& begin) {
  // Round trips by the window, not by the request: a pattern of thousands of names is quick.
  constexpr size_t kWindow = 64;
  for (size_t from = 0; from < calls.size() && alive_; from += kWindow) {
    std::vector<Call*> out;
    for (size_t i = from; i < std::min(calls.size(), from + kWindow); ++i) {
      begin(calls[i], i);
      out.push_back(&calls[i]);
    }
    Await(out);
  }
}

std::vector<Outcome> Session::RemoveFiles(const std::vector<std::string>& paths) {
  std::vector<Call> calls(paths.size(), Call{SFTP_ACTION_REMOVE_FILE});
  RunWindow(calls, [&](Call& call, size_t i) {
    const char* path = paths[i].c_str();
    Begin(
        call, paths[i].size(), [&] { return engine_->StartRemoveFile(path); });
  });
  std::vector<Outcome> outcomes;
  for (const Call& c : calls) outcomes.push_back(c.outcome);
  return outcomes;
}

std::vector<Outcome> Session::StatMany(const std::vector<std::string>& paths, bool link_itself,
                                       std::vector<RemoteEntry>* entries) {
  std::vector<Call> calls(paths.size(), Call{SFTP_ACTION_STAT});
  RunWindow(calls, [&](Call& call, size_t i) {
    const char* path = paths[i].c_str();
    Begin(call, paths[i].size(),
          [&] { return link_itself ? engine_->LStat(path) : engine_->Stat(path); });
  });
  std::vector<Outcome> outcomes;
  entries->clear();
  for (Call& c : calls) {
    outcomes.push_back(c.outcome);
    entries->push_back(std::move(c.entry));
  }
  return outcomes;
}

Outcome Session::Rename(const std::string& from, const std::string& to) {
  Call call{SFTP_ACTION_RENAME_FILE};
  return RunCall(
      call, from.size() + to.size(),
      [&] { return engine_->StartRenameFile(from.c_str(), to.c_str()); });
}

Outcome Session::PosixRename(const std::string& from, const std::string& to) {
  Call call{SFTP_ACTION_POSIX_RENAME};
  return RunCall(call, from.size() + to.size(),
                 [&] { return engine_->PosixRename(from.c_str(), to.c_str()); });
}

Outcome Session::ChangePermission(const std::string& path, unsigned permissions) {
  Call call{SFTP_ACTION_CHANGE_PERMISSION};
  return RunCall(
      call, path.size(),
      [&] { return engine_->StartChangePermission(path.c_str(), permissions); });
}

Outcome Session::TouchFile(const std::string& path) {
  Call call{SFTP_ACTION_NEW_FILE};
  return RunCall(
      call, path.size(), [&] { return engine_->StartTouchFile(path.c_str()); });
}

Outcome Session::Stat(const std::string& path, RemoteEntry* entry, bool link_itself) {
  Call call{SFTP_ACTION_STAT};
  const Outcome outcome = RunCall(call, path.size(), [&] {
    return link_itself ? engine_->LStat(path.c_str()) : engine_->Stat(path.c_str());
  });
  if (outcome.ok()) {
    call.entry.name = std::move(entry->name);
    *entry = std::move(call.entry);
  }
  return outcome;
}

Outcome Session::SetStat(const std::string& path, const CSftpStatChange& change,
                         bool link_itself) {
  Call call{SFTP_ACTION_SET_STAT};
  return RunCall(call, path.size(),
                 [&] { return engine_->SetStat(path.c_str(), change, link_itself); });
}

Outcome Session::MakeSymlink(const std::string& link, const std::string& target) {
  Call call{SFTP_ACTION_SYMLINK};
  return RunCall(call, link.size() + target.size(),
                 [&] { return engine_->MakeSymlink(link.c_str(), target.c_str()); });
}

Outcome Session::ReadLink(const std::string& link, std::string* target) {
  Call call{SFTP_ACTION_READ_LINK};
  const Outcome outcome =
      RunCall(call, link.size(), [&] { return engine_->ReadLink(link.c_str()); });
  if (outcome.ok()) *target = call.path;
  return outcome;
}

Outcome Session::MakeHardlink(const std::string& link, const std::string& target) {
  Call call{SFTP_ACTION_HARDLINK};
  return RunCall(call, link.size() + target.size(),
                 [&] { return engine_->MakeHardlink(link.c_str(), target.c_str()); });
}

Outcome Session::StatVfs(const std::string& path, FsStats* stats) {
  Call call{SFTP_ACTION_STATVFS};
  const Outcome outcome =
      RunCall(call, path.size(), [&] { return engine_->StatVfs(path.c_str()); });
  if (outcome.ok()) *stats = call.stats;
  return outcome;
}

Outcome Session::ExpandPath(const std::string& path, std::string* expanded) {
  Call call{SFTP_ACTION_EXPAND_PATH};
  Outcome outcome;
  if (Offers("expand-path@openssh.com")) {
    outcome = RunCall(call, path.size(), [&] { return engine_->ExpandPath(path.c_str()); });
    if (outcome.ok()) *expanded = call.path;
    return outcome;
  }
  // home-directory knows "~" alone; the rest is joined here.
  const bool home = path == "~" || path.compare(0, 2, "~/") == 0;
  if (!home || !Offers("home-directory")) return {kNotOffered, kUnsupported};
  outcome = RunCall(call, 0, [&] { return engine_->HomeDirectory(""); });
  if (outcome.ok())
    *expanded = path.size() > 2 ? call.path + (call.path.back() == '/' ? "" : "/") + path.substr(2)
                                : call.path;
  return outcome;
}

Outcome Session::CopyData(const std::string& from, const std::string& to) {
  Call call{SFTP_ACTION_COPY_DATA};
  return RunCall(call, from.size() + to.size(),
                 [&] { return engine_->CopyData(from.c_str(), 0, 0, to.c_str(), 0); });
}

Outcome Session::UserGroupNames(const std::vector<unsigned>& uids,
                                const std::vector<unsigned>& gids,
                                std::vector<std::string>* users,
                                std::vector<std::string>* groups) {
  Call call{SFTP_ACTION_USERS_GROUPS};
  const Outcome outcome = RunCall(call, 4 * (uids.size() + gids.size()), [&] {
    return engine_->UsersGroupsById(uids.data(), static_cast<unsigned>(uids.size()), gids.data(),
                                    static_cast<unsigned>(gids.size()));
  });
  if (outcome.ok()) {
    *users = std::move(call.users);
    *groups = std::move(call.groups);
  }
  return outcome;
}

bool Session::Offers(const char* extension) const { return engine_->GetExtension(extension); }

Outcome Session::List(const std::string& path, std::vector<RemoteEntry>* entries,
                      unsigned options, bool long_names) {
  std::vector<std::vector<RemoteEntry>> one(1);
  const Outcome outcome = ListMany({path}, &one, options, long_names).front();
  entries->swap(one.front());
  return outcome;
}

std::vector<Outcome> Session::ListMany(const std::vector<std::string>& paths,
                                       std::vector<std::vector<RemoteEntry>>* entries,
                                       unsigned options, bool long_names) {
  entries->assign(paths.size(), {});
  std::vector<Listing> listings(paths.size());
  // Each open directory holds a handle on the server: a wide tree's level of directories goes
  // out at once within the server's limit.
  const size_t window =
      static_cast<size_t>(max_open_handles_ > 0 ? std::min(kListingWindow, max_open_handles_)
                                                : kListingWindow);
  size_t next = 0;
  listing_cost_ = 0;
  const auto start = [&] {
    for (; next < paths.size() && listings_.size() < window && alive_; ++next) {
      Listing& l = listings[next];
      l.entries = &(*entries)[next];
      l.long_names = long_names;
      l.done = true;
      if (!FitsOneRequest(paths[next].size())) {
        l.outcome = {kRequestTooLong, ""};
        continue;
      }
      void* request = engine_->StartListDirectory(paths[next].c_str(), options);
      if (request == nullptr) {
        l.outcome = {kNotOffered, kUnsupported};
        continue;
      }
      l.done = false;
      listings_[request] = &l;
    }
  };
  const auto too_long = [this] { return listing_cost_ > listing_limit_; };
  start();
  // A listing that ends makes room for the next one.
  WaitFor([&] {
    if (!too_long()) start();
    return too_long() || (listings_.empty() && next == paths.size());
  });
  if (too_long()) {
    // The engine stops reading and closes the directories; what still comes is dropped.
    bool cancelled = false;
    for (auto& [request, listing] : listings_) {
      listing->entries = nullptr;
      cancelled = engine_->CancelRequest(request) || cancelled;
    }
    if (cancelled) {
      engine_->Pump();
      WaitFor([this] { return listings_.empty(); });
    }
    for (Listing& l : listings) {
      if (l.done && l.outcome.ok() && l.entries != nullptr) continue;
      l.outcome = {kListingTooLong, ""};
    }
    for (size_t i = 0; i < listings.size(); ++i)
      if (listings[i].outcome.result == kListingTooLong) std::vector<RemoteEntry>().swap((*entries)[i]);
  }
  listings_.clear();  // those still out when the session ended stay kConnectionLost
  std::vector<Outcome> outcomes;
  for (const Listing& l : listings) outcomes.push_back(l.outcome);
  return outcomes;
}

void Session::SetTransferWindow(unsigned block_size, unsigned requests) {
  block_size_ = block_size;
  requests_ = requests;
  engine_->SetTransferWindow(block_size, requests);
}

bool Session::Shorten(Transfer& t, unsigned long long end) {
  if (t.direction == Transfer::kGet && !engine_->LimitReceive(t.progress.handle, end)) return false;
  t.bounded = true;
  t.end = end;
  return true;
}

void Session::Cancel(Transfer& t) {
  if (transfers_.count(t.progress.handle) != 0) engine_->CancelTransfer(t.progress.handle);
}

void Session::Interrupt() {
  for (auto& [handle, t] : transfers_) {
    engine_->CancelTransfer(handle);
    t->outcome.interrupted = true;
  }
}

void Session::StartWaiting() {
  active_ = 0;
  heard_ = std::chrono::steady_clock::now();
}

void Session::CheckAlive() {
  // A server that has gone quiet while something waits for it is given up: nothing else
  // would end the wait.
  const bool waiting = active_ > 0 || connecting() || !calls_.empty();
  if (alive_ && waiting && std::chrono::steady_clock::now() - heard_ >= stall_limit_) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(stall_limit_);
    const std::string why =
        "no answer from the server for " + std::to_string(seconds.count()) + " s";
    for (auto& [handle, t] : transfers_) {
      t->outcome.stalled = true;
      t->outcome.Because(TransferOutcome::kServer, why);
    }
    Lost(why);
  }
  // A session that has ended takes its transfers with it.
  if (!alive_) EndTransfersLost();
}

void Session::EndTransfersLost() {
  for (auto& [handle, t] : transfers_) {
    t->progress.finished = true;
    t->outcome.result = kConnectionLost;
    if (t->progress.fd >= 0) close(t->progress.fd);
    t->progress.fd = -1;
  }
  transfers_.clear();
  active_ = 0;
}

void Session::StartTransfer(Transfer& t) {
  const SFTP_DATATYPE type = t.text ? SFTP_DATATYPE_TEXT : SFTP_DATATYPE_BINARY;
  if (!FitsOneRequest(t.remote.size())) {
    t.progress.finished = true;
    t.outcome.result = kRequestTooLong;
    return;
  }
  int& fd = t.progress.fd;
  void*& handle = t.progress.handle;
  if (t.direction == Transfer::kGet && t.bounded) {
    // A range's progress counts against the planned size: no FSTAT.
    handle = engine_->ReceiveFileRange(t.remote.c_str(), t.offset, t.end - t.offset, type, 0);
  } else if (t.direction == Transfer::kGet) {
    // With the open file's size, for the progress total.
    handle = engine_->ReceiveFile(t.remote.c_str(), t.offset, type, SFTP_RECEIVE_FILE_SIZE);
  } else {
    fd = open(t.local.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || (t.offset != 0 && lseek(fd, static_cast<off_t>(t.offset), SEEK_SET) < 0)) {
      t.outcome.Because(TransferOutcome::kLocal, std::strerror(errno));
      t.progress.finished = true;
      t.outcome.result = SFTP_RESULT_FAILURE;
      if (fd >= 0) close(fd);
      fd = -1;
      return;
    }
    // What an upload holds here: its data area in the engine, one block, from its first WRITE
    // to its end, and its WRITEs in flight, which wait in the transport's queue for what the
    // channel takes. A binary file smaller than the block gets a block of its size in whole
    // 4 KiB (its WRITEs are the same), and no upload has more than kUploadInFlight out.
    unsigned block = block_size_, requests = requests_;
    const unsigned long long left = t.size > t.offset ? t.size - t.offset : 0;
    if (!t.text && t.size_known && block > 0 && left < block)
      block = static_cast<unsigned>(std::max(4096ull, (left + 4095) / 4096 * 4096));
    if (block > 0)  // a wide window: 64 requests unless told
      requests = static_cast<unsigned>(std::min<unsigned long long>(
          requests != 0 ? requests : 64, std::max(1ull, kUploadInFlight / block)));
    const bool own_window = block != block_size_ || requests != requests_;
    if (own_window) engine_->SetTransferWindow(block, requests);
    if (t.fsync)  // the server flushes before the close
      handle = engine_->SendFile(t.remote.c_str(), t.offset, type, t.file_time, SFTP_SEND_FSYNC);
    else if (t.file_time != 0)
      handle = engine_->SendFile(t.remote.c_str(), t.offset, type, t.file_time);
    else
      handle = engine_->SendFile(t.remote.c_str(), t.offset, type);
    if (own_window) engine_->SetTransferWindow(block_size_, requests_);
    if (handle == nullptr) {
      close(fd);
      fd = -1;
      t.progress.finished = true;
      t.outcome.result = SFTP_RESULT_FAILURE;
      t.outcome.Because(TransferOutcome::kServer, "fsync: Operation not supported by the server");
      return;
    }
  }
  // The size the STAT or the listing told: no READ goes past it but the one block that
  // notices a file that grew.
  if (t.direction == Transfer::kGet && t.size_known && !t.text)
    engine_->HintReceiveSize(handle, t.size);
  if (active_ == 0) heard_ = std::chrono::steady_clock::now();
  transfers_[handle] = &t;
  ++active_;
}

void Session::EndTransfer(Transfer& t, int result) {
  int& fd = t.progress.fd;
  TransferOutcome& outcome = t.outcome;
  const bool get = t.direction == Transfer::kGet;
  if (fd >= 0 && t.fsync && get && result == SFTP_RESULT_OK && !outcome.local_failure() &&
      fsync(fd) != 0)
    outcome.Because(TransferOutcome::kLocal, std::strerror(errno));
  if (fd >= 0 && close(fd) != 0 && get)
    outcome.Because(TransferOutcome::kLocal, std::strerror(errno));
  fd = -1;
  t.progress.finished = true;
  outcome.result = outcome.local_failure() ? SFTP_RESULT_FAILURE : result;
  transfers_.erase(t.progress.handle);
  --active_;
}

unsigned char Session::OnSftpEvent(CSftpSubsystemEvent* event) {
  switch (event->action) {
    case SFTP_ACTION_INIT_VERSION:
      OnVersion(static_cast<CSftpInitVersionEvent*>(event));
      return 1;
    case SFTP_ACTION_PACKET_TOO_LARGE:
      // The engine skips the oversized packet; if it was the reply an operation waits for,
      // that operation would never end, so the session is given up.
      Lost(version_done_ ? "the server sent a packet larger than the protocol allows"
                         : "the server did not start the SFTP protocol");
      return 1;
    case SFTP_ACTION_LIST_DIRECTORY:
      OnListing(static_cast<CSftpListDirectoryEvent*>(event));
      return 1;
    case SFTP_ACTION_RECEIVE_FILE:
    case SFTP_ACTION_SEND_FILE:
    case SFTP_ACTION_SEND_PROGRESS:
    case SFTP_ACTION_RESERVED:
      return OnTransfer(event) ? 1 : 0;
    default:
      OnCallEnd(event);
      return 1;
  }
}

Session::Call* Session::CallOf(CSftpSubsystemEvent* event) {
  const auto it = calls_.find(SftpEventRequest(event));
  if (it == calls_.end()) return nullptr;
  Call* call = it->second;
  calls_.erase(it);
  return call;
}

void Session::OnCallEnd(CSftpSubsystemEvent* event) {
  Call* call = CallOf(event);
  if (call == nullptr) return;
  round_trip_ = std::min(round_trip_, std::chrono::steady_clock::now() - call->sent);
  call->done = true;
  call->outcome = OutcomeOf(event);
  if (g_interrupted && !call->outcome.ok() && call->outcome.code == SFTP_FX_OK)
    call->outcome.text = "interrupted";  // the engine ended it at our cancel
  if (!call->outcome.ok()) return;
  switch (event->action) {
    case SFTP_ACTION_REAL_PATH:
    case SFTP_ACTION_READ_LINK:
    case SFTP_ACTION_EXPAND_PATH: {
      const char* path = static_cast<CSftpRealPathEvent*>(event)->path;
      call->path = path ? path : "";
      break;
    }
    case SFTP_ACTION_STAT: {
      const auto* e = static_cast<CSftpStatEvent*>(event);
      RemoteEntry& entry = call->entry;
      entry.size = e->size;
      entry.mtime = e->mtime;
      entry.atime = e->atime;
      entry.permissions = e->permissions;
      entry.owner = e->owner ? e->owner : "";
      entry.group = e->group ? e->group : "";
      entry.uid = e->uid;
      entry.gid = e->gid;
      entry.is_link = e->is_link;
      entry.is_directory = e->is_directory;
      entry.type = e->type;
      entry.fields = e->fields;
      break;
    }
    case SFTP_ACTION_STATVFS: {
      const auto* e = static_cast<CSftpStatVfsEvent*>(event);
      call->stats = {e->bsize, e->frsize, e->blocks, e->bfree,
                     e->bavail, e->files, e->ffree, e->favail};
      break;
    }
    case SFTP_ACTION_USERS_GROUPS: {
      const auto* e = static_cast<CSftpUsersGroupsEvent*>(event);
      for (unsigned i = 0; i < e->user_count; ++i)
        call->users.push_back(e->user_names[i] ? e->user_names[i] : "");
      for (unsigned i = 0; i < e->group_count; ++i)
        call->groups.push_back(e->group_names[i] ? e->group_names[i] : "");
      break;
    }
    default:
      break;
  }
}

void Session::OnVersion(CSftpInitVersionEvent* e) {
  version_done_ = true;
  version_result_ = e->result;
  version_ = e->version;
  newline_ = e->newline ? e->newline : "";
  max_open_handles_ = e->max_open_handles;
}

void Session::OnListing(CSftpListDirectoryEvent* e) {
  const auto it = listings_.find(e->request);
  if (it == listings_.end()) return;
  Listing& listing = *it->second;
  if (e->finished) {
    listings_.erase(it);
    listing.done = true;
    listing.outcome = OutcomeOf(e);
    if (g_interrupted && !listing.outcome.ok() && listing.outcome.code == SFTP_FX_OK)
      listing.outcome.text = "interrupted";
    return;
  }
  if (listing.entries == nullptr || listing_cost_ > listing_limit_) return;
  RemoteEntry entry;
  // Every byte the server sent: a NUL inside must not make the name another file's.
  if (e->name) entry.name.assign(e->name, e->name_length);
  entry.size = e->size;
  entry.mtime = e->mtime;
  entry.permissions = e->permissions;
  entry.owner = e->owner ? e->owner : "";
  entry.group = e->group ? e->group : "";
  entry.is_link = e->is_link;
  entry.is_directory = e->is_directory;
  entry.type = e->type;
  // The event has the owner's texts, not the numeric ids.
  entry.fields = e->fields & ~static_cast<unsigned>(SFTP_FIELD_UIDGID);
  entry.atime = e->atime;
  if (listing.long_names && e->longname) entry.longname = e->longname;
  listing_cost_ += sizeof entry + entry.name.size() + entry.owner.size() + entry.group.size() +
                   entry.longname.size();
  listing.entries->push_back(std::move(entry));
}

// Transfer events, and the end of a TouchFile, which comes in the shape of a transfer's end.
bool Session::OnTransfer(CSftpSubsystemEvent* event) {
  const bool download = event->action == SFTP_ACTION_RECEIVE_FILE;
  void* handle = download ? static_cast<CSftpWriteFileEvent*>(event)->transfer
                          : static_cast<CSftpReadFileEvent*>(event)->transfer;
  const bool finished = download ? static_cast<CSftpWriteFileEvent*>(event)->finished
                                 : static_cast<CSftpReadFileEvent*>(event)->finished;
  auto it = transfers_.find(handle);
  if (it == transfers_.end()) {
    if (finished) OnCallEnd(event);  // a TouchFile's
    return false;  // a data event of no transfer of ours: refuse it
  }
  Transfer& t = *it->second;
  bool go_on = true;
  if (event->action == SFTP_ACTION_SEND_PROGRESS || event->action == SFTP_ACTION_RESERVED) {
    t.progress.done += static_cast<CSftpReadFileEvent*>(event)->length;
  } else if (finished) {
    // An empty file brings no block: a download that ends well creates it here.
    if (t.direction == Transfer::kGet && event->result == SFTP_RESULT_OK && t.progress.fd < 0)
      OpenLocal(t);
    if (event->result != SFTP_RESULT_OK)
      t.outcome.Because(TransferOutcome::kServer, OutcomeOf(event).text);
    EndTransfer(t, event->result);  // a transfer's end, in whichever record it comes
  } else if (download) {
    OnDownloadEvent(t, static_cast<CSftpWriteFileEvent*>(event), &go_on);
  } else {
    OnUploadEvent(t, static_cast<CSftpReadFileEvent*>(event), &go_on);
  }
  return go_on;
}

void Session::OpenLocal(Transfer& t) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (t.offset == 0 && !t.part ? O_TRUNC : 0) |
                    (t.no_follow ? O_NOFOLLOW : 0);
  int& fd = t.progress.fd;
  fd = open(t.local.c_str(), flags, t.local_mode);
  if (fd < 0 || (t.offset != 0 && lseek(fd, static_cast<off_t>(t.offset), SEEK_SET) < 0))
    t.outcome.Because(TransferOutcome::kLocal, std::strerror(errno));
}

void Session::OnDownloadEvent(Transfer& t, CSftpWriteFileEvent* e, bool* go_on) {
  t.progress.opened = true;
  if (e->file_size_known && !t.bounded) {
    t.size = e->file_size;
    t.size_known = true;
  }
  if (t.progress.fd < 0) OpenLocal(t);
  // The block is written straight from the engine's memory, which lives only during this call.
  // A range's blocks stop at its end: the engine asks for nothing past it.
  if (!t.outcome.local_failure() && !WriteAll(t.progress.fd, e->data, e->length))
    t.outcome.Because(TransferOutcome::kLocal, std::strerror(errno));
  if (t.outcome.local_failure()) {
    // Refusing the block closes the remote file and silences the transfer: it ends here.
    *go_on = false;
    EndTransfer(t, SFTP_RESULT_FAILURE);
    return;
  }
  t.progress.done += e->raw_length;
}

void Session::OnUploadEvent(Transfer& t, CSftpReadFileEvent* e, bool* go_on) {
  t.progress.opened = true;
  unsigned want = e->length;
  if (t.bounded)
    want = static_cast<unsigned>(
        std::min<unsigned long long>(want, t.end - t.offset - t.progress.sent));
  // The chunk is read straight into the engine's data area.
  ssize_t n = 0;
  if (want > 0) {
    do n = read(t.progress.fd, e->buffer, want);
    while (n < 0 && errno == EINTR);
  }
  if (n == 0 && t.bounded && t.offset + t.progress.sent < t.end) {
    t.outcome.Because(TransferOutcome::kLocal, "the file became shorter while it was read");
    n = -1;
  }
  if (n < 0) {
    t.outcome.Because(TransferOutcome::kLocal, std::strerror(errno));
    *go_on = false;  // aborts the upload; the engine reports nothing more of it
    EndTransfer(t, SFTP_RESULT_FAILURE);
    return;
  }
  // The end of the data is a call of its own: bytes placed together with finished are dropped.
  if (n == 0) e->finished = true;
  e->length = static_cast<unsigned>(n);
  t.progress.sent += static_cast<unsigned long long>(n);
}

void Session::OutputData(const unsigned char* data, unsigned int length) {
  transport_->Queue(data, length);
}

void Session::WaitFor(const std::function<bool()>& done) {
  Wait({this}, [&done](const Session&) { return done(); });
}

void Session::CancelRequests() {
  // The engine cannot cancel the exchange: a ^C gives up a session still in it.
  if (connecting()) {
    interrupted_ = true;
    return Lost("the session ends: the server's operation cannot be cancelled");
  }
  std::vector<void*> requests;
  for (const auto& [request, call] : calls_) requests.push_back(request);
  for (const auto& [request, listing] : listings_) requests.push_back(request);
  for (void* request : requests) engine_->CancelRequest(request);
  engine_->Pump();  // the requests without a handle on the server end here
}

void Session::Wait(const std::vector<Session*>& sessions,
                   const std::function<bool(const Session&)>& done,
                   const std::function<void()>& waiting) {
  bool cancelled = false;
  std::chrono::steady_clock::time_point give_up;
  std::vector<pollfd> fds;
  std::vector<Session*> polled;
  for (;;) {
    // ^C cancels what is on the wire: each request ends as interrupted, and the session goes
    // on. A listing whose directory is not open yet ends only when the server answers; one
    // that does not answer within the grace is given up with the session.
    if (g_interrupted && !cancelled) {
      cancelled = true;
      give_up = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      for (Session* s : sessions)
        if (s->alive_ && !done(*s)) s->CancelRequests();
    }
    fds.clear();
    polled.clear();
    for (Session* s : sessions) {
      if (!s->alive_ || done(*s)) continue;
      if (cancelled && std::chrono::steady_clock::now() > give_up) {
        s->interrupted_ = true;
        s->Lost("the session ends: the server does not answer");
        continue;
      }
      fds.push_back(s->Prepare());
      polled.push_back(s);
    }
    if (polled.empty()) return;
    if (waiting) waiting();
    if (poll(fds.data(), fds.size(), waiting ? 10 : kInterruptLatencyMs) < 0) {
      if (errno != EINTR)  // SIGINT: the loop looks at g_interrupted
        for (Session* s : polled) s->Lost(std::string("poll: ") + std::strerror(errno));
      continue;
    }
    for (size_t i = 0; i < polled.size(); ++i) polled[i]->Handle(fds[i].revents);
  }
}

pollfd Session::Prepare() {
  if (transport_->HasOutput()) transport_->Flush();
  pollfd p{transport_->fd(), POLLIN, 0};
  if (transport_->HasOutput()) p.events |= POLLOUT;
  return p;
}

// A server that stopped reading may have sent replies before it went: a failed write does not
// end the session, the end of its output does, so that every block that arrived is kept.
void Session::Handle(short revents) {
  if (!alive_) return;
  if (revents & POLLOUT) transport_->Flush();
  if (revents & (POLLIN | POLLHUP | POLLERR)) {
    std::vector<unsigned char>& buffer = ReadBuffer();
    const long n = transport_->Read(buffer.data(), buffer.size());
    if (n == 0 || n == -2) return Lost("connection closed");
    if (n > 0) heard_ = std::chrono::steady_clock::now();
    if (n > 0 && !listings_.empty()) listing_cost_ += static_cast<unsigned long long>(n);
    // After the version exchange the engine refuses input only once the stream is out of step.
    if (n > 0 && !engine_->InputData(buffer.data(), static_cast<unsigned>(n))) {
      return Lost(version_done_ ? "the server broke the protocol"
                                : "the server did not start the SFTP protocol");
    }
  }
  // Requests made while handling the input go out before the next wait.
  if (alive_ && transport_->HasOutput()) transport_->Flush();
}

void Session::Lost(const std::string& reason) {
  if (!alive_) return;
  alive_ = false;
  lost_reason_ = reason;
}

bool SameFile(const RemoteEntry& e, const Transfer& t) {
  const bool timed = (t.source.fields & SFTP_FIELD_MTIME) != 0;
  return (e.fields & SFTP_FIELD_SIZE) && e.size == t.size &&
         (!timed || ((e.fields & SFTP_FIELD_MTIME) && e.mtime == t.source.mtime));
}

}  // namespace sftpx
