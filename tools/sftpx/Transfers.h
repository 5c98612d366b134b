#pragma once
// Runs what get and put planned: one poll loop over the channels that carry the transfers, a
// large file in ranges over several channels (ranges taken as channels become ready, a stalled
// channel's range given back), the first failed range cutting the file to the ranges before
// it, ^C, and the progress line. It reaches the channels only through TransferChannel.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "Reporter.h"
#include "Session.h"

namespace sftpx {

struct TransferOptions {
  bool progress = false;   // a progress line on standard error
  unsigned parallel = 64;  // files in flight when one command moves many
  // count channels beyond the session's in *out (some may still be in their version
  // exchange); false, with a message, when they cannot be had. None: no file is split.
  std::function<bool(unsigned count, std::vector<TransferChannel*>* out, std::string* error)>
      more_channels;
  // The clock that times a file's first range for the split rule.
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
};

class Transfers {
public:
  // report takes the "Fetching" lines and the warnings.
  Transfers(TransferChannel& session, Reporter& report, TransferOptions options)
      : session_(session), report_(report), options_(std::move(options)) {}

  // Runs the transfers until all have ended; each one's outcome is in it. A file alone,
  // binary, of a known size of at least split_from, and not put -p, goes in ranges over up to
  // `channels` channels, each with a range of at least 1 MiB; the others go over the session,
  // `parallel` at once. channels 0 leaves the number to the split rule: as many as the round
  // trip calls for, taken only once the first range shows one channel held by its window.
  void Run(std::vector<Transfer>& transfers, unsigned channels, unsigned long long split_from);
  void set_progress(bool shown) { options_.progress = shown; }

private:
  // One transfer on one channel. The jobs of one group are ranges of one file: the first
  // failure cancels those that lie after it in the file, and the ones before it go on, so that
  // the file is whole up to the failure.
  struct Job {
    TransferChannel* channel;
    Transfer* transfer;
    size_t group = 0;
  };
  // Runs the jobs in their order over their channels in one poll loop, at most `parallel` at
  // once on a channel, until all have ended. The channels of `also` are polled too (ones still
  // in their version exchange among them); `plan`, called before jobs are started on each turn
  // until a job fails or ^C, may add jobs, and returns true while it waits for a channel still
  // in its version exchange (the loop then goes on without jobs). A stalled transfer is the
  // plan's to give back: it fails only once the plan has cleared its stalled mark.
  static void Loop(std::vector<Job>& jobs, unsigned parallel,
                   const std::function<void(bool final)>& progress,
                   const std::vector<TransferChannel*>& also = {},
                   const std::function<bool()>& plan = {});
  // One file in ranges over the channels, the session's first; t holds the outcome as one
  // transfer. With measure, the first range runs alone until its rate tells how many of the
  // channels join it.
  void Split(Transfer& t, const std::vector<TransferChannel*>& channels, bool measure);
  // The progress line over transfers, each a file of its own unless one_file.
  // It also announces the files named on the command line as they open.
  std::function<void(bool final)> Progress(std::vector<Transfer>& transfers, bool one_file);
  // "Fetching a to b" for each transfer to announce whose remote file is open.
  void Announce(std::vector<Transfer>& transfers);

  TransferChannel& session_;
  Reporter& report_;
  TransferOptions options_;
};

}  // namespace sftpx
