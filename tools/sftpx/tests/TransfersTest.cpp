// The split of one large file over several channels, through fake channels that share one
// in-memory remote file: which channel takes which range and when, and what the copy holds
// after a failed range, a channel that never becomes ready, a stalled one and ^C.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "Transfers.h"

namespace sftpx {
namespace {

constexpr unsigned long long kSize = 8 << 20;
constexpr unsigned long long kMtime = 1700000000;
// What a channel moves of each of its transfers per turn: below the window a download has out,
// so that a range is never cut below what it already moved.
constexpr unsigned long long kStep = 256 << 10;
constexpr unsigned long long kNever = ~0ull;

std::vector<unsigned char> Pattern(size_t size) {
  std::vector<unsigned char> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + i / 65536);
  return bytes;
}

std::vector<unsigned char> ReadFile(const std::string& path) {
  std::vector<unsigned char> bytes;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    int c;
    while ((c = std::fgetc(f)) != EOF) bytes.push_back(static_cast<unsigned char>(c));
    std::fclose(f);
  }
  return bytes;
}

// What the channels share: the remote file, and what they did to it.
struct Server {
  std::vector<unsigned char> remote;
  unsigned long long fail_at = kNever;  // the range that reaches this byte fails there
  std::function<void()> on_turn;        // before each turn of any channel
  unsigned long long moved = 0;         // bytes moved by all channels
  unsigned turn = 0;                    // turns of the first channel
  // The clock of the split rule, which each turn of the first channel moves on by tick.
  std::chrono::steady_clock::time_point clock;
  std::chrono::steady_clock::duration tick{};
  struct Start {
    int channel;
    unsigned long long offset;
    unsigned turn;
  };
  std::vector<Start> starts;
};

// A channel whose server moves kStep bytes of each running transfer per turn. Its poll always
// finds input (a pipe holding a byte), so the loop turns without waiting.
class FakeChannel : public TransferChannel {
public:
  FakeChannel(Server& server, int index) : server_(server), index_(index) {
    if (pipe(pipe_) == 0) (void)!write(pipe_[1], "x", 1);
  }
  ~FakeChannel() override {
    close(pipe_[0]);
    close(pipe_[1]);
  }

  int ready_after = 0;                    // turns in its version exchange; -1: it never ends
  int given_up_after = -1;                // turns in its exchange before its stall limit
  unsigned long long quiet_after = kNever;  // bytes it moves before its server goes quiet
  unsigned long long own_moved = 0;
  int cancelled = 0;
  int stats = 0;
  std::chrono::steady_clock::duration rtt{};

  bool alive() const override { return alive_; }
  bool connecting() const override { return alive_ && !exchanged(); }
  bool ready() const override { return alive_ && exchanged(); }
  const std::string& lost_reason() const override { return lost_; }
  unsigned block_size() const override { return 0; }
  unsigned requests() const override { return 0; }
  void SetTransferWindow(unsigned, unsigned) override {}
  unsigned long long max_open_handles() const override { return 0; }
  std::chrono::steady_clock::duration round_trip() const override { return rtt; }
  void StartStat(RemoteCall& call, const std::string&) override {
    ++stats;
    call.done = true;
    call.outcome = {};
    call.entry.fields = SFTP_FIELD_SIZE | SFTP_FIELD_MTIME;
    call.entry.size = server_.remote.size();
    call.entry.mtime = kMtime;
  }
  void Forget(RemoteCall&) override {}

