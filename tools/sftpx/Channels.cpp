#include "Channels.h"

#include <algorithm>

namespace sftpx {

Channels::~Channels() {
  // Every server sees the end of its input before any is waited for.
  for (Channel& c : channels_) {
    c.session.reset();
    c.transport->Close();
  }
}

bool Channels::Get(unsigned count, std::vector<Session*>* out, std::string* error) {
  channels_.erase(std::remove_if(channels_.begin(), channels_.end(),
                                 [](const Channel& c) { return !c.session->alive(); }),
                  channels_.end());
  // The servers start side by side, and so do their version exchanges.
  std::vector<Channel> fresh;
  std::vector<Session*> sessions;
  while (channels_.size() + fresh.size() < count) {
    Channel c;
    c.transport = std::make_unique<Transport>();
    if (!c.transport->Start(argv_, error)) return false;
    c.session = std::make_unique<Session>(*c.transport);
    c.session->SetTransferWindow(window_.block_size, window_.requests);
    sessions.push_back(c.session.get());
    fresh.push_back(std::move(c));
  }
  if (!Session::ConnectAll(sessions, ask_version_, error)) {
    *error = "another channel: " + *error;
    return false;
  }
  for (Channel& c : fresh) channels_.push_back(std::move(c));
  out->clear();
  for (unsigned i = 0; i < count; ++i) out->push_back(channels_[i].session.get());
  return true;
}

}  // namespace sftpx
