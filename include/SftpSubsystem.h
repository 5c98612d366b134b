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
  SFTP_ACTION_PACKET_TOO_LARGE = 13,
};

// Which fields of a listing entry the server sent; a field whose bit is clear reads as 0 and
// means "not known", not zero.
enum SFTP_FIELD : unsigned {
  SFTP_FIELD_SIZE = 1,
  SFTP_FIELD_PERMISSIONS = 2,
  SFTP_FIELD_MTIME = 4,
  SFTP_FIELD_OWNER = 8,  // owner and group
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

class SFTPENGINE_API CSftpRealPathEvent : public CSftpSubsystemEvent {
public:
  CSftpRealPathEvent();
  const char* path;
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
};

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
  // Returns 0 only when the version exchange failed; the engine then takes no more input.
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