  unsigned active() const override { return static_cast<unsigned>(running_.size()); }
  void StartTransfer(Transfer& t) override {
    server_.starts.push_back({index_, t.offset, server_.turn});
    t.progress.handle = &t;
    running_.push_back({&t, false});
  }
  bool Shorten(Transfer& t, unsigned long long end) override {
    if (Find(t) == nullptr) return false;
    t.bounded = true;
    t.end = end;
    return true;
  }
  void Cancel(Transfer& t) override {
    if (Running* r = Find(t)) {
      r->cancelled = true;
      ++cancelled;
    }
  }
  void Interrupt() override {
    for (Running& r : running_) {
      r.cancelled = true;
      r.transfer->outcome.interrupted = true;
      ++cancelled;
    }
  }
  void StartWaiting() override {}
  void CheckAlive() override {
    const bool stalled = quiet_ || (given_up_after >= 0 && connecting() &&
                                    turns_ >= static_cast<unsigned>(given_up_after));
    if (alive_ && stalled) {
      for (Running& r : running_) {
        r.transfer->outcome.stalled = true;
        r.transfer->outcome.Because(TransferOutcome::kServer, "no answer from the server for 1 s");
      }
      GiveUp("no answer from the server for 1 s");
    }
    if (alive_) return;
    for (Running& r : running_) {
      r.transfer->progress.finished = true;
      r.transfer->outcome.result = kConnectionLost;
    }
    running_.clear();
  }
  void GiveUp(const std::string& reason) override {
    if (!alive_) return;
    alive_ = false;
    lost_ = reason;
  }
  pollfd Prepare() override { return {pipe_[0], POLLIN, 0}; }
  void Handle(short) override {
    if (server_.on_turn) server_.on_turn();
    if (index_ == 0) {
      ++server_.turn;
      server_.clock += server_.tick;
    }
    // A loop that never ends fails the test instead of hanging it.
    if (++turns_ > 100000) return GiveUp("runaway");
    for (Running r : std::vector<Running>(running_)) {
      if (r.cancelled)
        End(*r.transfer, SFTP_RESULT_FAILURE, "Cancelled");
      else if (!quiet_)
        Move(*r.transfer);
    }
  }

private:
  struct Running {
    Transfer* transfer;
    bool cancelled;
  };
  bool exchanged() const {
    return ready_after >= 0 && turns_ >= static_cast<unsigned>(ready_after);
  }
  Running* Find(const Transfer& t) {
    for (Running& r : running_)
      if (r.transfer == &t) return &r;
    return nullptr;
  }
  void Move(Transfer& t) {
    const bool get = t.direction == Transfer::kGet;
    const unsigned long long stop = t.bounded ? t.end : t.size;
    const unsigned long long at = t.offset + (get ? t.progress.done : t.progress.sent);
    unsigned long long n = std::min(kStep, stop - at);
    const bool fails = at <= server_.fail_at && server_.fail_at < at + n;
    if (fails) n = server_.fail_at - at;
    if (own_moved + n >= quiet_after) {
      n = quiet_after - own_moved;
      quiet_ = true;
    }
    const int fd = get ? open(t.local.c_str(), O_WRONLY | O_CREAT, 0600)
                       : open(t.local.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    if (get) {
      ASSERT_EQ(pwrite(fd, server_.remote.data() + at, n, static_cast<off_t>(at)), ssize_t(n));
    } else {
      if (server_.remote.size() < at + n) server_.remote.resize(at + n);
      ASSERT_EQ(pread(fd, server_.remote.data() + at, n, static_cast<off_t>(at)), ssize_t(n));
      t.progress.sent += n;
    }
    close(fd);
    t.progress.opened = true;
    t.progress.done += n;
    own_moved += n;
    server_.moved += n;
    if (fails)
      End(t, SFTP_RESULT_FAILURE, "Failure");
    else if (at + n == stop && !quiet_)
      End(t, SFTP_RESULT_OK, "");
  }
  void End(Transfer& t, int result, const std::string& why) {
    t.progress.finished = true;
    t.outcome.result = result;
    if (result != SFTP_RESULT_OK) t.outcome.Because(TransferOutcome::kServer, why);
    running_.erase(std::find_if(running_.begin(), running_.end(),
                                [&](const Running& r) { return r.transfer == &t; }));
  }

  Server& server_;
  int index_;
  int pipe_[2] = {-1, -1};
  bool alive_ = true;
  bool quiet_ = false;
  std::string lost_;
  unsigned turns_ = 0;
  std::vector<Running> running_;
};

// A transfer's one outcome keeps the text that is told: a local failure before a whole
// message, a whole message before the server's reason, and the first local failure.
TEST(TransferOutcome, KeepsTheTextThatIsTold) {
  using S = TransferOutcome::Source;
  struct Case {
    std::vector<std::pair<S, std::string>> told;
    S source;
    std::string text;
  } cases[] = {
      {{{S::kServer, "Failure"}, {S::kLocal, "No space left on device"}},
       S::kLocal, "No space left on device"},
      {{{S::kLocal, "No space left on device"}, {S::kServer, "Failure"}},
       S::kLocal, "No space left on device"},
      {{{S::kLocal, "Input/output error"}, {S::kLocal, "Bad file descriptor"}},
       S::kLocal, "Input/output error"},
      {{{S::kServer, "no answer"}, {S::kMessage, "another file"}, {S::kServer, "Failure"}},
       S::kMessage, "another file"},
      {{{S::kServer, "Failure"}, {S::kServer, "Permission denied"}},
       S::kServer, "Permission denied"},
      {{{S::kMessage, ""}}, S::kServer, ""},
  };
  for (const Case& c : cases) {
    TransferOutcome o;
    for (const auto& [source, text] : c.told) o.Because(source, text);
    EXPECT_EQ(o.source, c.source) << c.text;
    EXPECT_EQ(o.text, c.text);
  }
}

// One file (of kSize unless told) over three fake channels, as get or put plans it.
struct SplitFixture : ::testing::Test {
  explicit SplitFixture(Transfer::Direction d, unsigned long long size = kSize)
      : direction(d), size(size) {
    char dir[] = "/tmp/sftpx-transfers-XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    local = dir_ + "/f";
    for (int i = 0; i < 3; ++i)
      fakes.push_back(std::make_unique<FakeChannel>(server, i));
    const std::vector<unsigned char> source = Pattern(size);
    if (get()) {
      server.remote = source;
    } else {
      FILE* f = std::fopen(local.c_str(), "wb");
      std::fwrite(source.data(), 1, source.size(), f);
      std::fclose(f);
    }
  }
  ~SplitFixture() override {
    std::remove(local.c_str());
    rmdir(dir_.c_str());
    g_interrupted = 0;
  }
  bool get() const { return direction == Transfer::kGet; }

