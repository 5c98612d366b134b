/* The blocking client of sftpengine_client.h from a strict C99 program, one group of checks per
   run:
     client_test files SFTP_SERVER          the calls against a real server
     client_test handles SERVER             remote files against a real server
     client_test faults SFTP_SERVER SCRIPTED lost connections, timeouts, hostile texts
     client_test poll SFTP_SERVER SCRIPTED   the program's own poll loop and requests
     client_test ssh_command FAKE_SSH SFTP_SERVER  ssh's command line, through a stand-in
     client_test ssh                         through sshd (SFTPX_TEST_SSH_PORT, _KEY, _USER)
   Every failed check is written to stderr; the exit status is 1 when one failed. */
#define _POSIX_C_SOURCE 200809L

#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "sftpengine_client.h"

static int failures;

#define CHECK(cond)                                                     \
  do {                                                                  \
    if (!(cond)) {                                                      \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                       \
    }                                                                   \
  } while (0)

/* A call on client c that must return want. */
#define CHECK_CODE(call, want)                                                              \
  do {                                                                                      \
    int got_ = (call);                                                                      \
    if (got_ != (want)) {                                                                   \
      fprintf(stderr, "%s:%d: %s gave %d (%s), not %d\n", __FILE__, __LINE__, #call, got_, \
              sftpe_client_error(c), (int)(want));                                          \
      ++failures;                                                                           \
    }                                                                                       \
  } while (0)

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void join(char* out, size_t size, const char* dir, const char* name) {
  if (snprintf(out, size, "%s/%s", dir, name) >= (int)size) abort();
}

/* size pseudo-random bytes at path. */
static void write_pattern(const char* path, size_t size, unsigned seed) {
  FILE* f = fopen(path, "wb");
  size_t i;
  if (f == NULL) return;
  for (i = 0; i < size; ++i) {
    seed = seed * 1103515245u + 12345u;
    fputc((int)(seed >> 16) & 0xff, f);
  }
  fclose(f);
}

static int same_files(const char* a, const char* b) {
  FILE* f = fopen(a, "rb");
  FILE* g = fopen(b, "rb");
  int x = 0, y = 0, same = f != NULL && g != NULL;
  while (same && (x = fgetc(f)) == (y = fgetc(g)) && x != EOF) {
  }
  same = same && x == y;
  if (f != NULL) fclose(f);
  if (g != NULL) fclose(g);
  return same;
}

static int exists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

/* ---- files */

typedef struct listing {
  sftpe_client* client;
  int seen_sub, seen_file, seen_old, count, stop_after, nested;
} listing;

static int on_entry(void* user, const sftpe_entry* e) {
  listing* l = (listing*)user;
  ++l->count;
  l->seen_sub |= strcmp(e->name, "sub") == 0 && e->is_directory;
  l->seen_file |= strcmp(e->name, "renamed.bin") == 0 && !e->is_directory;
  l->seen_old |= strcmp(e->name, "remote.bin") == 0;
  /* The client is inside its wait: a blocking call here is refused, not nested. */
  l->nested = sftpe_client_stat(l->client, "/", NULL);
  return l->stop_after == 0 || l->count < l->stop_after;
}

