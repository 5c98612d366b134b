/* sftpengine's C interface: the client engine for SFTP versions 3 and 4, without I/O, for C and
   for every language that calls C (ctypes, P/Invoke, Rust, Go...). C99; compiles as C and C++.

   The host owns the channel. It hands every byte received from the server to sftpe_input, and
   sends every packet the engine hands to the output callback, in order. Every outcome comes back
   through the event callback as an sftpe_event. Nothing here blocks, reads a clock or allocates
   threads; the engine belongs to one thread at a time.

   Names: every function and type starts with sftpe_, every constant with SFTPE_, so that this
   header sits beside SftpSubsystem.h (C++) and beside libssh's sftp_ functions in one program.

   Errors never cross this interface as exceptions: a call that fails returns NULL or 0. The
   callbacks must not throw or longjmp out of the engine either.

   Pointers: every pointer an event carries (texts, data, the upload area) belongs to the engine
   and is valid only during the event callback: copy what you keep. Texts from the server are
   outside text: escape them before they reach a terminal.

   Re-entry: from inside a callback the host may start operations and cancel requests, but must
   not call sftpe_input on that engine (it returns 0 there). sftpe_free from a callback is
   deferred: the engine raises no more events, sends nothing, takes no more calls, and is freed
   when the outermost call into it returns. */
#ifndef SFTPENGINE_C_H
#define SFTPENGINE_C_H

#include "SftpExport.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sftpe_engine sftpe_engine;

/* An operation's identity: what the call that started it returned, carried as `request` in every
   event it raises and valid until its final event has been delivered (after that the value may
   be reused). NULL when nothing was sent. */
typedef struct sftpe_request_tag* sftpe_request;

/* An open remote file: what SFTPE_EVENT_OPEN_FILE carries (u.file.file). It stays valid until
   the final event of sftpe_close_file on it has been delivered. */
typedef struct sftpe_file_tag* sftpe_file;

/* Event kinds (sftpe_event.kind). */
enum {
  SFTPE_EVENT_VERSION = 0,         /* the version exchange ended (u.version) */
  SFTPE_EVENT_REALPATH = 1,        /* sftpe_realpath (u.path) */
  SFTPE_EVENT_RMDIR = 2,           /* sftpe_rmdir */
  SFTPE_EVENT_MKDIR = 3,           /* sftpe_mkdir */
  SFTPE_EVENT_LIST_DIRECTORY = 4,  /* one entry (u.entry), then finished set, entry empty */
  SFTPE_EVENT_CHMOD = 5,           /* sftpe_chmod */
  SFTPE_EVENT_REMOVE = 6,          /* sftpe_remove */
  SFTPE_EVENT_RECEIVE_FILE = 7,    /* one block (u.receive), then finished set */
  SFTPE_EVENT_SEND_FILE = 8,       /* a data request (u.send, finished clear), then finished set */
  SFTPE_EVENT_RENAME = 9,          /* sftpe_rename */
  SFTPE_EVENT_SEND_PROGRESS = 11,  /* bytes of an upload acknowledged (u.progress) */
  SFTPE_EVENT_NEW_FILE = 12,       /* sftpe_new_file, sftpe_touch_file */
  /* An incoming packet longer than the engine takes (262144 bytes after the length field, or
     more once a download asked for larger blocks): the engine skips its body unread and goes on
     with the packet after it. The reply it carried is lost: a request it answered stays out
     until cancelled. */
  SFTPE_EVENT_PACKET_TOO_LARGE = 13,
  SFTPE_EVENT_STAT = 14,           /* sftpe_stat, sftpe_lstat (u.stat) */
  SFTPE_EVENT_SETSTAT = 15,        /* sftpe_setstat */
  SFTPE_EVENT_READLINK = 16,       /* sftpe_readlink (u.path: the link's target) */
  SFTPE_EVENT_SYMLINK = 17,        /* sftpe_symlink */
  SFTPE_EVENT_HARDLINK = 18,       /* sftpe_hardlink */
  SFTPE_EVENT_POSIX_RENAME = 19,   /* sftpe_posix_rename */
  SFTPE_EVENT_STATVFS = 20,        /* sftpe_statvfs (u.statvfs) */
  SFTPE_EVENT_EXPAND_PATH = 21,    /* sftpe_expand_path, sftpe_home_directory (u.path) */
  SFTPE_EVENT_COPY_DATA = 22,      /* sftpe_copy_data */
  SFTPE_EVENT_USERS_GROUPS = 23,   /* sftpe_users_groups_by_id (u.users_groups) */
  SFTPE_EVENT_EXTENDED = 24,       /* sftpe_extended (u.extended) */
  SFTPE_EVENT_OPEN_FILE = 25,      /* sftpe_open_file (u.file.file: the open file, or NULL) */
  SFTPE_EVENT_READ_AT = 26,        /* sftpe_read_at (u.read) */
  SFTPE_EVENT_WRITE_AT = 27,       /* sftpe_write_at */
  SFTPE_EVENT_FSTAT = 28,          /* sftpe_fstat (u.stat) */
  SFTPE_EVENT_FSETSTAT = 29,       /* sftpe_fsetstat */
  SFTPE_EVENT_FSYNC = 30,          /* sftpe_fsync */
  SFTPE_EVENT_FSTATVFS = 31,       /* sftpe_fstatvfs (u.statvfs) */
  SFTPE_EVENT_CLOSE_FILE = 32      /* sftpe_close_file */
};

