// The download's size, the upload's fsync and the transfers' statuses against real servers:
// OpenSSH's sftp-server (version 3) and gesftpserver (versions 3 and 4), each a child on a
// socketpair. POSIX only.
#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "SftpSubsystem.h"

namespace {

const char* FindProgram(std::initializer_list<const char*> paths) {
  for (const char* path : paths)
    if (access(path, X_OK) == 0) return path;
  return nullptr;
}

struct Server {
  const char* name;
  const char* program;
  int ask_for_version_3;  // InitVersionExchange's argument
  unsigned version;
};

// What the test learns of one transfer.
struct Outcome {
  bool finished = false;
  int result = -1;
  unsigned code = 0;
  std::string message;
  unsigned from_server = 0;
  std::vector<bool> size_known;  // of every download event
  unsigned long long size = 0;
  std::string data;
};

// The server as a child on a socketpair; the engine pumped until a transfer ends.
class ServerProcess : public CSftpSubsystemListener {
public:
  explicit ServerProcess(const char* program) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(sv[1], 0);
      dup2(sv[1], 1);
      close(sv[0]);
      close(sv[1]);
      execl(program, program, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(sv[1]);
    fd = sv[0];
  }
  ~ServerProcess() {
    if (fd >= 0) close(fd);  // the server exits at the end of its input
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
  bool Started() const { return pid > 0 && fd >= 0; }

  Outcome outcome;
  std::string upload;  // what an upload sends
  std::size_t sent = 0;
  unsigned extended = 0;  // SSH_FXP_EXTENDED requests sent

  void OutputData(const unsigned char* d, unsigned int n) override {
    if (n > 4 && d[4] == 200) ++extended;
    out.append(reinterpret_cast<const char*>(d), n);
  }
  unsigned char OnSftpEvent(CSftpSubsystemEvent* e) override {
    const CSftpStatus* status = nullptr;
    if (e->action == SFTP_ACTION_RECEIVE_FILE) {
      auto* w = static_cast<CSftpWriteFileEvent*>(e);
      outcome.size_known.push_back(w->file_size_known);
      outcome.size = w->file_size;
      if (!w->finished) outcome.data.append(reinterpret_cast<const char*>(w->data), w->length);
      if (w->finished) status = &w->status;
    } else if (e->action == SFTP_ACTION_SEND_FILE) {
      auto* r = static_cast<CSftpReadFileEvent*>(e);
      if (r->finished) {
        status = &r->status;
      } else {
        r->length = static_cast<unsigned>(std::min<std::size_t>(r->length, upload.size() - sent));
        upload.copy(reinterpret_cast<char*>(r->buffer), r->length, sent);
        sent += r->length;
      }
    }
    if (status != nullptr) {
      outcome.finished = true;
      outcome.result = e->result;
      outcome.code = status->code;
      outcome.message = status->message;
      outcome.from_server = status->from_server;
    }
    return 1;
  }

  // Moves bytes both ways until done() holds; false when the server went away or 60 s passed.
  bool Pump(CSftpSubsystem& engine, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string in(256 * 1024, '\0');
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd p{fd, static_cast<short>(POLLIN | (out.empty() ? 0 : POLLOUT)), 0};
      if (poll(&p, 1, 1000) < 0) return false;
      if (p.revents & POLLOUT) {
        const ssize_t n = send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        out.erase(0, static_cast<size_t>(n));
      }
      if (p.revents & (POLLIN | POLLHUP)) {
        const ssize_t n = read(fd, in.data(), in.size());
        if (n <= 0) return false;
        engine.InputData(reinterpret_cast<const unsigned char*>(in.data()),
                         static_cast<unsigned>(n));
      }
    }
    return true;
  }
  bool Run(CSftpSubsystem& engine, void* transfer) {
    outcome = Outcome();
    return transfer != nullptr && Pump(engine, [this] { return outcome.finished; });
  }

private:
  pid_t pid = -1;
  int fd = -1;
  std::string out;
};

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream all;
  all << f.rdbuf();
  return all.str();
}

class TransferServers : public ::testing::TestWithParam<Server> {
protected:
  std::string dir;
  void SetUp() override {
    if (GetParam().program == nullptr) GTEST_SKIP() << GetParam().name << " is not installed";
    char name[] = "/tmp/sftpengine-transfers-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir = name;
  }
  void TearDown() override {
    if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
  }
};