static void files(const char* server) {
  const char* argv[2];
  char dir[] = "/tmp/sftpe-client-XXXXXX";
  char local[128], remote[128], back[128], sub[128], renamed[128], missing[128], nowhere[128];
  char kept[128];
  static const size_t sizes[] = {0, 1, 3 * 1048576 + 17};
  sftpe_client* c;
  sftpe_stat_info info;
  listing l;
  size_t i;

  argv[0] = server, argv[1] = NULL;
  if (mkdtemp(dir) == NULL) {
    perror("mkdtemp");
    exit(1);
  }
  join(local, sizeof local, dir, "local.bin");
  join(remote, sizeof remote, dir, "remote.bin");
  join(back, sizeof back, dir, "back.bin");
  join(sub, sizeof sub, dir, "sub");
  join(renamed, sizeof renamed, dir, "renamed.bin");
  join(missing, sizeof missing, dir, "missing");
  join(nowhere, sizeof nowhere, missing, "x");
  join(kept, sizeof kept, dir, "kept.bin");

  c = sftpe_client_spawn(argv);
  CHECK(c != NULL);
  CHECK(sftpe_client_version(c) == 3);

  /* Whole files both ways, empty to more than one window. */
  for (i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
    write_pattern(local, sizes[i], (unsigned)i + 1);
    CHECK_CODE(sftpe_client_put(c, local, remote), SFTPE_FX_OK);
    CHECK(same_files(local, remote));
    CHECK_CODE(sftpe_client_stat(c, remote, &info), SFTPE_FX_OK);
    CHECK((info.fields & SFTPE_FIELD_SIZE) && info.size == sizes[i] && !info.is_directory);
    CHECK_CODE(sftpe_client_get(c, remote, back), SFTPE_FX_OK);
    CHECK(same_files(local, back));
  }

  CHECK_CODE(sftpe_client_mkdir(c, sub), SFTPE_FX_OK);
  CHECK_CODE(sftpe_client_mkdir(c, sub), SFTPE_FX_FAILURE);
  CHECK(strlen(sftpe_client_message(c)) > 0);
  CHECK_CODE(sftpe_client_rename(c, remote, renamed), SFTPE_FX_OK);
  CHECK_CODE(sftpe_client_rename(c, remote, renamed), SFTPE_FX_NO_SUCH_FILE);

  memset(&l, 0, sizeof l);
  l.client = c;
  CHECK_CODE(sftpe_client_list(c, dir, on_entry, &l), SFTPE_FX_OK);
  CHECK(l.seen_sub && l.seen_file && !l.seen_old && l.count >= 4);
  CHECK(l.nested == SFTPE_CLIENT_NOT_SENT);
  /* Stopped by the program: a success, and the session goes on. */
  memset(&l, 0, sizeof l);
  l.client = c;
  l.stop_after = 1;
  CHECK_CODE(sftpe_client_list(c, dir, on_entry, &l), SFTPE_FX_OK);
  CHECK(l.count == 1);
  CHECK_CODE(sftpe_client_list(c, missing, on_entry, &l), SFTPE_FX_NO_SUCH_FILE);
  CHECK_CODE(sftpe_client_stat(c, sub, &info), SFTPE_FX_OK);
  CHECK(info.is_directory);

  /* The server's refusals with its code and message; local failures as the client's own. */
  CHECK_CODE(sftpe_client_stat(c, missing, &info), SFTPE_FX_NO_SUCH_FILE);
  CHECK(strstr(sftpe_client_message(c), "No such file") != NULL);
  /* A get that cannot open the remote file leaves the local one as it was. */
  write_pattern(back, 1000, 7);
  write_pattern(kept, 1000, 7);
  CHECK_CODE(sftpe_client_get(c, missing, back), SFTPE_FX_NO_SUCH_FILE);
  CHECK(same_files(back, kept));
  CHECK_CODE(sftpe_client_put(c, missing, remote), SFTPE_CLIENT_LOCAL);
  CHECK(strstr(sftpe_client_message(c), missing) != NULL);
  CHECK_CODE(sftpe_client_get(c, renamed, nowhere), SFTPE_CLIENT_LOCAL);
  CHECK_CODE(sftpe_client_put(c, local, nowhere), SFTPE_FX_NO_SUCH_FILE);
  CHECK_CODE(sftpe_client_stat(c, NULL, &info), SFTPE_CLIENT_NOT_SENT);
  CHECK_CODE(sftpe_client_list(c, dir, NULL, NULL), SFTPE_CLIENT_NOT_SENT);
  CHECK_CODE(sftpe_client_stat(c, "/", NULL), SFTPE_FX_OK);
  CHECK(strcmp(sftpe_client_message(c), "") == 0);

  sftpe_client_close(c);

  /* The server's bytes one at a time (dd passes each on as it comes): every packet reaches the
     client in pieces, its length field too. */
  {
    char script[512];
    const char* trickle[4];
    snprintf(script, sizeof script, "exec 2>/dev/null; %s | dd bs=1", server);
    trickle[0] = "/bin/sh", trickle[1] = "-c", trickle[2] = script, trickle[3] = NULL;
    write_pattern(local, 40000, 5);
    c = sftpe_client_spawn(trickle);
    CHECK_CODE(sftpe_client_put(c, local, renamed), SFTPE_FX_OK);
    CHECK_CODE(sftpe_client_get(c, renamed, back), SFTPE_FX_OK);
    CHECK(same_files(local, back));
    memset(&l, 0, sizeof l);
    l.client = c;
    CHECK_CODE(sftpe_client_list(c, dir, on_entry, &l), SFTPE_FX_OK);
    CHECK(l.seen_sub && l.seen_file);
    CHECK_CODE(sftpe_client_stat(c, missing, &info), SFTPE_FX_NO_SUCH_FILE);
  }

  CHECK_CODE(sftpe_client_remove(c, renamed), SFTPE_FX_OK);
  CHECK_CODE(sftpe_client_remove(c, renamed), SFTPE_FX_NO_SUCH_FILE);
  sftpe_client_close(c);

  /* A program without standard input and output: the session works, and goes on once the
     program has them back. */
  {
    const int in = dup(0), out = dup(1);
    close(0);
    close(1);
    c = sftpe_client_spawn(argv);
    CHECK(sftpe_client_version(c) == 3);
    CHECK_CODE(sftpe_client_stat(c, dir, &info), SFTPE_FX_OK);
    dup2(in, 0);
    dup2(out, 1);
    close(in);
    close(out);
  }
  CHECK_CODE(sftpe_client_rmdir(c, sub), SFTPE_FX_OK);
  CHECK(!exists(renamed) && !exists(sub));
  sftpe_client_close(c);

  remove(local);
  remove(back);
  remove(kept);
  remove(remote);
  if (rmdir(dir) != 0) {
    fprintf(stderr, "%s: left behind, not empty\n", dir);
    ++failures;
  }
}

