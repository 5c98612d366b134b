// Path operations: one request each (NewFile: OPEN, then CLOSE of the handle it got), and one
// event that ends each of them.
#include <string>

#include "SftpAttrCodec.h"
#include "SftpCore.h"

namespace pathops {
namespace {
CSftpAttr AttrOfType(unsigned char type) {
  CSftpAttr attr;
  attr.type = type;
  return attr;
}

// Wire layout after the id: the path, the new path of a rename, the open flags of an OPEN, then
// the attributes.
// Null, and nothing sent, for a path that is null or too long (a rename's new path as well), or
// a request longer than the server takes.
CSftpJob* Start(CSftpContext& c, unsigned char type, SFTP_ACTION action, const char* path,
                const char* path2, const CSftpAttr* attr, unsigned open_flags = 0) {
  if (!Usable(c, path) || (type == SSH_FXP_RENAME && !Usable(c, path2))) return nullptr;
  const unsigned id = DrawRequestId(c);
  CSftpJob* job = CreateJob(&c, action, path, path2);
  const SFTP_JOB_STATE state = action == SFTP_ACTION_REAL_PATH ? SFTP_JOB_WAIT_NAME
                               : action == SFTP_ACTION_NEW_FILE ? SFTP_JOB_OPENING
                                                                : SFTP_JOB_WAIT_STATUS;
  SendRequest(c, job, type, id, state, [&](CSftpBuffer& out) {
    out.PutString(path);
    if (path2 != nullptr) out.PutString(path2);
    if (type == SSH_FXP_OPEN) out.PutUint32(open_flags);
    if (attr != nullptr) EncodeAttr(out, c.version, *attr);
  });
  return Started(c, job);
}

// The named forms send nothing before the version exchange, where the attributes' layout is
// not known yet; the unnamed ones keep sending as they always have.
CSftpJob* StartNamed(CSftpContext& c, unsigned char type, SFTP_ACTION action, const char* path,
                     const char* path2, const CSftpAttr* attr, unsigned open_flags = 0) {
  if (!Exchanged(c)) return nullptr;
  return Start(c, type, action, path, path2, attr, open_flags);
}

// A new file ends as an upload does.
void FinishNewFile(CSftpContext& c, CSftpJob* job, int result) {
  CSftpReadFileEvent event;
  event.result = result;
  event.finished = true;
  event.transfer = job;
  FinishWithStatus(c, job, event);
}

void Status(CSftpContext& c, CSftpJob* job, const CSftpReply& reply, unsigned) {
  switch (job->action) {
    case SFTP_ACTION_REAL_PATH: {
      // Whatever the code, SSH_FX_OK included: a status is not the name that was asked for.
      CSftpRealPathEvent event;
      event.result = SFTP_RESULT_REALPATH_FAILED;
      KeepStatus(job, reply);
      return FinishWithStatus(c, job, event);
    }
    case SFTP_ACTION_NEW_FILE:
      // At OPEN the server refused the file and there is no handle to close; at CLOSE this
      // is the end. Either way the status decides the result.
      if (job->state != SFTP_JOB_OPENING && job->state != SFTP_JOB_CLOSING) return;
      KeepStatus(job, reply);
      return FinishNewFile(c, job, StatusToResult(SFTP_ACTION_NEW_FILE, reply.code));
    default: {
      CSftpPathEvent event(job->action);
      event.result = StatusToResult(job->action, reply.code);
      KeepStatus(job, reply);
      return FinishWithStatus(c, job, event);
    }
  }
}

// Only the OPEN of a new file is answered by a HANDLE; the CLOSE carries the id drawn on its
// arrival.
void Handle(CSftpContext& c, CSftpJob* job, const CSftpReply& reply, unsigned id) {
  if (job->action != SFTP_ACTION_NEW_FILE || job->state != SFTP_JOB_OPENING) return;
  KeepHandle(job, reply.handle);
  SendClose(c, job, id, SSH_FX_OK);
}

// Only the first entry's file name is used: a canonical path has one name, and its long name
// and attributes say nothing more.
void Name(CSftpContext& c, CSftpJob* job, const CSftpReply& reply, unsigned) {
  if (job->action != SFTP_ACTION_REAL_PATH || job->state != SFTP_JOB_WAIT_NAME) return;
  CSftpRealPathEvent event;
  // A reply without a whole first entry names no path: "" would read as one.
  if (reply.names.empty() || !reply.names[0].complete) {
    event.result = SFTP_RESULT_REALPATH_FAILED;
    KeepEngineStatus(job, SSH_FX_FAILURE, "the server's reply names no whole path");
    return FinishWithStatus(c, job, event);
  }
  const std::string path(reply.names[0].name);  // cut at a NUL byte
  event.path = path.c_str();
  KeepAnswer(job);
  FinishWithStatus(c, job, event);
}

void Cancel(CSftpContext& c, CSftpJob* job) {
  if (job->action != SFTP_ACTION_NEW_FILE || job->state != SFTP_JOB_OPENING)
    return CancelAtOnce(c, job);
  KeepCancelled(job);
  // The OPEN may still succeed: a silent job of its own takes the answer and closes the handle,
  // so that the server does not keep the file open for the rest of the session.
  CSftpJob* closer = CreateJob(&c, SFTP_ACTION_NEW_FILE, job->path.GetText(), nullptr);
  closer->state = SFTP_JOB_OPENING;
  closer->notify = false;
  MoveRequests(c.requests, job, closer);
  c.cancels.push_back(job);
}
}  // namespace
}  // namespace pathops

const CSftpFamily kPathOps{pathops::Status, pathops::Handle, pathops::Name, IgnoreReply,
                           IgnoreReply,     IgnoreReply,     pathops::Cancel};

