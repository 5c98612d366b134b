#pragma once
// sftpengine: a client-side SSH File Transfer Protocol engine, versions 3 and 4, without I/O.
// The host feeds every byte received on the SFTP channel to InputData and sends every packet
// handed to OutputData. Every outcome comes back as an event record through OnSftpEvent.
#include "SftpAttr.h"
#include "SftpBuffer.h"
#include "SftpExport.h"
#include "SftpHandle.h"
#include "SftpString.h"

enum SFTP_ACTION : int {
  SFTP_ACTION_INIT_VERSION = 0,
  SFTP_ACTION_REAL_PATH = 1,
  SFTP_ACTION_REMOVE_DIR = 2,
  SFTP_ACTION_CREATE_DIR = 3,
  SFTP_ACTION_LIST_DIRECTORY = 4,
  SFTP_ACTION_CHANGE_PERMISSION = 5,
  SFTP_ACTION_REMOVE_FILE = 6,
  SFTP_ACTION_RECEIVE_FILE = 7,
  SFTP_ACTION_SEND_FILE = 8,
  SFTP_ACTION_RENAME_FILE = 9,
  SFTP_ACTION_RESERVED = 10,
  SFTP_ACTION_SEND_PROGRESS = 11,
  SFTP_ACTION_NEW_FILE = 12,
  // An incoming packet longer than the engine takes (262144 bytes after the length field, or more
  // once a download asked for larger blocks): the engine skips its body unread and goes on with the
  // packet after it. The reply it carried is lost: a request it answered stays out until cancelled.
  SFTP_ACTION_PACKET_TOO_LARGE = 13,
  // The additions' final events (record class in brackets).
  SFTP_ACTION_STAT = 14,          // Stat, LStat (CSftpStatEvent)
  SFTP_ACTION_SET_STAT = 15,      // SetStat (CSftpPathEvent)
  SFTP_ACTION_READ_LINK = 16,     // ReadLink (CSftpRealPathEvent: path is the link's target)
  SFTP_ACTION_SYMLINK = 17,       // MakeSymlink (CSftpPathEvent)
  SFTP_ACTION_HARDLINK = 18,      // MakeHardlink (CSftpPathEvent)
  SFTP_ACTION_POSIX_RENAME = 19,  // PosixRename (CSftpPathEvent)
  SFTP_ACTION_STATVFS = 20,       // StatVfs (CSftpStatVfsEvent)
  SFTP_ACTION_EXPAND_PATH = 21,   // ExpandPath, HomeDirectory (CSftpRealPathEvent)
  SFTP_ACTION_COPY_DATA = 22,     // CopyData (CSftpPathEvent)
  SFTP_ACTION_USERS_GROUPS = 23,  // UsersGroupsById (CSftpUsersGroupsEvent)
  SFTP_ACTION_EXTENDED = 24,      // SendExtended (CSftpExtendedEvent)
  // The requests on a remote file handle (CSftpFileEvent, but for FSTAT and FSTATVFS).
  SFTP_ACTION_OPEN_FILE = 25,     // OpenFile
  SFTP_ACTION_READ_AT = 26,       // ReadAt
  SFTP_ACTION_WRITE_AT = 27,      // WriteAt
  SFTP_ACTION_FSTAT = 28,         // FStat (CSftpStatEvent)
  SFTP_ACTION_FSETSTAT = 29,      // FSetStat
  SFTP_ACTION_FSYNC = 30,         // FSync
  SFTP_ACTION_FSTATVFS = 31,      // FStatVfs (CSftpStatVfsEvent)
  SFTP_ACTION_CLOSE_FILE = 32,    // CloseFile
};

// How OpenFile opens: SSH_FXF_READ, _WRITE, _APPEND, _CREAT, _TRUNC and _EXCL, sent as the
// pflags of SSH_FXP_OPEN in both versions. A file handle is always binary: no text mode, so an
// offset is a byte of the file as the server stores it.
enum SFTP_OPEN_FLAG : unsigned {
  SFTP_OPEN_READ = 1,
  SFTP_OPEN_WRITE = 2,
  SFTP_OPEN_APPEND = 4,     // every WRITE goes to the end of the file, whatever its offset
  SFTP_OPEN_CREATE = 8,     // created when missing
  SFTP_OPEN_TRUNCATE = 16,  // emptied when it exists
  SFTP_OPEN_EXCLUSIVE = 32, // with CREATE: fails when the file exists
};

