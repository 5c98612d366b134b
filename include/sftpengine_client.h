/* sftpengine's ready host for C programs: one SFTP session over a server process that the client
   starts itself (ssh running the sftp subsystem, or a local server program), with a call that
   blocks for each operation. C99; compiles as C and C++. It is built on the sans-IO engine of
   sftpengine.h, in the same library; a program with an event loop of its own uses that header,
   or this client's descriptor and step function (below).

   Every call returns an int: SFTPE_FX_OK (0) when it did what was asked; the server's SFTPE_FX_
   code when the server refused (or the engine's, for a reply the request cannot have); or one of
   the client's own codes below, all negative. sftpe_client_message is the last call's text.

   Timeouts: each call waits at most the client's timeout (sftpe_client_set_timeout) for its
   request to move: a short request for its answer, a transfer or listing for each next block or
   entry. When it passes, the request is cancelled (the server may still have done it) and the
   call returns SFTPE_CLIENT_TIMEOUT. A lost connection (the server's process ended, its channel
   closed) fails every request still out, the blocking call's and those a program started on
   sftpe_client_engine, with SFTPE_CLIENT_CONNECTION_LOST here and status code
   SFTPE_FX_CONNECTION_LOST (status_from_server 0) in the engine's events; every later call
   returns SFTPE_CLIENT_CONNECTION_LOST.

   The client belongs to one thread at a time. Writes to the server never raise SIGPIPE. POSIX
   only for now: on Windows no session starts (sftpe_client_version is 0, and the message says
   so). */
#ifndef SFTPENGINE_CLIENT_H
#define SFTPENGINE_CLIENT_H

#include <stddef.h>

#include "sftpengine.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sftpe_client sftpe_client;

/* The client's own outcomes (negative, beside the server's SFTPE_FX_ codes). */
enum {
  SFTPE_CLIENT_TIMEOUT = -1,         /* nothing moved within the timeout: the request cancelled */
  SFTPE_CLIENT_CONNECTION_LOST = -2, /* the server is gone, or the session never started */
  /* Nothing was sent: a NULL or impossible argument, a request too long for the wire, an
     extension the server did not offer, a call from inside one of the client's callbacks. */
  SFTPE_CLIENT_NOT_SENT = -3,
  SFTPE_CLIENT_LOCAL = -4            /* a local file could not be opened, read or written */
};

/* How sftpe_client_connect_ssh runs ssh; NULL for all defaults. Fields left 0 or NULL keep
   ssh's own behaviour. */
typedef struct sftpe_ssh_options {
  const char* ssh;            /* the program, looked up on PATH; NULL: "ssh" */
  unsigned int port;          /* -p; 0: ssh's own (its config, or 22) */
  const char* identity;       /* -i: a private key file */
  const char* const* options; /* -o values ("Name=value"), NULL-terminated; come first, so win */
  /* Nonzero: ssh may ask for a password or passphrase on the terminal; 0: BatchMode, so that a
     session that needs one fails instead of waiting. */
  int interactive;
} sftpe_ssh_options;

/* Runs ssh with the sftp subsystem on destination ("user@host" or "host"), as OpenSSH's sftp
   does, and sends the version request; the first call waits for the answer (within the timeout
   set by then). Returns the client, NULL only when out of memory or without a destination. When
   the session does not start (ssh found no host, was refused, or the program is missing),
   sftpe_client_version returns 0, sftpe_client_message says why (ssh's own complaint goes to
   the program's stderr), and every call returns SFTPE_CLIENT_CONNECTION_LOST. */
SFTPENGINE_API sftpe_client* sftpe_client_connect_ssh(const char* destination,
                                                      const sftpe_ssh_options* options);
/* Runs a local server program (argv[0] looked up on PATH, argv NULL-terminated) with its
   standard input and output joined to the client; as sftpe_client_connect_ssh otherwise. */
SFTPENGINE_API sftpe_client* sftpe_client_spawn(const char* const* argv);
/* Ends the session: closes the server's input, waits up to 5 s for the process to end (then
   kills it) and reaps it; frees the client and its files still open. Those files are not
   closed on the server first: writes still behind on them may not land, unseen, so close each
   file with sftpe_client_close_file to learn its outcome. NULL is allowed; not from inside a
   callback. */
SFTPENGINE_API void sftpe_client_close(sftpe_client* client);

/* Milliseconds a call waits for its request to move; below 0: without limit; default 60000. */
SFTPENGINE_API void sftpe_client_set_timeout(sftpe_client* client, int milliseconds);
/* The negotiated version (3 or 4), waiting for the exchange as a call does; 0 when the session
   did not start. */
SFTPENGINE_API unsigned int sftpe_client_version(sftpe_client* client);
/* The last call's text: the server's message as it sent it (outside text: escape it before it
   reaches a terminal), or the engine's or the client's own English one; "" after a success.
   Valid until the next call. */
SFTPENGINE_API const char* sftpe_client_message(sftpe_client* client);
/* The last call's outcome as one printable line, for a log or a terminal: the message with
   every byte outside printable ASCII written as \xHH, or the code's meaning when the server
   sent no message. Valid until the next call. */
SFTPENGINE_API const char* sftpe_client_error(sftpe_client* client);

/* ---- Blocking calls. Every path is the server's, except those named local. */

