/* The C session through sftpengine.dll loaded by name, every function found by GetProcAddress
   under its plain C name, against the server on the program's standard streams (the test
   connects them to it). argv[1]: the server's directory to work in. */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <stdio.h>

#include "session.h"

/* Writes what is waiting, or else waits for the server's bytes: SFTP's replies are small while
   a client writes much, and the reverse, so neither side blocks the other for long. */
static long exchange(void* context, const unsigned char* out, size_t out_length, size_t* written,
                     unsigned char* in, size_t in_size) {
  HANDLE* handles = (HANDLE*)context;
  DWORD n = 0;
  if (out_length > 0) {
    if (!WriteFile(handles[1], out, (DWORD)out_length, &n, NULL)) return -1;
    *written = n;
    return 0;
  }
  if (!ReadFile(handles[0], in, (DWORD)in_size, &n, NULL) || n == 0) return -1;
  return (long)n;
}

int main(int argc, char** argv) {
  session_api api;
  session_transport transport;
  HANDLE handles[2];
  HMODULE library;
  int failed;

  if (argc < 2) {
    fprintf(stderr, "usage: %s <server directory>\n", argv[0]);
    return 2;
  }
  library = LoadLibraryA("sftpengine.dll");
  if (library == NULL) {
    fprintf(stderr, "sftpengine.dll: not loaded (%lu)\n", (unsigned long)GetLastError());
    return 1;
  }
#define SESSION_LOAD(name)                                                 \
  {                                                                        \
    FARPROC found = GetProcAddress(library, #name);                        \
    if (found == NULL) {                                                   \
      fprintf(stderr, "sftpengine.dll does not export %s\n", #name);       \
      return 1;                                                            \
    }                                                                      \
    api.name = (__typeof__(api.name))(void (*)(void))found;                \
  }
  SESSION_FUNCTIONS(SESSION_LOAD)
#undef SESSION_LOAD

  handles[0] = GetStdHandle(STD_INPUT_HANDLE);
  handles[1] = GetStdHandle(STD_OUTPUT_HANDLE);
  transport.context = handles;
  transport.exchange = exchange;
  failed = run_session(&api, &transport, argv[1]);
  FreeLibrary(library);
  if (!failed) fprintf(stderr, "C session through sftpengine.dll: ok\n");
  return failed;
}