// Which fields of a listing entry the server sent; a field whose bit is clear reads as 0 and
// means "not known", not zero.
enum SFTP_FIELD : unsigned {
  SFTP_FIELD_SIZE = 1,
  SFTP_FIELD_PERMISSIONS = 2,
  SFTP_FIELD_MTIME = 4,
  SFTP_FIELD_OWNER = 8,  // owner and group
  SFTP_FIELD_ATIME = 16,
  SFTP_FIELD_UIDGID = 32,  // numeric uid and gid (version 3)
};

// The status codes of SSH_FXP_STATUS as servers send them (versions 3 to 6; version 3 defines
// 0 to 8). A server may send a code that is not listed here.
enum SFTP_FX : unsigned {
  SFTP_FX_OK = 0,
  SFTP_FX_EOF = 1,
  SFTP_FX_NO_SUCH_FILE = 2,
  SFTP_FX_PERMISSION_DENIED = 3,
  SFTP_FX_FAILURE = 4,
  SFTP_FX_BAD_MESSAGE = 5,
  SFTP_FX_NO_CONNECTION = 6,
  SFTP_FX_CONNECTION_LOST = 7,
  SFTP_FX_OP_UNSUPPORTED = 8,
  SFTP_FX_INVALID_HANDLE = 9,
  SFTP_FX_NO_SUCH_PATH = 10,
  SFTP_FX_FILE_ALREADY_EXISTS = 11,
  SFTP_FX_WRITE_PROTECT = 12,
  SFTP_FX_NO_MEDIA = 13,
  SFTP_FX_NO_SPACE_ON_FILESYSTEM = 14,
  SFTP_FX_QUOTA_EXCEEDED = 15,
  SFTP_FX_UNKNOWN_PRINCIPAL = 16,
  SFTP_FX_LOCK_CONFLICT = 17,
  SFTP_FX_DIR_NOT_EMPTY = 18,
  SFTP_FX_NOT_A_DIRECTORY = 19,
  SFTP_FX_INVALID_FILENAME = 20,
  SFTP_FX_LINK_LOOP = 21,
  SFTP_FX_CANNOT_DELETE = 22,
  SFTP_FX_INVALID_PARAMETER = 23,
  SFTP_FX_FILE_IS_A_DIRECTORY = 24,
};

// Options of StartListDirectory.
enum SFTP_LIST_OPTION : unsigned {
  // A link whose look-up fails (a dangling link) is reported with the link's own attributes,
  // is_link set, instead of being left out.
  SFTP_LIST_DANGLING_LINKS = 1,
  // Every link is reported as the directory read gave it, with its own attributes (is_link
  // set, is_directory clear), and no look-up is sent: what ls -l shows, at one request per NAME.
  SFTP_LIST_LINKS_AS_LINKS = 2,
};

// Options of the ReceiveFile and SendFile forms that take them.
enum SFTP_TRANSFER_OPTION : unsigned {
  // Download: an SSH_FXP_FSTAT on the open file, pipelined with the first READs; its size is in
  // file_size of every event from the first on.
  SFTP_RECEIVE_FILE_SIZE = 1,
  // Upload: fsync@openssh.com on the handle once the data is written, before the CLOSE; the
  // call returns null when the server does not offer it.
  SFTP_SEND_FSYNC = 2,
};

enum SFTP_DATATYPE : int { SFTP_DATATYPE_BINARY = 0, SFTP_DATATYPE_TEXT = 1 };

enum SFTP_RESULT : int {
  SFTP_RESULT_OK = 0,
  SFTP_RESULT_VERSION_FAILED = 2,
  SFTP_RESULT_NO_SUCH_FILE = 3,
  SFTP_RESULT_REALPATH_FAILED = 4,
  SFTP_RESULT_PERMISSION_DENIED = 6,
  SFTP_RESULT_LIST_FAILED = 8,
  SFTP_RESULT_OPEN_FAILED = 10,
  SFTP_RESULT_FAILURE = 12,
  SFTP_RESULT_PACKET_TOO_LARGE = 13,
};

