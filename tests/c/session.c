/*
 * Drives an SFTP engine through a fixed series of requests and checks what each one reports. The
 * engine does no I/O here: on_output queues its packets, and run_until passes the queue to the
 * transport and feeds the answers back through sftpe_input. The engine's events reach on_event,
 * which records them in one session struct shared by the whole run. The steps run one request at a
 * time and in order, since the download, stat and listing need the file that the upload left.
 */
#include "session.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Returns 1 from the enclosing function at once, skipping any cleanup below it; run_session
   therefore uses it only before it allocates anything. */
#define CHECK(condition)                                                                    \
  do {                                                                                      \
    if (!(condition)) {                                                                     \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);         \
      return 1;                                                                             \
    }                                                                                       \
  } while (0)

/* More than one window of 16 blocks of 32768 bytes, and not a whole number of blocks. */
size_t session_file_size(void) { return 1000003; }
/* i * 7 alone repeats every 256 bytes in its low byte; the shift adds 1 every 512, so byte 0 is 0
   and byte 512 is 1. Data moved by one block of 32768 bytes differs by 64 in every byte. */
unsigned char session_file_byte(size_t i) { return (unsigned char)(i * 7 + (i >> 9)); }

/* Zeroed once by run_session. finish resets only current and finished, so the counters add up over
   the run and fit one upload, one download and one listing. */
typedef struct session {
  const session_api* api;
  sftpe_engine* engine;
  /* Packets waiting for the server. */
  unsigned char* out;
  /* The first out_length bytes of out are waiting; out_size is what is allocated. */
  size_t out_length, out_size;
  int out_of_memory;
  /* The request waited for; an event of any other is a fault. */
  sftpe_request current;
  int stray_events;
  /* Its final event, texts copied. */
  int finished;
  sftpe_event final;
  char message[256];
  /* The version exchange. */
  int version_seen;
  unsigned version;
  /* Upload: the source, and what the server acknowledged. */
  size_t sent;
  unsigned long long acknowledged;
  /* Download: what arrived. */
  unsigned char* received;
  size_t received_length;
  int received_blocks, size_known_from_first;
  unsigned long long first_file_size;
  /* Listing. */
  int listed_file, listed_dir, listed;
  unsigned long long listed_file_size;
} session;

/* Appends the packet, growing the buffer to twice the need: a first packet of 9 bytes allocates
   18. */
static void on_output(void* user, const unsigned char* data, unsigned int length) {
  session* s = (session*)user;
  if (s->out_length + length > s->out_size) {
    size_t size = (s->out_length + length) * 2;
    unsigned char* grown = (unsigned char*)realloc(s->out, size);
    if (grown == NULL) {
      /* The callback returns nothing, so the flag carries the failure to run_until. The old buffer
         stays valid and is still freed at the end. */
      s->out_of_memory = 1;
      return;
    }
    s->out = grown;
    s->out_size = size;
  }
  memcpy(s->out + s->out_length, data, length);
  s->out_length += length;
}

static void on_block(session* s, const sftpe_event* e) {
  const sftpe_receive_info* r = &e->u.receive;
  if (s->received_blocks++ == 0) {
    s->size_known_from_first = r->file_size_known;
    s->first_file_size = r->file_size;
  }
  /* Data past the expected size is counted but not stored, so a download that is too long shows up
     as a wrong length instead of overrunning the buffer. */
  if (s->received_length + r->length <= session_file_size()) {
    memcpy(s->received + s->received_length, r->data, r->length);
  }
  s->received_length += r->length;
}

/* On entry length is the room in the buffer, on return the bytes filled in. With room for 32768
   each time, 30 calls are full, the next gives 16963 and the one after gives 0. */
static void on_data_request(session* s, sftpe_event* e) {
  size_t left = session_file_size() - s->sent;
  size_t n = left < e->u.send.length ? left : e->u.send.length;
  size_t i;
  for (i = 0; i < n; ++i) e->u.send.buffer[i] = session_file_byte(s->sent + i);
  e->u.send.length = (unsigned int)n; /* 0 at the end */
  s->sent += n;
}

static void on_entry(session* s, const sftpe_event* e) {
  const sftpe_entry* x = &e->u.entry;
  ++s->listed;
  /* The size is taken only when fields marks it as present. */
  if (strcmp(x->name, "c.bin") == 0 && !x->is_directory && (x->fields & SFTPE_FIELD_SIZE)) {
    s->listed_file = 1;
    s->listed_file_size = x->size;
  }
  if (strcmp(x->name, "sub") == 0 && x->is_directory) s->listed_dir = 1;
}