  // The copy as it stands: the local file of a get, the remote one of a put.
  std::vector<unsigned char> Copy() const { return get() ? ReadFile(local) : server.remote; }

  // Over every channel, as -n asks; by_rule: over those the split rule calls for.
  Transfer Run(bool by_rule = false) {
    Transfer t;
    t.direction = direction;
    t.remote = "/f";
    t.local = local;
    t.size = size;
    t.size_known = true;
    t.source.fields = SFTP_FIELD_SIZE | SFTP_FIELD_MTIME;
    t.source.size = size;
    t.source.mtime = kMtime;
    std::vector<Transfer> transfers{t};
    Reporter quiet(true);
    TransferOptions options;
    options.more_channels = [this, by_rule](unsigned count, std::vector<TransferChannel*>* out,
                                            std::string*) {
      if (!by_rule) {
        EXPECT_EQ(count, fakes.size() - 1);
      }
      EXPECT_LT(count, fakes.size());
      more_asked = count;
      out->clear();
      for (size_t i = 1; i <= count && i < fakes.size(); ++i) out->push_back(fakes[i].get());
      return true;
    };
    options.now = [this] { return server.clock; };
    const unsigned channels = by_rule ? 0 : static_cast<unsigned>(fakes.size());
    Transfers(*fakes[0], quiet, options).Run(transfers, channels, 0);
    return transfers.front();
  }