/* ---- handles */

static unsigned long long next_random(unsigned long long* state) {
  *state = *state * 6364136223846793005ull + 1442695040888963407ull;
  return *state >> 33;
}

/* Opens, reads, writes and seeks one remote file at random, doing the same to a model in memory:
   every read must give the model's bytes, every position and size the model's. */
static void random_sequence(sftpe_client* c, const char* path, unsigned long long seed) {
  enum { kModel = 1 << 20, kSteps = 300 };
  unsigned char* model = calloc(kModel, 1);
  unsigned char* buffer = malloc(kModel);
  size_t size = 0, position = 0, got, n;
  unsigned long long at;
  sftpe_client_file* f;
  sftpe_stat_info info;
  int step;

  CHECK_CODE(sftpe_client_open(c, path, SFTPE_OPEN_READ | SFTPE_OPEN_WRITE | SFTPE_OPEN_CREATE |
                                           SFTPE_OPEN_TRUNCATE, &f),
             SFTPE_FX_OK);
  for (step = 0; step < kSteps && f != NULL && failures == 0; ++step) {
    const unsigned op = (unsigned)(next_random(&seed) % 8);
    if (op < 3) { /* a run of reads, front to back from the position */
      unsigned runs = 1 + (unsigned)(next_random(&seed) % 4);
      while (runs-- > 0) {
        n = (size_t)(next_random(&seed) % (op == 0 ? 300000 : 5000));
        CHECK_CODE(sftpe_client_read(f, buffer, n, &got), SFTPE_FX_OK);
        CHECK(got == (position < size ? (n < size - position ? n : size - position) : 0));
        CHECK(got == 0 || memcmp(buffer, model + position, got) == 0);
        position += got;
      }
    } else if (op < 6) {
      n = (size_t)(next_random(&seed) % 100000);
      if (position + n > kModel) continue;
      for (at = 0; at < n; ++at) buffer[at] = (unsigned char)next_random(&seed);
      CHECK_CODE(sftpe_client_write(f, buffer, n), SFTPE_FX_OK);
      memcpy(model + position, buffer, n);
      position += n;
      if (position > size) size = position;
    } else if (op == 6) {
      const long long to = (long long)(next_random(&seed) % (size + 1000));
      CHECK_CODE(sftpe_client_seek(f, to, SEEK_SET, &at), SFTPE_FX_OK);
      CHECK(at == (unsigned long long)to);
      if (to > (long long)size) { /* the gap reads as zeros once written past */
        memset(model + size, 0, (size_t)to - size);
      }
      position = (size_t)to;
    } else {
      CHECK_CODE(sftpe_client_seek(f, -(long long)(size / 2), SEEK_END, &at), SFTPE_FX_OK);
      CHECK(at == size - size / 2);
      position = (size_t)at;
      CHECK_CODE(sftpe_client_fstat(f, &info), SFTPE_FX_OK);
      CHECK(info.size == size);
    }
  }
  CHECK_CODE(sftpe_client_seek(f, 0, SEEK_CUR, &at), SFTPE_FX_OK);
  CHECK(at == position);
  CHECK_CODE(sftpe_client_close_file(f), SFTPE_FX_OK);
  CHECK_CODE(sftpe_client_stat(c, path, &info), SFTPE_FX_OK);
  CHECK(info.size == size);
  free(model);
  free(buffer);
}