/* How sftpe_open_file opens (the pflags of SSH_FXP_OPEN, in both versions). A file is always
   binary: no text mode, an offset is a byte of the file as the server stores it. */
enum {
  SFTPE_OPEN_READ = 1,
  SFTPE_OPEN_WRITE = 2,
  SFTPE_OPEN_APPEND = 4,    /* every write goes to the end of the file, whatever its offset */
  SFTPE_OPEN_CREATE = 8,    /* created when missing */
  SFTPE_OPEN_TRUNCATE = 16, /* emptied when it exists */
  SFTPE_OPEN_EXCLUSIVE = 32 /* with CREATE: fails when the file exists */
};

/* Results (sftpe_event.result): the engine's summary. status_code says why. */
enum {
  SFTPE_RESULT_OK = 0,
  SFTPE_RESULT_VERSION_FAILED = 2,
  SFTPE_RESULT_NO_SUCH_FILE = 3,
  SFTPE_RESULT_REALPATH_FAILED = 4,
  SFTPE_RESULT_PERMISSION_DENIED = 6,
  SFTPE_RESULT_LIST_FAILED = 8,
  SFTPE_RESULT_OPEN_FAILED = 10,
  SFTPE_RESULT_FAILURE = 12,
  SFTPE_RESULT_PACKET_TOO_LARGE = 13
};

/* The status codes of SSH_FXP_STATUS (versions 3 to 6; version 3 defines 0 to 8). A server may
   send a code that is not listed here. */
enum {
  SFTPE_FX_OK = 0,
  SFTPE_FX_EOF = 1,
  SFTPE_FX_NO_SUCH_FILE = 2,
  SFTPE_FX_PERMISSION_DENIED = 3,
  SFTPE_FX_FAILURE = 4,
  SFTPE_FX_BAD_MESSAGE = 5,
  SFTPE_FX_NO_CONNECTION = 6,
  SFTPE_FX_CONNECTION_LOST = 7,
  SFTPE_FX_OP_UNSUPPORTED = 8,
  SFTPE_FX_INVALID_HANDLE = 9,
  SFTPE_FX_NO_SUCH_PATH = 10,
  SFTPE_FX_FILE_ALREADY_EXISTS = 11,
  SFTPE_FX_WRITE_PROTECT = 12,
  SFTPE_FX_NO_MEDIA = 13,
  SFTPE_FX_NO_SPACE_ON_FILESYSTEM = 14,
  SFTPE_FX_QUOTA_EXCEEDED = 15,
  SFTPE_FX_UNKNOWN_PRINCIPAL = 16,
  SFTPE_FX_LOCK_CONFLICT = 17,
  SFTPE_FX_DIR_NOT_EMPTY = 18,
  SFTPE_FX_NOT_A_DIRECTORY = 19,
  SFTPE_FX_INVALID_FILENAME = 20,
  SFTPE_FX_LINK_LOOP = 21,
  SFTPE_FX_CANNOT_DELETE = 22,
  SFTPE_FX_INVALID_PARAMETER = 23,
  SFTPE_FX_FILE_IS_A_DIRECTORY = 24
};

