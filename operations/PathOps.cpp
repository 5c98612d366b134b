// Path operations: one request each (NewFile: OPEN, then CLOSE of the handle it got), and one
// event that ends each of them.
#include "SftpContext.h"

namespace {
constexpr unsigned SSH_FXF_WRITE = 0x02;
constexpr unsigned SSH_FXF_CREAT = 0x08;
constexpr unsigned SSH_FXF_TRUNC = 0x10;

CSftpAttr AttrOfType(unsigned char type) {
  CSftpAttr attr;
  attr.type = type;
  return attr;
}
}  // namespace

unsigned char CSftpSubsystem::GetRealPath(const char* path) {
  return StartPathRequest(SSH_FXP_REALPATH, SFTP_ACTION_REAL_PATH, path, nullptr, nullptr);
}

unsigned char CSftpSubsystem::CreateDir(const char* path) {
  const CSftpAttr attr = AttrOfType(SSH_FILEXFER_TYPE_DIRECTORY);
  return StartPathRequest(SSH_FXP_MKDIR, SFTP_ACTION_CREATE_DIR, path, nullptr, &attr);
}

unsigned char CSftpSubsystem::RemoveDir(const char* path) {
  return StartPathRequest(SSH_FXP_RMDIR, SFTP_ACTION_REMOVE_DIR, path, nullptr, nullptr);
}

unsigned char CSftpSubsystem::RemoveFile(const char* path) {
  return StartPathRequest(SSH_FXP_REMOVE, SFTP_ACTION_REMOVE_FILE, path, nullptr, nullptr);
}

unsigned char CSftpSubsystem::RenameFile(const char* oldPath, const char* newPath) {
  return StartPathRequest(SSH_FXP_RENAME, SFTP_ACTION_RENAME_FILE, oldPath, newPath, nullptr);
}

// The mode goes out as given, file-type bits included: the server decides what it accepts.
unsigned char CSftpSubsystem::ChangePermission(const char* path, unsigned int permissions) {
  CSftpAttr attr = AttrOfType(SSH_FILEXFER_TYPE_UNKNOWN);
  attr.flags = SSH_FILEXFER_ATTR_PERMISSIONS;
  attr.permissions = permissions;
  return StartPathRequest(SSH_FXP_SETSTAT, SFTP_ACTION_CHANGE_PERMISSION, path, nullptr, &attr);
}

unsigned char CSftpSubsystem::NewFile(const char* path) {
  const CSftpAttr attr = AttrOfType(SSH_FILEXFER_TYPE_REGULAR);
  return StartPathRequest(SSH_FXP_OPEN, SFTP_ACTION_NEW_FILE, path, nullptr, &attr,
                          SSH_FXF_WRITE | SSH_FXF_CREAT | SSH_FXF_TRUNC);
}

// Without TRUNC, so that a file whose existence the host cannot learn (a directory it may
// write but not list) is never emptied.
unsigned char CSftpSubsystem::TouchFile(const char* path) {
  const CSftpAttr attr = AttrOfType(SSH_FILEXFER_TYPE_REGULAR);
  return StartPathRequest(SSH_FXP_OPEN, SFTP_ACTION_NEW_FILE, path, nullptr, &attr,
                          SSH_FXF_WRITE | SSH_FXF_CREAT);
}

// Wire layout after the id: the path, the new path of a rename, the open flags of an OPEN, then
// the attributes. The packet leaves before the job's state is set and its id entered, so a
// reply cannot be matched before the request is complete.
unsigned char CSftpSubsystem::StartPathRequest(unsigned char type, SFTP_ACTION action,
                                               const char* path, const char* path2,
                                               const CSftpAttr* attr, unsigned open_flags) {
  const unsigned id = DrawRequestId();
  CSftpJob* job = CreateJob(context, action, path, path2);
  packet_start(type);
  packet_put_uint32(id);
  packet_put_string(path);
  if (path2 != nullptr) packet_put_string(path2);
  if (type == SSH_FXP_OPEN) packet_put_uint32(open_flags);
  if (attr != nullptr) packet_put_attr(*attr);
  packet_send();
  switch (action) {
    case SFTP_ACTION_REAL_PATH: job->state = SFTP_JOB_WAIT_NAME; break;
    case SFTP_ACTION_NEW_FILE: job->state = SFTP_JOB_OPENING; break;
    default: job->state = SFTP_JOB_WAIT_STATUS; break;
  }
  AddRequest(context->requests, id, job, type);
  return 1;
}

// Only the status code is read; the message and language tag are not shown to the host.
void CSftpSubsystem::PathStatus(CSftpJob* job, unsigned, unsigned status) {
  switch (job->action) {
    case SFTP_ACTION_REAL_PATH: {
      // Whatever the code, SSH_FX_OK included: a status is not the name that was asked for.
      CSftpRealPathEvent event;
      event.result = SFTP_RESULT_REALPATH_FAILED;
      NotifyListener(context->listener, job, &event);
      break;
    }
    case SFTP_ACTION_NEW_FILE:
      // At OPEN the server refused the file and there is no handle to close; at CLOSE this
      // is the end. Either way the status decides the result, reported as an upload's end.
      if (job->state != SFTP_JOB_OPENING && job->state != SFTP_JOB_CLOSING) return;
      FinishUpload(job, StatusToResult(SFTP_ACTION_NEW_FILE, status));
      return;
    default: {
      CSftpSubsystemEvent event(job->action);
      event.result = StatusToResult(job->action, status);
      NotifyListener(context->listener, job, &event);
      break;
    }
  }
  FinishJob(context, job);
}

// The CLOSE of a new file carries the id drawn on the HANDLE's arrival.
void CSftpSubsystem::PathHandle(CSftpJob* job, unsigned id) {
  if (job->action != SFTP_ACTION_NEW_FILE) return;
  packet_get_handle(job->handle);
  if (job->state == SFTP_JOB_OPENING) {
    job->state = SFTP_JOB_CLOSING;
    SendHandleRequest(SSH_FXP_CLOSE, id, job);
    AddRequest(context->requests, id, job, SSH_FXP_CLOSE);
  } else if (job->state == SFTP_JOB_CLOSING) {
    // A handle while the CLOSE is on the wire: report the end as a finished transfer; the
    // CLOSE's entry goes with the job.
    CSftpWriteFileEvent event;
    event.finished = true;
    event.transfer = job;
    NotifyListener(context->listener, job, &event);
    FinishJob(context, job);
  }
}

// Only the first entry's file name is read: a canonical path has one name, and its long name
// and attributes say nothing more.
void CSftpSubsystem::PathName(CSftpJob* job, unsigned) {
  if (job->action != SFTP_ACTION_REAL_PATH || job->state != SFTP_JOB_WAIT_NAME) return;
  packet_get_uint32();  // the count is not relied on: the first name is read whatever it says
  CSftpString name;
  packet_get_name_string(name);
  CSftpRealPathEvent event;
  event.path = name.GetText();  // "" when no name could be read
  NotifyListener(context->listener, job, &event);
  FinishJob(context, job);
}