// Event records. Every pointer an event carries (texts, buffer, data) belongs to the engine and
// is valid only during the OnSftpEvent call: copy what you keep.
class SFTPENGINE_API CSftpSubsystemEvent {
public:
  explicit CSftpSubsystemEvent(SFTP_ACTION action);
  SFTP_ACTION action;
  int result;
};

// Why the request that a final event ends came out as it did. Events that end nothing (a
// listing entry, a data block, a progress step) carry code 0 and empty texts.
struct CSftpStatus {
  // The server's SFTP_FX code as it sent it; SFTP_FX_OK when it answered with what was asked
  // for (a NAME, ATTRS, HANDLE, DATA); SFTP_FX_FAILURE for a failure the engine decided
  // (from_server 0), whose reason is in message.
  unsigned int code;
  // The server's message and language tag (cut at a NUL byte), or "" when it sent none; when
  // from_server is 0, the engine's own English text. Outside text: escape before showing it.
  const char* message;
  const char* language;
  // 1 when code and message are the server's SSH_FXP_STATUS; 0 when the engine decided (the
  // transfer was cancelled or a block refused, a reply the request cannot have, a reply cut
  // short, a limit of the engine).
  unsigned char from_server;
};

class SFTPENGINE_API CSftpInitVersionEvent : public CSftpSubsystemEvent {
public:
  CSftpInitVersionEvent();
  unsigned int version;
  const char* newline;  // the server's "newline" extension, "\r\n" when it sent none
  // The server's "newline" was longer than 8 bytes and is not used: newline keeps the default.
  bool newline_ignored;
  // The server's limits@openssh.com answer, asked for only under a wide transfer window
  // (SetTransferWindow); 0 where it was not asked, not offered or not told.
  unsigned long long max_packet_length;
  unsigned long long max_read_length;
  unsigned long long max_write_length;
  unsigned long long max_open_handles;
};

// GetRealPath; and with their own actions ReadLink, ExpandPath and HomeDirectory.
class SFTPENGINE_API CSftpRealPathEvent : public CSftpSubsystemEvent {
public:
  CSftpRealPathEvent();
  const char* path;
  void* request;  // what the call that started it returned
  CSftpStatus status;
};

// The final event of the path operations and of the additions that answer with a status only
// (actions 2, 3, 5, 6, 9, 15, 17, 18, 19, 22).
class SFTPENGINE_API CSftpPathEvent : public CSftpSubsystemEvent {
public:
  explicit CSftpPathEvent(SFTP_ACTION action);
  void* request;
  CSftpStatus status;
};

// Stat and LStat: the attributes, decoded as for listings. fields says which the server sent;
// the others read as 0.
class SFTPENGINE_API CSftpStatEvent : public CSftpSubsystemEvent {
public:
  CSftpStatEvent();
  void* request;
  CSftpStatus status;
  unsigned int fields;  // SFTP_FIELD bits
  unsigned long long size;
  unsigned int permissions;
  unsigned long long atime;
  unsigned long long mtime;
  unsigned int uid;  // version 3 (SFTP_FIELD_UIDGID)
  unsigned int gid;
  const char* owner;  // version 4 names; in version 3 the uid and gid as decimal text
  const char* group;
  unsigned char type;  // SSH_FILEXFER_TYPE_ as sent in version 4; from the mode in version 3
  bool is_link;
  bool is_directory;
  const CSftpAttr* attr;  // the whole decoded record
};

// StatVfs: statvfs@openssh.com's answer, field for field as statvfs(3) has them.
class SFTPENGINE_API CSftpStatVfsEvent : public CSftpSubsystemEvent {
public:
  CSftpStatVfsEvent();
  void* request;
  CSftpStatus status;
  unsigned long long bsize, frsize, blocks, bfree, bavail, files, ffree, favail, fsid, flag,
      namemax;
};

// UsersGroupsById: the names of the ids asked for, in their order; "" where the server knows
// none.
class SFTPENGINE_API CSftpUsersGroupsEvent : public CSftpSubsystemEvent {
public:
  CSftpUsersGroupsEvent();
  void* request;
  CSftpStatus status;
  const char* const* user_names;
  unsigned int user_count;
  const char* const* group_names;
  unsigned int group_count;
};

