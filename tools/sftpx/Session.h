#pragma once
// The engine's host: one poll() loop over the transport, the listener that turns events into
// results, and one blocking call per remote operation for the commands to use.
#include <poll.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "Format.h"
#include "SftpSubsystem.h"
#include "Transport.h"

namespace sftpx {

// Set by SIGINT while a command waits: the running transfers are cancelled.
extern volatile std::sig_atomic_t g_interrupted;
// A ^C that lands between the look at g_interrupted and poll() is seen this late at most.
constexpr int kInterruptLatencyMs = 250;

// A result of the engine (SFTP_RESULT), or kConnectionLost when the stream ended first.
constexpr int kConnectionLost = -1;
// A request that would be longer than a server takes; it was not sent.
constexpr int kRequestTooLong = -2;
// A listing that brought in more than the listing limit; it was stopped.
constexpr int kListingTooLong = -3;
// An operation the server does not offer (or the engine cannot send): nothing was sent.
constexpr int kNotOffered = -4;
// What a listing may cost by default (see Session::set_listing_limit).
constexpr unsigned long long kListingLimit = 1ull << 30;

// What the uploads of one channel have in flight at most, together: WRITEs past what the
// channel takes (an SSH channel's window is 2 MiB) wait in sftpx's memory.
constexpr unsigned long long kUploadInFlight = 8 << 20;

// How one request went: SFTP_RESULT_OK, another result of the engine or of Session, or a
// failure told by its text: the server's message, the meaning of its status code, or a local
// error (result is then SFTP_RESULT_FAILURE). Texts from the server are escaped when shown.
struct Outcome {
  int result = SFTP_RESULT_OK;
  std::string text;
  unsigned code = SFTP_FX_OK;  // the server's SFTP_FX status, when it sent one
  bool ok() const { return result == SFTP_RESULT_OK && text.empty(); }
  // The path is not there: what a look-up before a create is allowed to find.
  bool missing() const {
    return result == SFTP_RESULT_NO_SUCH_FILE || code == SFTP_FX_NO_SUCH_FILE ||
           code == SFTP_FX_NO_SUCH_PATH;
  }
};

// The reason of an outcome: its text, or what its result means; interrupted tells a
// kConnectionLost that a ^C caused.
std::string ResultWhy(const Outcome& outcome, bool interrupted);

// statvfs@openssh.com's answer, as statvfs(3) has it.
struct FsStats {
  unsigned long long bsize = 0, frsize = 0, blocks = 0, bfree = 0, bavail = 0, files = 0,
                     ffree = 0, favail = 0;
};

// How a transfer ended: its result and, after a failure, one text that tells why. A local
// failure is told before a whole message, and a whole message before the server's reason.
struct TransferOutcome {
  enum Source {
    kServer,   // what the server said of a failure, said with what was copied
    kMessage,  // a failure told whole by its text
    kLocal,    // a local failure; the engine was told to stop
  };
  int result = SFTP_RESULT_OK;
  Source source = kServer;
  std::string text;
  bool interrupted = false;
  bool stalled = false;  // its server went quiet past the stall limit

  bool failed() const { return result != SFTP_RESULT_OK || !text.empty(); }
  bool local_failure() const { return source == kLocal; }
  // Tells why, unless a text that goes first is there already; the first local failure stands.
  void Because(Source from, std::string why) {
    if (why.empty() || from < source || (from == kLocal && source == kLocal)) return;
    source = from;
    text = std::move(why);
  }
};

// One file to move: what was asked, how far it got, and how it ended.
struct Transfer {
  enum Direction { kGet, kPut } direction = kGet;
  std::string remote;
  std::string local;
  bool text = false;
  unsigned long long offset = 0;      // where the transfer starts, on both sides
  unsigned long long size = 0;        // of the source, when known
  bool size_known = false;
  unsigned long long file_time = 0;   // put -p: the remote modification time to set
  unsigned local_mode = 0666;         // get: mode of a file it creates; put -p: mode to set
  RemoteEntry source;                 // get: the remote file's attributes, when known
  bool no_follow = false;             // get: the local name came from the server; a link planted
                                      // there is not written through
  // A bounded transfer moves the bytes from offset up to end and no further.
  bool bounded = false;
  unsigned long long end = 0;
  // One of the ranges of a split transfer: its local file is not truncated when it opens, as
  // the ranges share it.
  bool part = false;
  // --retry: a split download that a lost connection cut keeps the ranges that arrived, the
  // byte ranges [first, second) of pieces, past its whole prefix; the copy is then the file's
  // size, with holes that the retry fills (or cuts back to the whole prefix).
  bool keep_pieces = false;
  std::vector<std::pair<unsigned long long, unsigned long long>> pieces;
  bool fsync = false;                 // -f: fsync(2) of the local copy, fsync@openssh.com of
                                      // the remote one, before the close
  bool announce = false;              // a file named on the command line: its "Fetching" line
                                      // is shown once the remote file is open