static void handles(const char* const* server) {
  char dir[] = "/tmp/sftpe-client-XXXXXX";
  char big[128], path[128], missing[128];
  enum { kBig = 3 * 1048576 + 5 };
  unsigned char* data = malloc(kBig);
  unsigned char* back = malloc(kBig);
  sftpe_client* c;
  sftpe_client_file* f;
  size_t got, done;
  unsigned long long at;
  FILE* file;
  int code;

  if (mkdtemp(dir) == NULL) {
    perror("mkdtemp");
    exit(1);
  }
  join(big, sizeof big, dir, "big");
  join(path, sizeof path, dir, "file");
  join(missing, sizeof missing, dir, "missing");
  write_pattern(big, kBig, 21);
  file = fopen(big, "rb");
  CHECK(file != NULL && fread(data, 1, kBig, file) == kBig);
  fclose(file);
  c = sftpe_client_spawn(server);
  CHECK(sftpe_client_version(c) >= 3);

  /* Front to back in reads of 64 KiB (read ahead from the second on), then the end. */
  CHECK_CODE(sftpe_client_open(c, big, SFTPE_OPEN_READ, &f), SFTPE_FX_OK);
  for (done = 0; done < kBig; done += got) {
    CHECK_CODE(sftpe_client_read(f, back + done, 65536, &got), SFTPE_FX_OK);
    if (got == 0) break;
  }
  CHECK(done == kBig && memcmp(data, back, kBig) == 0);
  CHECK_CODE(sftpe_client_read(f, back, 10, &got), SFTPE_FX_OK);
  CHECK(got == 0);
  /* One read of the whole file from a seek back into it, read ahead or not. */
  CHECK_CODE(sftpe_client_seek(f, 1000, SEEK_SET, &at), SFTPE_FX_OK);
  CHECK_CODE(sftpe_client_read(f, back, kBig, &got), SFTPE_FX_OK);
  CHECK(got == kBig - 1000 && memcmp(data + 1000, back, got) == 0);
  CHECK_CODE(sftpe_client_seek(f, -1, SEEK_SET, &at), SFTPE_CLIENT_NOT_SENT);
  CHECK_CODE(sftpe_client_seek(f, -10, SEEK_END, &at), SFTPE_FX_OK);
  CHECK(at == kBig - 10);
  CHECK_CODE(sftpe_client_read(f, back, 100, &got), SFTPE_FX_OK);
  CHECK(got == 10 && memcmp(data + kBig - 10, back, 10) == 0);
  CHECK_CODE(sftpe_client_close_file(f), SFTPE_FX_OK);

  /* Reads after a write see it, however far ahead they were read: the write lands inside what
     the read-ahead holds, and the read goes on where that stood. */
  CHECK_CODE(sftpe_client_open(c, big, SFTPE_OPEN_READ | SFTPE_OPEN_WRITE, &f), SFTPE_FX_OK);
  CHECK_CODE(sftpe_client_read(f, back, 4096, &got), SFTPE_FX_OK);
  CHECK_CODE(sftpe_client_read(f, back, 4096, &got), SFTPE_FX_OK);
  CHECK_CODE(sftpe_client_seek(f, 10000, SEEK_SET, &at), SFTPE_FX_OK);
  CHECK_CODE(sftpe_client_write(f, "changed", 7), SFTPE_FX_OK);
  CHECK_CODE(sftpe_client_seek(f, 8192, SEEK_SET, &at), SFTPE_FX_OK);
  CHECK_CODE(sftpe_client_read(f, back, 4096, &got), SFTPE_FX_OK);
  CHECK(got == 4096 && memcmp(back, data + 8192, 1808) == 0 &&
        memcmp(back + 1808, "changed", 7) == 0 && memcmp(back + 1815, data + 10007, 2281) == 0);
  CHECK_CODE(sftpe_client_close_file(f), SFTPE_FX_OK);
  memcpy(data + 10000, "changed", 7);

  random_sequence(c, path, 1);
  random_sequence(c, path, 2);

  /* Refusals: a missing file, an exclusive create of one that exists, writes to a file opened
     for reading only (written behind: the close says it). */
  code = sftpe_client_open(c, missing, SFTPE_OPEN_READ, &f);
  CHECK(code == SFTPE_FX_NO_SUCH_FILE && f == NULL);
  code = sftpe_client_open(c, path, SFTPE_OPEN_WRITE | SFTPE_OPEN_CREATE | SFTPE_OPEN_EXCLUSIVE,
                           &f);
  CHECK(code > 0 && f == NULL);
  CHECK_CODE(sftpe_client_open(c, path, SFTPE_OPEN_READ, &f), SFTPE_FX_OK);
  code = sftpe_client_write(f, "x", 1);
  if (code == SFTPE_FX_OK) code = sftpe_client_close_file(f);
  else sftpe_client_close_file(f);
  CHECK(code > 0);
  CHECK_CODE(sftpe_client_read(NULL, back, 1, &got), SFTPE_CLIENT_NOT_SENT);
  CHECK_CODE(sftpe_client_close_file(NULL), SFTPE_FX_OK);

  /* A file left open is freed with its client. */
  CHECK_CODE(sftpe_client_open(c, path, SFTPE_OPEN_READ, &f), SFTPE_FX_OK);
  sftpe_client_close(c);
  remove(big);
  remove(path);
  rmdir(dir);
  free(data);
  free(back);
}

/* ---- faults */

/* The server through sh -c, its output cut after 100000 bytes, so that the stream ends inside a
   DATA reply (dd passes each byte on at once, where head would hold the VERSION back). */