// SendExtended: the server's SSH_FXP_EXTENDED_REPLY (reply set, data the bytes after its id) or
// its SSH_FXP_STATUS (reply clear, status says it).
class SFTPENGINE_API CSftpExtendedEvent : public CSftpSubsystemEvent {
public:
  CSftpExtendedEvent();
  void* request;
  CSftpStatus status;
  bool reply;
  const unsigned char* data;
  unsigned int length;
};

// The final event of OpenFile, ReadAt, WriteAt, FSetStat, FSync and CloseFile (FStat ends with a
// CSftpStatEvent and FStatVfs with a CSftpStatVfsEvent, under their own actions).
class SFTPENGINE_API CSftpFileEvent : public CSftpSubsystemEvent {
public:
  explicit CSftpFileEvent(SFTP_ACTION action);
  void* request;
  CSftpStatus status;
  // OpenFile: the open file, null when the open failed; the others: the file they were made
  // on (after CloseFile's event it is no longer valid).
  void* file;
  unsigned long long offset;  // ReadAt, WriteAt: as asked
  // ReadAt: the bytes read, in the engine's memory (null when none), and their count: fewer
  // than asked is a short read; 0 with status code SFTP_FX_EOF is the end of the file.
  // WriteAt: length is the count the call gave.
  const unsigned char* data;
  unsigned int length;
};

class SFTPENGINE_API CSftpListDirectoryEvent : public CSftpSubsystemEvent {
public:
  CSftpListDirectoryEvent();
  bool finished;
  const char* name;
  unsigned long long size;
  unsigned long long mtime;
  unsigned int permissions;
  const char* owner;
  const char* group;
  bool is_link;
  bool is_directory;
  unsigned int fields;  // SFTP_FIELD bits: what the server sent for this entry
  // The bytes of name as the server sent them. More than strlen(name) when the name holds a NUL
  // byte, which no path can: such a name would stand for another file and is not to be used.
  unsigned int name_length;
  void* request;
  CSftpStatus status;  // of the final event (finished set)
  // The access time where the record carries one, else 0. fields keeps its meaning as before
  // and gets no SFTP_FIELD_ATIME bit: in version 3 the time comes with SFTP_FIELD_MTIME.
  unsigned long long atime;
  // Version 3: the server's long name of the entry (its ls -l line, outside text); "" in
  // version 4 and on the final event.
  const char* longname;
  // SSH_FILEXFER_TYPE_ of the record reported, as sent in version 4 (whose permissions need
  // not carry the type bits), from the mode in version 3; 0 on the final event.
  unsigned char type;
};

// Upload data request (action 8), upload progress (action 11) and upload completion.
// A data request has buffer set: place up to length bytes there (or point buffer at storage of
// your own) and set length to the count placed. The data ends when you set finished, or answer
// with length 0 as read(2) does; the bytes of that call are not written. Returning 0 aborts the
// upload: the engine closes the file and reports nothing more of it, not even a final event.
class SFTPENGINE_API CSftpReadFileEvent : public CSftpSubsystemEvent {
public:
  CSftpReadFileEvent();
  bool finished;
  void* transfer;
  unsigned char* buffer;  // data request: where the host places the next bytes
  unsigned int length;    // data request: the block size on entry (32768 by default), the
                          // count placed on return
  void* request;          // transfer, or what StartNewFile/StartTouchFile returned
  CSftpStatus status;
};

// Downloaded data (action 7) and download completion. Returning 0 for a block refuses it: the
// engine closes the file and reports nothing more of that transfer, not even a final event.
class SFTPENGINE_API CSftpWriteFileEvent : public CSftpSubsystemEvent {
public:
  CSftpWriteFileEvent();
  bool finished;
  void* transfer;
  const unsigned char* data;  // after text conversion; points into the engine's memory
  unsigned int length;
  unsigned int raw_length;    // as the server sent it
  void* request;              // transfer
  CSftpStatus status;
  // SFTP_RECEIVE_FILE_SIZE: the size of the open file, from the first event on (a block the
  // server sends ahead of its answer to the FSTAT comes with file_size_known false).
  bool file_size_known;
  unsigned long long file_size;
};

