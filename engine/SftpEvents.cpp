/*
 * Gives every event record its start values, passes records to the host's listener, and reads
 * request, status and status text back out of them. The engine fills in a record and sends it
 * through NotifyListener, which counts the calls in progress in the context. A host holding only
 * the base pointer can then call SftpEventRequest or SftpEventStatus, which pick the concrete
 * class from the event's action. This works only while each record's action and class agree, so a
 * constructor here and RecordOf have to change together.
 */
#include "SftpContext.h"
#include "SftpJobs.h"

// The base is also sent on its own: InputData builds one for an oversized packet and overwrites
// result, which otherwise reports success.
CSftpSubsystemEvent::CSftpSubsystemEvent(SFTP_ACTION a) : action(a), result(SFTP_RESULT_OK) {}

// "\r\n" stands unless the server sends a "newline" extension of at most 8 bytes. The four limits
// stay 0 when the server was not asked for them or its answer was cut short.
CSftpInitVersionEvent::CSftpInitVersionEvent()
    : CSftpSubsystemEvent(SFTP_ACTION_INIT_VERSION), version(0), newline("\r\n"), newline_ignored(false),
      max_packet_length(0),
      max_read_length(0),
      max_write_length(0),
      max_open_handles(0) {}

namespace {
// The texts are empty strings, not null, so a listener can read the status of an event that was
// never given one.
constexpr CSftpStatus kNoStatus{0, "", "", 0};
}  // namespace

CSftpRealPathEvent::CSftpRealPathEvent()
    : CSftpSubsystemEvent(SFTP_ACTION_REAL_PATH), path(nullptr), request(nullptr),
      status(kNoStatus) {}

// Several actions share this class, so the caller picks one. It has to be an action that RecordOf
// maps to kPath, or FieldsByAction would cast the event to another class.
CSftpPathEvent::CSftpPathEvent(SFTP_ACTION a)
    : CSftpSubsystemEvent(a), request(nullptr), status(kNoStatus) {}

// Owner and group start as empty text here but as null in CSftpListDirectoryEvent, so code that
// serves both has to allow for null.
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

// As with CSftpPathEvent, the action passed in has to be one that RecordOf maps to this class,
// here kFile.
CSftpFileEvent::CSftpFileEvent(SFTP_ACTION a)
    : CSftpSubsystemEvent(a),
      request(nullptr),
      status(kNoStatus),
      file(nullptr),
      offset(0),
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
      longname(""),
      type(0) {}

// Reading pairs with SFTP_ACTION_SEND_FILE and writing with SFTP_ACTION_RECEIVE_FILE; swapping
// them would make the status lookup read the wrong layout.
CSftpReadFileEvent::CSftpReadFileEvent()
    : CSftpSubsystemEvent(SFTP_ACTION_SEND_FILE),
      finished(false),
      transfer(nullptr),
      buffer(nullptr),
      length(0),
      request(nullptr),
      status(kNoStatus) {}

// file_size means something only once file_size_known is set; that flag tells an empty file from
// one of unknown size.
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

bool NotifyListener(CSftpContext& c, CSftpJob* job, CSftpSubsystemEvent* event) {
  // Events that belong to no job, such as the version exchange or a rejected packet, come with a
  // null job and cannot be silenced.
  if (job != nullptr && !job->notify) return true;
  // A counter rather than a flag, because a listener may call back into the engine and cause a
  // nested event. ConnectionLost ends the requests at once only when this is 0, so that jobs are
  // not deleted under a running callback.
  ++c.host_calls;
  const bool go_on = c.listener->OnSftpEvent(event) != 0;
  --c.host_calls;
  return go_on;
}

