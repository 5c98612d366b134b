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
// A ^C that lands between the look at g_interrupted and poll() is seen this late at most.
constexpr int kInterruptLatencyMs = 250;

// Servers take requests up to 256 KiB (OpenSSH's sftp-server drops the connection past it):
// paths that leave no room for the rest of a request are refused before they are sent. The
// rest is the type, id, string lengths, open flags and attributes, well within 64 bytes.
bool FitsOneRequest(size_t path_bytes) { return path_bytes + 64 <= (256u << 10); }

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
    : transport_(transport), engine_(new CSftpSubsystem(this)), read_buffer_(kReadSize) {}

Session::~Session() {
  engine_.reset();  // sends nothing; open handles die with the server process
  for (auto& [handle, t] : transfers_)
    if (t->fd >= 0) close(t->fd);
}

bool Session::Connect(unsigned ask_version, std::string* error) {
  return ConnectAll({this}, ask_version, error);
}

bool Session::ConnectAll(const std::vector<Session*>& sessions, unsigned ask_version,
                         std::string* error) {
  for (Session* s : sessions) s->engine_->InitVersionExchange(ask_version == 3 ? 1 : 0);
  std::vector<pollfd> fds;
  std::vector<Session*> waiting;
  for (;;) {
    fds.clear();
    waiting.clear();
    for (Session* s : sessions) {
      if (!s->alive_ || s->version_done_) continue;
      // The engine cannot cancel the exchange: a ^C gives up the sessions still waiting.
      if (g_interrupted) {
        s->interrupted_ = true;
        s->Lost("the session ends: the server's operation cannot be cancelled");
        continue;
      }
      fds.push_back(s->Prepare());
      waiting.push_back(s);
    }
    if (waiting.empty()) break;
    if (poll(fds.data(), fds.size(), kInterruptLatencyMs) < 0) {
      if (errno != EINTR)  // SIGINT: the loop looks at g_interrupted
        for (Session* s : waiting) s->Lost(std::string("poll: ") + std::strerror(errno));
      continue;
    }
    for (size_t i = 0; i < waiting.size(); ++i) waiting[i]->Handle(fds[i].revents);
  }
  for (Session* s : sessions) {
    if (s->version_done_ && s->version_result_ == SFTP_RESULT_OK) continue;
    *error = s->lost_reason_.empty() ? "the server did not start the SFTP protocol"
                                     : s->lost_reason_;
    return false;
  }
  return true;
}

int Session::RealPath(const std::string& path, std::string* canonical) {
  const int result =
      RunSimple(SFTP_ACTION_REAL_PATH, path.size(), [&] { engine_->GetRealPath(path.c_str()); });
  if (result == SFTP_RESULT_OK) *canonical = real_path_;
  return result;
}

int Session::CreateDir(const std::string& path) {
  return RunSimple(SFTP_ACTION_CREATE_DIR, path.size(), [&] { engine_->CreateDir(path.c_str()); });
}

int Session::RemoveDir(const std::string& path) {
  return RunSimple(SFTP_ACTION_REMOVE_DIR, path.size(), [&] { engine_->RemoveDir(path.c_str()); });
}

int Session::RemoveFile(const std::string& path) {
  return RunSimple(SFTP_ACTION_REMOVE_FILE, path.size(),
                   [&] { engine_->RemoveFile(path.c_str()); });
}

int Session::Rename(const std::string& from, const std::string& to) {
  return RunSimple(SFTP_ACTION_RENAME_FILE, from.size() + to.size(),
                   [&] { engine_->RenameFile(from.c_str(), to.c_str()); });
}

int Session::ChangePermission(const std::string& path, unsigned permissions) {
  return RunSimple(SFTP_ACTION_CHANGE_PERMISSION, path.size(),
                   [&] { engine_->ChangePermission(path.c_str(), permissions); });
}

int Session::TouchFile(const std::string& path) {
  return RunSimple(SFTP_ACTION_NEW_FILE, path.size(), [&] { engine_->TouchFile(path.c_str()); });
}

int Session::List(const std::string& path, std::vector<RemoteEntry>* entries) {
  entries->clear();
  if (!FitsOneRequest(path.size())) return kRequestTooLong;
  listing_ = entries;
  listing_done_ = false;
  listing_cost_ = 0;
  engine_->ListDirectory(path.c_str());
  WaitFor([this] { return listing_done_ || listing_cost_ > listing_limit_; });
  listing_ = nullptr;
  if (listing_cost_ > listing_limit_) {
    std::vector<RemoteEntry>().swap(*entries);
    // Unless it has just ended, the engine cannot stop reading the listing, and its events,
    // which carry no identity, would run into the next listing's.
    if (!listing_done_) Lost("the session ends: a listing cannot be stopped");
    return kListingTooLong;
  }
  return listing_done_ ? listing_result_ : kConnectionLost;
}