/* Which attributes the server sent (fields of u.entry and u.stat; what sftpe_setstat changes).
   A field whose bit is clear reads as 0 and means "not known", not zero. */
enum {
  SFTPE_FIELD_SIZE = 1,
  SFTPE_FIELD_PERMISSIONS = 2,
  SFTPE_FIELD_MTIME = 4,
  SFTPE_FIELD_OWNER = 8,  /* owner and group by name */
  SFTPE_FIELD_ATIME = 16,
  SFTPE_FIELD_UIDGID = 32 /* numeric uid and gid (version 3) */
};

/* Options of sftpe_list_directory. */
enum {
  /* A link whose look-up fails (a dangling link) is reported with the link's own attributes,
     is_link set, instead of being left out. */
  SFTPE_LIST_DANGLING_LINKS = 1,
  /* Every link is reported as the directory read gave it, with its own attributes (is_link set,
     is_directory clear), and no look-up is sent. */
  SFTPE_LIST_LINKS_AS_LINKS = 2
};

/* Options of sftpe_receive_file and sftpe_send_file. */
enum {
  /* Download: the size of the open file (SSH_FXP_FSTAT, pipelined with the first READs) is in
     u.receive.file_size of every event from the first on. */
  SFTPE_RECEIVE_FILE_SIZE = 1,
  /* Upload: fsync@openssh.com once the data is written, before the CLOSE; the call returns
     NULL when the server does not offer it. */
  SFTPE_SEND_FSYNC = 2
};

/* u.version: the version exchange (kind SFTPE_EVENT_VERSION). */
typedef struct sftpe_version_info {
  unsigned int version;     /* the negotiated version, 3 or 4 */
  const char* newline;      /* the server's "newline" extension, "\r\n" when it sent none */
  int newline_ignored;      /* 1: the server's "newline" was too long and is not used */
  /* limits@openssh.com, asked for only under a wide transfer window; 0 where not known. */
  unsigned long long max_packet_length;
  unsigned long long max_read_length;
  unsigned long long max_write_length;
  unsigned long long max_open_handles;
} sftpe_version_info;

/* u.path: realpath, readlink (the link's target), expand-path and home-directory. NULL when the
   request failed. */
typedef struct sftpe_path_info {
  const char* path;
} sftpe_path_info;

/* u.entry: one listing entry (kind SFTPE_EVENT_LIST_DIRECTORY, finished clear). */
typedef struct sftpe_entry {
  const char* name;
  /* The bytes of name as the server sent them; more than strlen(name) when the name holds a NUL
     byte, which no path can: such a name stands for another file and is not to be used. */
  unsigned int name_length;
  const char* longname;     /* version 3: the server's ls -l line (outside text); "" otherwise */
  unsigned int fields;      /* SFTPE_FIELD_ bits */
  unsigned long long size;
  unsigned long long mtime;
  unsigned long long atime;
  unsigned int permissions; /* the POSIX mode, file type bits included */
  const char* owner;
  const char* group;
  int is_link;
  int is_directory;
  /* SSH_FILEXFER_TYPE_ of the record reported: as sent in version 4 (whose permissions need not
     carry the type bits: 1 regular, 2 directory, 3 link, 4 special, 5 unknown, 6 socket, 7 char
     device, 8 block device, 9 fifo), from the mode in version 3. */
  unsigned int type;
} sftpe_entry;

/* u.receive: downloaded data (kind SFTPE_EVENT_RECEIVE_FILE). A block has finished clear; the
   final event has finished set and no data. Returning 0 from the callback for a block refuses
   it: the engine closes the file and reports nothing more of that download. */