static sftpe_client* cut_server(const char* server) {
  static char script[512];
  const char* argv[4];
  snprintf(script, sizeof script, "exec 2>/dev/null; %s | dd bs=1 count=100000", server);
  argv[0] = "/bin/sh", argv[1] = "-c", argv[2] = script, argv[3] = NULL;
  return sftpe_client_spawn(argv);
}

static void faults(const char* server, const char* scripted) {
  static const struct {
    const char* mode;
    int want;
  } modes[] = {
      {"exit", SFTPE_CLIENT_CONNECTION_LOST},  /* between two packets */
      {"cut", SFTPE_CLIENT_CONNECTION_LOST},   /* inside a reply */
      {"huge", SFTPE_CLIENT_CONNECTION_LOST},  /* inside a packet too long to gather */
      {"silent", SFTPE_CLIENT_TIMEOUT},
      {"rude", SFTPE_FX_FAILURE},
      {"terse", SFTPE_FX_FAILURE},
  };
  char dir[] = "/tmp/sftpe-client-XXXXXX";
  char big[128], copy[128];
  const char* argv[3];
  sftpe_client* c;
  size_t i;
  double start;

  for (i = 0; i < sizeof modes / sizeof modes[0]; ++i) {
    const int silent = modes[i].want == SFTPE_CLIENT_TIMEOUT;
    argv[0] = scripted, argv[1] = modes[i].mode, argv[2] = NULL;
    c = sftpe_client_spawn(argv);
    sftpe_client_set_timeout(c, silent ? 300 : 20000);
    start = now();
    CHECK_CODE(sftpe_client_stat(c, "/x", NULL), modes[i].want);
    CHECK(now() - start < 5);
    if (modes[i].want == SFTPE_CLIENT_CONNECTION_LOST) {
      CHECK(strstr(sftpe_client_message(c), "lost") != NULL);
      CHECK(sftpe_client_fd(c) == -1);
      CHECK_CODE(sftpe_client_mkdir(c, "/x"), SFTPE_CLIENT_CONNECTION_LOST);
      CHECK_CODE(sftpe_client_step(c, 0), SFTPE_CLIENT_CONNECTION_LOST);
    } else if (silent) {
      /* The session outlives a timeout. */
      CHECK_CODE(sftpe_client_mkdir(c, "/x"), SFTPE_CLIENT_TIMEOUT);
      CHECK(sftpe_client_fd(c) >= 0);
    } else if (strcmp(modes[i].mode, "terse") == 0) {
      /* Without the server's word, the code's meaning. */
      CHECK(strcmp(sftpe_client_message(c), "") == 0);
      CHECK(strcmp(sftpe_client_error(c), sftpe_status_text(SFTPE_FX_FAILURE)) == 0);
    } else {
      /* The server's text reaches a terminal escaped. */
      const char* e = sftpe_client_error(c);
      CHECK(strchr(sftpe_client_message(c), '\x1b') != NULL);
      CHECK(strstr(e, "\\x1b]0;owned\\x07\\x0d\\x0afake prompt$ \\x5c") != NULL);
      while (*e >= 0x20 && *e < 0x7f) ++e;
      CHECK(*e == '\0');
    }
    sftpe_client_close(c);
  }

  /* A download cut inside a DATA reply fails at once, and leaves no local file. */
  if (mkdtemp(dir) == NULL) {
    perror("mkdtemp");
    exit(1);
  }
  join(big, sizeof big, dir, "big");
  join(copy, sizeof copy, dir, "copy");
  write_pattern(big, 1048576, 7);
  c = cut_server(server);
  sftpe_client_set_timeout(c, 20000);
  start = now();
  CHECK_CODE(sftpe_client_get(c, big, copy), SFTPE_CLIENT_CONNECTION_LOST);
  CHECK(now() - start < 10);
  CHECK(!exists(copy));
  sftpe_client_close(c);

  /* A download whose stream stalls inside a DATA reply ends at the timeout, and leaves no local
     file. */
  {
    char script[512];
    const char* stall[4];
    snprintf(script, sizeof script,
             "exec 2>/dev/null; %s | { dd bs=1 count=100000; sleep 2; }", server);
    stall[0] = "/bin/sh", stall[1] = "-c", stall[2] = script, stall[3] = NULL;
    c = sftpe_client_spawn(stall);
    sftpe_client_set_timeout(c, 500);
    start = now();
    CHECK_CODE(sftpe_client_get(c, big, copy), SFTPE_CLIENT_TIMEOUT);
    CHECK(now() - start < 1.9);
    CHECK(!exists(copy));
    sftpe_client_close(c);
  }

  /* A session that never starts: no version within the timeout, a program that is missing. */
  {
    const char* mute[] = {"/bin/sh", "-c", "cat >/dev/null", NULL};
    const char* none[] = {"/nonexistent/sftp-server", NULL};
    const char* gone[] = {"/bin/sh", "-c", "exit 0", NULL};
    /* Gone before the version request is written: the write fails, and raises no SIGPIPE (this
       program keeps its default, which would end it). */
    struct timespec pause = {0, 200000000};
    c = sftpe_client_spawn(gone);
    nanosleep(&pause, NULL);
    CHECK(sftpe_client_version(c) == 0);
    CHECK_CODE(sftpe_client_stat(c, "/", NULL), SFTPE_CLIENT_CONNECTION_LOST);
    sftpe_client_close(c);
    c = sftpe_client_spawn(mute);
    sftpe_client_set_timeout(c, 300);
    CHECK(sftpe_client_version(c) == 0);
    CHECK(strstr(sftpe_client_message(c), "timeout") != NULL);
    CHECK_CODE(sftpe_client_stat(c, "/", NULL), SFTPE_CLIENT_CONNECTION_LOST);
    sftpe_client_close(c);
    c = sftpe_client_spawn(none);
    CHECK(c != NULL);
    CHECK(sftpe_client_version(c) == 0);
    CHECK_CODE(sftpe_client_get(c, big, copy), SFTPE_CLIENT_CONNECTION_LOST);
    sftpe_client_close(c);
  }
  remove(big);
  rmdir(dir);
}