namespace {
// The request and status fields of an event, found by its action; null for the events that end
// no request.
struct RequestFields {
  void* request;
  const CSftpStatus* status;
};

// The cast is unchecked: the event must really be a Record. The returned status points into the
// event itself and dies with it.
template <typename Record>
RequestFields FieldsOf(const CSftpSubsystemEvent* event) {
  const auto* record = static_cast<const Record*>(event);
  return {record->request, &record->status};
}

RequestFields FieldsByAction(const CSftpSubsystemEvent* event) {
  if (event == nullptr) return {nullptr, nullptr};
  switch (RecordOf(event->action)) {
    case SftpRecord::kRealPath: return FieldsOf<CSftpRealPathEvent>(event);
    case SftpRecord::kPath: return FieldsOf<CSftpPathEvent>(event);
    case SftpRecord::kListing: return FieldsOf<CSftpListDirectoryEvent>(event);
    case SftpRecord::kWriteFile: return FieldsOf<CSftpWriteFileEvent>(event);
    case SftpRecord::kReadFile: return FieldsOf<CSftpReadFileEvent>(event);
    case SftpRecord::kStat: return FieldsOf<CSftpStatEvent>(event);
    case SftpRecord::kStatVfs: return FieldsOf<CSftpStatVfsEvent>(event);
    case SftpRecord::kUsersGroups: return FieldsOf<CSftpUsersGroupsEvent>(event);
    case SftpRecord::kExtended: return FieldsOf<CSftpExtendedEvent>(event);
    case SftpRecord::kFile: return FieldsOf<CSftpFileEvent>(event);
    // With each enumerator listed and no default, a compiler can warn when a new record class is
    // not handled here.
    case SftpRecord::kNone: break;
  }
  return {nullptr, nullptr};
}

// The meanings of the SSH_FX codes, in the words of OpenSSH's sftp-server where it has them and
// of the protocol's drafts for the codes of later versions.
constexpr const char* kStatusTexts[] = {
    "Success",                                   // 0 SSH_FX_OK
    "End of file",                               // 1 SSH_FX_EOF
    "No such file or directory",                 // 2 SSH_FX_NO_SUCH_FILE
    "Permission denied",                         // 3 SSH_FX_PERMISSION_DENIED
    "Failure",                                   // 4 SSH_FX_FAILURE
    "Bad message",                               // 5 SSH_FX_BAD_MESSAGE
    "No connection",                             // 6 SSH_FX_NO_CONNECTION
    "Connection lost",                           // 7 SSH_FX_CONNECTION_LOST
    "Operation not supported by the server",     // 8 SSH_FX_OP_UNSUPPORTED
    "Invalid handle",                            // 9 SSH_FX_INVALID_HANDLE
    "No such path",                              // 10 SSH_FX_NO_SUCH_PATH
    "File already exists",                       // 11 SSH_FX_FILE_ALREADY_EXISTS
    "Write protected",                           // 12 SSH_FX_WRITE_PROTECT
    "No media",                                  // 13 SSH_FX_NO_MEDIA
    "No space left on file system",              // 14 SSH_FX_NO_SPACE_ON_FILESYSTEM
    "Quota exceeded",                            // 15 SSH_FX_QUOTA_EXCEEDED
    "Unknown principal",                         // 16 SSH_FX_UNKNOWN_PRINCIPAL
    "Lock conflict",                             // 17 SSH_FX_LOCK_CONFLICT
    "Directory not empty",                       // 18 SSH_FX_DIR_NOT_EMPTY
    "Not a directory",                           // 19 SSH_FX_NOT_A_DIRECTORY
    "Invalid file name",                         // 20 SSH_FX_INVALID_FILENAME
    "Too many levels of symbolic links",         // 21 SSH_FX_LINK_LOOP
    "Cannot delete",                             // 22 SSH_FX_CANNOT_DELETE
    "Invalid parameter",                         // 23 SSH_FX_INVALID_PARAMETER
    "Is a directory",                            // 24 SSH_FX_FILE_IS_A_DIRECTORY
    "Byte range lock conflict",                  // 25 SSH_FX_BYTE_RANGE_LOCK_CONFLICT
    "Byte range lock refused",                   // 26 SSH_FX_BYTE_RANGE_LOCK_REFUSED
    "Delete pending",                            // 27 SSH_FX_DELETE_PENDING
    "File corrupt",                              // 28 SSH_FX_FILE_CORRUPT
    "Invalid owner",                             // 29 SSH_FX_OWNER_INVALID
    "Invalid group",                             // 30 SSH_FX_GROUP_INVALID
    "No matching byte range lock",               // 31 SSH_FX_NO_MATCHING_BYTE_RANGE_LOCK
};
}  // namespace

void* SftpEventRequest(const CSftpSubsystemEvent* event) { return FieldsByAction(event).request; }

// The pointer is good only as long as the event; a host that needs the status after its callback
// has to copy it.
const CSftpStatus* SftpEventStatus(const CSftpSubsystemEvent* event) {
  return FieldsByAction(event).status;
}

const char* SftpStatusText(unsigned int code) {
  // The table is indexed by the code itself, so its order must follow the numbers without gaps: 31
  // gives the last entry, 32 and above the fallback. The texts are literals and are not to be
  // freed.
  return code < sizeof kStatusTexts / sizeof *kStatusTexts ? kStatusTexts[code] : "Unknown status";
}
