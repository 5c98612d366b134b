// The reply router and the five reply handlers. The router checks the reply against the request
// it answers; the handlers only draw the reply's id where the protocol flow asks for one and
// hand the reply to the operation family of the job's action.
#include "SftpContext.h"

namespace {
// The replies the protocol allows for each request; every request may be answered by STATUS.
bool Answers(unsigned char reply, unsigned char request) {
  switch (request) {
    case 0: return true;
    case SSH_FXP_READ: return reply == SSH_FXP_DATA;
    case SSH_FXP_OPEN:
    case SSH_FXP_OPENDIR: return reply == SSH_FXP_HANDLE;
    case SSH_FXP_READDIR:
    case SSH_FXP_REALPATH: return reply == SSH_FXP_NAME;
    case SSH_FXP_STAT:
    case SSH_FXP_LSTAT:
    case SSH_FXP_FSTAT: return reply == SSH_FXP_ATTRS;
    default: return false;
  }
}

// SSH_FX_EOF ends a reading; answering any other request it reports that nothing was done.
bool ReadsToEnd(unsigned char request) {
  return request == 0 || request == SSH_FXP_READ || request == SSH_FXP_READDIR;
}
}  // namespace

void CSftpSubsystem::RouteReply(unsigned char type) {
  // Packets below the reply range (a second VERSION, a request) are not replies: their first
  // field is no request id, and taking it as one would steal an outstanding request.
  if (type < SSH_FXP_STATUS) return;
  const unsigned id = packet_get_uint32();
  unsigned char request = 0;
  CSftpJob* job = TakeRequest(context->requests, id, &request);
  if (job == nullptr) return;  // never sent, already answered, or its job has ended
  job->last_request_id = id;
  if (type == SSH_FXP_STATUS) {
    const unsigned code = packet_get_uint32();
    return OnFxpStatus(job, code == SSH_FX_EOF && !ReadsToEnd(request) ? SSH_FX_FAILURE : code);
  }
  // A reply the request cannot have: its entry is gone, so the operation would wait forever.
  // It ends as if the server had failed the request.
  if (!Answers(type, request)) return OnFxpStatus(job, SSH_FX_FAILURE);
  switch (type) {
    case SSH_FXP_HANDLE: return OnFxpHandle(job);
    case SSH_FXP_DATA: return OnFxpData(job);
    case SSH_FXP_NAME: return OnFxpName(job);
    case SSH_FXP_ATTRS: return OnFxpAttrs(job);
    default: return OnFxpStatus(job, SSH_FX_FAILURE);
  }
}

namespace {
bool IsPathAction(SFTP_ACTION action) {
  switch (action) {
    case SFTP_ACTION_REAL_PATH:
    case SFTP_ACTION_REMOVE_DIR:
    case SFTP_ACTION_CREATE_DIR:
    case SFTP_ACTION_CHANGE_PERMISSION:
    case SFTP_ACTION_REMOVE_FILE:
    case SFTP_ACTION_RENAME_FILE:
    case SFTP_ACTION_NEW_FILE:
      return true;
    default:
      return false;
  }
}
}  // namespace

void CSftpSubsystem::OnFxpStatus(CSftpJob* job, unsigned code) {
  const unsigned id = DrawRequestId();
  if (IsPathAction(job->action))
    PathStatus(job, id, code);
  else if (job->action == SFTP_ACTION_LIST_DIRECTORY)
    ListingStatus(job, id, code);
  else if (job->action == SFTP_ACTION_RECEIVE_FILE)
    DownloadStatus(job, id, code);
  else if (job->action == SFTP_ACTION_SEND_FILE)
    UploadStatus(job, id, code);
}

void CSftpSubsystem::OnFxpHandle(CSftpJob* job) {
  const unsigned id = DrawRequestId();
  if (IsPathAction(job->action))
    PathHandle(job, id);
  else if (job->action == SFTP_ACTION_LIST_DIRECTORY)
    ListingHandle(job, id);
  else if (job->action == SFTP_ACTION_RECEIVE_FILE)
    DownloadHandle(job, id);
  else if (job->action == SFTP_ACTION_SEND_FILE)
    UploadHandle(job, id);
}

void CSftpSubsystem::OnFxpData(CSftpJob* job) {
  if (job->action == SFTP_ACTION_RECEIVE_FILE) DownloadData(job);
}

void CSftpSubsystem::OnFxpName(CSftpJob* job) {
  const unsigned id = DrawRequestId();
  if (IsPathAction(job->action))
    PathName(job, id);
  else if (job->action == SFTP_ACTION_LIST_DIRECTORY)
    ListingName(job, id);
}

void CSftpSubsystem::OnFxpAttrs(CSftpJob* job) {
  if (job->action == SFTP_ACTION_LIST_DIRECTORY) ListingAttrs(job);
}