/* The version event is handled first because no request is being waited for then. After that,
   events of other requests are turned away, and only then are progress and final events told
   apart. */
static int on_event(void* user, sftpe_event* e) {
  session* s = (session*)user;
  if (e->kind == SFTPE_EVENT_VERSION) {
    s->version_seen = 1;
    s->version = e->u.version.version;
    s->final = *e;
    return 1;
  }
  if (e->request != s->current) {
    /* Whatever it belongs to, it gets no data and goes no further. */
    ++s->stray_events;
    if (e->kind == SFTPE_EVENT_SEND_FILE && !e->finished) e->u.send.length = 0;
    return 0;
  }
  if (!e->finished) {
    switch (e->kind) {
      case SFTPE_EVENT_RECEIVE_FILE: on_block(s, e); break;
      case SFTPE_EVENT_SEND_FILE: on_data_request(s, e); break;
      case SFTPE_EVENT_SEND_PROGRESS: s->acknowledged += e->u.progress.length; break;
      case SFTPE_EVENT_LIST_DIRECTORY: on_entry(s, e); break;
      default: ++s->stray_events; break;
    }
    return 1;
  }
  s->finished = 1;
  s->final = *e;
  /* strncpy adds no terminator when the text fills the space, so the last byte is set by hand. */
  strncpy(s->message, e->status_message, sizeof s->message - 1);
  s->message[sizeof s->message - 1] = '\0';
  s->final.status_message = s->message;
  return 1;
}

/* Runs the exchange until done(s) holds. */
static int run_until(session* s, const session_transport* t, int (*done)(const session*)) {
  unsigned char in[65536];
  while (!done(s)) {
    /* Cleared every round, as the transport sets it only when something was written. */
    size_t written = 0;
    long got;
    CHECK(!s->out_of_memory);
    CHECK(s->stray_events == 0);
    got = t->exchange(t->context, s->out, s->out_length, &written, in, sizeof in);
    /* The unsent rest moves to the front before sftpe_input runs, because on_output appends at
       out_length: with 60 of 100 bytes written, 40 remain. */
    memmove(s->out, s->out + written, s->out_length - written);
    s->out_length -= written;
    CHECK(got >= 0);
    if (got > 0) CHECK(s->api->sftpe_input(s->engine, in, (unsigned int)got) != 0);
  }
  return 0;
}

static int version_done(const session* s) { return s->version_seen; }
static int request_done(const session* s) { return s->finished; }

/* Waits for the final event of request, which must not be NULL. */
static int finish(session* s, const session_transport* t, sftpe_request request) {
  CHECK(request != NULL);
  s->current = request;
  /* Left set from the previous request, it would end run_until at once with the old event. */
  s->finished = 0;
  CHECK(run_until(s, t, request_done) == 0);
  CHECK(s->final.request == request);
  /* run_until leaves its loop without looking again at strays that came with the last input. */
  CHECK(s->stray_events == 0);
  return 0;
}

static int succeeded(const session* s) {
  return s->final.result == SFTPE_RESULT_OK && s->final.status_code == SFTPE_FX_OK;
}

static int transfers(session* s, const session_transport* t, const char* file) {
  const session_api* api = s->api;
  const size_t size = session_file_size();
  const unsigned long long mtime = 1234567890ULL;

  /* Upload, filling the engine's area in place; the time set once written. */
  CHECK(finish(s, t, api->sftpe_send_file(s->engine, file, 0, 0, mtime, 0)) == 0);
  CHECK(s->final.kind == SFTPE_EVENT_SEND_FILE);
  CHECK(succeeded(s));
  CHECK(s->sent == size);
  /* sent counts bytes handed to the engine, acknowledged those reported back by progress events;
     both must cover the file exactly once. */
  CHECK(s->acknowledged == size);

  /* Download, the size learnt on the way. */
  CHECK(finish(s, t, api->sftpe_receive_file(s->engine, file, 0, 0, SFTPE_RECEIVE_FILE_SIZE)) ==
        0);
  CHECK(s->final.kind == SFTPE_EVENT_RECEIVE_FILE);
  CHECK(succeeded(s));
  /* Must come before the comparison below, which reads size bytes of received. */
  CHECK(s->received_length == size);
  {
    size_t i;
    for (i = 0; i < size; ++i) CHECK(s->received[i] == session_file_byte(i));
  }
  CHECK(s->size_known_from_first && s->first_file_size == size);

  /* Stat: what the upload left. */
  CHECK(finish(s, t, api->sftpe_stat(s->engine, file)) == 0);
  CHECK(s->final.kind == SFTPE_EVENT_STAT && succeeded(s));
  CHECK(s->final.u.stat.fields & SFTPE_FIELD_SIZE);
  CHECK(s->final.u.stat.size == size);
  CHECK((s->final.u.stat.fields & SFTPE_FIELD_MTIME) && s->final.u.stat.mtime == mtime);
  CHECK(!s->final.u.stat.is_directory);
  return 0;
}

