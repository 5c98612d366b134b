// Files beyond 4 GiB against OpenSSH's sftp-server: 64-bit offsets from the engine's requests to
// the server's file and back. The files are sparse, so only the bytes around the offsets used
// take room on disk. The server runs as a child on a socketpair: POSIX only.
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>

#include "ServerProcess.h"
#include "SftpSubsystem.h"

namespace {

constexpr unsigned long long k4GiB = 4ull << 30;

const char* FindSftpServer() {
  for (const char* path : {"/usr/lib/openssh/sftp-server", "/usr/libexec/openssh/sftp-server",
                           "/usr/libexec/sftp-server", "/usr/lib/sftp-server"})
    if (access(path, X_OK) == 0) return path;
  return nullptr;
}

struct LargeFile : ::testing::Test {
  std::string dir;
  const char* server = FindSftpServer();

  void SetUp() override {
    if (server == nullptr) GTEST_SKIP() << "OpenSSH's sftp-server is not installed";
    char name[] = "/tmp/sftpengine-large-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir = name;
  }
  void TearDown() override {
    if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
  }

  // A sparse file of the given size with random bytes written at offset.
  std::string MakeFile(const std::string& name, unsigned long long size,
                       unsigned long long offset, const std::string& bytes) {
    const std::string path = dir + "/" + name;
    const int f = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(f, 0);
    EXPECT_EQ(ftruncate(f, static_cast<off_t>(size)), 0);
    EXPECT_EQ(pwrite(f, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(bytes.size()));
    close(f);
    return path;
  }
  static std::string ReadAt(const std::string& path, unsigned long long offset, size_t n) {
    std::string bytes(n, '\0');
    const int f = open(path.c_str(), O_RDONLY);
    const ssize_t got = pread(f, bytes.data(), n, static_cast<off_t>(offset));
    close(f);
    bytes.resize(got < 0 ? 0 : static_cast<size_t>(got));
    return bytes;
  }
  static std::string Random(size_t n, unsigned seed) {
    std::mt19937 fill(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(fill());
    return s;
  }
};

// A download from beyond 4 GiB that the host stops after a few blocks, then resumes from what
// it holds: together the two give the file's bytes from the first offset on.
TEST_F(LargeFile, DownloadFromBeyondFourGiBAndResumed) {
  const unsigned long long tail_at = k4GiB - 100000;  // random bytes across the 4 GiB line
  const std::string tail = Random(400000, 1);
  const unsigned long long size = tail_at + tail.size();
  const std::string path = MakeFile("big", size, tail_at, tail);
  const unsigned long long start = k4GiB + 1000;

  ServerProcess process(server);
  ASSERT_TRUE(process.Started());
  CSftpSubsystem engine(&process);
  std::string received;
  bool finished = false;
  int result = -1;
  unsigned blocks = 0;
  bool stop_early = true;
  process.on_event = [&](CSftpSubsystemEvent* e) -> unsigned char {
    if (e->action != SFTP_ACTION_RECEIVE_FILE) return 1;
    auto* w = static_cast<CSftpWriteFileEvent*>(e);
    if (w->finished) {
      finished = true;
      result = w->result;
      return 1;
    }
    received.append(reinterpret_cast<const char*>(w->data), w->length);
    if (stop_early && ++blocks == 3) {
      finished = true;  // refused: the engine tells us nothing more of this transfer
      return 0;
    }
    return 1;
  };
  engine.InitVersionExchange(0);
  ASSERT_TRUE(process.Pump(engine, [&] { return engine.GetSftpVersion() != 0; }));
  ASSERT_EQ(engine.GetSftpVersion(), 3u);

  engine.ReceiveFile(path.c_str(), start, SFTP_DATATYPE_BINARY);
  ASSERT_TRUE(process.Pump(engine, [&] { return finished; }));
  ASSERT_EQ(received.size(), 3u * 32768);

  stop_early = false;
  finished = false;
  engine.ReceiveFile(path.c_str(), start + received.size(), SFTP_DATATYPE_BINARY);
  ASSERT_TRUE(process.Pump(engine, [&] { return finished; }));
  EXPECT_EQ(result, SFTP_RESULT_OK);
  EXPECT_EQ(received.size(), size - start);
  EXPECT_TRUE(received == tail.substr(start - tail_at)) << "the bytes differ";
}

// An upload resumed beyond 4 GiB writes at its 64-bit offset, and nothing at the offset's low
// 32 bits.
TEST_F(LargeFile, UploadResumedBeyondFourGiB) {
  const unsigned long long start = k4GiB + 5000;
  const std::string path = MakeFile("big", start, 0, std::string(10000, '\0'));
  const std::string local = Random(100000, 2);

  ServerProcess process(server);
  ASSERT_TRUE(process.Started());
  CSftpSubsystem engine(&process);
  size_t sent = 0;
  bool finished = false;
  int result = -1;
  process.on_event = [&](CSftpSubsystemEvent* e) -> unsigned char {
    if (e->action != SFTP_ACTION_SEND_FILE) return 1;
    auto* r = static_cast<CSftpReadFileEvent*>(e);
    if (r->finished) {
      finished = true;
      result = r->result;
      return 1;
    }
    r->length = static_cast<unsigned>(std::min<size_t>(r->length, local.size() - sent));
    local.copy(reinterpret_cast<char*>(r->buffer), r->length, sent);
    sent += r->length;
    r->finished = r->length == 0;
    return 1;
  };
  engine.InitVersionExchange(0);
  ASSERT_TRUE(process.Pump(engine, [&] { return engine.GetSftpVersion() != 0; }));

  engine.SendFile(path.c_str(), start, SFTP_DATATYPE_BINARY);
  ASSERT_TRUE(process.Pump(engine, [&] { return finished; }));
  EXPECT_EQ(result, SFTP_RESULT_OK);
  EXPECT_TRUE(ReadAt(path, start, local.size() + 1) == local) << "the bytes differ";
  EXPECT_EQ(ReadAt(path, 5000, local.size()), std::string(local.size(), '\0'));
}

}  // namespace

#endif  // _WIN32