/* ---- poll */

typedef struct finals {
  sftpe_request request[4];
  int kind[4], result[4];
  unsigned code[4];
  int from_server[4], count, blocks;
} finals;

static int on_event(void* user, sftpe_event* e) {
  finals* f = (finals*)user;
  if (e->request == NULL) return 1; /* a packet too large, which ends nothing */
  if (!e->finished) {
    ++f->blocks;
  } else if (f->count < 4) {
    f->request[f->count] = e->request;
    f->kind[f->count] = e->kind;
    f->result[f->count] = e->result;
    f->code[f->count] = e->status_code;
    f->from_server[f->count] = e->status_from_server;
    ++f->count;
  }
  return 1;
}

/* The program's own reader on a file: the open file, and what its reads gave. */
typedef struct reader {
  sftpe_file file;
  int opened, waiting, last;
  unsigned long long got;
} reader;

static int on_read(void* user, sftpe_event* e) {
  reader* r = (reader*)user;
  if (!e->finished) return 1;
  if (e->kind == SFTPE_EVENT_OPEN_FILE) {
    r->file = e->u.file.file;
    r->opened = 1;
  } else if (e->kind == SFTPE_EVENT_READ_AT) {
    r->last = e->result == SFTPE_RESULT_OK ? (int)e->u.read.length : -1;
    if (r->last > 0) r->got += (unsigned)r->last;
    r->waiting = 0;
  }
  return 1;
}

/* Steps until the reader has what it waits for, or 5 s pass. */
static void step_until(sftpe_client* c, const int* flag, int want) {
  double start = now();
  while (*flag != want && now() - start < 5) sftpe_client_step(c, 100);
}

