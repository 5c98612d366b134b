#pragma once
// --retry: a session whose connection was lost starts again on a new server process, after a
// pause that doubles from one attempt to the next. The commands that move files then go on
// from where the cut left them (see Shell).
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Session.h"
#include "Transport.h"

namespace sftpx {

struct RetryOptions {
  unsigned limit = 0;  // reconnects each command may make; 0: none
  std::chrono::milliseconds first_pause{1000};
  std::chrono::milliseconds longest_pause{30000};
  std::chrono::milliseconds exchange_limit{60000};  // a reconnect that takes longer fails
};

class Reconnector {
public:
  // argv starts a server as the first connection did; before, when given, runs before each
  // start (ssh's control socket of the lost connection goes there).
  Reconnector(Session& session, std::vector<std::string> argv, unsigned ask_version,
              RetryOptions options, std::function<void()> before = {});
  ~Reconnector();
  Reconnector(const Reconnector&) = delete;
  Reconnector& operator=(const Reconnector&) = delete;

  // A command starts: it has the whole limit again.
  void NewCommand() { used_ = 0; }
  unsigned used() const { return used_; }
  unsigned limit() const { return options_.limit; }
  // Every retry of the command was spent.
  bool exhausted() const { return options_.limit > 0 && used_ >= options_.limit; }

  // Connects again while retries are left, each attempt counting (a session that is still
  // alive, another channel having been lost, spends one and keeps its connection); false, with
  // why, when none is left, every one failed, or ^C came during a pause.
  bool Reconnect(std::string* why);

private:
  Session& session_;
  std::vector<std::string> argv_;
  unsigned ask_version_;
  RetryOptions options_;
  std::function<void()> before_;
  unsigned used_ = 0;
  std::unique_ptr<Transport> transport_;  // the current one, once a reconnect made it
};

}  // namespace sftpx
