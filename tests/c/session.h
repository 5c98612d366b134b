/* One SFTP session through the C interface, whatever carries its bytes and however the library
   was reached: linked (Linux) or loaded by name (Windows). */
#ifndef SFTPENGINE_TEST_SESSION_H
#define SFTPENGINE_TEST_SESSION_H

#include <stddef.h>

#include "sftpengine.h"

/* The library's functions that the session calls. */
#define SESSION_FUNCTIONS(X)                                                                  \
  X(sftpe_library_version) X(sftpe_new) X(sftpe_free) X(sftpe_init_version) X(sftpe_input)    \
  X(sftpe_version) X(sftpe_send_file) X(sftpe_receive_file) X(sftpe_stat) X(sftpe_mkdir)      \
  X(sftpe_rmdir) X(sftpe_remove) X(sftpe_list_directory) X(sftpe_status_text)

typedef struct session_api {
#define SESSION_FIELD(name) __typeof__(name)* name;
  SESSION_FUNCTIONS(SESSION_FIELD)
#undef SESSION_FIELD
} session_api;

/* Moves bytes both ways, waiting until something moved: writes some of out (setting *written)
   and reads up to in_size bytes into in. Returns the count read, or -1 when the server is gone
   or the channel failed. */
typedef struct session_transport {
  void* context;
  long (*exchange)(void* context, const unsigned char* out, size_t out_length, size_t* written,
                   unsigned char* in, size_t in_size);
} session_transport;

/* The bytes the session uploads to dir/c.bin and expects back; the same on every platform. */
size_t session_file_size(void);
unsigned char session_file_byte(size_t index);

/* Uploads dir/c.bin, downloads it back, stats it and a missing file, makes and lists a
   directory, and removes the directory (c.bin stays for the caller to check). 0 when every
   check held; otherwise each failed check has been written to stderr. */
int run_session(const session_api* api, const session_transport* transport, const char* dir);

#endif