// Any event's request handle and status, whatever its record class; null for the version
// exchange and a packet too large.
SFTPENGINE_API void* SftpEventRequest(const CSftpSubsystemEvent* event);
SFTPENGINE_API const CSftpStatus* SftpEventStatus(const CSftpSubsystemEvent* event);
// The meaning of a status code in English ("No such file or directory", "Permission denied",
// "File already exists", "Operation not supported by the server", ...); never null.
SFTPENGINE_API const char* SftpStatusText(unsigned int code);

// Implemented by the host; it must outlive the engine. The engine never deletes it.
// Neither call may destroy the engine or call its InputData: the engine is still inside the
// call that raised it and uses its state after the listener returns.
class SFTPENGINE_API CSftpSubsystemListener {
public:
  // true to go on; false refuses a download block or aborts an upload. Operations may be
  // started and transfers cancelled from here.
  virtual unsigned char OnSftpEvent(CSftpSubsystemEvent* event) = 0;
  // One whole outgoing packet, length field included; queue it and return.
  virtual void OutputData(const unsigned char* data, unsigned int length) = 0;

protected:
  CSftpSubsystemListener() = default;
  CSftpSubsystemListener(const CSftpSubsystemListener&) = default;
  CSftpSubsystemListener& operator=(const CSftpSubsystemListener&) = default;
  ~CSftpSubsystemListener() = default;
};

// What SetStat changes: the fields whose SFTP_FIELD bit is set. Version 3 sets atime and mtime
// together and owners by uid and gid; version 4 each time on its own and owners by name.
struct CSftpStatChange {
  unsigned int fields = 0;  // SFTP_FIELD_SIZE, _PERMISSIONS, _ATIME, _MTIME, _UIDGID, _OWNER
  unsigned long long size = 0;
  unsigned int permissions = 0;
  unsigned long long atime = 0;
  unsigned long long mtime = 0;
  unsigned int uid = 0;
  unsigned int gid = 0;
  const char* owner = nullptr;
  const char* group = nullptr;
};

class CSftpContext;
class CSftpJob;

class SFTPENGINE_API CSftpSubsystem {
public:
  explicit CSftpSubsystem(CSftpSubsystemListener* listener);
  // Destroys every job without an event and sends nothing.
  virtual ~CSftpSubsystem();
  CSftpSubsystem(const CSftpSubsystem&) = delete;
  CSftpSubsystem& operator=(const CSftpSubsystem&) = delete;

  // Sends SSH_FXP_INIT asking for version 4 when the argument is 0, version 3 otherwise.
  void InitVersionExchange(int);
  // Returns 0 when the version exchange failed, and once the server broke the protocol: after the
  // exchange a packet of a type below the replies (a second VERSION, a request, the type 0 that
  // a reply cut short leaves) means the stream is out of step. Every request still out then
  // ends with its final event, a failure with status from_server 0 and "the server broke the
  // protocol: a packet of type N" (a cancelled one keeps "cancelled"); from then on InputData
  // takes nothing and returns 0, and no call sends anything (those that return a value return
  // null or 0; InitVersionExchange does nothing).
  // A reply of an unknown type (106 and up) fails only the request whose id it carries.
  unsigned char InputData(const unsigned char* data, unsigned int length);
  unsigned int GetSftpVersion();
  int IsUTF8();
  void SetUTF8(int);
  // The window of the transfers and listings started after the call: READs and WRITEs of
  // block_size bytes, `requests` of them kept in flight and refilled one for one as the replies
  // arrive; upload data requests then ask for block_size bytes, in an area of that size. A
  // listing keeps `requests` READDIRs out on the directory's handle (entries still arrive in the
  // server's order) and as many link look-ups. 0 and 0, the default, keep the protocol's window
  // of 32768-byte blocks in batches of 16, at most 31 out, and one READDIR at a time; otherwise
  // a 0 stands for 32768 bytes or 64 requests. Blocks above 16 MiB count as 16 MiB, more than
  // 1024 requests as 1024. Version 4 text downloads stay at one READ of 32768 bytes.
  // Set before the server's VERSION arrives, and the server offering limits@openssh.com, the
  // engine asks for its limits and reports the CSftpInitVersionEvent with them once they are in.
  // Blocks then stay within max-read-length and max-write-length, and every packet within
  // max-packet-length (64 bytes at the least); without them blocks stay at 32768 bytes at most.
  void SetTransferWindow(unsigned int block_size, unsigned int requests);

