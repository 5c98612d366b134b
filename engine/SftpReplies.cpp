// The reply router and the five reply handlers. The handlers only draw the reply's id where the
// protocol flow asks for one and hand the reply to the operation family of the job's action.
#include "SftpContext.h"

void CSftpSubsystem::RouteReply(unsigned char type) {
  const unsigned id = packet_get_uint32();
  CSftpJob* job = TakeRequest(context->requests, id);
  if (job == nullptr) return;  // never sent, already answered, or its job has ended
  job->last_request_id = id;
  switch (type) {
    case SSH_FXP_STATUS: OnFxpStatus(job); break;
    case SSH_FXP_HANDLE: OnFxpHandle(job); break;
    case SSH_FXP_DATA: OnFxpData(job); break;
    case SSH_FXP_NAME: OnFxpName(job); break;
    case SSH_FXP_ATTRS: OnFxpAttrs(job); break;
    default:
      if (job->action == SFTP_ACTION_RECEIVE_FILE) DownloadStray(job);
      break;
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

void CSftpSubsystem::OnFxpStatus(CSftpJob* job) {
  const unsigned id = DrawRequestId();
  if (IsPathAction(job->action))
    PathStatus(job, id);
  else if (job->action == SFTP_ACTION_LIST_DIRECTORY)
    ListingStatus(job, id);
  else if (job->action == SFTP_ACTION_RECEIVE_FILE)
    DownloadStatus(job, id);
  else if (job->action == SFTP_ACTION_SEND_FILE)
    UploadStatus(job, id);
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
  else if (job->action == SFTP_ACTION_RECEIVE_FILE)
    DownloadStray(job);
}

void CSftpSubsystem::OnFxpAttrs(CSftpJob* job) {
  if (job->action == SFTP_ACTION_LIST_DIRECTORY)
    ListingAttrs(job);
  else if (job->action == SFTP_ACTION_RECEIVE_FILE)
    DownloadStray(job);
}
