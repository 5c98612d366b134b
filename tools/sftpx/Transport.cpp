#include "Transport.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace sftpx {

namespace {
// Large buffers let the server run ahead of us by a whole window of replies (31 blocks of
// 32 KiB per transfer) without waiting for each read.
constexpr int kSocketBuffer = 4 << 20;
// Past this, the queue is pushed from Queue itself, so that it stays small during an upload.
constexpr size_t kEagerFlush = 1 << 20;
constexpr size_t kDirectWrite = 16 << 10;

// -l: a bucket of bytes for each direction, filled at the rate and holding an eighth of a
// second's worth; a read or write takes what the bucket holds, after a sleep when it is empty.
using Clock = std::chrono::steady_clock;
struct Bucket {
  double tokens = 0;
  Clock::time_point filled = Clock::now();

  size_t Take(size_t want) {
    if (rate == 0) return want;
    const double most = std::max(rate / 8, 1.0);
    for (int tries = 0; tries < 2; ++tries) {
      const Clock::time_point now = Clock::now();
      tokens = std::min(most, tokens + rate * std::chrono::duration<double>(now - filled).count());
      filled = now;
      if (tokens >= 1) break;
      // Short sleeps: ^C ends one early, and the caller's loop goes on.
      const double wait = std::min((1 - tokens) / rate, 0.1);
      timespec ts{0, static_cast<long>(wait * 1e9)};
      nanosleep(&ts, nullptr);
    }
    return std::min(want, static_cast<size_t>(tokens));
  }
  void Spend(ssize_t n) {
    if (rate != 0 && n > 0) tokens -= static_cast<double>(n);
  }
  static double rate;
};
double Bucket::rate = 0;
Bucket in_bucket, out_bucket;
}  // namespace

void Transport::SetRateLimit(unsigned long long bytes_per_second) {
  Bucket::rate = static_cast<double>(bytes_per_second);
}

Transport::~Transport() { Finish(); }

bool Transport::Start(const std::vector<std::string>& argv, std::string* error, bool own_group) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
    *error = std::string("socketpair: ") + std::strerror(errno);
    return false;
  }
  for (int s : sv) {
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
  }
  // A pipe that closes on a successful exec reports a failed exec to the parent.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    close(sv[0]);
    close(sv[1]);
    return false;
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    for (int f : {sv[0], sv[1], report[0], report[1]}) close(f);
    return false;
  }
  if (pid == 0) {
    close(sv[0]);
    close(report[0]);
    if (dup2(sv[1], STDIN_FILENO) < 0 || dup2(sv[1], STDOUT_FILENO) < 0) _exit(127);
    if (sv[1] > STDOUT_FILENO) close(sv[1]);
    if (own_group) setpgid(0, 0);
    signal(SIGINT, SIG_IGN);
    signal(SIGPIPE, SIG_DFL);
    execvp(args[0], args.data());
    const int e = errno;
    (void)!write(report[1], &e, sizeof e);
    _exit(127);
  }
  close(sv[1]);
  close(report[1]);
  int child_errno = 0;
  ssize_t n;
  do n = read(report[0], &child_errno, sizeof child_errno);
  while (n < 0 && errno == EINTR);
  close(report[0]);
  fd_ = sv[0];
  pid_ = pid;
  if (n > 0) {
    *error = argv[0] + ": " + std::strerror(child_errno);
    Finish();
    return false;
  }
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  fcntl(fd_, F_SETFD, FD_CLOEXEC);
  return true;
}

void Transport::Queue(const unsigned char* data, size_t length) {
  // A large packet (an upload's WRITE) goes straight to the socket when nothing waits before
  // it; small ones (READ requests) gather in the queue and leave together.
  if (queued_ == 0 && length >= kDirectWrite && Bucket::rate == 0) {
    ssize_t n;
    do n = send(fd_, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n > 0) {
      data += n;
      length -= static_cast<size_t>(n);
    }
    if (length == 0) return;
  }
  if (out_.empty() || length >= kDirectWrite || out_.back().size() >= kDirectWrite)
    out_.emplace_back();
  out_.back().insert(out_.back().end(), data, data + length);
  queued_ += length;
  if (queued_ >= kEagerFlush) Flush();
}

bool Transport::Flush() {
  while (!out_.empty()) {
    const std::vector<unsigned char>& chunk = out_.front();
    const size_t allowed = out_bucket.Take(chunk.size() - front_pos_);
    if (allowed == 0) break;
    const ssize_t n = send(fd_, chunk.data() + front_pos_, allowed, MSG_NOSIGNAL);
    out_bucket.Spend(n);
    if (n > 0) {
      front_pos_ += static_cast<size_t>(n);
      queued_ -= static_cast<size_t>(n);
      if (front_pos_ == chunk.size()) {
        out_.pop_front();
        front_pos_ = 0;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    out_.clear();
    front_pos_ = 0;
    queued_ = 0;
    return false;
  }
  return true;
}

long Transport::Read(unsigned char* buffer, size_t length) {
  const size_t allowed = in_bucket.Take(length);
  if (allowed == 0) return -1;
  for (;;) {
    const ssize_t n = read(fd_, buffer, allowed);
    in_bucket.Spend(n);
    if (n >= 0) {
      bytes_read_ += static_cast<unsigned long long>(n);
      at_end_ = at_end_ || n == 0;
      return static_cast<long>(n);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
    // A peer that closes with our bytes unread resets the socket: it has ended all the same.
    at_end_ = at_end_ || errno == ECONNRESET;
    return -2;
  }
}

void Transport::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

int Transport::Finish() {
  Close();
  if (pid_ < 0) return -1;
  // A server ends at the end of its input; one that does not within a second is ended.
  int status = 0;
  pid_t r = 0;
  for (int wait = 0; r == 0; ++wait) {
    r = waitpid(pid_, &status, WNOHANG);
    if (r < 0 && errno == EINTR) r = 0;
    if (r != 0) break;
    if (wait == 100) kill(pid_, SIGTERM);
    if (wait == 200) kill(pid_, SIGKILL);
    usleep(10000);
  }
  pid_ = -1;
  if (r < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace sftpx