  std::vector<int> ChannelsStarted() const {
    std::vector<int> channels;
    for (const Server::Start& s : server.starts) channels.push_back(s.channel);
    std::sort(channels.begin(), channels.end());
    channels.erase(std::unique(channels.begin(), channels.end()), channels.end());
    return channels;
  }

  const Transfer::Direction direction;
  const unsigned long long size;
  Server server;
  unsigned more_asked = 0;  // the channels asked for beyond the session's
  std::vector<std::unique_ptr<FakeChannel>> fakes;
  std::string local;

private:
  std::string dir_;
};

struct Split : ::testing::WithParamInterface<Transfer::Direction>, SplitFixture {
  Split() : SplitFixture(GetParam()) {}
};
struct SplitUpload : SplitFixture {
  SplitUpload() : SplitFixture(Transfer::kPut) {}
};

INSTANTIATE_TEST_SUITE_P(Directions, Split, ::testing::Values(Transfer::kGet, Transfer::kPut),
                         [](const auto& info) {
                           return std::string(info.param == Transfer::kGet ? "Get" : "Put");
                         });

// The session's own channel starts a download at once on the whole file; the others take a
// range each as their version exchanges end, a download's after a STAT shows the planned file.
// An upload waits for every exchange, so that no channel opens beside a running upload.
TEST_P(Split, ChannelsTakeRangesAsTheyBecomeReady) {
  fakes[1]->ready_after = 2;
  fakes[2]->ready_after = 4;
  const Transfer t = Run();
  EXPECT_TRUE(t.progress.finished);
  EXPECT_EQ(t.outcome.result, SFTP_RESULT_OK);
  EXPECT_EQ(t.outcome.text, "");
  EXPECT_EQ(t.progress.done, kSize);
  EXPECT_EQ(Copy(), Pattern(kSize));
  EXPECT_EQ(ChannelsStarted(), (std::vector<int>{0, 1, 2}));
  ASSERT_FALSE(server.starts.empty());
  EXPECT_EQ(server.starts.front().channel, 0);
  EXPECT_EQ(server.starts.front().offset, 0u);
  EXPECT_EQ(server.starts.front().turn, get() ? 0u : 4u);
  for (const Server::Start& s : server.starts) {
    SCOPED_TRACE(s.channel);
    EXPECT_GE(s.turn, s.channel == 0 ? 0u : static_cast<unsigned>(fakes[s.channel]->ready_after));
    EXPECT_EQ(s.offset % 32768, 0u);  // whole blocks
  }
  EXPECT_EQ(fakes[0]->stats, 0);
  EXPECT_EQ(fakes[1]->stats, get() ? 1 : 0);
  EXPECT_EQ(fakes[2]->stats, get() ? 1 : 0);
}

// The first failed range tells the outcome, the ranges before it finish, those after it are
// stopped, and the copy is whole up to the failure: a download's is cut there, an upload's is
// known whole only up to the failed range's start.
TEST_P(Split, FailedMiddleRangeLeavesTheWholePrefix) {
  server.fail_at = kSize * 3 / 8 + 12345;
  const Transfer t = Run();
  ASSERT_TRUE(std::any_of(server.starts.begin(), server.starts.end(),
                          [&](const Server::Start& s) { return s.offset > server.fail_at; }))
      << "the failed range should lie between others";
  unsigned long long failed_start = 0;
  for (const Server::Start& s : server.starts)
    if (s.offset <= server.fail_at) failed_start = std::max(failed_start, s.offset);
  EXPECT_TRUE(t.progress.finished);
  EXPECT_EQ(t.outcome.result, SFTP_RESULT_FAILURE);
  EXPECT_FALSE(t.outcome.interrupted);
  const std::vector<unsigned char> copy = Copy();
  const std::vector<unsigned char> source = Pattern(kSize);
  if (get()) {
    EXPECT_EQ(t.outcome.text, "Failure; " + std::to_string(server.fail_at) + " of " +
                                  std::to_string(kSize) + " bytes copied; the partial file is kept");
    EXPECT_EQ(copy, std::vector<unsigned char>(source.begin(), source.begin() + server.fail_at));
  } else {
    EXPECT_EQ(t.outcome.text, "Failure; the remote file is whole up to " +
                                  std::to_string(failed_start) +
                                  " bytes and has holes past it: put it again without -a");
    ASSERT_GE(copy.size(), failed_start);
    EXPECT_TRUE(std::equal(source.begin(), source.begin() + failed_start, copy.begin()));
  }
  EXPECT_EQ(t.progress.done, server.fail_at);
  int cancelled = 0;
  for (const auto& f : fakes) cancelled += f->cancelled;
  EXPECT_GE(cancelled, 1) << "the ranges after the failed one should be stopped";
}

// A channel stuck in its version exchange takes no range: a download goes on without it; an
// upload waits for it until its stall limit gives it up, then goes on without it.
TEST_P(Split, ChannelThatNeverBecomesReadyTakesNothing) {
  fakes[2]->ready_after = -1;
  if (!get()) fakes[2]->given_up_after = 6;
  testing::internal::CaptureStderr();
  const Transfer t = Run();
  const std::string warnings = testing::internal::GetCapturedStderr();
  EXPECT_EQ(t.outcome.result, SFTP_RESULT_OK);
  EXPECT_EQ(t.outcome.text, "");
  EXPECT_EQ(Copy(), Pattern(kSize));
  EXPECT_EQ(ChannelsStarted(), (std::vector<int>{0, 1}));
  EXPECT_EQ(fakes[2]->stats, 0);
  if (get()) {
    EXPECT_EQ(warnings, "");
  } else {
    EXPECT_EQ(server.starts.front().turn, 6u);
    EXPECT_NE(warnings.find("another channel: no answer from the server for 1 s"),
              std::string::npos)
        << warnings;
  }
}

// A channel whose server goes quiet gives its range back from what arrived of it (an upload's
// acknowledgements tell no offsets: from its start), another channel takes it, and the copy is
// whole.
TEST_P(Split, StalledChannelGivesItsRangeBack) {
  fakes[1]->quiet_after = (1 << 20) + 4096;
  const Transfer t = Run();
  EXPECT_EQ(t.outcome.result, SFTP_RESULT_OK);
  EXPECT_EQ(t.outcome.text, "");
  EXPECT_EQ(t.progress.done, kSize);
  EXPECT_EQ(Copy(), Pattern(kSize));
  ASSERT_FALSE(fakes[1]->alive());
  std::vector<Server::Start> of_stalled;
  for (const Server::Start& s : server.starts)
    if (s.channel == 1) of_stalled.push_back(s);
  ASSERT_EQ(of_stalled.size(), 1u);
  const unsigned long long back = of_stalled[0].offset + (get() ? fakes[1]->own_moved : 0);
  EXPECT_TRUE(std::any_of(server.starts.begin(), server.starts.end(),
                          [&](const Server::Start& s) {
                            return s.channel != 1 && s.offset == back;
                          }))
      << "no channel took the range back from " << back;
}

// An upload's first range that stalls is not given back: it would open, and so empty, the
// remote file again. The upload fails.
TEST_F(SplitUpload, StalledFirstRangeFails) {
  fakes[0]->quiet_after = 1 << 20;
  const Transfer t = Run();
  EXPECT_EQ(t.outcome.result, kConnectionLost);
  EXPECT_EQ(t.outcome.text,
            "no answer from the server for 1 s; the remote file is whole up to 0 bytes and has "
            "holes past it: put it again without -a");
  EXPECT_EQ(std::count_if(server.starts.begin(), server.starts.end(),
                          [](const Server::Start& s) { return s.offset == 0; }),
            1);
}

// ^C cancels every running range and starts none; the outcome is interrupted, and a download's
// copy is cut to the prefix that arrived whole.
TEST_P(Split, InterruptMidSplitCancelsEveryRange) {
  unsigned interrupted_at = 0;
  server.on_turn = [&] {
    if (g_interrupted || server.moved < kSize / 2) return;
    g_interrupted = 1;
    interrupted_at = server.turn;
  };
  const Transfer t = Run();
  EXPECT_TRUE(t.progress.finished);
  EXPECT_TRUE(t.outcome.interrupted);
  EXPECT_LT(t.progress.done, kSize);
  int cancelled = 0;
  for (const auto& f : fakes) {
    EXPECT_EQ(f->active(), 0u);
    cancelled += f->cancelled;
  }
  EXPECT_GE(cancelled, 2);
  for (const Server::Start& s : server.starts) EXPECT_LE(s.turn, interrupted_at);
  if (get()) {
    const std::vector<unsigned char> copy = Copy();
    const std::vector<unsigned char> source = Pattern(kSize);
    EXPECT_EQ(copy.size(), t.progress.done);
    EXPECT_TRUE(std::equal(copy.begin(), copy.end(), source.begin()));
  }
}

// ^C while an upload waits for its channels' exchanges: nothing was sent, and it fails as
// interrupted instead of reading as a success.
TEST_F(SplitUpload, InterruptWhileItWaitsForItsChannels) {
  fakes[2]->ready_after = -1;
  server.on_turn = [this] {
    if (server.turn == 3) g_interrupted = 1;
  };
  const Transfer t = Run();
  EXPECT_TRUE(t.progress.finished);
  EXPECT_TRUE(t.outcome.interrupted);
  EXPECT_EQ(t.outcome.result, SFTP_RESULT_FAILURE);
  EXPECT_TRUE(server.starts.empty());
  EXPECT_TRUE(server.remote.empty());
}


// Files side by side on one channel: downloads up to the files in flight; uploads only while
// what they may have out (each up to its file's size) fits in kUploadInFlight together, which
// sftpx holds in memory while the channel's window is full.
TEST(Transfers, UploadsSideBySideFitInTheUploadMemory) {
  struct Case {
    Transfer::Direction direction;
    unsigned long long size;
    unsigned most_at_once;
  } cases[] = {
      {Transfer::kPut, 3 << 20, 2},
      {Transfer::kPut, 64 << 10, 6},
      {Transfer::kGet, 3 << 20, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.direction) + " " + std::to_string(c.size));
    char dir[] = "/tmp/sftpx-transfers-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    Server server;
    server.remote = Pattern(c.size);
    FakeChannel channel(server, 0);
    std::vector<Transfer> transfers(6);
    for (size_t i = 0; i < transfers.size(); ++i) {
      Transfer& t = transfers[i];
      t.direction = c.direction;
      t.remote = "/f" + std::to_string(i);
      t.local = std::string(dir) + "/f" + std::to_string(i);
      t.size = c.size;
      t.size_known = true;
      if (c.direction == Transfer::kPut) {
        FILE* f = std::fopen(t.local.c_str(), "wb");
        std::fwrite(server.remote.data(), 1, c.size, f);
        std::fclose(f);
      }
    }
    unsigned most = 0;
    server.on_turn = [&] { most = std::max(most, channel.active()); };
    Reporter quiet(true);
    Transfers(channel, quiet, TransferOptions()).Run(transfers, 1, 0);
    EXPECT_EQ(most, c.most_at_once);
    for (const Transfer& t : transfers) {
      EXPECT_EQ(t.outcome.result, SFTP_RESULT_OK);
      EXPECT_EQ(t.progress.done, c.size);
      std::remove(t.local.c_str());
    }
    rmdir(dir);
  }
}