int Session::RunSimple(SFTP_ACTION action, size_t path_bytes,
                       const std::function<void()>& start) {
  if (!FitsOneRequest(path_bytes)) return kRequestTooLong;
  simple_action_ = action;
  simple_done_ = false;
  start();
  WaitFor([this] { return simple_done_; });
  return simple_done_ ? simple_result_ : kConnectionLost;
}

void Session::SetTransferWindow(unsigned block_size, unsigned requests) {
  block_size_ = block_size;
  requests_ = requests;
  engine_->SetTransferWindow(block_size, requests);
}

void Session::RunTransfers(std::vector<Transfer>& transfers, unsigned parallel,
                           const std::function<void(bool final)>& progress) {
  std::vector<Job> jobs;
  jobs.reserve(transfers.size());
  for (size_t i = 0; i < transfers.size(); ++i) jobs.push_back({this, &transfers[i], nullptr, i});
  Run(jobs, parallel, progress);
}

namespace {
bool Failed(const Transfer& t) {
  return t.finished && (t.result != SFTP_RESULT_OK || !t.local_error.empty() || !t.error.empty());
}
}  // namespace

void Session::Run(std::vector<Job>& jobs, unsigned parallel,
                  const std::function<void(bool final)>& progress) {
  std::vector<Session*> sessions;
  size_t groups = 0;
  for (const Job& j : jobs) {
    if (std::find(sessions.begin(), sessions.end(), j.session) == sessions.end())
      sessions.push_back(j.session);
    groups = std::max(groups, j.group + 1);
  }
  for (Session* s : sessions) s->active_ = 0;
  std::vector<bool> group_failed(groups);
  std::vector<pollfd> fds;
  std::vector<Session*> polled;
  size_t next = 0;
  bool cancelled = false;
  // After an interrupt the server has this long to answer; one that has stalled is given up.
  std::chrono::steady_clock::time_point give_up;
  for (;;) {
    if (g_interrupted && !cancelled) {
      cancelled = true;
      give_up = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      for (Session* s : sessions) {
        for (auto& [handle, t] : s->transfers_) {
          s->engine_->CancelTransfer(handle);
          t->interrupted = true;
        }
      }
      for (; next < jobs.size(); ++next) {
        Transfer& t = *jobs[next].transfer;
        if (t.finished) continue;
        t.finished = true;
        t.interrupted = true;
        t.result = SFTP_RESULT_FAILURE;
      }
    }
    // The first failure in a group stops the jobs after it; those before it go on, so that a
    // file in ranges is whole up to the failure.
    for (size_t i = 0; i < jobs.size(); ++i) {
      const Job& j = jobs[i];
      if (group_failed[j.group] || !Failed(*j.transfer)) continue;
      group_failed[j.group] = true;
      for (size_t n = i + 1; n < jobs.size(); ++n) {
        const Job& k = jobs[n];
        Transfer& t = *k.transfer;
        if (k.group != j.group || t.finished) continue;
        if (t.handle != nullptr) {
          k.session->engine_->CancelTransfer(t.handle);
        } else {
          t.finished = true;
          t.result = SFTP_RESULT_FAILURE;
        }
      }
    }
    // The jobs start in their order.
    while (!cancelled && next < jobs.size()) {
      const Job& j = jobs[next];
      Transfer& t = *j.transfer;
      if (t.finished) {
        ++next;
      } else if (!j.session->alive_) {
        t.finished = true;
        t.result = kConnectionLost;
        ++next;
      } else if (j.session->active_ < parallel &&
                 (j.after == nullptr || j.after->opened || j.after->finished)) {
        j.session->StartTransfer(t);
        ++next;
      } else {
        break;
      }
    }
    // A session that has ended takes its transfers with it.
    bool active = false;
    for (Session* s : sessions) {
      if (!s->alive_) {
        for (auto& [handle, t] : s->transfers_) {
          t->finished = true;
          t->result = kConnectionLost;
          if (t->fd >= 0) close(t->fd);
          t->fd = -1;
        }
        s->transfers_.clear();
        s->active_ = 0;
      }
      active = active || s->active_ > 0;
    }
    if (!active && next == jobs.size()) break;
    if (cancelled && std::chrono::steady_clock::now() > give_up) {
      for (Session* s : sessions)
        if (s->active_ > 0) s->Lost("the server does not answer");
      continue;
    }
    fds.clear();
    polled.clear();
    for (Session* s : sessions) {
      if (!s->alive_) continue;
      fds.push_back(s->Prepare());
      polled.push_back(s);
    }
    if (poll(fds.data(), fds.size(), cancelled ? 100 : kInterruptLatencyMs) < 0) {
      if (errno != EINTR)  // SIGINT: the loop looks at g_interrupted
        for (Session* s : polled) s->Lost(std::string("poll: ") + std::strerror(errno));
    } else {
      for (size_t i = 0; i < polled.size(); ++i) polled[i]->Handle(fds[i].revents);
    }
    if (progress) progress(false);
  }
  if (progress) progress(true);
}

