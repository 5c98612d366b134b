#include "Transfers.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sys/ioctl.h>
#include <unistd.h>

#include "Channels.h"
#include "Paths.h"

namespace sftpx {

namespace {
using Clock = std::chrono::steady_clock;

// The ranges of a split transfer are at least this long: below it a channel costs more than
// it brings.
constexpr unsigned long long kMinRange = 1 << 20;
// What each channel of a split keeps in flight at least.
constexpr unsigned kLeastSplitRequests = 8;
// Ranges of one split transfer per channel at most: each further one halves what is left.
constexpr size_t kPartsPerChannel = 16;

// The split rule. One SSH channel has at most its window in flight: OpenSSH's session window,
// 64 packets of 32 KiB, so that a channel held by it moves this much per round trip.
constexpr double kSshWindow = 2 << 20;
// What one SSH connection carries at most (its ssh and sshd each on one core; measured over
// aes128-gcm at 0 ms); more channels than it takes windows per round trip to reach it bring
// nothing.
constexpr double kConnectionRate = 600e6;
// At most this many by default. OpenSSH's sshd takes 10 sessions on one connection
// (MaxSessions); those it refuses take no range.
constexpr unsigned kMostChannels = 16;
// The first range counts as held by its window when it moves this share of a window per round
// trip, timed over this many round trips from its first byte. Its bytes come in bursts of a
// window a round trip: over 2, a burst missed made a put at 20 ms held by its window look free.
constexpr double kHeldShare = 0.6;
constexpr unsigned kTimedRoundTrips = 4;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The channels a file is split over by default: as many as it takes windows per round trip to
// carry what the connection can; 1 where one channel's window already covers it.
unsigned ChannelsFor(Clock::duration round_trip) {
  const double windows = std::ceil(kConnectionRate * Seconds(round_trip) / kSshWindow);
  return static_cast<unsigned>(std::clamp(windows, 1.0, double(kMostChannels)));
}

// The channels of those started that a file takes once its first range moved `rate` bytes a
// second alone: 1 unless that range was held by its window (a machine bound by its CPU, or a
// link by its bandwidth, gains nothing from more), else what that rate calls for.
unsigned ChannelsAt(double rate, Clock::duration round_trip, unsigned started) {
  if (rate <= 0 || rate * Seconds(round_trip) < kHeldShare * kSshWindow) return 1;
  return static_cast<unsigned>(std::clamp(std::ceil(kConnectionRate / rate), 1.0, double(started)));
}

unsigned TerminalWidth() {
  winsize ws{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 20) return ws.ws_col;
  return 80;
}

bool Failed(const Transfer& t) { return t.progress.finished && t.outcome.failed(); }

// What a transfer may have in flight in sftpx's memory: an upload's WRITEs, up to what is left
// of its file (all of it when unknown); a download's blocks go to the file as they come.
unsigned long long InFlight(const Transfer& t) {
  if (t.direction == Transfer::kGet) return 0;
  const unsigned long long left = t.size > t.offset ? t.size - t.offset : 0;
  return t.size_known ? std::min(left, kUploadInFlight) : kUploadInFlight;
}
}  // namespace

void Transfers::Run(std::vector<Transfer>& transfers, unsigned channels,
                    unsigned long long split_from) {
  if (transfers.empty()) return;
  // A file in ranges: one that is alone, binary, of a known size, with a range of at least
  // kMinRange for each channel; a put -p sets the time at its close, which a later range's
  // writes would change.
  Transfer& first = transfers.front();
  const unsigned long long end = first.bounded ? first.end : first.size;
  const unsigned long long left = end > first.offset ? end - first.offset : 0;
  const bool chosen = channels == 0;
  if (chosen) channels = ChannelsFor(session_.round_trip());
  channels = static_cast<unsigned>(std::min<unsigned long long>(channels, left / kMinRange));
  std::vector<TransferChannel*> sessions = {&session_};
  std::string error;
  if (transfers.size() == 1 && channels > 1 && !first.text && first.size_known &&
      first.size >= split_from && first.file_time == 0 && options_.more_channels) {
    if (!options_.more_channels(channels - 1, &sessions, &error)) {
      report_.Warning(error + "; the file goes over one channel");
      sessions.clear();
    }
    sessions.insert(sessions.begin(), &session_);
  }
  if (sessions.size() > 1) return Split(first, sessions, chosen);
  // Each file holds a handle while it moves.
  unsigned parallel = options_.parallel;
  if (session_.max_open_handles() > 0)
    parallel = static_cast<unsigned>(
        std::min<unsigned long long>(parallel, session_.max_open_handles()));
  std::vector<Job> jobs;
  jobs.reserve(transfers.size());
  for (size_t i = 0; i < transfers.size(); ++i) jobs.push_back({&session_, &transfers[i], i});
  Loop(jobs, std::max(parallel, 1u), Progress(transfers, false));
}

void Transfers::Loop(std::vector<Job>& jobs, unsigned parallel,
                     const std::function<void(bool final)>& progress,
                     const std::vector<TransferChannel*>& also,
                     const std::function<bool()>& plan) {
  std::vector<TransferChannel*> sessions = also;
  for (const Job& j : jobs)
    if (std::find(sessions.begin(), sessions.end(), j.channel) == sessions.end())
      sessions.push_back(j.channel);
  for (TransferChannel* s : sessions) s->StartWaiting();
  std::set<size_t> failed_groups;  // the plan's jobs join groups there already
  bool any_failed = false;
  std::vector<pollfd> fds;
  std::vector<TransferChannel*> polled;
  size_t next = 0;
  bool cancelled = false;
  // After an interrupt the server has this long to answer; one that has stalled is given up.
  Clock::time_point give_up;
  for (;;) {
    if (g_interrupted && !cancelled) {
      cancelled = true;
      give_up = Clock::now() + std::chrono::seconds(3);
      for (TransferChannel* s : sessions) s->Interrupt();
      for (; next < jobs.size(); ++next) {
        Transfer& t = *jobs[next].transfer;
        if (t.progress.finished) continue;
        t.progress.finished = true;
        t.outcome.interrupted = true;
        t.outcome.result = SFTP_RESULT_FAILURE;
      }
    }
    for (TransferChannel* s : sessions) s->CheckAlive();
    // The first failure in a group stops the jobs after it; those before it go on, so that a
    // file in ranges is whole up to the failure.
    for (size_t i = 0; i < jobs.size(); ++i) {
      const Job& j = jobs[i];
      if (failed_groups.count(j.group) != 0 || !Failed(*j.transfer) ||
          (plan && j.transfer->outcome.stalled))
        continue;
      failed_groups.insert(j.group);
      any_failed = true;
      for (const Job& k : jobs) {
        Transfer& t = *k.transfer;
        if (k.group != j.group || t.progress.finished || t.offset <= j.transfer->offset) continue;
        if (t.progress.handle != nullptr) {
          k.channel->Cancel(t);
        } else {
          t.progress.finished = true;
          t.outcome.result = SFTP_RESULT_FAILURE;
        }
      }
    }
    const bool planning = plan && !cancelled && !any_failed && plan();
    // What the running uploads of each channel may have in flight: another starts beside them
    // only while it fits in kUploadInFlight with them.
    std::map<const TransferChannel*, unsigned long long> held;
    for (size_t i = 0; i < next; ++i)
      if (!jobs[i].transfer->progress.finished) held[jobs[i].channel] += InFlight(*jobs[i].transfer);
    // The jobs start in their order.
    while (!cancelled && next < jobs.size()) {
      const Job& j = jobs[next];
      Transfer& t = *j.transfer;
      if (t.progress.finished) {
        ++next;
      } else if (!j.channel->alive()) {
        t.progress.finished = true;
        t.outcome.result = kConnectionLost;
        ++next;
      } else if (j.channel->active() == 0 ||
                 (j.channel->active() < parallel &&
                  held[j.channel] + InFlight(t) <= kUploadInFlight)) {
        held[j.channel] += InFlight(t);
        j.channel->StartTransfer(t);
        ++next;
      } else {
        break;
      }
    }
    bool active = false;
    for (TransferChannel* s : sessions) active = active || s->active() > 0;
    if (!active && next == jobs.size() && !planning) break;
    if (cancelled && Clock::now() > give_up) {
      for (TransferChannel* s : sessions)
        if (s->active() > 0) s->GiveUp("the server does not answer");
      continue;
    }
    fds.clear();
    polled.clear();
    for (TransferChannel* s : sessions) {
      if (!s->alive()) continue;
      fds.push_back(s->Prepare());
      polled.push_back(s);
    }
    if (poll(fds.data(), fds.size(), cancelled ? 100 : kInterruptLatencyMs) < 0) {
      if (errno != EINTR)  // SIGINT: the loop looks at g_interrupted
        for (TransferChannel* s : polled) s->GiveUp(std::string("poll: ") + std::strerror(errno));
    } else {
      for (size_t i = 0; i < polled.size(); ++i) polled[i]->Handle(fds[i].revents);
    }
    if (progress) progress(false);
  }
  if (progress) progress(true);
}

void Transfers::Split(Transfer& t, const std::vector<TransferChannel*>& sessions, bool measure) {
  const size_t n = sessions.size();
  const bool get = t.direction == Transfer::kGet;
  // The session's own channel starts on the whole file; each channel that is ready and idle
  // takes a range given back by a channel that stalled, or else the back half of what the
  // busiest range has not asked for yet, which that range stops short of. So a channel still
  // starting costs nothing, and they all end together.
  std::vector<Transfer> parts;
  // Parts are taken by address: room for the ranges taken and one given back per channel.
  const size_t most_taken = kPartsPerChannel * n;
  parts.reserve(most_taken + n);
  std::vector<Transfer*> given_back;  // ranges no channel has taken yet
  std::vector<Job> jobs;
  const auto take = [&](TransferChannel* s, Transfer& part) {
    part.outcome = {};
    jobs.push_back({s, &part, 0});
  };
  const auto range = [&](unsigned long long from, const Transfer& like) -> Transfer& {
    parts.push_back(t);
    Transfer& part = parts.back();
    part.part = true;
    part.announce = parts.size() == 1 && t.announce;  // one line for the file
    part.offset = from;
    part.bounded = like.bounded;
    part.end = like.end;
    return part;
  };
  // A download counts a channel's ranges once it has seen the file the split was planned for:
  // a server behind it that serves other bytes would leave a mixed copy. Its STAT goes out
  // when it is first ready; one whose STAT fails takes no range.
  struct Probe {
    RemoteCall call{SFTP_ACTION_STAT};
    bool sent = false;
  };
  std::vector<Probe> probes(n);
  std::string other_file;  // what a channel saw that differs
  const auto seen = [&](size_t i) {
    Probe& probe = probes[i];
    if (!get || i == 0) return true;
    if (!probe.sent) {
      probe.sent = true;
      sessions[i]->StartStat(probe.call, t.remote);
    }
    if (!probe.call.done || !probe.call.outcome.ok()) return false;
    const RemoteEntry& e = probe.call.entry;
    if (SameFile(e, t)) return true;
    if (other_file.empty())
      other_file = "another channel sees another file: " +
                   ((e.fields & SFTP_FIELD_SIZE) ? std::to_string(e.size) : "unknown") +
                   " bytes, modified at " + std::to_string(e.mtime) + ", where " +
                   std::to_string(t.size) + " bytes, modified at " +
                   std::to_string(t.source.mtime) + ", were planned";
    return false;
  };
  // The channels share the window: one SSH connection carries them all, and each request in
  // flight past what the connection takes waits in memory here.
  const unsigned block_size = session_.block_size(), requests = session_.requests();
  const unsigned share = std::max<unsigned>(kLeastSplitRequests, requests / n);
  if (requests > 0)
    for (TransferChannel* s : sessions) s->SetTransferWindow(block_size, share);
  // What a download may have asked for beyond what arrived: its whole window.
  const unsigned long long block = block_size > 0 ? block_size : 32768;
  const unsigned long long ahead = get ? (requests > 0 ? share : 31) * block : 0;
  // The channels that may take ranges: with measure, the first range's alone until it has been
  // timed over a few round trips from its first byte (its open left out), then those its rate
  // calls for. The others stay idle, for a later file.
  size_t usable = measure ? 1 : n;
  bool timed = !measure;
  Clock::time_point first_at;
  unsigned long long first_done = 0;
  const auto time_first = [&] {
    if (timed || parts.empty()) return;
    const Transfer& p = parts[0];
    const Clock::time_point now = options_.now();
    if (first_done == 0) {  // until its first byte
      first_at = now;
      first_done = p.progress.done;
      return;
    }
    const Clock::duration round_trip = session_.round_trip();
    if (now - first_at < kTimedRoundTrips * round_trip && !p.progress.finished) return;
    timed = true;
    const double seconds = Seconds(now - first_at);
    const double rate = seconds > 0 ? double(p.progress.done - first_done) / seconds : 0;
    usable = ChannelsAt(rate, round_trip, static_cast<unsigned>(n));
  };
  const auto plan = [&] {
    const bool starting = std::any_of(sessions.begin(), sessions.end(),
                                      [](const TransferChannel* s) { return s->connecting(); });
    if (parts.empty()) {
      // Some servers stall when a channel opens beside one that is uploading: an upload
      // waits for its channels' version exchanges.
      if (!get && starting) return true;
      take(sessions[0], range(t.offset, t));
    }
    // A range whose channel stalled goes back to the others from what arrived of it (an
    // upload's acknowledgements tell no offsets: from its start). A first range of an upload
    // would empty the file again: it fails.
    for (const Job& j : jobs) {
      Transfer& p = *j.transfer;
      if (!p.progress.finished || !p.outcome.stalled) continue;
      p.outcome.stalled = false;
      const unsigned long long from = get ? p.offset + p.progress.done : p.offset;
      if ((from == 0 && !get) || parts.size() == parts.capacity()) continue;
      Transfer& rest = range(from, p);
      rest.outcome.Because(TransferOutcome::kMessage, p.outcome.text);  // if no channel takes it
      given_back.push_back(&rest);
      p.outcome.result = SFTP_RESULT_OK;
      p.outcome.text.clear();
      p.bounded = true;
      p.end = from;
      p.progress.done = from - p.offset;
    }
    // A range given back goes to any channel, whatever the timing said: its own has stalled.
    if (!given_back.empty()) {
      timed = true;
      usable = n;
    }
    if (!other_file.empty()) return false;
    time_first();
    for (size_t i = 0; i < usable; ++i) {
      TransferChannel* s = sessions[i];
      if (!s->ready() || s->active() > 0 || !seen(i)) {
        if (other_file.empty()) continue;
        // Nothing of the file may count: every range ends.
        for (const Job& j : jobs) j.channel->Cancel(*j.transfer);
        return false;
      }
      if (!given_back.empty()) {
        take(s, *given_back.back());
        given_back.pop_back();
        continue;
      }
      // An upload past the start opens the file as it stands: the first range creates it.
      if ((!get && !parts[0].progress.opened) || parts.size() >= most_taken) continue;
      Job* victim = nullptr;
      unsigned long long from = 0, left = 0;
      for (Job& j : jobs) {
        const Transfer& p = *j.transfer;
        if (p.progress.finished || p.progress.handle == nullptr) continue;
        const unsigned long long stop = p.bounded ? p.end : t.size;
        const unsigned long long asked =
            p.offset + (get ? p.progress.done + ahead : p.progress.sent);
        if (stop > asked && stop - asked > left) {
          victim = &j;
          from = asked;
          left = stop - asked;
        }
      }
      if (victim == nullptr || left / 2 < kMinRange) break;
      Transfer& p = *victim->transfer;
      const unsigned long long offset = from + left / 2 / block * block;  // whole blocks
      Transfer rest = p;  // its bounds, before they are lowered
      if (!victim->channel->Shorten(p, offset)) break;
      take(s, range(offset, rest));
    }
    return !given_back.empty() && starting;
  };
  Loop(jobs, 1, Progress(parts, true), sessions, plan);
  if (requests > 0)
    for (TransferChannel* s : sessions) s->SetTransferWindow(block_size, requests);
  for (size_t i = 1; i < n; ++i) {
    sessions[i]->Forget(probes[i].call);
    // The default asks for channels the server need not grant (sshd takes 10 sessions on a
    // connection): one that took no range is no loss to it.
    const bool took = std::any_of(jobs.begin(), jobs.end(),
                                  [&](const Job& j) { return j.channel == sessions[i]; });
    const std::string why = Channels::Failure(*sessions[i]);
    if (!why.empty() && (took || !measure)) report_.Warning("another channel: " + why);
  }
  if (parts.empty()) {  // ^C while an upload waited for its channels: nothing was sent
    t.progress.finished = true;
    t.outcome.interrupted = true;
    t.outcome.result = SFTP_RESULT_FAILURE;
    return;
  }
  std::sort(parts.begin(), parts.end(),
            [](const Transfer& a, const Transfer& b) { return a.offset < b.offset; });
  // The first range that failed of itself tells the outcome; the copy holds the ranges up to
  // it and the part of it that arrived. Every range must reach the end it was planned to, the
  // last one the size the split was planned for.
  t.progress.finished = true;
  t.outcome.result = SFTP_RESULT_OK;
  unsigned long long prefix = t.offset;
  const Transfer* failed = nullptr;
  bool opened = false;  // a range has written to the local file
  for (Transfer& p : parts) {
    t.outcome.interrupted = t.outcome.interrupted || p.outcome.interrupted;
    opened = opened || p.progress.opened;
    if (failed != nullptr) continue;
    prefix = p.offset + p.progress.done;
    // A range that stops short of its end met the end of its source there: the remote file
    // for a download, the local one for an upload.
    const unsigned long long end = p.bounded ? p.end : t.size;
    if (!p.outcome.failed() && prefix < end) {
      if (get)
        p.outcome.Because(TransferOutcome::kMessage, "the remote file ended at " +
                                                         std::to_string(prefix) +
                                                         " bytes, before its planned size");
      else
        p.outcome.Because(TransferOutcome::kLocal, "the file became shorter while it was read");
    }
    if (p.outcome.failed()) failed = &p;
  }
  t.progress.done = prefix - t.offset;
  if (failed != nullptr) {
    const TransferOutcome& f = failed->outcome;
    t.outcome.result = f.result == SFTP_RESULT_OK ? SFTP_RESULT_FAILURE : f.result;
    t.outcome.source = f.source;
    t.outcome.text = f.text;
  }
  if (!other_file.empty()) {
    t.outcome.result = SFTP_RESULT_FAILURE;
    t.outcome.Because(TransferOutcome::kMessage, other_file);
  }
  // Cut by a lost connection with --retry, the ranges that arrived stay, told in pieces, for
  // the retry to fetch only the rest (a part of a file, such a rest, is cut at neither end).
  const bool keep = get && t.keep_pieces && t.outcome.result == kConnectionLost;
  if (keep)
    for (const Transfer& p : parts)
      if (p.progress.done > 0) t.pieces.push_back({p.offset, p.offset + p.progress.done});
  if (get && opened && !t.part) {
    // The ranges past the first failure are dropped, so that a later get -a goes on from a
    // copy without holes; a whole copy loses what an older, longer file had past its end.
    if (truncate(t.local.c_str(), static_cast<off_t>(keep ? t.size : prefix)) != 0)
      t.outcome.Because(TransferOutcome::kLocal, std::strerror(errno));
  }
  if (t.outcome.result == SFTP_RESULT_OK || t.outcome.local_failure() || t.outcome.interrupted)
    return;
  // The reason of the range, and what of the copy can be trusted: a download's ranges below
  // the failure arrived in order; of an upload's failed range nothing is known past its start.
  std::string why = !t.outcome.text.empty() ? t.outcome.text
                    : t.outcome.result == kConnectionLost ? "connection closed"
                                                  : ResultWhy({t.outcome.result, ""}, false);
  if (get) {
    why += "; " + std::to_string(prefix) + " of " + std::to_string(t.size) + " bytes copied";
    if (prefix > 0) why += "; the partial file is kept";
  } else {
    const unsigned long long whole = failed != nullptr ? failed->offset : prefix;
    why += "; the remote file is whole up to " + std::to_string(whole) +
           " bytes and has holes past it: put it again without -a";
  }
  t.outcome.Because(TransferOutcome::kMessage, why);
}

void Transfers::Announce(std::vector<Transfer>& transfers) {
  for (Transfer& t : transfers) {
    const bool open = t.progress.opened || (t.progress.finished && !t.outcome.failed());
    if (!t.announce || !open) continue;
    t.announce = false;
    const bool get = t.direction == Transfer::kGet;
    const std::string from = Printable(get ? t.remote : t.local);
    const std::string to = Printable(get ? t.local : t.remote);
    if (t.offset == 0)
      report_.Notice(std::string(get ? "Fetching " : "Uploading ") + from + " to " + to);
    else
      report_.Notice(std::string(get ? "Resuming " : "Resuming upload of ") + from + " to " + to);
  }
}

std::function<void(bool final)> Transfers::Progress(std::vector<Transfer>& transfers,
                                                    bool one_file) {
  const bool shown = options_.progress;
  const Clock::time_point start = Clock::now();
  return [this, &transfers, one_file, shown, start, last_draw = start](bool final) mutable {
    Announce(transfers);
    // Nothing to show of files that never opened: a get of a missing file draws no bar.
    const bool any_open = std::any_of(transfers.begin(), transfers.end(), [](const Transfer& t) {
      return t.progress.opened || (t.progress.finished && !t.outcome.failed());
    });
    if (!shown || !any_open) return;
    const Clock::time_point now = Clock::now();
    if (!final && now - last_draw < std::chrono::milliseconds(200)) return;
    last_draw = now;
    ProgressState state;
    state.total_known = true;
    size_t ended = 0;
    unsigned long long moved = 0;
    const Transfer* current = nullptr;
    // A resumed file counts whole: the part that was there already is done.
    if (one_file) {
      state.done = state.total = transfers.front().offset;
    }
    for (const Transfer& t : transfers) {
      moved += t.progress.done;
      state.done += t.progress.done + (one_file ? 0 : t.offset);
      const unsigned long long end = t.bounded ? t.end : t.size;
      if (t.size_known)
        state.total += one_file ? (end > t.offset ? end - t.offset : 0) : end;
      else
        state.total_known = false;
      if (t.progress.finished) ++ended;
      if (t.progress.handle != nullptr && !t.progress.finished) current = &t;
    }
    const Transfer& named = current ? *current : transfers.back();
    state.label = Printable(BaseName(named.direction == Transfer::kGet ? named.remote : named.local));
    if (transfers.size() > 1 && !one_file && final)
      state.label = std::to_string(transfers.size()) + " files";
    else if (transfers.size() > 1 && !one_file)
      state.label = std::to_string(ended) + "/" + std::to_string(transfers.size()) + " " + state.label;
    state.elapsed = std::chrono::duration<double>(now - start).count();
    state.rate = state.elapsed > 0 ? double(moved) / state.elapsed : 0;
    state.finished = final;
    std::fprintf(stderr, "\r%s%s", sftpx::ProgressLine(state, TerminalWidth() - 1).c_str(),
                 final ? "\n" : "");
    std::fflush(stderr);
  };
}

}  // namespace sftpx
