// Engine micro-benchmarks, without I/O: replies recorded once from an in-memory server are
// replayed to fresh engines in host-sized chunks, so only the engine's own work is timed.
#include <benchmark/benchmark.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "MemoryServer.h"
#include "SftpSubsystem.h"

namespace {

constexpr unsigned kBlock = 32768;

// A benchmark whose operation did not complete fails the run, so the smoke test catches it.
bool failed = false;
void Fail(benchmark::State& state, const char* why) {
  failed = true;
  state.SkipWithError(why);
}

struct BenchHost : CSftpSubsystemListener {
  MemoryServer* server = nullptr;  // set while recording: requests are answered
  unsigned long long delivered = 0;  // payload bytes handed to the host
  unsigned long long produced = 0;   // bytes of packets the engine sent
  unsigned long long upload_left = 0;
  std::vector<unsigned char> upload_source = std::vector<unsigned char>(kBlock, 'u');
  unsigned finished = 0;
  unsigned long long entries = 0;
  // A sequential reader through a file handle: it opens the file, starts a read-ahead of the
  // transfer window, and asks for the next block from each read's event until the end.
  void* file = nullptr;
  CSftpSubsystem* engine = nullptr;
  static constexpr unsigned kReadLength = 256 << 10;

  unsigned char OnSftpEvent(CSftpSubsystemEvent* event) override {
    switch (event->action) {
      case SFTP_ACTION_RECEIVE_FILE: {
        auto* e = static_cast<CSftpWriteFileEvent*>(event);
        if (e->finished)
          ++finished;
        else
          delivered += e->length;
        break;
      }
      case SFTP_ACTION_SEND_FILE: {
        auto* e = static_cast<CSftpReadFileEvent*>(event);
        if (e->finished) {
          ++finished;
        } else if (upload_left == 0) {
          e->finished = true;
        } else {
          const unsigned n = upload_left < e->length ? static_cast<unsigned>(upload_left) : e->length;
          std::memcpy(e->buffer, upload_source.data(), n);
          e->length = n;
          upload_left -= n;
        }
        break;
      }
      case SFTP_ACTION_LIST_DIRECTORY:
        if (static_cast<CSftpListDirectoryEvent*>(event)->finished)
          ++finished;
        else
          ++entries;
        break;
      case SFTP_ACTION_OPEN_FILE:
        file = static_cast<CSftpFileEvent*>(event)->file;
        if (file == nullptr) break;
        engine->ReadAhead(file, 0, 0);
        engine->ReadAt(file, 0, kReadLength);
        break;
      case SFTP_ACTION_READ_AT: {
        auto* e = static_cast<CSftpFileEvent*>(event);
        if (e->result != SFTP_RESULT_OK || e->length == 0) {
          engine->CloseFile(file);
          break;
        }
        delivered += e->length;
        engine->ReadAt(file, e->offset + e->length, kReadLength);
        break;
      }
      case SFTP_ACTION_CLOSE_FILE:
        ++finished;
        break;
      default:
        break;
    }
    return 1;
  }
  void OutputData(const unsigned char* data, unsigned int length) override {
    produced += length;
    if (server) server->Request(data, length);
  }
};

using Start = std::function<void(CSftpSubsystem&, BenchHost&)>;

const Bytes kVersion3 = {0, 0, 0, 5, 2, 0, 0, 0, 3};
// Version 3 offering limits@openssh.com, for the wide window.
const Bytes kVersion3Limits = {0, 0, 0, 0x20, 2, 0, 0, 0, 3, 0, 0, 0, 18, 'l', 'i', 'm', 'i', 't',
                               's', '@', 'o', 'p', 'e', 'n', 's', 's', 'h', '.', 'c', 'o', 'm',
                               0, 0, 0, 1, '1'};
constexpr std::size_t kLimitsReplySize = 4 + 1 + 4 + 4 * 8;

// The wide window sftpx uses: blocks up to the server's limit, 64 requests.
void Widen(CSftpSubsystem& engine) { engine.SetTransferWindow(256 << 10, 64); }

// Runs the operations against the server until nothing more is asked, and returns every byte
// the server sent, the version reply first (and under the wide window, the limits reply).
Bytes Record(MemoryServer& server, const Start& start, bool wide = false) {
  BenchHost host;
  host.server = &server;
  CSftpSubsystem engine(&host);
  host.engine = &engine;
  if (wide) Widen(engine);
  engine.InitVersionExchange(1);
  server.out.clear();  // INIT needs no reply beyond the version below
  const Bytes& version = wide ? kVersion3Limits : kVersion3;
  engine.InputData(version.data(), static_cast<unsigned>(version.size()));
  if (wide) {
    Bytes limits;
    server.Take(limits);
    engine.InputData(limits.data(), static_cast<unsigned>(limits.size()));
  }
  start(engine, host);
  for (Bytes batch;;) {
    server.Take(batch);
    if (batch.empty()) {
      engine.Pump();  // the reads answered from what was read ahead
      server.Take(batch);
      if (batch.empty()) break;
    }
    engine.InputData(batch.data(), static_cast<unsigned>(batch.size()));
  }
  Bytes stream = wide ? kVersion3Limits : kVersion3;
  stream.insert(stream.end(), server.recorded.begin(), server.recorded.end());
  return stream;
}

// Replays the stream to a fresh engine in chunks of the given size; returns the host's counts.
// The operations start once the version (under the wide window, the limits) is in, as when
// recording.
BenchHost Replay(const Bytes& stream, unsigned chunk, const Start& start, bool wide = false) {
  BenchHost host;
  CSftpSubsystem engine(&host);
  host.engine = &engine;
  std::size_t at = 0;
  if (wide) {
    Widen(engine);
    at = kVersion3Limits.size() + kLimitsReplySize;
    engine.InitVersionExchange(1);
    engine.InputData(stream.data(), static_cast<unsigned>(at));
  } else {
    // The version first: the calls that take a request handle wait for it.
    at = kVersion3.size();
    engine.InitVersionExchange(1);
    engine.InputData(stream.data(), static_cast<unsigned>(at));
  }
  start(engine, host);
  for (; at < stream.size(); at += chunk) {
    const unsigned n = static_cast<unsigned>(std::min<std::size_t>(chunk, stream.size() - at));
    engine.InputData(stream.data() + at, n);
  }
  engine.Pump();
  return host;
}

void BM_Memcpy32K(benchmark::State& state) {
  const std::size_t total = 64 << 20;
  std::vector<unsigned char> from(total, 1), to(total);
  for (auto _ : state) {
    for (std::size_t at = 0; at < total; at += kBlock) std::memcpy(&to[at], &from[at], kBlock);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}
BENCHMARK(BM_Memcpy32K)->Unit(benchmark::kMillisecond);

void BM_Download(benchmark::State& state) {
  const unsigned long long size = 64ull << 20;
  const Start start = [](CSftpSubsystem& e, BenchHost&) {
    e.ReceiveFile("/f", 0, SFTP_DATATYPE_BINARY);
  };
  MemoryServer server;
  server.file_size = size;
  const Bytes stream = Record(server, start);
  for (auto _ : state) {
    const BenchHost host = Replay(stream, static_cast<unsigned>(state.range(0)), start);
    if (host.delivered != size || host.finished != 1) Fail(state, "download incomplete");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_Download)->Arg(64 << 10)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// The wide window: 261120-byte blocks, 64 out, refilled one for one; both directions and a
// listing with READDIRs read ahead.
void BM_WideWindow(benchmark::State& state) {
  const unsigned long long size = 64ull << 20;
  const int what = static_cast<int>(state.range(0));  // 0 download, 1 upload, 2 listing
  const Start start = [what, size](CSftpSubsystem& e, BenchHost& host) {
    if (what == 0) e.ReceiveFile("/f", 0, SFTP_DATATYPE_BINARY);
    if (what == 1) {
      host.upload_source.assign(256 << 10, 'u');
      host.upload_left = size;
      e.SendFile("/f", 0, SFTP_DATATYPE_BINARY);
    }
    if (what == 2) e.ListDirectory("/d");
  };
  MemoryServer server;
  server.file_size = size;
  server.directory_entries = 100000;
  const Bytes stream = Record(server, start, true);
  unsigned long long produced = 0;
  for (auto _ : state) {
    const BenchHost host = Replay(stream, 256 << 10, start, true);
    const bool done = what == 0   ? host.delivered == size && host.finished == 1
                      : what == 1 ? host.finished == 1
                                  : host.entries == server.directory_entries && host.finished == 1;
    if (!done) Fail(state, "wide window operation incomplete");
    produced = host.produced;
  }
  if (what == 2)
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * server.directory_entries));
  else
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (what == 0 ? size : produced)));
}
BENCHMARK(BM_WideWindow)->ArgName("download0_upload1_listing2")->Arg(0)->Arg(1)->Arg(2)
    ->Unit(benchmark::kMillisecond);