void Session::StartTransfer(Transfer& t) {
  const SFTP_DATATYPE type = t.text ? SFTP_DATATYPE_TEXT : SFTP_DATATYPE_BINARY;
  if (!FitsOneRequest(t.remote.size())) {
    t.finished = true;
    t.result = kRequestTooLong;
    return;
  }
  if (t.direction == Transfer::kGet && t.bounded) {
    t.handle = engine_->ReceiveFileRange(t.remote.c_str(), t.offset, t.end - t.offset, type, 0);
  } else if (t.direction == Transfer::kGet) {
    t.handle = engine_->ReceiveFile(t.remote.c_str(), t.offset, type);
  } else {
    t.fd = open(t.local.c_str(), O_RDONLY | O_CLOEXEC);
    if (t.fd < 0 || (t.offset != 0 && lseek(t.fd, static_cast<off_t>(t.offset), SEEK_SET) < 0)) {
      t.local_error = std::strerror(errno);
      t.finished = true;
      t.result = SFTP_RESULT_FAILURE;
      if (t.fd >= 0) close(t.fd);
      t.fd = -1;
      return;
    }
    t.handle = t.file_time != 0 ? engine_->SendFile(t.remote.c_str(), t.offset, type, t.file_time)
                                : engine_->SendFile(t.remote.c_str(), t.offset, type);
  }
  transfers_[t.handle] = &t;
  ++active_;
}

void Session::EndTransfer(Transfer& t, int result) {
  if (t.fd >= 0 && close(t.fd) != 0 && t.direction == Transfer::kGet && t.local_error.empty())
    t.local_error = std::strerror(errno);
  t.fd = -1;
  t.finished = true;
  t.result = t.local_error.empty() ? result : SFTP_RESULT_FAILURE;
  transfers_.erase(t.handle);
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
    case SFTP_ACTION_REAL_PATH:
    case SFTP_ACTION_REMOVE_DIR:
    case SFTP_ACTION_CREATE_DIR:
    case SFTP_ACTION_CHANGE_PERMISSION:
    case SFTP_ACTION_REMOVE_FILE:
    case SFTP_ACTION_RENAME_FILE:
      OnPathOperation(event);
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
      return 1;
  }
}

void Session::OnVersion(CSftpInitVersionEvent* e) {
  version_done_ = true;
  version_result_ = e->result;
  version_ = e->version;
  newline_ = e->newline ? e->newline : "";
  max_open_handles_ = e->max_open_handles;
}

void Session::OnPathOperation(CSftpSubsystemEvent* event) {
  if (simple_done_ || simple_action_ != event->action) return;
  simple_done_ = true;
  simple_result_ = event->result;
  if (event->action == SFTP_ACTION_REAL_PATH) {
    const char* path = static_cast<CSftpRealPathEvent*>(event)->path;
    real_path_ = path ? path : "";
  }
}

void Session::OnListing(CSftpListDirectoryEvent* e) {
  if (listing_done_) return;
  if (e->finished) {
    listing_done_ = true;
    listing_result_ = e->result;
    return;
  }
  if (listing_ == nullptr || listing_cost_ > listing_limit_) return;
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
  entry.fields = e->fields;
  listing_cost_ += sizeof entry + entry.name.size() + entry.owner.size() + entry.group.size();
  listing_->push_back(std::move(entry));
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
    if (finished && !simple_done_ && simple_action_ == SFTP_ACTION_NEW_FILE) {
      simple_done_ = true;
      simple_result_ = event->result;
    }
    return false;  // a data event of no transfer of ours: refuse it
  }
  Transfer& t = *it->second;
  bool go_on = true;
  if (event->action == SFTP_ACTION_SEND_PROGRESS || event->action == SFTP_ACTION_RESERVED) {
    t.done += static_cast<CSftpReadFileEvent*>(event)->length;
  } else if (finished) {
    // An empty file brings no block: a download that ends well creates it here.
    if (t.direction == Transfer::kGet && event->result == SFTP_RESULT_OK && t.fd < 0)
      OpenLocal(t);
    // A range that meets the end of the file before its own end was cut short.
    if (t.direction == Transfer::kGet && event->result == SFTP_RESULT_OK && t.bounded &&
        t.offset + t.done < t.end)
      t.error = "the remote file ended at " + std::to_string(t.offset + t.done) +
                " bytes, before its planned size";
    EndTransfer(t, event->result);  // a transfer's end, in whichever record it comes
  } else if (download) {
    OnDownloadEvent(t, static_cast<CSftpWriteFileEvent*>(event), &go_on);
  } else {
    OnUploadEvent(t, static_cast<CSftpReadFileEvent*>(event), &go_on);
  }
  return go_on;
}

