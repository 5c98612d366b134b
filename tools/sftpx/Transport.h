#pragma once
// The byte stream to the server: a child process (ssh, or a local server program) whose
// standard input and output are one end of a socketpair, as OpenSSH's sftp connects them.
#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

namespace sftpx {

class Transport {
public:
  Transport() = default;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;
  ~Transport();

  // Runs argv (looked up in PATH) with stdin and stdout on the socket; stderr stays ours. The
  // child ignores SIGINT, so that ^C interrupts a transfer and not the connection. With
  // own_group it runs in a process group of its own, which the terminal's ^C does not reach
  // even once the program sets a handler of its own (ssh's channels on a shared connection
  // do); such a child cannot ask at the terminal.
  bool Start(const std::vector<std::string>& argv, std::string* error, bool own_group = false);

  // The bytes per second that all transports together read, and write; 0 for no limit.
  static void SetRateLimit(unsigned long long bytes_per_second);

  int fd() const { return fd_; }
  // Appends to the output queue; never blocks. A long queue is pushed on at once.
  void Queue(const unsigned char* data, size_t length);
  bool HasOutput() const { return queued_ != 0; }
  // Writes what the socket takes now. False when the peer has stopped reading; what it takes
  // no longer is dropped, and what it sent before stays to be read.
  bool Flush();
  // One read of up to length bytes: the count, 0 at end of stream, -1 when nothing is there
  // yet, -2 on an error.
  long Read(unsigned char* buffer, size_t length);
  // What Read has brought in so far, and whether it met the end of the stream (or a reset): a
  // start that fails tells a server that ended from one that sent something else than SFTP.
  unsigned long long bytes_read() const { return bytes_read_; }
  bool at_end() const { return at_end_; }

  // Closes the socket: the child sees the end of its input.
  void Close();
  // Closes the socket and waits for the child; its exit status, or -1.
  int Finish();

private:
  int fd_ = -1;
  pid_t pid_ = -1;
  // What waits to be written, in chunks that leave whole: a written chunk is dropped, never
  // moved, however long the queue (a wide upload window keeps many MiB waiting). Small packets
  // share a chunk; front_pos_ bytes of the first chunk are written.
  std::deque<std::vector<unsigned char>> out_;
  size_t front_pos_ = 0;
  size_t queued_ = 0;
  unsigned long long bytes_read_ = 0;
  bool at_end_ = false;
};

}  // namespace sftpx
