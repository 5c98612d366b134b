/* The session against a real server started on pipes (OpenSSH's sftp-server unless argv[1]
   names another), with a poll loop; then the uploaded file is read back from the disk. */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "session.h"

typedef struct pipes {
  int to_server;
  int from_server;
} pipes;

/* Waits until a pipe is ready, writes what fits, reads what came, and returns the bytes read, 0
   when only output moved, or -1 on failure. The caller must have set *written to 0. */
static long exchange(void* context, const unsigned char* out, size_t out_length, size_t* written,
                     unsigned char* in, size_t in_size) {
  pipes* p = (pipes*)context;
  struct pollfd fds[2];
  fds[0].fd = p->from_server;
  fds[0].events = POLLIN;
  fds[1].fd = p->to_server;
  /* An empty queue must not ask for POLLOUT: a pipe with room would wake poll at once, again and
     again. */
  fds[1].events = out_length > 0 ? POLLOUT : 0;
  for (;;) {
    long got = 0;
    if (poll(fds, 2, 30000) <= 0) {
      if (errno == EINTR) continue;
      fprintf(stderr, "the server neither reads nor answers\n");
      return -1;
    }
    if (fds[1].revents & (POLLOUT | POLLERR | POLLHUP)) {
      ssize_t n = write(p->to_server, out, out_length);
      if (n < 0 && errno != EAGAIN) return -1;
      if (n > 0) *written = (size_t)n;
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = read(p->from_server, in, in_size);
      if (n <= 0) return -1; /* the server went away */
      got = (long)n;
    }
    /* A wake that moved nothing, such as a write ending in EAGAIN, goes back to poll. */
    if (got > 0 || *written > 0) return got;
  }
}

/* A longer file sets bad at the first byte past the end; a shorter one leaves i below the expected
   size. */
static int check_file(const char* path) {
  FILE* f = fopen(path, "rb");
  size_t i = 0;
  int c, bad = 0;
  if (f == NULL) {
    fprintf(stderr, "%s: not on the disk\n", path);
    return 1;
  }
  while ((c = fgetc(f)) != EOF && !bad) bad = i >= session_file_size() || c != session_file_byte(i++);
  fclose(f);
  if (bad || i != session_file_size()) {
    fprintf(stderr, "%s: not the bytes uploaded\n", path);
    return 1;
  }
  return 0;
}

int main(int argc, char** argv) {
  static const session_api api = {
#define SESSION_LINKED(name) name,
      SESSION_FUNCTIONS(SESSION_LINKED)
#undef SESSION_LINKED
  };
  const char* server = argc > 1 ? argv[1] : "/usr/lib/openssh/sftp-server";
  char dir[] = "/tmp/sftpe-c-XXXXXX";
  char file[64];
  int to_server[2], from_server[2], status = 0, failed;
  pipes p;
  session_transport transport;
  pid_t child;

  /* A write to a server that has died then fails with EPIPE, which exchange turns into -1, instead
     of killing the test. */
  signal(SIGPIPE, SIG_IGN);
  if (mkdtemp(dir) == NULL || pipe(to_server) != 0 || pipe(from_server) != 0) {
    perror("setup");
    return 1;
  }
  child = fork();
  if (child < 0) {
    perror("fork");
    return 1;
  }
  if (child == 0) {
    dup2(to_server[0], 0);
    dup2(from_server[1], 1);
    close(to_server[0]);
    /* While the server itself held this end, its input would never end. */
    close(to_server[1]);
    close(from_server[0]);
    close(from_server[1]);
    execl(server, server, (char*)NULL);
    perror(server);
    /* _exit leaves alone the stdio buffers and exit handlers inherited from the parent. */
    _exit(127);
  }
  /* Keeping from_server[1] open here would hide the server's exit, as read would never see end of
     file. */
  close(to_server[0]);
  close(from_server[1]);
  p.to_server = to_server[1];
  p.from_server = from_server[0];
  /* A blocking write could wait on a server that is itself blocked writing answers nobody reads. */
  fcntl(p.to_server, F_SETFL, fcntl(p.to_server, F_GETFL) | O_NONBLOCK);
  transport.context = &p;
  transport.exchange = exchange;

  failed = run_session(&api, &transport, dir);
  close(p.to_server); /* the server ends at the end of its input */
  close(p.from_server);
  waitpid(child, &status, 0);

  snprintf(file, sizeof file, "%s/c.bin", dir);
  if (!failed) failed = check_file(file);
  remove(file);
  snprintf(file, sizeof file, "%s/sub", dir); /* there when a check failed before its rmdir */
  if (failed) rmdir(file);
  /* rmdir takes only an empty directory, so an unexpected leftover fails the run as well. */
  if (rmdir(dir) != 0) {
    fprintf(stderr, "%s: left behind, not empty\n", dir);
    failed = 1;
  }
  if (!failed) printf("C session against %s: ok\n", server);
  return failed;
}
