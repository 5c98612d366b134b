#include "SftpJobs.h"

CSftpSubsystemEvent::CSftpSubsystemEvent(SFTP_ACTION a) : action(a), result(SFTP_RESULT_OK) {}

CSftpInitVersionEvent::CSftpInitVersionEvent()
    : CSftpSubsystemEvent(SFTP_ACTION_INIT_VERSION), version(0), newline("\r\n"), newline_ignored(false),
      max_packet_length(0),
      max_read_length(0),
      max_write_length(0),
      max_open_handles(0) {}

namespace {
constexpr CSftpStatus kNoStatus{0, "", "", 0};
}  // namespace

CSftpRealPathEvent::CSftpRealPathEvent()
    : CSftpSubsystemEvent(SFTP_ACTION_REAL_PATH), path(nullptr), request(nullptr),
      status(kNoStatus) {}

CSftpPathEvent::CSftpPathEvent(SFTP_ACTION a)
    : CSftpSubsystemEvent(a), request(nullptr), status(kNoStatus) {}

CSftpStatEvent::CSftpStatEvent()
    : CSftpSubsystemEvent(SFTP_ACTION_STAT),
      request(nullptr),
      status(kNoStatus),
      fields(0),
      size(0),
      permissions(0),
      atime(0),
      mtime(0),
      uid(0),
      gid(0),
      owner(""),
      group(""),
      type(0),
      is_link(false),
      is_directory(false),
      attr(nullptr) {}

CSftpStatVfsEvent::CSftpStatVfsEvent()
    : CSftpSubsystemEvent(SFTP_ACTION_STATVFS),
      request(nullptr),
      status(kNoStatus),
      bsize(0), frsize(0), blocks(0), bfree(0), bavail(0), files(0), ffree(0), favail(0),
      fsid(0), flag(0), namemax(0) {}

CSftpUsersGroupsEvent::CSftpUsersGroupsEvent()
    : CSftpSubsystemEvent(SFTP_ACTION_USERS_GROUPS),
      request(nullptr),
      status(kNoStatus),
      user_names(nullptr),
      user_count(0),
      group_names(nullptr),
      group_count(0) {}

CSftpExtendedEvent::CSftpExtendedEvent()
    : CSftpSubsystemEvent(SFTP_ACTION_EXTENDED),
      request(nullptr),
      status(kNoStatus),
      reply(false),
      data(nullptr),
      length(0) {}

CSftpListDirectoryEvent::CSftpListDirectoryEvent()
    : CSftpSubsystemEvent(SFTP_ACTION_LIST_DIRECTORY),
      finished(false),
      name(nullptr),
      size(0),
      mtime(0),
      permissions(0),
      owner(nullptr),
      group(nullptr),
      is_link(false),
      is_directory(false),
      fields(0),
      name_length(0),
      request(nullptr),
      status(kNoStatus),
      atime(0),
      longname("") {}

CSftpReadFileEvent::CSftpReadFileEvent()
    : CSftpSubsystemEvent(SFTP_ACTION_SEND_FILE),
      finished(false),
      transfer(nullptr),
      buffer(nullptr),
      length(0),
      request(nullptr),
      status(kNoStatus) {}

CSftpWriteFileEvent::CSftpWriteFileEvent()
    : CSftpSubsystemEvent(SFTP_ACTION_RECEIVE_FILE),
      finished(false),
      transfer(nullptr),
      data(nullptr),
      length(0),
      raw_length(0),
      request(nullptr),
      status(kNoStatus),
      file_size_known(false),
      file_size(0) {}

bool NotifyListener(CSftpSubsystemListener* listener, CSftpJob* job, CSftpSubsystemEvent* event) {
  if (job != nullptr && !job->notify) return true;
  return listener->OnSftpEvent(event) != 0;
}

int StatusToResult(int action, unsigned status) {
  if (status == SSH_FX_OK) return SFTP_RESULT_OK;
  switch (action) {
    case SFTP_ACTION_REMOVE_DIR:
    case SFTP_ACTION_CREATE_DIR:
    case SFTP_ACTION_LIST_DIRECTORY:
    case SFTP_ACTION_REMOVE_FILE:
    case SFTP_ACTION_RECEIVE_FILE:
    case SFTP_ACTION_NEW_FILE:
      if (status == SSH_FX_EOF) return SFTP_RESULT_OK;
      if (status == SSH_FX_PERMISSION_DENIED) return SFTP_RESULT_PERMISSION_DENIED;
      return SFTP_RESULT_FAILURE;
    case SFTP_ACTION_CHANGE_PERMISSION:
    case SFTP_ACTION_SEND_FILE:
      if (status == SSH_FX_PERMISSION_DENIED) return SFTP_RESULT_PERMISSION_DENIED;
      return SFTP_RESULT_FAILURE;
    case SFTP_ACTION_RENAME_FILE:
      if (status == SSH_FX_NO_SUCH_FILE) return SFTP_RESULT_NO_SUCH_FILE;
      return SFTP_RESULT_FAILURE;
    case SFTP_ACTION_STAT:
    case SFTP_ACTION_SET_STAT:
    case SFTP_ACTION_READ_LINK:
    case SFTP_ACTION_SYMLINK:
    case SFTP_ACTION_HARDLINK:
    case SFTP_ACTION_POSIX_RENAME:
    case SFTP_ACTION_STATVFS:
    case SFTP_ACTION_EXPAND_PATH:
    case SFTP_ACTION_COPY_DATA:
    case SFTP_ACTION_USERS_GROUPS:
    case SFTP_ACTION_EXTENDED:
      // Version 4 tells a missing directory on the way from a missing file; both are missing.
      if (status == SSH_FX_NO_SUCH_FILE || status == SFTP_FX_NO_SUCH_PATH)
        return SFTP_RESULT_NO_SUCH_FILE;
      if (status == SSH_FX_PERMISSION_DENIED) return SFTP_RESULT_PERMISSION_DENIED;
      return SFTP_RESULT_FAILURE;
    default:
      return SFTP_RESULT_FAILURE;
  }
}