// The default split: channels are asked for by the round trip, and join the file only when its
// first range, timed alone from its first byte, is held by one SSH window per round trip. Each
// turn moves kStep of a range, so tick sets its rate.
struct SplitRuleCase {
  const char* name;
  std::chrono::microseconds round_trip;
  std::chrono::microseconds tick;
  unsigned asked;                // channels asked for beyond the session's
  std::vector<int> started;      // channels that took a range
};
const SplitRuleCase kSplitRuleCases[] = {
    // A link with no delay: one channel's window covers it, no other is started.
    {"NoDelay", std::chrono::microseconds(200), std::chrono::microseconds(100), 0, {0}},
    // 10 ms and 2 MiB a round trip: held by the window; the other two join.
    {"HeldByTheWindow", std::chrono::milliseconds(10), std::chrono::microseconds(1250), 2,
     {0, 1, 2}},
    // 10 ms and a quarter window a round trip: the CPU or the link bounds it; the channels
    // started stay idle.
    {"HeldByTheMachine", std::chrono::milliseconds(10), std::chrono::milliseconds(5), 2, {0}},
};

void PrintTo(const SplitRuleCase& c, std::ostream* os) { *os << c.name; }

struct SplitRule
    : ::testing::WithParamInterface<std::tuple<Transfer::Direction, SplitRuleCase>>,
      SplitFixture {
  SplitRule() : SplitFixture(std::get<0>(GetParam()), 4 * kSize) {}
};