  struct Progress {
    unsigned long long done = 0;      // source bytes moved so far
    unsigned long long sent = 0;      // put: bytes handed to the engine
    bool opened = false;              // the remote file is open: its first data event came
    bool finished = false;
    int fd = -1;
    void* handle = nullptr;           // the engine's, while it runs
  } progress;
  TransferOutcome outcome;
};

// Whether e, a STAT of t's remote file, shows the file t was planned for: its size, and its
// modification time where the plan knew one. A server behind another channel or a new
// connection that serves other bytes would leave a mixed copy.
bool SameFile(const RemoteEntry& e, const Transfer& t);

// One request on the wire, and what its final event brought.
struct RemoteCall {
  explicit RemoteCall(SFTP_ACTION a) : action(a) {}
  SFTP_ACTION action;
  bool done = false;
  std::chrono::steady_clock::time_point sent;  // when it went out
  Outcome outcome{kConnectionLost, ""};
  std::string path;       // RealPath, ExpandPath
  RemoteEntry entry;      // Stat
  FsStats stats;          // StatVfs
  std::vector<std::string> users, groups;  // UserGroupNames
};

// One channel as the transfer loop (Transfers) drives it: a Session, or a test's fake.
class TransferChannel {
public:
  virtual ~TransferChannel() = default;
  virtual bool alive() const = 0;
  virtual bool connecting() const = 0;
  virtual bool ready() const = 0;
  virtual const std::string& lost_reason() const = 0;
  virtual unsigned block_size() const = 0;
  virtual unsigned requests() const = 0;
  virtual void SetTransferWindow(unsigned block_size, unsigned requests) = 0;
  virtual unsigned long long max_open_handles() const = 0;
  // The shortest time a request took to be answered: the round trip, as near as the session
  // has seen it; zero before any answer.
  virtual std::chrono::steady_clock::duration round_trip() const = 0;
  virtual void StartStat(RemoteCall& call, const std::string& path) = 0;
  virtual void Forget(RemoteCall& call) = 0;

  // Transfers started and not ended.
  virtual unsigned active() const = 0;
  // Sends the transfer's open; one that cannot start ends at once, with its failure in it.
  virtual void StartTransfer(Transfer& t) = 0;
  // Lowers where a running transfer stops: a download asks for nothing at or past end; an
  // upload hands nothing past it to the engine. False, with nothing changed, for a download
  // that has stopped reading.
  virtual bool Shorten(Transfer& t, unsigned long long end) = 0;
  // Ends a running transfer as cancelled.
  virtual void Cancel(Transfer& t) = 0;
  // ^C: every running transfer is cancelled and marked interrupted.
  virtual void Interrupt() = 0;
  // A wait for the server starts now: the stall limit counts from here.
  virtual void StartWaiting() = 0;
  // Gives the session up when its server has been quiet past the stall limit while something
  // waits for it, marking its transfers stalled; a session that has ended ends its transfers
  // as kConnectionLost.
  virtual void CheckAlive() = 0;
  virtual void GiveUp(const std::string& reason) = 0;
  // One turn in two halves, so that one poll() serves several channels: what to wait for,
  // then what came.
  virtual pollfd Prepare() = 0;
  virtual void Handle(short revents) = 0;
};

class Session : public CSftpSubsystemListener, public TransferChannel {
public:
  explicit Session(Transport& transport);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Before Connect: the transfer window (blocks of block_size bytes, requests in flight), which
  // the engine keeps within the server's limits; 0 and 0 keep the protocol's.
  void SetTransferWindow(unsigned block_size, unsigned requests) override;
  unsigned block_size() const override { return block_size_; }
  unsigned requests() const override { return requests_; }
  // The server's limit on open handles, 0 when it told none.
  unsigned long long max_open_handles() const override { return max_open_handles_; }
  std::chrono::steady_clock::duration round_trip() const override {
    return round_trip_ == std::chrono::steady_clock::duration::max()
               ? std::chrono::steady_clock::duration::zero()
               : round_trip_;
  }