void Session::OpenLocal(Transfer& t) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (t.offset == 0 && !t.bounded ? O_TRUNC : 0) |
                    (t.no_follow ? O_NOFOLLOW : 0);
  t.fd = open(t.local.c_str(), flags, t.local_mode);
  if (t.fd < 0 || (t.offset != 0 && lseek(t.fd, static_cast<off_t>(t.offset), SEEK_SET) < 0))
    t.local_error = std::strerror(errno);
}

void Session::OnDownloadEvent(Transfer& t, CSftpWriteFileEvent* e, bool* go_on) {
  t.opened = true;
  if (t.fd < 0) OpenLocal(t);
  // The block is written straight from the engine's memory, which lives only during this call.
  // A range's blocks stop at its end: the engine asks for nothing past it.
  if (t.local_error.empty() && !WriteAll(t.fd, e->data, e->length))
    t.local_error = std::strerror(errno);
  if (!t.local_error.empty()) {
    // Refusing the block closes the remote file and silences the transfer: it ends here.
    *go_on = false;
    EndTransfer(t, SFTP_RESULT_FAILURE);
    return;
  }
  t.done += e->raw_length;
}

void Session::OnUploadEvent(Transfer& t, CSftpReadFileEvent* e, bool* go_on) {
  t.opened = true;
  unsigned want = e->length;
  if (t.bounded)
    want = static_cast<unsigned>(std::min<unsigned long long>(want, t.end - t.offset - t.sent));
  // The chunk is read straight into the engine's data area.
  ssize_t n = 0;
  if (want > 0) {
    do n = read(t.fd, e->buffer, want);
    while (n < 0 && errno == EINTR);
  }
  if (n == 0 && t.bounded && t.offset + t.sent < t.end) {
    t.local_error = "the file became shorter while it was read";
    n = -1;
  }
  if (n < 0) {
    if (t.local_error.empty()) t.local_error = std::strerror(errno);
    *go_on = false;  // aborts the upload; the engine reports nothing more of it
    EndTransfer(t, SFTP_RESULT_FAILURE);
    return;
  }
  // The end of the data is a call of its own: bytes placed together with finished are dropped.
  if (n == 0) e->finished = true;
  e->length = static_cast<unsigned>(n);
  t.sent += static_cast<unsigned long long>(n);
}

void Session::OutputData(const unsigned char* data, unsigned int length) {
  transport_.Queue(data, length);
}

void Session::WaitFor(const std::function<bool()>& done) {
  while (alive_ && !done()) {
    // The engine can cancel transfers only: a path operation or a listing that a stalled or
    // endless server keeps waiting is given up with the session.
    if (g_interrupted) {
      interrupted_ = true;
      return Lost("the session ends: the server's operation cannot be cancelled");
    }
    Turn(kInterruptLatencyMs);
  }
}

// A server that stopped reading may have sent replies before it went: a failed write does not
// end the session, the end of its output does, so that every block that arrived is kept.
void Session::Turn(int timeout_ms) {
  if (!alive_) return;
  pollfd p = Prepare();
  if (poll(&p, 1, timeout_ms) < 0) {
    if (errno == EINTR) return;  // SIGINT: the caller looks at g_interrupted
    return Lost(std::string("poll: ") + std::strerror(errno));
  }
  Handle(p.revents);
}

pollfd Session::Prepare() {
  if (transport_.HasOutput()) transport_.Flush();
  pollfd p{transport_.fd(), POLLIN, 0};
  if (transport_.HasOutput()) p.events |= POLLOUT;
  return p;
}

void Session::Handle(short revents) {
  if (!alive_) return;
  if (revents & POLLOUT) transport_.Flush();
  if (revents & (POLLIN | POLLHUP | POLLERR)) {
    const long n = transport_.Read(read_buffer_.data(), read_buffer_.size());
    if (n == 0 || n == -2) return Lost("connection closed");
    if (n > 0 && !listing_done_) listing_cost_ += static_cast<unsigned long long>(n);
    if (n > 0 && !engine_->InputData(read_buffer_.data(), static_cast<unsigned>(n))) {
      return Lost("the server did not start the SFTP protocol");
    }
  }
  // Requests made while handling the input go out before the next wait.
  if (alive_ && transport_.HasOutput()) transport_.Flush();
}

void Session::Lost(const std::string& reason) {
  if (!alive_) return;
  alive_ = false;
  lost_reason_ = reason;
}

}  // namespace sftpx