namespace {
// The attributes each kind of request sends; ChangePermission's mode goes out as given,
// file-type bits included: the server decides what it accepts.
CSftpAttr DirAttr() { return pathops::AttrOfType(SSH_FILEXFER_TYPE_DIRECTORY); }
CSftpAttr FileAttr() { return pathops::AttrOfType(SSH_FILEXFER_TYPE_REGULAR); }
CSftpAttr ModeAttr(unsigned permissions) {
  CSftpAttr attr = pathops::AttrOfType(SSH_FILEXFER_TYPE_UNKNOWN);
  attr.flags = SSH_FILEXFER_ATTR_PERMISSIONS;
  attr.permissions = permissions;
  return attr;
}
// NewFile creates the file or empties it; TouchFile leaves out TRUNC, so that a file whose
// existence the host cannot learn (a directory it may write but not list) is never emptied.
constexpr unsigned kNewFileFlags = SSH_FXF_WRITE | SSH_FXF_CREAT | SSH_FXF_TRUNC;
constexpr unsigned kTouchFileFlags = SSH_FXF_WRITE | SSH_FXF_CREAT;
}  // namespace

unsigned char CSftpSubsystem::GetRealPath(const char* path) {
  return pathops::Start(*context, SSH_FXP_REALPATH, SFTP_ACTION_REAL_PATH,
                        path, nullptr, nullptr) != nullptr;
}

unsigned char CSftpSubsystem::CreateDir(const char* path) {
  const CSftpAttr attr = DirAttr();
  return pathops::Start(*context, SSH_FXP_MKDIR, SFTP_ACTION_CREATE_DIR,
                        path, nullptr, &attr) != nullptr;
}

unsigned char CSftpSubsystem::RemoveDir(const char* path) {
  return pathops::Start(*context, SSH_FXP_RMDIR, SFTP_ACTION_REMOVE_DIR,
                        path, nullptr, nullptr) != nullptr;
}

unsigned char CSftpSubsystem::RemoveFile(const char* path) {
  return pathops::Start(*context, SSH_FXP_REMOVE, SFTP_ACTION_REMOVE_FILE,
                        path, nullptr, nullptr) != nullptr;
}

unsigned char CSftpSubsystem::RenameFile(const char* oldPath, const char* newPath) {
  return pathops::Start(*context, SSH_FXP_RENAME, SFTP_ACTION_RENAME_FILE,
                        oldPath, newPath, nullptr) != nullptr;
}

unsigned char CSftpSubsystem::ChangePermission(const char* path, unsigned int permissions) {
  const CSftpAttr attr = ModeAttr(permissions);
  return pathops::Start(*context, SSH_FXP_SETSTAT, SFTP_ACTION_CHANGE_PERMISSION,
                        path, nullptr, &attr) != nullptr;
}

unsigned char CSftpSubsystem::NewFile(const char* path) {
  const CSftpAttr attr = FileAttr();
  return pathops::Start(*context, SSH_FXP_OPEN, SFTP_ACTION_NEW_FILE,
                        path, nullptr, &attr, kNewFileFlags) != nullptr;
}

unsigned char CSftpSubsystem::TouchFile(const char* path) {
  const CSftpAttr attr = FileAttr();
  return pathops::Start(*context, SSH_FXP_OPEN, SFTP_ACTION_NEW_FILE,
                        path, nullptr, &attr, kTouchFileFlags) != nullptr;
}

void* CSftpSubsystem::StartRealPath(const char* path) {
  return pathops::StartNamed(*context, SSH_FXP_REALPATH, SFTP_ACTION_REAL_PATH, path, nullptr,
                             nullptr);
}

void* CSftpSubsystem::StartCreateDir(const char* path) {
  const CSftpAttr attr = DirAttr();
  return pathops::StartNamed(*context, SSH_FXP_MKDIR, SFTP_ACTION_CREATE_DIR, path, nullptr,
                             &attr);
}

void* CSftpSubsystem::StartRemoveDir(const char* path) {
  return pathops::StartNamed(*context, SSH_FXP_RMDIR, SFTP_ACTION_REMOVE_DIR, path, nullptr,
                             nullptr);
}

void* CSftpSubsystem::StartRemoveFile(const char* path) {
  return pathops::StartNamed(*context, SSH_FXP_REMOVE, SFTP_ACTION_REMOVE_FILE, path, nullptr,
                             nullptr);
}

void* CSftpSubsystem::StartRenameFile(const char* oldPath, const char* newPath) {
  return pathops::StartNamed(*context, SSH_FXP_RENAME, SFTP_ACTION_RENAME_FILE, oldPath,
                             newPath, nullptr);
}

void* CSftpSubsystem::StartChangePermission(const char* path, unsigned int permissions) {
  const CSftpAttr attr = ModeAttr(permissions);
  return pathops::StartNamed(*context, SSH_FXP_SETSTAT, SFTP_ACTION_CHANGE_PERMISSION, path,
                             nullptr, &attr);
}

void* CSftpSubsystem::StartNewFile(const char* path) {
  const CSftpAttr attr = FileAttr();
  return pathops::StartNamed(*context, SSH_FXP_OPEN, SFTP_ACTION_NEW_FILE, path, nullptr, &attr,
                             kNewFileFlags);
}

void* CSftpSubsystem::StartTouchFile(const char* path) {
  const CSftpAttr attr = FileAttr();
  return pathops::StartNamed(*context, SSH_FXP_OPEN, SFTP_ACTION_NEW_FILE, path, nullptr, &attr,
                             kTouchFileFlags);
}