static int failures(session* s, const session_transport* t, const char* missing) {
  const session_api* api = s->api;
  /* The server's own code and words, not a folded result. */
  CHECK(finish(s, t, api->sftpe_stat(s->engine, missing)) == 0);
  CHECK(s->final.result != SFTPE_RESULT_OK);
  CHECK(s->final.status_code == SFTPE_FX_NO_SUCH_FILE);
  CHECK(s->final.status_from_server == 1);
  CHECK(s->message[0] != '\0');
  CHECK(strcmp(api->sftpe_status_text(SFTPE_FX_NO_SUCH_FILE), "") != 0);
  /* A download of a missing file fails in its final event. */
  CHECK(finish(s, t, api->sftpe_receive_file(s->engine, missing, 0, 0, 0)) == 0);
  CHECK(s->final.kind == SFTPE_EVENT_RECEIVE_FILE);
  CHECK(s->final.result != SFTPE_RESULT_OK);
  CHECK(s->final.status_code == SFTPE_FX_NO_SUCH_FILE);
  return 0;
}

static int directories(session* s, const session_transport* t, const char* dir,
                       const char* sub) {
  const session_api* api = s->api;
  CHECK(finish(s, t, api->sftpe_mkdir(s->engine, sub)) == 0);
  CHECK(s->final.kind == SFTPE_EVENT_MKDIR && succeeded(s));
  /* Again: the directory exists now. */
  CHECK(finish(s, t, api->sftpe_mkdir(s->engine, sub)) == 0);
  CHECK(s->final.result != SFTPE_RESULT_OK && s->final.status_from_server == 1);

  CHECK(finish(s, t, api->sftpe_list_directory(s->engine, dir, 0)) == 0);
  CHECK(s->final.kind == SFTPE_EVENT_LIST_DIRECTORY);
  /* A complete listing ends with the end-of-file code rather than SFTPE_FX_OK, so succeeded does
     not fit here. */
  CHECK(s->final.result == SFTPE_RESULT_OK && s->final.status_code == SFTPE_FX_EOF);
  CHECK(s->listed_file && s->listed_file_size == session_file_size());
  CHECK(s->listed_dir);

  /* Leaves c.bin as the only thing this session made in dir. */
  CHECK(finish(s, t, api->sftpe_rmdir(s->engine, sub)) == 0);
  CHECK(s->final.kind == SFTPE_EVENT_RMDIR && succeeded(s));
  return 0;
}

/* Returns 0 when every step passed and 1 otherwise. failed starts at 1, so a path that never
   reaches the steps counts as a failure. */
int run_session(const session_api* api, const session_transport* t, const char* dir) {
  sftpe_callbacks callbacks;
  session s;
  char file[1024], missing[1024], sub[1024];
  int failed = 1;

  /* The zeros matter: realloc of a null out acts as malloc, and current matches no request until
     finish sets it. */
  memset(&s, 0, sizeof s);
  s.api = api;
  callbacks.output = on_output;
  callbacks.event = on_event;
  snprintf(file, sizeof file, "%s/c.bin", dir);
  snprintf(missing, sizeof missing, "%s/missing", dir);
  snprintf(sub, sizeof sub, "%s/sub", dir);

  CHECK(strlen(api->sftpe_library_version()) >= 5);
  s.received = (unsigned char*)malloc(session_file_size());
  s.engine = api->sftpe_new(&callbacks, &s);
  if (s.received != NULL && s.engine != NULL) {
    /* Nothing goes out before the version exchange. */
    if (api->sftpe_stat(s.engine, file) != NULL) {
      fprintf(stderr, "stat before the version exchange returned a request\n");
    } else {
      api->sftpe_init_version(s.engine, 1);
      if (run_until(&s, t, version_done) == 0 && s.version == 3 &&
          s.final.result == SFTPE_RESULT_OK && api->sftpe_version(s.engine) == 3) {
        /* The first failing step stops the chain, and the cleanup below still runs. */
        failed = transfers(&s, t, file) || failures(&s, t, missing) ||
                 directories(&s, t, dir, sub);
      } else {
        fprintf(stderr, "version exchange failed\n");
      }
    }
  }
  /* The engine goes before the buffers, so that any callback it still made would find them. */
  api->sftpe_free(s.engine);
  free(s.received);
  free(s.out);
  return failed;
}