TEST_P(SplitRule, ChannelsJoinOnlyWhereTheWindowHoldsTheFirstRange) {
  const SplitRuleCase& c = std::get<1>(GetParam());
  fakes[0]->rtt = c.round_trip;
  server.tick = c.tick;
  const Transfer t = Run(true);
  EXPECT_EQ(t.outcome.result, SFTP_RESULT_OK);
  EXPECT_EQ(t.outcome.text, "");
  EXPECT_EQ(Copy(), Pattern(size));
  EXPECT_EQ(more_asked, c.asked);
  EXPECT_EQ(ChannelsStarted(), c.started);
  // The first range ran alone over the round trips it was timed in.
  const unsigned timed_turns = static_cast<unsigned>(4 * c.round_trip / c.tick);
  for (const Server::Start& s : server.starts) {
    if (s.channel != 0) {
      EXPECT_GE(s.turn, timed_turns);
    }
  }
}

// A first range that stalls goes back to the channels started for the file, though its rate
// kept them out: the download ends whole.
struct SplitRuleDownload : SplitFixture {
  SplitRuleDownload() : SplitFixture(Transfer::kGet, 4 * kSize) {}
};
TEST_F(SplitRuleDownload, StalledFirstRangeGoesToTheChannelsStarted) {
  fakes[0]->rtt = std::chrono::milliseconds(10);
  server.tick = std::chrono::milliseconds(5);
  fakes[0]->quiet_after = 3 * kSize;
  const Transfer t = Run(true);
  EXPECT_EQ(t.outcome.result, SFTP_RESULT_OK);
  EXPECT_EQ(t.outcome.text, "");
  EXPECT_EQ(Copy(), Pattern(size));
  EXPECT_NE(ChannelsStarted(), std::vector<int>{0});
}

// The default asks for channels that a server may refuse (sshd's MaxSessions): one that never
// starts takes no range and is no warning; the others carry the file.
TEST_F(SplitRuleDownload, ChannelRefusedIsNoWarning) {
  fakes[0]->rtt = std::chrono::milliseconds(10);
  server.tick = std::chrono::microseconds(1250);
  fakes[2]->ready_after = -1;
  fakes[2]->given_up_after = 2;
  testing::internal::CaptureStderr();
  const Transfer t = Run(true);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(t.outcome.result, SFTP_RESULT_OK);
  EXPECT_EQ(Copy(), Pattern(size));
  EXPECT_EQ(ChannelsStarted(), (std::vector<int>{0, 1}));
}

INSTANTIATE_TEST_SUITE_P(
    Rule, SplitRule,
    ::testing::Combine(::testing::Values(Transfer::kGet, Transfer::kPut),
                       ::testing::ValuesIn(kSplitRuleCases)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param) == Transfer::kGet ? "Get" : "Put") +
             std::get<1>(info.param).name;
    });

}  // namespace
}  // namespace sftpx