  // Runs the version exchange, asking for version 4 or 3. False, with a message, when the
  // server does not answer with SSH_FXP_VERSION.
  // While it waits, `waiting` (when given) is called every few milliseconds.
  bool Connect(unsigned ask_version, std::string* error,
               const std::function<void()>& waiting = {});
  // After the connection was lost: the session starts over on transport, with an engine of its
  // own; what was on the old one has ended as kConnectionLost. Connect runs the exchange.
  void Restart(Transport& transport);
  // Sends the INIT and returns; the VERSION is taken in by whatever loop polls the session next
  // (Run does). ready() once it is in and the engine took it.
  void StartConnect(unsigned ask_version);
  bool connecting() const override { return alive_ && !version_done_; }
  bool ready() const override {
    return alive_ && version_done_ && version_result_ == SFTP_RESULT_OK;
  }
  // The version exchanges of several sessions side by side: every INIT goes out before any
  // answer is waited for. False, with the first failure's message, when one fails.
  static bool ConnectAll(const std::vector<Session*>& sessions, unsigned ask_version,
                         std::string* error, const std::function<void()>& waiting = {});
  unsigned version() const { return version_; }
  const std::string& newline() const { return newline_; }
  bool alive() const override { return alive_; }
  // Why the connection ended, once alive() is false.
  const std::string& lost_reason() const override { return lost_reason_; }
  // True when a ^C ended the session during a wait that could not be cancelled.
  bool interrupted() const { return interrupted_; }
  // A session that has transfers, a request or its version exchange out and hears nothing
  // from its server for this long is given up (by CheckAlive).
  void set_stall_limit(std::chrono::milliseconds limit) { stall_limit_ = limit; }

  // One remote operation each; they return when the operation has ended, with an SFTP_RESULT
  // value, kConnectionLost, or kRequestTooLong for paths too long to send, and on a failure the
  // server's reason. An operation whose extension the server does not offer fails at once.
  Outcome RealPath(const std::string& path, std::string* canonical);
  Outcome CreateDir(const std::string& path);
  Outcome RemoveDir(const std::string& path);
  Outcome RemoveFile(const std::string& path);
  // Several removals on the wire at once; one outcome each, in their order.
  std::vector<Outcome> RemoveFiles(const std::vector<std::string>& paths);
  // Several stats on the wire at once; entries gets one per path, in their order.
  std::vector<Outcome> StatMany(const std::vector<std::string>& paths, bool link_itself,
                                std::vector<RemoteEntry>* entries);
  Outcome Rename(const std::string& from, const std::string& to);
  // Onto an existing name, atomically (posix-rename@openssh.com).
  Outcome PosixRename(const std::string& from, const std::string& to);
  Outcome ChangePermission(const std::string& path, unsigned permissions);
  // Creates the file when it is missing and leaves one that exists as it is.
  Outcome TouchFile(const std::string& path);
  // The attributes of path, of the link itself with link_itself; entry->name is left as it is.
  Outcome Stat(const std::string& path, RemoteEntry* entry, bool link_itself = false);
  Outcome SetStat(const std::string& path, const CSftpStatChange& change, bool link_itself);
  Outcome MakeSymlink(const std::string& link, const std::string& target);
  Outcome ReadLink(const std::string& link, std::string* target);
  Outcome MakeHardlink(const std::string& link, const std::string& target);
  Outcome StatVfs(const std::string& path, FsStats* stats);
  // expand-path@openssh.com of path ("~", "~/x"), or home-directory for the session's user
  // when path is "~".
  Outcome ExpandPath(const std::string& path, std::string* expanded);
  Outcome CopyData(const std::string& from, const std::string& to);
  // users-groups-by-id@openssh.com: a name for each id, "" where the server knows none.
  Outcome UserGroupNames(const std::vector<unsigned>& uids, const std::vector<unsigned>& gids,
                         std::vector<std::string>* users, std::vector<std::string>* groups);
  // Whether the server announced the extension.
  bool Offers(const char* extension) const;

  using Call = RemoteCall;
  // A STAT of path sent now, whose answer whatever loop polls the session next takes in:
  // call.done once it is in (never, when the session ends first). A call that goes before its
  // answer came is forgotten first.
  void StartStat(Call& call, const std::string& path) override;
  void Forget(Call& call) override;

  // The entries of path; options are SFTP_LIST_OPTION bits. long_names keeps version 3's long
  // names in the entries.
  Outcome List(const std::string& path, std::vector<RemoteEntry>* entries, unsigned options = 0,
               bool long_names = false);
  // The entries of each of paths, several listings on the wire at once; one outcome each, in
  // their order. The listing limit holds for them together.
  std::vector<Outcome> ListMany(const std::vector<std::string>& paths,
                                std::vector<std::vector<RemoteEntry>>* entries,
                                unsigned options = 0, bool long_names = false);
  // What one listing may cost, in bytes: the bytes it brings in (links the engine holds back
  // come as bytes, not entries) and the memory of the entries kept.
  void set_listing_limit(unsigned long long bytes) { listing_limit_ = bytes; }