typedef struct sftpe_receive_info {
  const unsigned char* data; /* after text conversion; in the engine's memory */
  unsigned int length;
  unsigned int raw_length;   /* as the server sent it */
  int file_size_known;       /* SFTPE_RECEIVE_FILE_SIZE: file_size holds the open file's size */
  unsigned long long file_size;
} sftpe_receive_info;

/* u.send: an upload's data request (kind SFTPE_EVENT_SEND_FILE, finished clear). The host places
   up to `length` bytes at `buffer` (the engine's area, writable: fill it in place) and sets
   `length` to the count placed; or points `buffer` at bytes of its own, valid until the callback
   returns. Setting length to 0, as read(2) does at the end of a file, ends the data; so does
   setting the event's `finished` (the bytes of that call are then not written). Returning 0
   from the callback aborts the upload: the engine closes the file and reports nothing more of
   it, not even a final event. */
typedef struct sftpe_send_info {
  unsigned char* buffer;
  unsigned int length; /* in: the room at buffer; out: the count placed */
} sftpe_send_info;

/* u.progress: bytes of an upload that the server acknowledged since the last such event. */
typedef struct sftpe_progress_info {
  unsigned int length;
} sftpe_progress_info;

/* u.stat: sftpe_stat and sftpe_lstat. */
typedef struct sftpe_stat_info {
  unsigned int fields; /* SFTPE_FIELD_ bits */
  unsigned long long size;
  unsigned int permissions;
  unsigned long long atime;
  unsigned long long mtime;
  unsigned int uid;    /* version 3 (SFTPE_FIELD_UIDGID) */
  unsigned int gid;
  const char* owner;   /* version 4 names; in version 3 the uid and gid as decimal text */
  const char* group;
  unsigned int type;   /* SSH_FILEXFER_TYPE_ as sent in version 4; from the mode in version 3 */
  int is_link;
  int is_directory;
} sftpe_stat_info;

/* u.statvfs: statvfs@openssh.com's answer, field for field as statvfs(3) has them. */
typedef struct sftpe_statvfs_info {
  unsigned long long bsize, frsize, blocks, bfree, bavail, files, ffree, favail, fsid, flag,
      namemax;
} sftpe_statvfs_info;

/* u.users_groups: the names of the ids asked for, in their order; "" where the server knows
   none. */
typedef struct sftpe_users_groups_info {
  const char* const* user_names;
  unsigned int user_count;
  const char* const* group_names;
  unsigned int group_count;
} sftpe_users_groups_info;

/* u.extended: the server's SSH_FXP_EXTENDED_REPLY (reply 1, data the bytes after its id) or its
   SSH_FXP_STATUS (reply 0; the status fields say it). */
typedef struct sftpe_extended_info {
  int reply;
  const unsigned char* data;
  unsigned int length;
} sftpe_extended_info;

/* u.file: SFTPE_EVENT_OPEN_FILE, the open file (NULL when the open failed). */
typedef struct sftpe_file_info {
  sftpe_file file;
} sftpe_file_info;

/* u.read: SFTPE_EVENT_READ_AT. Fewer bytes than asked is a short read; length 0 with status_code
   SFTPE_FX_EOF (result SFTPE_RESULT_OK) is the end of the file. */
typedef struct sftpe_read_info {
  const unsigned char* data; /* in the engine's memory; NULL when none */
  unsigned int length;
  unsigned long long offset; /* as asked */
} sftpe_read_info;