void BM_Upload(benchmark::State& state) {
  const unsigned long long size = 64ull << 20;
  const Start start = [size](CSftpSubsystem& e, BenchHost& host) {
    host.upload_left = size;
    e.SendFile("/f", 0, SFTP_DATATYPE_BINARY);
  };
  MemoryServer server;
  const Bytes stream = Record(server, start);
  unsigned long long produced = 0;
  for (auto _ : state) {
    const BenchHost host = Replay(stream, 256 << 10, start);
    if (host.finished != 1) Fail(state, "upload incomplete");
    produced = host.produced;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * produced));
}
BENCHMARK(BM_Upload)->Unit(benchmark::kMillisecond);

void BM_Listing(benchmark::State& state) {
  const Start start = [](CSftpSubsystem& e, BenchHost&) { e.ListDirectory("/d"); };
  MemoryServer server;
  server.directory_entries = 100000;
  const Bytes stream = Record(server, start);
  for (auto _ : state) {
    const BenchHost host = Replay(stream, 256 << 10, start);
    if (host.entries != server.directory_entries || host.finished != 1)
      Fail(state, "listing incomplete");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * server.directory_entries));
}
BENCHMARK(BM_Listing)->Unit(benchmark::kMillisecond);

// A sequential read through a file handle (OpenFile, ReadAhead, then a ReadAt of 256 KiB from
// each read's event) against a whole-file download, both under the protocol's window (0) and
// the wide one (1). The reader's requests follow the replies alone, so the recorded stream
// answers them on replay as it does the download's.
void BM_HandleRead(benchmark::State& state) {
  const unsigned long long size = 64ull << 20;
  const bool handle = state.range(0) != 0;
  const bool wide = state.range(1) != 0;
  const Start start = [handle](CSftpSubsystem& e, BenchHost&) {
    if (handle)
      e.OpenFile("/f", SFTP_OPEN_READ);
    else
      e.ReceiveFile("/f", 0, SFTP_DATATYPE_BINARY);
  };
  MemoryServer server;
  server.file_size = size;
  const Bytes stream = Record(server, start, wide);
  for (auto _ : state) {
    const BenchHost host = Replay(stream, 256 << 10, start, wide);
    if (host.delivered != size || host.finished != 1) Fail(state, "sequential read incomplete");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_HandleRead)->ArgNames({"handle", "wide"})->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// N downloads at once, their replies interleaved as the server produces them; items are replies.
void BM_ConcurrentDownloads(benchmark::State& state) {
  const unsigned n = static_cast<unsigned>(state.range(0));
  const unsigned long long size = (64ull << 20) / n;
  const Start start = [n](CSftpSubsystem& e, BenchHost&) {
    for (unsigned i = 0; i < n; ++i) e.ReceiveFile("/f", 0, SFTP_DATATYPE_BINARY);
  };
  MemoryServer server;
  server.file_size = size;
  const Bytes stream = Record(server, start);
  unsigned long long replies = 0;
  for (std::size_t at = 0; at + 4 <= stream.size(); ++replies)
    at += 4 + ((std::size_t(stream[at]) << 24) | (stream[at + 1] << 16) | (stream[at + 2] << 8) | stream[at + 3]);
  for (auto _ : state) {
    const BenchHost host = Replay(stream, 256 << 10, start);
    if (host.delivered != size * n || host.finished != n) Fail(state, "downloads incomplete");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * replies));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size * n));
}
BENCHMARK(BM_ConcurrentDownloads)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return failed ? 1 : 0;
}