  // Sets the transfer's cancelled flag; 1 when the transfer is alive.
  unsigned char CancelTransfer(void* transfer);
  void Pump();

  // The calls below send nothing and return 0 (or null) for a null path, or a request longer
  // than the server takes: 262144 bytes after the length field, or the server's
  // max-packet-length (length field included) once it told one.
  unsigned char GetRealPath(const char* path);
  unsigned char CreateDir(const char* path);
  unsigned char RemoveDir(const char* path);
  unsigned char RemoveFile(const char* path);
  unsigned char RenameFile(const char* oldPath, const char* newPath);
  unsigned char ChangePermission(const char* path, unsigned int permissions);
  // Creates the file, or empties it when it exists (SSH_FXF_CREAT | SSH_FXF_TRUNC).
  unsigned char NewFile(const char* path);
  // Creates the file when it is missing and leaves an existing one as it is (SSH_FXF_CREAT
  // without SSH_FXF_TRUNC); reported exactly as NewFile is.
  unsigned char TouchFile(const char* path);
  unsigned char ListDirectory(const char* path);
  // Transfer handles stay valid until the transfer's final event has been delivered.
  void* ReceiveFile(const char* path, unsigned long long offset, SFTP_DATATYPE type);
  void* SendFile(const char* path, unsigned long long offset, SFTP_DATATYPE type);
  void* SendFile(const char* path, unsigned long long offset, SFTP_DATATYPE type,
                 unsigned long long time);

  // ---- Additions. Every call below returns a request handle, carried as `request` in the
  // events it raises and valid until its final event has been delivered; null when nothing was
  // sent: before the version exchange, an extension the server did not announce, a null text or
  // a request longer than the server takes (see GetRealPath).

  // The extensions of the server's VERSION packet, kept until the next InitVersionExchange.
  // 1 when the server announced name; *data and *length (when given) receive its data.
  unsigned char GetExtension(const char* name, const unsigned char** data = nullptr,
                             unsigned int* length = nullptr);
  unsigned int GetExtensionCount();
  unsigned char GetExtensionAt(unsigned int index, const char** name, const unsigned char** data,
                               unsigned int* length);
  // SSH_FXP_EXTENDED with name and the host's request bytes after it, sent whether announced or
  // not; the answer comes in a CSftpExtendedEvent.
  void* SendExtended(const char* name, const unsigned char* data, unsigned int length);

  // The path operations and the listing, each returning its request handle; raised and reported
  // exactly as their unnamed forms are.
  void* StartRealPath(const char* path);
  void* StartCreateDir(const char* path);
  void* StartRemoveDir(const char* path);
  void* StartRemoveFile(const char* path);
  void* StartRenameFile(const char* oldPath, const char* newPath);
  void* StartChangePermission(const char* path, unsigned int permissions);
  void* StartNewFile(const char* path);
  void* StartTouchFile(const char* path);
  void* StartListDirectory(const char* path, unsigned int options = 0);  // SFTP_LIST_OPTION
  // Cancels any request: a transfer as CancelTransfer does; a listing stops reading and closes
  // its handle; copy-data sends nothing more but the CLOSEs of what it opened, and ends once they
  // are answered; any other request ends with its final event (result as for a failure, status
  // from_server 0, "cancelled") on the next InputData or Pump, and the server's answer, when it
  // comes, is dropped (the server may still have done it). 1 when the request was alive.
  unsigned char CancelRequest(void* request);