typedef struct sftpe_event {
  int kind;              /* SFTPE_EVENT_ */
  int result;            /* SFTPE_RESULT_ */
  sftpe_request request; /* what the call returned; NULL for the version exchange and
                            SFTPE_EVENT_PACKET_TOO_LARGE */
  /* 1 on the last event of its request; 0 on a listing entry, a download block, an upload's
     data request and its progress. An upload's data request may set it (see u.send). */
  int finished;
  /* Why the request that a final event ends came out as it did; 0 and "" on the events that end
     nothing. status_code: the server's SFTPE_FX_ code as it sent it (SFTPE_FX_EOF for a listing
     read to its end), SFTPE_FX_OK when it answered with what was asked for; the engine's reason when status_from_server is 0 (a cancel, a reply
     the request cannot have, a reply cut short, a limit of the engine). status_message and
     status_language: the server's texts (cut at a NUL byte) or "", or the engine's own English
     text when status_from_server is 0; never NULL. */
  unsigned int status_code;
  const char* status_message;
  const char* status_language;
  int status_from_server;
  union {
    sftpe_version_info version;
    sftpe_path_info path;
    sftpe_entry entry;
    sftpe_receive_info receive;
    sftpe_send_info send;
    sftpe_progress_info progress;
    sftpe_stat_info stat;
    sftpe_statvfs_info statvfs;
    sftpe_users_groups_info users_groups;
    sftpe_extended_info extended;
    sftpe_file_info file;
    sftpe_read_info read;
  } u;
} sftpe_event;

typedef struct sftpe_callbacks {
  /* One whole outgoing packet, length field included: queue it (the bytes are valid during the
     call only) and return. */
  void (*output)(void* user, const unsigned char* data, unsigned int length);
  /* Nonzero to go on; 0 refuses a download block or aborts an upload, and means nothing for the
     other kinds. The event is writable only where u.send says so. */
  int (*event)(void* user, sftpe_event* event);
} sftpe_callbacks;

/* What sftpe_setstat changes: the fields whose SFTPE_FIELD_ bit is set (SIZE, PERMISSIONS,
   ATIME, MTIME, UIDGID, OWNER). Version 3 sets atime and mtime together and owners by uid and
   gid; version 4 each time on its own and owners by name. */
typedef struct sftpe_stat_change {
  unsigned int fields;
  unsigned long long size;
  unsigned int permissions;
  unsigned long long atime;
  unsigned long long mtime;
  unsigned int uid;
  unsigned int gid;
  const char* owner;
  const char* group;
} sftpe_stat_change;

/* ---- The engine. */

/* The library's version, "major.minor.patch". */
SFTPENGINE_API const char* sftpe_library_version(void);

/* A new engine that calls callbacks (copied; both must be set) with user as their first
   argument. NULL when out of memory or a callback is missing. */
SFTPENGINE_API sftpe_engine* sftpe_new(const sftpe_callbacks* callbacks, void* user);
/* Destroys every request without an event and sends nothing. NULL is allowed. From inside a
   callback it is deferred until the engine returns from the call that raised it. */
SFTPENGINE_API void sftpe_free(sftpe_engine* engine);

/* Sends SSH_FXP_INIT, asking for version 3 when ask_version_3 is nonzero, version 4 otherwise.
   The outcome is an SFTPE_EVENT_VERSION event. */
SFTPENGINE_API void sftpe_init_version(sftpe_engine* engine, int ask_version_3);
/* Bytes received from the server, in any pieces. 0 when the exchange failed, when the engine ran
   out of memory, and once the server broke the protocol: after the exchange, a packet of a type
   below the replies (a second VERSION, a request, the type 0 that a reply cut short leaves)
   means the stream is out of step. Every request still out then gets its final event, a failure
   with status_from_server 0 and "the server broke the protocol: a packet of type N" (a
   cancelled one keeps "cancelled"); from then on sftpe_input returns 0 and takes nothing, every
   operation returns NULL and sftpe_init_version sends nothing. A reply of an unknown type (106 and up) fails only the request
   whose id it carries. After a 0 the host ends the session. */
SFTPENGINE_API int sftpe_input(sftpe_engine* engine, const unsigned char* data,
                               unsigned int length);
/* The negotiated version; 0 before the version exchange. */
SFTPENGINE_API unsigned int sftpe_version(sftpe_engine* engine);
/* The host's note that its paths are UTF-8; sftpe_is_utf8 is 1 when it is set or the version
   is 4 (whose paths are UTF-8 by definition). The engine passes paths through as they are. */
