#include "Retry.h"

#include <algorithm>
#include <thread>

namespace sftpx {

Reconnector::Reconnector(Session& session, std::vector<std::string> argv, unsigned ask_version,
                         RetryOptions options, std::function<void()> before)
    : session_(session),
      argv_(std::move(argv)),
      ask_version_(ask_version),
      options_(options),
      before_(std::move(before)) {}

Reconnector::~Reconnector() {
  // The session must not outlive its transport on a reconnect's; it has ended by now.
  if (transport_) transport_->Finish();
}

bool Reconnector::Reconnect(std::string* why) {
  using Clock = std::chrono::steady_clock;
  while (used_ < options_.limit) {
    // 1 s, 2 s, 4 s ... up to the longest pause; ^C ends the wait and the retries.
    const auto pause = std::min(options_.longest_pause, options_.first_pause * (1u << std::min(used_, 16u)));
    const Clock::time_point until = Clock::now() + pause;
    while (Clock::now() < until) {
      if (g_interrupted) {
        *why = "interrupted";
        return false;
      }
      std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(),
                                                              std::chrono::milliseconds(50)));
    }
    ++used_;
    if (session_.alive()) return true;  // another channel was lost: it starts when needed
    if (before_) before_();
    auto next = std::make_unique<Transport>();
    if (!next->Start(argv_, why)) continue;
    session_.Restart(*next);
    // The server that was lost is ended now that the session no longer reads it.
    if (transport_) transport_->Finish();
    transport_ = std::move(next);
    const Clock::time_point deadline = Clock::now() + options_.exchange_limit;
    const auto waiting = [&] {
      if (Clock::now() > deadline) session_.GiveUp("no answer from the server");
    };
    if (session_.Connect(ask_version_, why, waiting)) return true;
    if (session_.interrupted() || g_interrupted) return false;
  }
  if (why->empty()) *why = "no retry left";
  return false;
}

}  // namespace sftpx
