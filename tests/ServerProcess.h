#pragma once
// A real SFTP server (sftp-server, gesftpserver) as a child on a socketpair, for the tests that
// drive the engine against one. POSIX only.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "SftpSubsystem.h"

// The listener queues the engine's packets; Pump moves bytes both ways until a condition holds.
// Derived hosts override OnSftpEvent, and OutputData calling this one.
class ServerProcess : public CSftpSubsystemListener {
public:
  std::function<unsigned char(CSftpSubsystemEvent*)> on_event = [](CSftpSubsystemEvent*) {
    return static_cast<unsigned char>(1);
  };

  ServerProcess() = default;
  explicit ServerProcess(const char* program, const std::string& dir = "") { Start(program, dir); }
  // The server starts in dir when one is given, as it would in the user's home.
  bool Start(const char* program, const std::string& dir = "") {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(sv[1], 0);
      dup2(sv[1], 1);
      close(sv[0]);
      close(sv[1]);
      if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);
      execl(program, program, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(sv[1]);
    fd_ = sv[0];
    return Started();
  }
  ~ServerProcess() {
    if (fd_ >= 0) close(fd_);  // the server exits at the end of its input
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  bool Started() const { return pid_ > 0 && fd_ >= 0; }

  void OutputData(const unsigned char* d, unsigned int n) override {
    out_.append(reinterpret_cast<const char*>(d), n);
  }
  unsigned char OnSftpEvent(CSftpSubsystemEvent* e) override { return on_event(e); }

  // False when the server went away, the exchange failed or 60 s passed.
  bool Pump(CSftpSubsystem& engine, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string in(256 * 1024, '\0');
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd p{fd_, static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0};
      if (poll(&p, 1, 1000) < 0) return false;
      if (p.revents & POLLOUT) {
        const ssize_t n = send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        out_.erase(0, static_cast<size_t>(n));
      }
      if (p.revents & (POLLIN | POLLHUP)) {
        const ssize_t n = read(fd_, in.data(), in.size());
        if (n <= 0) return false;
        if (!engine.InputData(reinterpret_cast<const unsigned char*>(in.data()),
                              static_cast<unsigned>(n)))
          return false;
      }
    }
    return true;
  }

private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string out_;
};
