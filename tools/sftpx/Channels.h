#pragma once
// The channels beyond the session's own, for a file split into ranges: each one a server
// process of its own (ssh through the first one's shared connection, or the local program),
// with a session on it, started when a transfer first needs them (or at once, for -n) and kept
// for the next. Nothing waits for their version exchanges: a transfer's loop takes them in,
// and each channel joins the transfer once its exchange is done.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Session.h"
#include "Transport.h"

namespace sftpx {

struct WindowOptions {
  unsigned block_size = 0;  // 0 and 0: the protocol's window
  unsigned requests = 0;
};

class Channels {
public:
  // argv runs one more server; each session asks for ask_version and takes the window.
  Channels(std::vector<std::string> argv, unsigned ask_version, WindowOptions window)
      : argv_(std::move(argv)), ask_version_(ask_version), window_(window) {}
  ~Channels();
  Channels(const Channels&) = delete;
  Channels& operator=(const Channels&) = delete;

  // The stall limit of each session, those started later among them.
  void set_stall_limit(std::chrono::milliseconds limit);
  // Starts sessions up to count, replacing any that has ended or failed its exchange. False,
  // with a message, when a server cannot be started.
  bool Start(unsigned count, std::string* error);
  // Ends every session: they rode on a connection that was lost. Start makes new ones.
  void Drop();
  // count sessions in *out, started as needed; some may still be in their version exchange.
  bool Get(unsigned count, std::vector<Session*>* out, std::string* error);
  // Drops the sessions that have ended or failed their exchange, and waits for their servers,
  // so that none is left a zombie; the next Start replaces them.
  void Reap();
  // Why a session of this set ended before its exchange was done; "" for the others.
  static std::string Failure(const TransferChannel& session);

private:
  struct Channel {
    std::unique_ptr<Transport> transport;
    std::unique_ptr<Session> session;  // ends before its transport
  };
  std::vector<std::string> argv_;
  unsigned ask_version_;
  WindowOptions window_;
  std::chrono::milliseconds stall_limit_{60000};
  std::vector<Channel> channels_;
};

}  // namespace sftpx