SFTPENGINE_API void sftpe_set_utf8(sftpe_engine* engine, int utf8);
SFTPENGINE_API int sftpe_is_utf8(sftpe_engine* engine);
/* The window of the transfers and listings started after the call: READs and WRITEs of
   block_size bytes, `requests` of them in flight. 0 and 0, the default, keep the protocol's
   window of 32768-byte blocks in batches of 16; otherwise a 0 stands for 32768 bytes or 64
   requests. Set before the server's VERSION arrives, with the server offering
   limits@openssh.com, the engine asks for its limits first and keeps within them. */
SFTPENGINE_API void sftpe_set_transfer_window(sftpe_engine* engine, unsigned int block_size,
                                              unsigned int requests);
/* Delivers what is due without new input, such as the final events of cancelled requests. */
SFTPENGINE_API void sftpe_pump(sftpe_engine* engine);

/* The extensions of the server's VERSION packet, kept until the next sftpe_init_version.
   1 when the server announced name; *data and *length (each may be NULL) receive its data,
   valid until the next sftpe_init_version or sftpe_free. */
SFTPENGINE_API int sftpe_get_extension(sftpe_engine* engine, const char* name,
                                       const unsigned char** data, unsigned int* length);
SFTPENGINE_API unsigned int sftpe_extension_count(sftpe_engine* engine);
/* 1 when index is below sftpe_extension_count; the out-pointers may be NULL. */
SFTPENGINE_API int sftpe_extension_at(sftpe_engine* engine, unsigned int index, const char** name,
                                      const unsigned char** data, unsigned int* length);

/* The meaning of a status code in English ("No such file or directory", ...); never NULL. */
SFTPENGINE_API const char* sftpe_status_text(unsigned int code);

/* ---- Operations. Each returns its request handle, or NULL when nothing was sent: an argument
   that is NULL or cannot be put on the wire (a request longer than 262144 bytes after its length
   field, or than the server's max-packet-length, length field included, once it told one), an
   extension the server did not announce, out of memory, and for those from sftpe_stat on,
   before the version exchange. Every path is the server's. */

SFTPENGINE_API sftpe_request sftpe_realpath(sftpe_engine* engine, const char* path);
SFTPENGINE_API sftpe_request sftpe_mkdir(sftpe_engine* engine, const char* path);
SFTPENGINE_API sftpe_request sftpe_rmdir(sftpe_engine* engine, const char* path);
SFTPENGINE_API sftpe_request sftpe_remove(sftpe_engine* engine, const char* path);
/* SSH_FXP_RENAME: fails where new_path exists (see sftpe_posix_rename). */
SFTPENGINE_API sftpe_request sftpe_rename(sftpe_engine* engine, const char* old_path,
                                          const char* new_path);
SFTPENGINE_API sftpe_request sftpe_chmod(sftpe_engine* engine, const char* path,
                                         unsigned int permissions);
/* Creates the file, or empties it when it exists. */
SFTPENGINE_API sftpe_request sftpe_new_file(sftpe_engine* engine, const char* path);
/* Creates the file when it is missing and leaves an existing one as it is. */
SFTPENGINE_API sftpe_request sftpe_touch_file(sftpe_engine* engine, const char* path);
/* options: SFTPE_LIST_ bits. */
SFTPENGINE_API sftpe_request sftpe_list_directory(sftpe_engine* engine, const char* path,
                                                  unsigned int options);
/* From offset on; text nonzero: text mode (line ends converted). options: SFTPE_RECEIVE_ bits. */
SFTPENGINE_API sftpe_request sftpe_receive_file(sftpe_engine* engine, const char* path,
                                                unsigned long long offset, int text,
                                                unsigned int options);
/* Binary, length bytes from offset: nothing is read at or past offset + length, and the transfer
   ends well once the range is in (or at an earlier end of the file). */
SFTPENGINE_API sftpe_request sftpe_receive_file_range(sftpe_engine* engine, const char* path,
                                                      unsigned long long offset,
                                                      unsigned long long length,
                                                      unsigned int options);
/* Lowers where a running binary download stops: nothing is read or delivered at or past end,
   and the download ends well once every byte below it is in. 1 when request is a binary
   download still reading. */
SFTPENGINE_API int sftpe_limit_receive(sftpe_engine* engine, sftpe_request request,
                                       unsigned long long end);