  void* Stat(const char* path);
  void* LStat(const char* path);  // the link itself
  // SSH_FXP_SETSTAT of what change selects; link_itself: lsetstat@openssh.com. Null when the
  // change cannot be put in the version's attributes (names in version 3, ids in version 4, one
  // time without the other in version 3).
  void* SetStat(const char* path, const CSftpStatChange& change, bool link_itself = false);
  void* ReadLink(const char* path);
  // SSH_FXP_SYMLINK: a link at link_path pointing to target, the two paths in the order the
  // server reads them.
  void* MakeSymlink(const char* link_path, const char* target);
  void* MakeHardlink(const char* link_path, const char* target);  // hardlink@openssh.com
  void* PosixRename(const char* oldPath, const char* newPath);  // posix-rename@openssh.com
  void* StatVfs(const char* path);                               // statvfs@openssh.com
  void* ExpandPath(const char* path);                            // expand-path@openssh.com
  void* HomeDirectory(const char* user);  // home-directory; "" for the session's own user
  // copy-data: opens from for reading and to for writing (created, and emptied when to_offset
  // is 0), copies length bytes from from_offset (0: to the end) to to_offset, closes both.
  void* CopyData(const char* from, unsigned long long from_offset, unsigned long long length,
                 const char* to, unsigned long long to_offset);
  void* UsersGroupsById(const unsigned int* uids, unsigned int uid_count,
                        const unsigned int* gids, unsigned int gid_count);
  // The transfers with SFTP_TRANSFER_OPTION bits; time as in the four-argument SendFile (0 sets
  // none). Null for a bit the direction does not have.
  void* ReceiveFile(const char* path, unsigned long long offset, SFTP_DATATYPE type,
                    unsigned int options);
  void* SendFile(const char* path, unsigned long long offset, SFTP_DATATYPE type,
                 unsigned long long time, unsigned int options);
  // A binary download of length bytes from offset: no READ asks for a byte at or past
  // offset + length (the last one is cut to it), and the transfer ends with SFTP_RESULT_OK once
  // the range is in, or at the end of the file before it. Null for text, which changes the
  // byte count.
  void* ReceiveFileRange(const char* path, unsigned long long offset, unsigned long long length,
                         SFTP_DATATYPE type, unsigned int options);
  // Lowers where a running binary download stops, to hand the rest of the file to another
  // channel: no READ is sent for a byte at or past end, no byte past it is delivered, and the
  // download ends with SFTP_RESULT_OK once every byte below it has reached the host. An end
  // below the bytes already delivered counts as their end; one above the present end changes
  // nothing. 1 when transfer is a binary download still reading.
  unsigned char LimitReceive(void* transfer, unsigned long long end);
  // Tells a binary download the file's size, as a STAT or a listing gave it, before its first
  // READ (right after ReceiveFile or ReceiveFileRange): no READ is sent for a byte at or past
  // size plus one block, the block at size noticing a file that grew (the download then goes on
  // as without the hint). A file shorter than the hint ends at its end of file as before. 1 when
  // transfer is a binary download that has sent no READ yet.
  unsigned char HintReceiveSize(void* transfer, unsigned long long size);

  // ---- Remote files. OpenFile's final event carries the open file (CSftpFileEvent::file),
  // which the calls below take. Each of them is a request of its own, with its own final event;
  // any number may be out at once, on one file or many. A call returns null, and sends nothing,
  // for a file that is not open (never opened, closing, or closed) and for what the call does
  // not take. A file stays open until CloseFile; the engine's end frees it without a CLOSE.
  // Cancelling a request (CancelRequest) ends it with "cancelled" as the additions' are, the
  // file staying open; a cancelled OpenFile closes the handle the server may still send.
  // Null for flags that open neither for reading nor for writing or hold other bits, and for
  // attributes (the new file's, sent in the OPEN) that the version cannot carry (see SetStat).
  void* OpenFile(const char* path, unsigned int flags, const CSftpStatChange* attributes = nullptr);
  // One READ of length bytes at offset, cut to what the server takes (max-read-length, the
  // DATA within max-packet-length, 32768 bytes when it told neither): fewer bytes than asked is
  // a short read, not an end. The end of the file is its own outcome (status code SFTP_FX_EOF,
  // length 0, result SFTP_RESULT_OK). DATA longer than asked fails the request. Null for
  // length 0.
  void* ReadAt(void* file, unsigned long long offset, unsigned int length);
  // The bytes are copied into WRITEs at the call, as many as the server's limits need (32768
  // bytes each when it told none); the final event comes once every one is answered, with the
  // first failure the server sent, if any. Null for length 0, null data, and bytes that would
  // pass the top of the 64-bit offset range.
  void* WriteAt(void* file, unsigned long long offset, const unsigned char* data,
                unsigned int length);
  void* FStat(void* file);
  // SSH_FXP_FSETSTAT: size truncates or extends, times, permissions, owners, as SetStat takes.
  void* FSetStat(void* file, const CSftpStatChange& change);
  void* FSync(void* file);    // fsync@openssh.com; null when the server did not announce it
  void* FStatVfs(void* file); // fstatvfs@openssh.com; null when the server did not announce it
  // Sends the CLOSE, once. Every request still out on the file ends first (its final event on
  // the next InputData or Pump, before the CLOSE's: a failure, from_server 0, "file closed";
  // a WRITE among them may still have been done), and their answers are dropped. Once its
  // final event has been delivered (also when the CLOSE failed or was cancelled) the file is
  // gone: its pointer must not be used again.
  void* CloseFile(void* file);
  // Keeps READs in flight ahead of a sequential reader from offset on: as many of the window's
  // blocks as window_bytes holds (0: the transfer window, see SetTransferWindow), each within
  // the server's limits, refilled as the reader takes them, none past the end of the file once
  // it is seen nor past the top of the offset range. A ReadAt at the reader's offset (offset,
  // then where the last one taken ended) is answered from them, at most one block's bytes: no
  // new READ; its final event comes as the block's answer arrives, or on the next InputData or
  // Pump when it is in already. A ReadAt anywhere else is a seek: the read-ahead ends, its
  // answers are dropped as they come, and the ReadAt reads on its own. The bytes held stay
  // within the window. offset ~0ULL ends the read-ahead; a new call starts it over. 1 when the
  // file is open.
  unsigned char ReadAhead(void* file, unsigned long long offset, unsigned int window_bytes);
  // While window_bytes (0: off) is more than the bytes of WRITEs not yet answered, a WriteAt
  // that fits is written behind: its WRITEs go out at the call and its final event (status
  // SFTP_FX_OK, from_server 0) comes on the next InputData or Pump; otherwise it waits for its
  // answers as without. The first written-behind WRITE that fails fails the next WriteAt, FSync
  // or CloseFile on the file with the server's status (the CLOSE is still sent). 1 when the
  // file is open.
  unsigned char WriteBehind(void* file, unsigned int window_bytes);