TEST_P(TransferServers, SizeFsyncAndStatuses) {
  const Server& server = GetParam();
  ServerProcess process(server.program);
  ASSERT_TRUE(process.Started());
  CSftpSubsystem engine(&process);
  engine.InitVersionExchange(server.ask_for_version_3);
  ASSERT_TRUE(process.Pump(engine, [&] { return engine.GetSftpVersion() != 0; }));
  ASSERT_EQ(engine.GetSftpVersion(), server.version);
  ASSERT_EQ(engine.GetExtension("fsync@openssh.com"), 1) << "both servers offer fsync";

  const std::string file = Pattern(3 * 32768 + 1234);
  const std::string path = dir + "/f";
  {
    SCOPED_TRACE("an upload with fsync");
    process.upload = file;
    ASSERT_TRUE(process.Run(engine, engine.SendFile(path.c_str(), 0, SFTP_DATATYPE_BINARY,
                                                    1234567890, SFTP_SEND_FSYNC)));
    EXPECT_EQ(process.outcome.result, SFTP_RESULT_OK);
    EXPECT_EQ(process.outcome.code, 0u);
    EXPECT_EQ(process.extended, 1u) << "the fsync";
    EXPECT_TRUE(Slurp(path) == file) << "the bytes differ";
  }
  {
    SCOPED_TRACE("a download with the size, from an offset");
    ASSERT_TRUE(process.Run(engine, engine.ReceiveFile(path.c_str(), 1000, SFTP_DATATYPE_BINARY,
                                                       SFTP_RECEIVE_FILE_SIZE)));
    EXPECT_EQ(process.outcome.result, SFTP_RESULT_OK);
    EXPECT_TRUE(process.outcome.data == file.substr(1000)) << "the bytes differ";
    EXPECT_EQ(process.outcome.size, file.size());
    EXPECT_EQ(std::count(process.outcome.size_known.begin(), process.outcome.size_known.end(),
                         false),
              0)
        << "a server answering in order tells the size before the first block";
  }
  {
    SCOPED_TRACE("a download of a missing file");
    const std::string missing = dir + "/missing";
    ASSERT_TRUE(process.Run(engine, engine.ReceiveFile(missing.c_str(), 0, SFTP_DATATYPE_BINARY,
                                                       SFTP_RECEIVE_FILE_SIZE)));
    EXPECT_EQ(process.outcome.result, SFTP_RESULT_OPEN_FAILED);
    EXPECT_EQ(process.outcome.code, unsigned{SFTP_FX_NO_SUCH_FILE});
    EXPECT_EQ(process.outcome.from_server, 1u);
    EXPECT_FALSE(process.outcome.message.empty());
  }
  {
    SCOPED_TRACE("an upload into a missing directory");
    const std::string missing = dir + "/no/f";
    process.upload = "x";
    process.sent = 0;
    ASSERT_TRUE(process.Run(engine, engine.SendFile(missing.c_str(), 0, SFTP_DATATYPE_BINARY, 0,
                                                    SFTP_SEND_FSYNC)));
    EXPECT_EQ(process.outcome.result, SFTP_RESULT_FAILURE);
    // Version 4 has a code of its own for a missing directory; servers differ on using it.
    EXPECT_TRUE(process.outcome.code == SFTP_FX_NO_SUCH_FILE ||
                process.outcome.code == SFTP_FX_NO_SUCH_PATH)
        << process.outcome.code;
    EXPECT_EQ(process.outcome.from_server, 1u);
  }
}

const char* const kOpenSsh = FindProgram({"/usr/lib/openssh/sftp-server",
                                          "/usr/libexec/openssh/sftp-server",
                                          "/usr/libexec/sftp-server"});
const char* const kGreenEnd = FindProgram({"/usr/libexec/gesftpserver",
                                           "/usr/lib/gesftpserver", "/usr/lib/sftp-server"});

INSTANTIATE_TEST_SUITE_P(, TransferServers,
                         ::testing::Values(Server{"OpenSSH", kOpenSsh, 0, 3},
                                           Server{"GreenEnd3", kGreenEnd, 1, 3},
                                           Server{"GreenEnd4", kGreenEnd, 0, 4}),
                         [](const ::testing::TestParamInfo<Server>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace

#endif  // _WIN32