/* Follows links. info may be NULL; its owner and group are valid until the next call. */
SFTPENGINE_API int sftpe_client_stat(sftpe_client* client, const char* path, sftpe_stat_info* info);
/* Calls entry for each entry, as the server lists them ("." and ".." too); entry returning 0
   stops the listing, and the call then returns SFTPE_FX_OK. The entry's pointers are valid
   during the callback only. */
SFTPENGINE_API int sftpe_client_list(sftpe_client* client, const char* path,
                                     int (*entry)(void* user, const sftpe_entry* entry),
                                     void* user);
/* The whole remote file into local_path (created or emptied), binary; on failure local_path is
   removed. */
SFTPENGINE_API int sftpe_client_get(sftpe_client* client, const char* path, const char* local_path);
/* The whole of local_path into the remote file (created or emptied), binary. */
SFTPENGINE_API int sftpe_client_put(sftpe_client* client, const char* local_path, const char* path);
SFTPENGINE_API int sftpe_client_mkdir(sftpe_client* client, const char* path);
SFTPENGINE_API int sftpe_client_rmdir(sftpe_client* client, const char* path);
SFTPENGINE_API int sftpe_client_remove(sftpe_client* client, const char* path);
/* SSH_FXP_RENAME: fails where new_path exists. */
SFTPENGINE_API int sftpe_client_rename(sftpe_client* client, const char* old_path,
                                       const char* new_path);

/* ---- Remote files, read and written where the program likes. A file belongs to its client
   and is freed by sftpe_client_close_file, or by sftpe_client_close with it. */

typedef struct sftpe_client_file sftpe_client_file;

/* Opens path with flags, SFTPE_OPEN_ bits of sftpengine.h (READ or WRITE among them; a new file
   gets the server's default permissions), always binary, at position 0. *file receives the open
   file, or NULL when the open failed. */
SFTPENGINE_API int sftpe_client_open(sftpe_client* client, const char* path, unsigned int flags,
                                     sftpe_client_file** file);
/* Reads up to size bytes from the position into buffer and moves the position past them; *got
   (may be NULL) receives the count, fewer than size only at the end of the file (0 there, with
   SFTPE_FX_OK). A read that goes on where the last one ended starts a read-ahead: the window of
   READs is kept in flight ahead of it, so that a file read front to back moves at transfer
   speed; a read elsewhere drops it. */
SFTPENGINE_API int sftpe_client_read(sftpe_client_file* file, void* buffer, size_t size,
                                     size_t* got);
/* Writes the size bytes at the position (at the end, with SFTPE_OPEN_APPEND) and moves the
   position past them. Writes are kept in flight behind the program, up to the transfer window:
   a write the server refused fails a later write, or sftpe_client_close_file, with its code. */
SFTPENGINE_API int sftpe_client_write(sftpe_client_file* file, const void* data, size_t size);
/* Moves the position to offset from the start (whence SEEK_SET), the position (SEEK_CUR) or the
   end of the file (SEEK_END: its size as the server tells it now); *position (may be NULL)
   receives it. Only SEEK_END sends anything; a position below 0 is refused. */
SFTPENGINE_API int sftpe_client_seek(sftpe_client_file* file, long long offset, int whence,
                                     unsigned long long* position);
/* The open file's attributes (as sftpe_client_stat gives them). */
SFTPENGINE_API int sftpe_client_fstat(sftpe_client_file* file, sftpe_stat_info* info);
/* Closes the file and frees it, whatever the outcome; the code is the CLOSE's, or that of a
   write still unanswered that failed. NULL is allowed. */
SFTPENGINE_API int sftpe_client_close_file(sftpe_client_file* file);

/* ---- For a program with a poll loop of its own. It starts requests on the client's engine
   with the calls of sftpengine.h; their events go to the handler (those of the client's own calls
   never do). It polls sftpe_client_fd for reading, and also for writing while
   sftpe_client_wants_write is 1, and calls sftpe_client_step when the descriptor is ready (or
   at any time). The blocking calls may be used between steps; while one waits, the handler
   still gets the events of the program's requests. */

/* The client's engine, for starting and cancelling requests; it stays the client's (no
   sftpe_free, no sftpe_input, no sftpe_init_version on it). */
SFTPENGINE_API sftpe_engine* sftpe_client_engine(sftpe_client* client);
/* handler(user, event) gets the events of the requests the program started on the engine; its
   return value is the engine's event callback's. It may start and cancel requests on the
   engine, but calls no blocking call and no step of this client (they return
   SFTPE_CLIENT_NOT_SENT there). NULL drops those events. */
SFTPENGINE_API void sftpe_client_set_handler(sftpe_client* client,
                                             int (*handler)(void* user, sftpe_event* event),
                                             void* user);
/* The descriptor joined to the server; -1 once the connection is lost. */
SFTPENGINE_API int sftpe_client_fd(sftpe_client* client);
/* 1 while packets wait to be written to the server. */
SFTPENGINE_API int sftpe_client_wants_write(sftpe_client* client);
/* Delivers what the engine holds already (sftpe_pump); when that was nothing, waits up to
   timeout_ms (0: not at all; below 0: without limit) for the server; then writes and reads what
   it can and delivers the events. SFTPE_FX_OK, or SFTPE_CLIENT_CONNECTION_LOST
   once the connection is lost (every request still out then has had its final event). */
SFTPENGINE_API int sftpe_client_step(sftpe_client* client, int timeout_ms);

#ifdef __cplusplus
}
#endif

#endif /* SFTPENGINE_CLIENT_H */
