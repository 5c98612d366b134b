#include "Channels.h"

#include <algorithm>

namespace sftpx {

Channels::~Channels() { Drop(); }

void Channels::Drop() {
  // Every server sees the end of its input before any is waited for.
  for (Channel& c : channels_) {
    c.session.reset();
    c.transport->Close();
  }
  channels_.clear();
}

std::string Channels::Failure(const TransferChannel& session) {
  if (session.ready() || session.connecting()) return "";
  return session.lost_reason().empty() ? "the server did not start the SFTP protocol"
                                       : session.lost_reason();
}

void Channels::set_stall_limit(std::chrono::milliseconds limit) {
  stall_limit_ = limit;
  for (Channel& c : channels_) c.session->set_stall_limit(limit);
}

void Channels::Reap() {
  channels_.erase(std::remove_if(channels_.begin(), channels_.end(),
                                 [](const Channel& c) { return !Failure(*c.session).empty(); }),
                  channels_.end());
}

bool Channels::Start(unsigned count, std::string* error) {
  Reap();
  // The servers start side by side, and so do their version exchanges.
  while (channels_.size() < count) {
    Channel c;
    c.transport = std::make_unique<Transport>();
    // Out of the terminal's reach: a ^C is sftpx's to cancel the ranges with, and ssh's
    // channel clients would end on it.
    if (!c.transport->Start(argv_, error, true)) return false;
    c.session = std::make_unique<Session>(*c.transport);
    c.session->SetTransferWindow(window_.block_size, window_.requests);
    c.session->set_stall_limit(stall_limit_);
    c.session->StartConnect(ask_version_);
    channels_.push_back(std::move(c));
  }
  return true;
}

bool Channels::Get(unsigned count, std::vector<Session*>* out, std::string* error) {
  if (!Start(count, error)) return false;
  out->clear();
  for (unsigned i = 0; i < count; ++i) out->push_back(channels_[i].session.get());
  return true;
}

}  // namespace sftpx