  // The transfer loop's side of the session (see TransferChannel).
  unsigned active() const override { return active_; }
  void StartTransfer(Transfer& t) override;
  bool Shorten(Transfer& t, unsigned long long end) override;
  void Cancel(Transfer& t) override;
  void Interrupt() override;
  void StartWaiting() override;
  void CheckAlive() override;
  void GiveUp(const std::string& reason) override { Lost(reason); }
  pollfd Prepare() override;
  void Handle(short revents) override;

private:
  unsigned char OnSftpEvent(CSftpSubsystemEvent* event) override;
  void OutputData(const unsigned char* data, unsigned int length) override;

  void OnVersion(CSftpInitVersionEvent* e);
  // Sends the request that start makes, whose paths take path_bytes; start returns the
  // engine's request handle, by which its final event is told.
  void Begin(Call& call, size_t path_bytes, const std::function<void*()>& start);
  // Turns until every call has ended or the connection is gone.
  void Await(const std::vector<Call*>& calls);
  // calls.size() requests, begin(call, i) sending the i-th, a window of them out at a time.
  void RunWindow(std::vector<Call>& calls, const std::function<void(Call&, size_t)>& begin);
  Outcome RunCall(Call& call, size_t path_bytes, const std::function<void*()>& start);
  // The call an event of a request ends, or null when it is none of ours.
  Call* CallOf(CSftpSubsystemEvent* event);
  void OnCallEnd(CSftpSubsystemEvent* event);
  void OnListing(CSftpListDirectoryEvent* e);
  // False when the event is refused: its transfer is not ours, or has failed here.
  bool OnTransfer(CSftpSubsystemEvent* event);
  void OnDownloadEvent(Transfer& t, CSftpWriteFileEvent* e, bool* go_on);
  void OnUploadEvent(Transfer& t, CSftpReadFileEvent* e, bool* go_on);
  void EndTransfer(Transfer& t, int result);
  // Opens a download's local file: at its first block, so that a remote file that cannot be
  // opened leaves an existing local file as it was.
  void OpenLocal(Transfer& t);

  // The one wait of the session's own calls: turns each session of sessions until done holds
  // for it or its connection is gone, calling waiting (when given) every few milliseconds. A
  // ^C cancels the requests on the wire and gives up a session that does not answer within a
  // grace, or is still in its version exchange, which cannot be cancelled.
  static void Wait(const std::vector<Session*>& sessions,
                   const std::function<bool(const Session&)>& done,
                   const std::function<void()>& waiting = {});
  // Wait for this session alone.
  void WaitFor(const std::function<bool()>& done);
  // ^C: cancels the calls and the listings on the wire; a session in its version exchange ends.
  void CancelRequests();
  void Lost(const std::string& reason);
  // Every transfer on the wire ends as lost, its local file closed.
  void EndTransfersLost();

  Transport* transport_;
  std::unique_ptr<CSftpSubsystem> engine_;
  bool alive_ = true;
  std::string lost_reason_;
  bool interrupted_ = false;
  std::chrono::milliseconds stall_limit_{60000};
  std::chrono::steady_clock::time_point heard_;  // the server's last bytes, or a start
  std::chrono::steady_clock::duration round_trip_ = std::chrono::steady_clock::duration::max();
  unsigned active_ = 0;  // transfers started and not ended
  bool version_done_ = false;
  int version_result_ = 0;
  unsigned version_ = 0;
  std::string newline_;
  unsigned long long max_open_handles_ = 0;
  unsigned block_size_ = 0;
  unsigned requests_ = 0;

  // Calls by their request handle. Several may be out at once.
  std::unordered_map<void*, Call*> calls_;
  // The listings on the wire, by their request handle; those of one List or ListMany call.
  struct Listing {
    std::vector<RemoteEntry>* entries = nullptr;
    bool long_names = false;
    bool done = false;
    Outcome outcome{kConnectionLost, ""};
  };
  std::unordered_map<void*, Listing*> listings_;
  // Far above any real directory (some five million entries), far below what memory holds.
  unsigned long long listing_limit_ = kListingLimit;
  unsigned long long listing_cost_ = 0;  // what the listings brought in and keep, in bytes

  // Transfers by their engine handle; a TouchFile ends with an event whose handle is none of
  // these.
  std::unordered_map<void*, Transfer*> transfers_;
};

}  // namespace sftpx