/* Tells a binary download the file's size before its first READ (right after the receive call):
   nothing is read at or past size plus one block, that block noticing a file that grew, which is
   then read on to its end. 1 when request is a binary download that has sent no READ yet. */
SFTPENGINE_API int sftpe_hint_receive_size(sftpe_engine* engine, sftpe_request request,
                                           unsigned long long size);
/* Writes from offset on (0: the file is created or emptied); time nonzero: the file's mtime and
   atime (seconds since 1970) once written. options: SFTPE_SEND_ bits. */
SFTPENGINE_API sftpe_request sftpe_send_file(sftpe_engine* engine, const char* path,
                                             unsigned long long offset, int text,
                                             unsigned long long time, unsigned int options);
/* Cancels any request: a transfer stops and closes its file, a listing stops reading; any other
   request ends with its final event (status_from_server 0) on the next sftpe_input or
   sftpe_pump, and the server's answer is dropped (the server may still have done it). 1 when
   the request was alive. */
SFTPENGINE_API int sftpe_cancel(sftpe_engine* engine, sftpe_request request);

SFTPENGINE_API sftpe_request sftpe_stat(sftpe_engine* engine, const char* path);
/* The link itself. */
SFTPENGINE_API sftpe_request sftpe_lstat(sftpe_engine* engine, const char* path);
/* link_itself nonzero: lsetstat@openssh.com. NULL when the change cannot be put in the
   version's attributes (names in version 3, ids in version 4, one time without the other in
   version 3). */
SFTPENGINE_API sftpe_request sftpe_setstat(sftpe_engine* engine, const char* path,
                                           const sftpe_stat_change* change, int link_itself);
SFTPENGINE_API sftpe_request sftpe_readlink(sftpe_engine* engine, const char* path);
/* A link at link_path pointing to target (the engine puts the two paths in the order the
   server reads them). */
SFTPENGINE_API sftpe_request sftpe_symlink(sftpe_engine* engine, const char* link_path,
                                           const char* target);
/* hardlink@openssh.com */
SFTPENGINE_API sftpe_request sftpe_hardlink(sftpe_engine* engine, const char* link_path,
                                            const char* target);
/* posix-rename@openssh.com: replaces new_path atomically. */
SFTPENGINE_API sftpe_request sftpe_posix_rename(sftpe_engine* engine, const char* old_path,
                                                const char* new_path);
/* statvfs@openssh.com */
SFTPENGINE_API sftpe_request sftpe_statvfs(sftpe_engine* engine, const char* path);
/* expand-path@openssh.com ("~/x" and the like) */
SFTPENGINE_API sftpe_request sftpe_expand_path(sftpe_engine* engine, const char* path);
/* home-directory; "" for the session's own user. */
SFTPENGINE_API sftpe_request sftpe_home_directory(sftpe_engine* engine, const char* user);
/* copy-data: opens from for reading and to for writing (created, and emptied when to_offset is
   0), copies length bytes from from_offset (0: to the end) to to_offset, closes both. */
SFTPENGINE_API sftpe_request sftpe_copy_data(sftpe_engine* engine, const char* from,
                                             unsigned long long from_offset,
                                             unsigned long long length, const char* to,
                                             unsigned long long to_offset);
/* users-groups-by-id@openssh.com; an array may be NULL when its count is 0. */
SFTPENGINE_API sftpe_request sftpe_users_groups_by_id(sftpe_engine* engine,
                                                      const unsigned int* uids,
                                                      unsigned int uid_count,
                                                      const unsigned int* gids,
                                                      unsigned int gid_count);
/* SSH_FXP_EXTENDED with name and the host's request bytes after it, sent whether announced or
   not; the answer comes in an SFTPE_EVENT_EXTENDED event. data may be NULL when length is 0. */
SFTPENGINE_API sftpe_request sftpe_extended(sftpe_engine* engine, const char* name,
                                            const unsigned char* data, unsigned int length);

/* ---- Remote files. sftpe_open_file's event carries the open file, which the calls after it
   take. Each call is a request with its own final event; any number may be out at once, on one
   file or many. A call returns NULL, and sends nothing, for a file that is not open (closing or
   closed) and for what it does not take. sftpe_cancel ends a request with "cancelled", the file
   staying open; a cancelled sftpe_open_file closes the handle the server may still send. */

