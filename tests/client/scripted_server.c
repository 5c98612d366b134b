/* A server for the client's tests: it answers the version request with version 3, leaves the
   requests before the Nth unanswered (argv[2], 1 when not given), and from the Nth on does what
   its mode (argv[1]) says:
     silent  answers nothing
     exit    ends, between two packets
     cut     sends the first 7 bytes of a STATUS, then ends
     huge    sends a length field of 1 GiB and 100 bytes of it, then ends
     rude    fails each request with a message of control bytes
     terse   fails each request without a message */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int read_all(unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t k = read(0, p, n);
    if (k <= 0) return 0;
    p += k, n -= (size_t)k;
  }
  return 1;
}

static void write_all(const unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t k = write(1, p, n);
    if (k <= 0) exit(1);
    p += k, n -= (size_t)k;
  }
}

static void put32(unsigned char* p, unsigned long v) {
  p[0] = (unsigned char)(v >> 24), p[1] = (unsigned char)(v >> 16);
  p[2] = (unsigned char)(v >> 8), p[3] = (unsigned char)v;
}

/* One packet's body into body (up to size bytes kept); its type, or -1 at the end of input. */
static int read_packet(unsigned char* body, size_t size, unsigned long* id) {
  unsigned char head[4];
  unsigned long length, i;
  if (!read_all(head, 4)) return -1;
  length = ((unsigned long)head[0] << 24) | ((unsigned long)head[1] << 16) |
           ((unsigned long)head[2] << 8) | head[3];
  for (i = 0; i < length; ++i) {
    unsigned char b;
    if (!read_all(&b, 1)) return -1;
    if (i < size) body[i] = b;
  }
  *id = length >= 5 ? ((unsigned long)body[1] << 24) | ((unsigned long)body[2] << 16) |
                          ((unsigned long)body[3] << 8) | body[4]
                    : 0;
  return length > 0 ? body[0] : 0;
}

/* SSH_FXP_STATUS for id: code, message, empty language tag. */
static size_t status(unsigned char* out, unsigned long id, unsigned long code,
                     const char* message) {
  size_t m = strlen(message), n = 1 + 4 + 4 + 4 + m + 4;
  put32(out, (unsigned long)n);
  out[4] = 101;
  put32(out + 5, id);
  put32(out + 9, code);
  put32(out + 13, (unsigned long)m);
  memcpy(out + 17, message, m);
  put32(out + 17 + m, 0);
  return 4 + n;
}

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "silent";
  static const unsigned char version[9] = {0, 0, 0, 5, 2, 0, 0, 0, 3};
  unsigned char body[1024], out[1024];
  unsigned long id;
  int requests = 0, first = argc > 2 ? atoi(argv[2]) : 1;
  if (read_packet(body, sizeof body, &id) != 1) return 1; /* SSH_FXP_INIT */
  write_all(version, sizeof version);
  while (read_packet(body, sizeof body, &id) >= 0) {
    if (++requests < first) continue;
    if (strcmp(mode, "exit") == 0) return 0;
    if (strcmp(mode, "cut") == 0) {
      status(out, id, 0, "");
      write_all(out, 7);
      return 0;
    }
    if (strcmp(mode, "huge") == 0) {
      memset(out, 0, 104);
      put32(out, 1ul << 30);
      out[4] = 101;
      write_all(out, 104);
      return 0;
    }
    if (strcmp(mode, "rude") == 0) {
      write_all(out, status(out, id, 4, "\x1b]0;owned\x07\r\nfake prompt$ \\"));
    } else if (strcmp(mode, "terse") == 0) {
      write_all(out, status(out, id, 4, ""));
    }
  }
  return 0;
}
