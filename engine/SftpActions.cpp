// The action table: one row per SFTP_ACTION, and what the rows are made of.
#include "SftpCore.h"

namespace {
// The result a status other than SSH_FX_OK gives an action; the engine's own statuses are
// failures to every action.
int Failed(unsigned) { return SFTP_RESULT_FAILURE; }

int Denied(unsigned status) {
  return status == SSH_FX_PERMISSION_DENIED ? SFTP_RESULT_PERMISSION_DENIED : SFTP_RESULT_FAILURE;
}

// An end of file leaves nothing undone.
int EofDone(unsigned status) { return status == SSH_FX_EOF ? SFTP_RESULT_OK : Denied(status); }

int NoSuchFile(unsigned status) {
  return status == SSH_FX_NO_SUCH_FILE ? SFTP_RESULT_NO_SUCH_FILE : SFTP_RESULT_FAILURE;
}

// Version 4 tells a missing directory on the way from a missing file; both are missing.
int Missing(unsigned status) {
  if (status == SSH_FX_NO_SUCH_FILE || status == SFTP_FX_NO_SUCH_PATH)
    return SFTP_RESULT_NO_SUCH_FILE;
  return Denied(status);
}

// A read on a file: an end of file is its outcome, not its failure (for any other file request
// it is a failure, as for the path operations).
int FileResult(unsigned status) { return status == SSH_FX_EOF ? SFTP_RESULT_OK : Missing(status); }

int ResultOf(const CSftpJob* job) { return StatusToResult(job->action, job->status); }

template <typename Record>
void EndAs(CSftpContext& c, CSftpJob* job, Record& event, int result) {
  event.result = result;
  FinishWithStatus(c, job, event);
}

// The final event of a request the engine ends itself, one builder per record class: the
// status the job holds, and the result a failure of that action has.
void EndRealPath(CSftpContext& c, CSftpJob* job) {
  CSftpRealPathEvent event;
  event.action = job->action;
  EndAs(c, job, event, ResultOf(job));
}

void EndPath(CSftpContext& c, CSftpJob* job) {
  CSftpPathEvent event(job->action);
  EndAs(c, job, event, ResultOf(job));
}

void EndListing(CSftpContext& c, CSftpJob* job) {
  CSftpListDirectoryEvent event;
  event.finished = true;
  EndAs(c, job, event, SFTP_RESULT_LIST_FAILED);
}

void EndWriteFile(CSftpContext& c, CSftpJob* job) { FinishDownload(c, job, ResultOf(job)); }

void EndReadFile(CSftpContext& c, CSftpJob* job) {
  CSftpReadFileEvent event;
  event.finished = true;
  event.transfer = job;
  EndAs(c, job, event, ResultOf(job));
}

template <typename Record>
void EndPlain(CSftpContext& c, CSftpJob* job) {
  Record event;
  EndAs(c, job, event, ResultOf(job));
}

void EndNone(CSftpContext& c, CSftpJob* job) { FinishJob(&c, job); }

// Actions that no request is sent for.
const CSftpFamily kNoFamily{IgnoreAnswer, IgnoreAnswer, IgnoreAnswer, IgnoreReply,
                            IgnoreReply,  IgnoreReply,  CancelAtOnce};
const CSftpAction kNoAction{&kNoFamily, SftpRecord::kNone, Failed, EndNone};

constexpr auto kEndStat = EndPlain<CSftpStatEvent>;
constexpr auto kEndStatVfs = EndPlain<CSftpStatVfsEvent>;
constexpr auto kEndUsersGroups = EndPlain<CSftpUsersGroupsEvent>;
constexpr auto kEndExtended = EndPlain<CSftpExtendedEvent>;

// Indexed by SFTP_ACTION.
const CSftpAction kActions[] = {
    kNoAction,                                                          // INIT_VERSION
    {&kPathOps, SftpRecord::kRealPath, Failed, EndRealPath},            // REAL_PATH
    {&kPathOps, SftpRecord::kPath, EofDone, EndPath},                   // REMOVE_DIR
    {&kPathOps, SftpRecord::kPath, EofDone, EndPath},                   // CREATE_DIR
    {&kListing, SftpRecord::kListing, EofDone, EndListing},             // LIST_DIRECTORY
    {&kPathOps, SftpRecord::kPath, Denied, EndPath},                    // CHANGE_PERMISSION
    {&kPathOps, SftpRecord::kPath, EofDone, EndPath},                   // REMOVE_FILE
    {&kDownload, SftpRecord::kWriteFile, EofDone, EndWriteFile},        // RECEIVE_FILE
    {&kUpload, SftpRecord::kReadFile, Denied, EndReadFile},             // SEND_FILE
    {&kPathOps, SftpRecord::kPath, NoSuchFile, EndPath},                // RENAME_FILE
    kNoAction,                                                          // RESERVED
    {&kNoFamily, SftpRecord::kReadFile, Failed, EndReadFile},           // SEND_PROGRESS
    // Its events carry action SEND_FILE: a new file ends as an upload does.
    {&kPathOps, SftpRecord::kNone, EofDone, EndReadFile},               // NEW_FILE
    kNoAction,                                                          // PACKET_TOO_LARGE
    {&kAttributes, SftpRecord::kStat, Missing, kEndStat},               // STAT
    {&kAttributes, SftpRecord::kPath, Missing, EndPath},                // SET_STAT
    {&kExtensions, SftpRecord::kRealPath, Missing, EndRealPath},        // READ_LINK
    {&kExtensions, SftpRecord::kPath, Missing, EndPath},                // SYMLINK
    {&kExtensions, SftpRecord::kPath, Missing, EndPath},                // HARDLINK
    {&kExtensions, SftpRecord::kPath, Missing, EndPath},                // POSIX_RENAME
    {&kExtensions, SftpRecord::kStatVfs, Missing, kEndStatVfs},         // STATVFS
    {&kExtensions, SftpRecord::kRealPath, Missing, EndRealPath},        // EXPAND_PATH
    {&kExtensions, SftpRecord::kPath, Missing, EndPath},                // COPY_DATA
    {&kExtensions, SftpRecord::kUsersGroups, Missing, kEndUsersGroups}, // USERS_GROUPS
    {&kExtended, SftpRecord::kExtended, Missing, kEndExtended},         // EXTENDED
    {&kFile, SftpRecord::kFile, Missing, EndFileRequest},               // OPEN_FILE
    {&kFile, SftpRecord::kFile, FileResult, EndFileRequest},            // READ_AT
    {&kFile, SftpRecord::kFile, Missing, EndFileRequest},               // WRITE_AT
    {&kFile, SftpRecord::kStat, Missing, EndFileRequest},               // FSTAT
    {&kFile, SftpRecord::kFile, Missing, EndFileRequest},               // FSETSTAT
    {&kFile, SftpRecord::kFile, Missing, EndFileRequest},               // FSYNC
    {&kFile, SftpRecord::kStatVfs, Missing, EndFileRequest},            // FSTATVFS
    {&kFile, SftpRecord::kFile, Missing, EndFileRequest},               // CLOSE_FILE
};
static_assert(sizeof kActions / sizeof *kActions == SFTP_ACTION_CLOSE_FILE + 1,
              "one row per action");
}  // namespace

const CSftpAction& ActionOf(int action) {
  const unsigned index = static_cast<unsigned>(action);
  return index < sizeof kActions / sizeof *kActions ? kActions[index] : kNoAction;
}

int StatusToResult(int action, unsigned status) {
  return status == SSH_FX_OK ? SFTP_RESULT_OK : ActionOf(action).result(status);
}

SftpRecord RecordOf(int action) { return ActionOf(action).record; }
