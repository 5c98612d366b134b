// A delay line for timing clients over a slow link: it relays between its standard input and
// output and a TCP connection, holding every byte for a fixed time after it arrives, in both
// directions, with no limit on bandwidth. It is meant as ssh's ProxyCommand:
//
//   ssh -o ProxyCommand="delayline 10 127.0.0.1 22" host     (10 ms each way: 20 ms round trip)
//
// A direction stops reading while the bytes that are due and not written pass a few MiB, so
// what it holds is what arrived during the delay and that much more. An end of file is passed on, delayed like the
// bytes before it, as a half close; the program ends when both directions have ended.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A direction stops reading while more than this is due and not yet written: the reader is
// slower than the line, and this much keeps it busy without the line growing with its lag.
constexpr std::size_t kBacklog = 4 << 20;
// A guard, not a bandwidth limit: it is far above what the delay holds at any rate a machine
// reaches (5 GiB/s at 50 ms).
constexpr std::size_t kHeldLimit = std::size_t{256} << 20;
constexpr std::size_t kReadSize = 256 << 10;

struct Chunk {
  Clock::time_point due;
  std::vector<unsigned char> bytes;
  std::size_t sent = 0;
};

struct Direction {
  Direction(int from, int to) : in(from), out(to) {}
  int in;
  int out;
  std::deque<Chunk> held;  // in arrival order, so due times only grow
  std::size_t held_bytes = 0;
  std::size_t due_chunks = 0;  // the leading chunks of held whose time has come
  std::size_t due_bytes = 0;   // their bytes not yet written
  bool at_eof = false;  // input ended; the end is passed on at eof_due, after the bytes
  Clock::time_point eof_due;
  bool done = false;

  void Advance(Clock::time_point now) {
    for (; due_chunks < held.size() && held[due_chunks].due <= now; ++due_chunks)
      due_bytes += held[due_chunks].bytes.size();
  }
  bool Reading() const {
    return !done && !at_eof && due_bytes < kBacklog && held_bytes < kHeldLimit;
  }
  bool Writing() const { return !done && due_bytes > 0; }
};

void Finish(Direction& d) {
  d.done = true;
  d.held.clear();
  d.held_bytes = d.due_chunks = d.due_bytes = 0;
  // A socket is half closed; a pipe can only be closed. Standard output may be a socket
  // shared with standard input, where close alone would send nothing.
  if (shutdown(d.out, SHUT_WR) != 0 && errno == ENOTSOCK) close(d.out);
}

// Writes what is due, until the output would block.
void Flush(Direction& d, Clock::time_point now) {
  d.Advance(now);
  while (d.Writing()) {
    Chunk& c = d.held.front();
    const ssize_t n = write(d.out, c.bytes.data() + c.sent, c.bytes.size() - c.sent);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      return Finish(d);  // the reader has gone: nothing more can reach it
    }
    c.sent += static_cast<std::size_t>(n);
    d.due_bytes -= static_cast<std::size_t>(n);
    if (c.sent == c.bytes.size()) {
      d.held_bytes -= c.bytes.size();
      d.held.pop_front();
      --d.due_chunks;
    }
  }
  if (!d.done && d.at_eof && d.held.empty() && d.eof_due <= now) Finish(d);
}

void Read(Direction& d, Clock::duration delay, std::vector<unsigned char>& buffer) {
  const ssize_t n = read(d.in, buffer.data(), buffer.size());
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
  const Clock::time_point due = Clock::now() + delay;
  if (n <= 0) {  // an error ends the input as an end of file does
    d.at_eof = true;
    d.eof_due = due;
    return;
  }
  d.held.push_back(Chunk{due, std::vector<unsigned char>(buffer.begin(), buffer.begin() + n)});
  d.held_bytes += static_cast<std::size_t>(n);
}

// The earliest time at which something not yet due becomes due, if any.
bool NextDue(const Direction& d, Clock::time_point* next) {
  if (d.done) return false;
  if (d.due_chunks < d.held.size())
    *next = d.held[d.due_chunks].due;
  else if (d.at_eof && d.held.empty())
    *next = d.eof_due;
  else
    return false;  // nothing, or all of it due: the output is what is waited for
  return true;
}

int Connect(const char* host, const char* port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host, port, &hints, &found);
  if (rc != 0) {
    std::fprintf(stderr, "delayline: %s:%s: %s\n", host, port, gai_strerror(rc));
    return -1;
  }
  int fd = -1;
  int error = 0;
  for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd < 0) continue;
    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      error = errno;
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) {
    std::fprintf(stderr, "delayline: %s:%s: %s\n", host, port, std::strerror(error));
    return -1;
  }
  // Bytes leave when they are due, not when the kernel has gathered a segment.
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  char* end = nullptr;
  const double ms = argc == 4 ? std::strtod(argv[1], &end) : -1;
  if (argc != 4 || end == argv[1] || *end != '\0' || !std::isfinite(ms) || ms < 0 || ms > 60000) {
    std::fprintf(stderr,
                 "usage: delayline one_way_delay_ms host port\n"
                 "Relays standard input and output to host:port, holding each byte for the "
                 "delay.\n");
    return 2;
  }
  const auto delay = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double, std::milli>(ms));
  signal(SIGPIPE, SIG_IGN);  // a closed reader shows as EPIPE
  const int sock = Connect(argv[2], argv[3]);
  if (sock < 0) return 1;
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, sock})
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

  Direction up(STDIN_FILENO, sock);
  Direction down(sock, STDOUT_FILENO);
  Direction* const both[] = {&up, &down};
  std::vector<unsigned char> buffer(kReadSize);
  for (;;) {
    Clock::time_point now = Clock::now();
    for (Direction* d : both) Flush(*d, now);
    if (up.done && down.done) break;
    now = Clock::now();
    pollfd fds[4];
    bool waiting = false;
    Clock::time_point next{};
    for (int i = 0; i < 2; ++i) {
      Direction& d = *both[i];
      fds[2 * i] = {d.Reading() ? d.in : -1, POLLIN, 0};
      fds[2 * i + 1] = {d.Writing() ? d.out : -1, POLLOUT, 0};
      Clock::time_point t;
      if (NextDue(d, &t) && (!waiting || t < next)) next = t, waiting = true;
    }
    timespec timeout{};
    if (waiting) {
      const auto ns = std::max<long long>(
          0, std::chrono::duration_cast<std::chrono::nanoseconds>(next - now).count());
      timeout.tv_sec = static_cast<time_t>(ns / 1000000000);
      timeout.tv_nsec = static_cast<long>(ns % 1000000000);
    }
    if (ppoll(fds, 4, waiting ? &timeout : nullptr, nullptr) < 0 && errno != EINTR) {
      std::perror("delayline: poll");
      return 1;
    }
    for (int i = 0; i < 2; ++i)
      if (fds[2 * i].fd >= 0 && fds[2 * i].revents != 0) Read(*both[i], delay, buffer);
  }
  close(sock);
  return 0;
}