  // The host lost the channel: every request still out ends now with its final event, a failure
  // with status SSH_FX_CONNECTION_LOST, from_server 0 and "the connection to the server was
  // lost" (a cancelled one keeps "cancelled"), and the engine then takes no input and sends
  // nothing, as on a broken stream. Nothing once the stream is broken already. Called from inside
  // a callback (an event, OutputData), nothing is sent or taken from then on, and the requests
  // end once the engine is out of the packet it was handling, or on the next InputData or Pump.
  void ConnectionLost();

protected:
  unsigned char OnPacketReceived(unsigned char type);
  void packet_start(unsigned char type);
  void packet_send();

  unsigned char packet_get_byte();
  unsigned int packet_get_uint32();
  unsigned long long packet_get_uint64();
  bool packet_get_string(CSftpString& target);
  bool packet_get_name_string(CSftpString& target);
  void packet_get_handle(CSftpHandle& handle);
  // Points into the incoming packet; the count is clamped to the bytes left, which stay unread.
  const unsigned char* packet_get_data_ptr(unsigned* length);
  const unsigned char* packet_get_data_ptr_from_buffer(CSftpBuffer* buffer, unsigned* length);
  void packet_put_byte(unsigned char value);
  void packet_put_uint32(unsigned int value);
  void packet_put_uint64(unsigned long long value);
  void packet_put_string(const char* text);
  void packet_put_string(const unsigned char* bytes, unsigned int length);
  void packet_put_name_string(const char* text);
  void packet_put_handle(const CSftpHandle& handle);
  void packet_get_attr(CSftpAttr& attr);
  void packet_put_attr(const CSftpAttr& attr);
  unsigned char ParsingUID(CSftpString& owner, CSftpString& group, CSftpString longname);

  // Reply handlers: each hands the reply to the operation family of the job's action.
  void OnFxpStatus(CSftpJob* job, unsigned code);
  void OnFxpHandle(CSftpJob* job);
  void OnFxpData(CSftpJob* job);
  void OnFxpName(CSftpJob* job);
  void OnFxpAttrs(CSftpJob* job);

  void SendResolveLinkRequests(CSftpJob* job);
  void SendReadRequestPacket(CSftpJob* job);
  void SendWritePacket(CSftpJob* job);
  void UpdateSendSize(CSftpJob* job);

  int utf8;
  // The engine's state and its operation families live behind this pointer, in the library.
  CSftpContext* context;
};
