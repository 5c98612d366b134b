#pragma once
// Jobs, the job list and the table of outstanding requests. Internal to the engine.
#include <memory>
#include <unordered_map>
#include <vector>

#include "SftpNewline.h"
#include "SftpProtocol.h"
#include "SftpSubsystem.h"

enum SFTP_JOB_STATE : int {
  SFTP_JOB_WAIT_STATUS = 1,
  SFTP_JOB_WAIT_NAME = 2,
  SFTP_JOB_RESOLVING_LINKS = 3,
  SFTP_JOB_OPENING = 4,
  SFTP_JOB_READING_DIR = 5,
  SFTP_JOB_CLOSING = 6,
  SFTP_JOB_WRITING = 7,
  SFTP_JOB_READING = 8,
};

// Statuses the engine records itself; no server sends them.
enum : unsigned {
  SFTP_STATUS_CANCELLED = 9,
  SFTP_STATUS_REFUSED = 12,
};

// The largest packet, after its length field, that the engine takes in; exactly this much is
// accepted. It bounds what the engine sends too: servers commonly stop at 256 KiB.
constexpr unsigned kMaxPacketLength = 262144;

// Per-family state a job may carry beyond the common fields (a download's read slots, an
// upload's data area). The family derives from it and owns it through the job.
struct CSftpJobExtra {
  virtual ~CSftpJobExtra() = default;
};

class CSftpJob {
public:
  CSftpJob(SFTP_ACTION action, const char* path, const char* path2);
  CSftpJob(const CSftpJob&) = delete;
  CSftpJob& operator=(const CSftpJob&) = delete;
  virtual ~CSftpJob();

  SFTP_ACTION action;
  SFTP_JOB_STATE state = static_cast<SFTP_JOB_STATE>(0);
  CSftpString path;
  CSftpString path2;
  CSftpHandle handle;
  unsigned status = 0;
  // Beside status: the server's message and language tag when status is the code of its STATUS
  // (status_from_server), else the engine's reason for status.
  bool status_from_server = false;
  CSftpString status_message;
  CSftpString status_language;
  unsigned last_request_id = 0;
  unsigned long long request_offset = 0;
  SFTP_DATATYPE data_type = SFTP_DATATYPE_BINARY;
  bool cancelled = false;
  bool notify = true;
  unsigned outstanding = 0;
  unsigned long long file_time = 0;
  bool times_sent = false;
  unsigned unreported_bytes = 0;

  CSftpNewlineTranslator newlines;  // a text transfer's line-end conversion
  std::unique_ptr<CSftpJobExtra> extra;
};

// An open remote file (OpenFile), owned by the context until its CloseFile ends or the engine
// goes; what it holds is the file family's.
struct CSftpOpenFile {
  virtual ~CSftpOpenFile() = default;
};

struct CSftpJobNode {
  CSftpJob* job = nullptr;
  CSftpJobNode* next = nullptr;
};

struct CSftpRequestEntry {
  unsigned id;
  CSftpJob* job;
  unsigned char type;  // the request's packet type: it decides which replies can answer it
};

// Outstanding requests by id. Entries start at 7 and double when full, never shrink, and a new
// request takes the lowest free index. Two lookup aids sit beside the entries so that neither a reply nor a new
// request scans the table, which holds 31 entries per transfer: the lowest index in use for
// each id, and the free indexes as a min-heap (checked lazily against the entries).
struct CSftpRequestTable {
  unsigned capacity = 0;
  unsigned used = 0;
  CSftpRequestEntry* entries = nullptr;

  std::unordered_map<unsigned, unsigned> by_id;
  std::vector<unsigned> free_heap;
  bool duplicate_ids = false;  // an id was entered twice (only after the counter wrapped)
};

CSftpJob* CreateJob(CSftpContext* context, SFTP_ACTION action, const char* path,
                    const char* path2);
// Enters a job a family made, of a class of its own derived from CSftpJob, as CreateJob does.
CSftpJob* EnterJob(CSftpContext* context, CSftpJob* job);
// type is the packet type of the request just sent; 0 lets any reply answer it.
void AddRequest(CSftpRequestTable& table, unsigned id, CSftpJob* job, unsigned char type = 0);
// Removes the first entry in use with this id and returns its job, or null when there is none;
// *type (when given) receives the entry's request type.
CSftpJob* TakeRequest(CSftpRequestTable& table, unsigned id, unsigned char* type = nullptr);
// Clears every entry of the job: the answers to its requests will find no job.
void DropRequests(CSftpRequestTable& table, CSftpJob* job);
// Every entry of from now names to, which receives the answers instead.
void MoveRequests(CSftpRequestTable& table, CSftpJob* from, CSftpJob* to);
void FinishJob(CSftpContext* context, CSftpJob* job);

// The only way events reach the host: a silenced job's events are dropped and count as true.
bool NotifyListener(CSftpContext& c, CSftpJob* job, CSftpSubsystemEvent* event);
int StatusToResult(int action, unsigned status);

// The record class of the events of each action, as SftpEventRequest finds it; kNone for the
// events that end no request.
enum class SftpRecord { kNone, kRealPath, kPath, kListing, kWriteFile, kReadFile, kStat,
                        kStatVfs, kUsersGroups, kExtended, kFile };
SftpRecord RecordOf(int action);