/* flags: SFTPE_OPEN_ bits, READ or WRITE among them; attributes (NULL: none) are the new
   file's, as sftpe_setstat takes them. */
SFTPENGINE_API sftpe_request sftpe_open_file(sftpe_engine* engine, const char* path,
                                             unsigned int flags,
                                             const sftpe_stat_change* attributes);
/* One READ, cut to what the server takes (its max-read-length, 32768 bytes when it told none):
   a short read. DATA longer than asked fails the request. NULL for length 0. */
SFTPENGINE_API sftpe_request sftpe_read_at(sftpe_engine* engine, sftpe_file file,
                                           unsigned long long offset, unsigned int length);
/* The bytes are copied at the call, into as many WRITEs as the server's limits need; the final
   event comes once every one is answered, with the first failure, if any. */
SFTPENGINE_API sftpe_request sftpe_write_at(sftpe_engine* engine, sftpe_file file,
                                            unsigned long long offset,
                                            const unsigned char* data, unsigned int length);
SFTPENGINE_API sftpe_request sftpe_fstat(sftpe_engine* engine, sftpe_file file);
/* Size (truncate or extend), times, permissions, owners, as sftpe_setstat takes them. */
SFTPENGINE_API sftpe_request sftpe_fsetstat(sftpe_engine* engine, sftpe_file file,
                                            const sftpe_stat_change* change);
/* fsync@openssh.com; NULL when the server did not announce it. */
SFTPENGINE_API sftpe_request sftpe_fsync(sftpe_engine* engine, sftpe_file file);
/* fstatvfs@openssh.com; NULL when the server did not announce it. */
SFTPENGINE_API sftpe_request sftpe_fstatvfs(sftpe_engine* engine, sftpe_file file);
/* Sends the CLOSE, once. Every request still out on the file ends first (on the next sftpe_input
   or sftpe_pump, before the CLOSE's event: a failure, status_from_server 0, "file closed"; a
   write among them may still have been done). After the close's final event (whatever its
   outcome) the file must not be used again. */
SFTPENGINE_API sftpe_request sftpe_close_file(sftpe_engine* engine, sftpe_file file);
/* Keeps READs in flight ahead of a sequential reader from offset on, window_bytes of them (0:
   the transfer window). An sftpe_read_at at the reader's offset (offset, then where the last
   one taken ended) is answered from them, at most one block: its event comes as the block
   arrives, or on the next sftpe_input or sftpe_pump when it is in already. A read elsewhere
   ends the read-ahead (its answers are dropped) and reads on its own. offset ~0ULL ends it.
   1 when the file is open. */
SFTPENGINE_API int sftpe_read_ahead(sftpe_engine* engine, sftpe_file file,
                                    unsigned long long offset, unsigned int window_bytes);
/* While fewer than window_bytes (0: off) of WRITEs are unanswered, an sftpe_write_at that fits
   is written behind: sent at the call, its event (status_code OK, status_from_server 0) on the
   next sftpe_input or sftpe_pump. The first such WRITE that fails fails the next write, fsync
   or close on the file with the server's status. 1 when the file is open. */
SFTPENGINE_API int sftpe_write_behind(sftpe_engine* engine, sftpe_file file,
                                      unsigned int window_bytes);

/* The host lost the channel: every request still out ends now with its final event, a failure
   with status_code SFTPE_FX_CONNECTION_LOST, status_from_server 0 and "the connection to the
   server was lost" (a cancelled one keeps "cancelled"); from then on sftpe_input takes nothing
   and returns 0, and no call sends anything, as after a broken stream. Called from a callback,
   nothing is sent or taken from then on, and the requests end once the engine is out of the
   packet it was handling, or on the next sftpe_input or sftpe_pump. */
SFTPENGINE_API void sftpe_connection_lost(sftpe_engine* engine);

#ifdef __cplusplus
}
#endif

#endif /* SFTPENGINE_C_H */