static void poll_loop(const char* server, const char* scripted) {
  static const char* const lossy[] = {"exit", "cut", "huge"};
  const char* argv[4];
  char dir[] = "/tmp/sftpe-client-XXXXXX";
  char big[128];
  sftpe_client* c;
  sftpe_request r;
  finals f;
  double start;
  size_t i;

  argv[0] = server, argv[1] = NULL;
  c = sftpe_client_spawn(argv);
  memset(&f, 0, sizeof f);
  sftpe_client_set_handler(c, on_event, &f);
  CHECK(sftpe_client_version(c) == 3);
  /* The program's request through its own loop. */
  r = sftpe_stat(sftpe_client_engine(c), "/");
  CHECK(r != NULL && sftpe_client_wants_write(c) == 1);
  start = now();
  while (f.count == 0 && now() - start < 20) {
    struct pollfd p;
    p.fd = sftpe_client_fd(c);
    p.events = (short)(POLLIN | (sftpe_client_wants_write(c) ? POLLOUT : 0));
    if (poll(&p, 1, 1000) > 0) CHECK_CODE(sftpe_client_step(c, 0), SFTPE_FX_OK);
  }
  CHECK(f.count == 1 && f.request[0] == r && f.result[0] == SFTPE_RESULT_OK);
  /* One out while a blocking call waits: its events come through the handler meanwhile, the
     blocking call's never do. */
  r = sftpe_list_directory(sftpe_client_engine(c), "/", 0);
  CHECK_CODE(sftpe_client_stat(c, "/", NULL), SFTPE_FX_OK);
  start = now();
  while (f.count == 1 && now() - start < 20) sftpe_client_step(c, 100);
  CHECK(f.count == 2 && f.request[1] == r && f.kind[1] == SFTPE_EVENT_LIST_DIRECTORY);
  CHECK(f.blocks > 2);
  sftpe_client_close(c);

  /* A read-ahead of the program's: once the whole file is in, with nothing more to read from
     the server, each read is answered by a step all the same. */
  if (mkdtemp(dir) == NULL) {
    perror("mkdtemp");
    exit(1);
  }
  join(big, sizeof big, dir, "big");
  write_pattern(big, 1048576, 9);
  c = sftpe_client_spawn(argv);
  {
    reader rd;
    memset(&rd, 0, sizeof rd);
    sftpe_client_set_handler(c, on_read, &rd);
    CHECK(sftpe_client_version(c) == 3);
    CHECK(sftpe_open_file(sftpe_client_engine(c), big, SFTPE_OPEN_READ, NULL) != NULL);
    step_until(c, &rd.opened, 1);
    CHECK(rd.opened && sftpe_read_ahead(sftpe_client_engine(c), rd.file, 0, 0) == 1);
    start = now();
    while (now() - start < 0.3) sftpe_client_step(c, 50);
    do {
      rd.waiting = 1;
      CHECK(sftpe_read_at(sftpe_client_engine(c), rd.file, rd.got, 65536) != NULL);
      step_until(c, &rd.waiting, 0);
    } while (rd.waiting == 0 && rd.last > 0);
    CHECK(rd.waiting == 0 && rd.last == 0 && rd.got == 1048576);
  }
  sftpe_client_close(c);

  /* A lost connection fails the program's requests too: one the server never answered, the
     stream ending between two packets, inside a reply or inside a packet too long to gather;
     and a download whose stream ends inside a DATA reply. */
  for (i = 0; i < sizeof lossy / sizeof lossy[0]; ++i) {
    argv[0] = scripted, argv[1] = lossy[i], argv[2] = "2", argv[3] = NULL;
    c = sftpe_client_spawn(argv);
    memset(&f, 0, sizeof f);
    sftpe_client_set_handler(c, on_event, &f);
    CHECK(sftpe_client_version(c) == 3);
    r = sftpe_stat(sftpe_client_engine(c), "/");
    CHECK_CODE(sftpe_client_mkdir(c, "/x"), SFTPE_CLIENT_CONNECTION_LOST);
    CHECK(f.count == 1 && f.request[0] == r && f.code[0] == SFTPE_FX_CONNECTION_LOST &&
          f.from_server[0] == 0 && f.result[0] != SFTPE_RESULT_OK);
    if (f.count != 1) fprintf(stderr, "  (server %s)\n", lossy[i]);
    sftpe_client_close(c);
  }

  c = cut_server(server);
  memset(&f, 0, sizeof f);
  sftpe_client_set_handler(c, on_event, &f);
  CHECK(sftpe_client_version(c) == 3);
  r = sftpe_receive_file(sftpe_client_engine(c), big, 0, 0, 0);
  start = now();
  while (sftpe_client_step(c, 1000) == SFTPE_FX_OK && now() - start < 20) {
  }
  CHECK(sftpe_client_fd(c) == -1);
  CHECK(f.count == 1 && f.request[0] == r && f.code[0] == SFTPE_FX_CONNECTION_LOST &&
        f.result[0] != SFTPE_RESULT_OK);
  sftpe_client_close(c);
  remove(big);
  rmdir(dir);
}

/* ---- ssh */

/* The lines of path, joined by spaces. */
static void read_words(const char* path, char* out, size_t size) {
  FILE* f = fopen(path, "r");
  size_t n = 0;
  int ch;
  out[0] = '\0';
  if (f == NULL) return;
  while ((ch = fgetc(f)) != EOF && n + 1 < size) out[n++] = ch == '\n' ? ' ' : (char)ch;
  out[n] = '\0';
  fclose(f);
}

/* ssh's command line, through a stand-in that records it and runs the server. */
static void ssh_command(const char* fake, const char* server) {
  static const char* const extra[] = {"ServerAliveInterval=2", "ConnectTimeout=5", NULL};
  static const struct {
    unsigned port;
    const char* identity;
    const char* const* options;
    int interactive;
    const char* want;
  } cases[] = {
      {0, NULL, NULL, 0,
       "-oForwardX11=no -oForwardAgent=no -oPermitLocalCommand=no -oClearAllForwardings=yes "
       "-oBatchMode=yes -oServerAliveInterval=15 -oServerAliveCountMax=4 -s -- me@host sftp "},
      /* The program's options come before the client's, so that ssh takes them. */
      {2222, "/keys/id", extra, 1,
       "-oForwardX11=no -oForwardAgent=no -oPermitLocalCommand=no -oClearAllForwardings=yes "
       "-p 2222 -i /keys/id -oServerAliveInterval=2 -oConnectTimeout=5 "
       "-oServerAliveInterval=15 -oServerAliveCountMax=4 -s -- me@host sftp "},
  };
  char dir[] = "/tmp/sftpe-client-XXXXXX", argv_file[128], words[1024];
  size_t i;
  if (mkdtemp(dir) == NULL) {
    perror("mkdtemp");
    exit(1);
  }
  join(argv_file, sizeof argv_file, dir, "argv");
  setenv("FAKE_SSH_ARGV", argv_file, 1);
  setenv("FAKE_SSH_SERVER", server, 1);
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    sftpe_ssh_options o;
    sftpe_client* c;
    memset(&o, 0, sizeof o);
    o.ssh = fake;
    o.port = cases[i].port;
    o.identity = cases[i].identity;
    o.options = cases[i].options;
    o.interactive = cases[i].interactive;
    c = sftpe_client_connect_ssh("me@host", &o);
    CHECK(sftpe_client_version(c) == 3);
    read_words(argv_file, words, sizeof words);
    if (strcmp(words, cases[i].want) != 0) {
      fprintf(stderr, "%s:%d: ssh ran with\n  %s\nnot\n  %s\n", __FILE__, __LINE__, words,
              cases[i].want);
      ++failures;
    }
    sftpe_client_close(c);
  }
  remove(argv_file);
  rmdir(dir);
}

static void ssh(void) {
  const char* port = getenv("SFTPX_TEST_SSH_PORT");
  const char* key = getenv("SFTPX_TEST_SSH_KEY");
  const char* user = getenv("SFTPX_TEST_SSH_USER");
  const char* options[] = {"StrictHostKeyChecking=no", "UserKnownHostsFile=/dev/null",
                           "LogLevel=ERROR", NULL};
  char destination[256], dir[] = "/tmp/sftpe-client-XXXXXX", up[128], down[128], src[128];
  sftpe_ssh_options o;
  sftpe_client* c;
  sftpe_stat_info info;

  if (port == NULL || key == NULL || user == NULL) {
    fprintf(stderr, "SFTPX_TEST_SSH_PORT, _KEY and _USER unset (run under with_sshd.sh)\n");
    exit(1);
  }
  if (mkdtemp(dir) == NULL) {
    perror("mkdtemp");
    exit(1);
  }
  join(src, sizeof src, dir, "src");
  join(up, sizeof up, dir, "up");
  join(down, sizeof down, dir, "down");
  write_pattern(src, 1048576 + 5, 3);
  snprintf(destination, sizeof destination, "%s@127.0.0.1", user);
  memset(&o, 0, sizeof o);
  o.port = (unsigned)atoi(port);
  o.identity = key;
  o.options = options;
  c = sftpe_client_connect_ssh(destination, &o);
  CHECK(sftpe_client_version(c) == 3);
  CHECK_CODE(sftpe_client_put(c, src, up), SFTPE_FX_OK);
  CHECK_CODE(sftpe_client_get(c, up, down), SFTPE_FX_OK);
  CHECK_CODE(sftpe_client_stat(c, up, &info), SFTPE_FX_OK);
  CHECK(info.size == 1048576 + 5);
  CHECK(same_files(src, down));
  sftpe_client_close(c);

  /* No sshd on the port: ssh gives up, and the session says it never started. */
  o.port = 1;
  c = sftpe_client_connect_ssh(destination, &o);
  CHECK(sftpe_client_version(c) == 0);
  CHECK(strlen(sftpe_client_message(c)) > 0);
  sftpe_client_close(c);
  remove(src);
  remove(up);
  remove(down);
  rmdir(dir);
}

int main(int argc, char** argv) {
  const char* group = argc > 1 ? argv[1] : "";
  if (strcmp(group, "files") == 0 && argc == 3) {
    files(argv[2]);
  } else if (strcmp(group, "handles") == 0 && argc == 3) {
    handles((const char* const*)argv + 2);
  } else if (strcmp(group, "faults") == 0 && argc == 4) {
    faults(argv[2], argv[3]);
  } else if (strcmp(group, "poll") == 0 && argc == 4) {
    poll_loop(argv[2], argv[3]);
  } else if (strcmp(group, "ssh_command") == 0 && argc == 4) {
    ssh_command(argv[2], argv[3]);
  } else if (strcmp(group, "ssh") == 0) {
    ssh();
  } else {
    fprintf(stderr, "usage: client_test files|handles|faults|poll|ssh_command|ssh ...\n");
    return 2;
  }
  if (failures == 0) printf("client %s: ok\n", group);
  return failures > 0;
}
