// The download's size, the upload's fsync and the transfers' statuses against real servers:
// OpenSSH's sftp-server (version 3) and gesftpserver (versions 3 and 4), each a child on a
// socketpair. POSIX only.
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "ServerProcess.h"
#include "SftpSubsystem.h"

namespace {

// Returns the first path this process may execute, or null when there is none, which later skips
// the test. The pointer stays valid after the list is gone because the callers pass string
// literals.
const char* FindProgram(std::initializer_list<const char*> paths) {
  for (const char* path : paths)
    if (access(path, X_OK) == 0) return path;
  return nullptr;
}

struct Server {
  const char* name;
  const char* program;
  // With 0 the two servers settle on their own highest version here, 3 and 4; with 1 the second
  // server is held to 3.
  int ask_for_version_3;  // InitVersionExchange's argument
  unsigned version;
};

// What the test learns of one transfer.
struct Outcome {
  // Run pumps until this is set, and the final event alone sets it. The result starts at -1 so
  // that an unfinished transfer does not look like a result of 0.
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
class TransferHost : public ServerProcess {
public:
  using ServerProcess::ServerProcess;

  Outcome outcome;
  std::string upload;  // what an upload sends
  // Runs on across transfers: Run does not reset it, so a test must do so before a second upload.
  std::size_t sent = 0;
  unsigned extended = 0;  // SSH_FXP_EXTENDED requests sent

  void OutputData(const unsigned char* d, unsigned int n) override {
    // A packet starts with a 4-byte length, so its type is byte 4; 200 is SSH_FXP_EXTENDED. The
    // count relies on each call starting at a packet's first byte.
    if (n > 4 && d[4] == 200) ++extended;
    ServerProcess::OutputData(d, n);
  }
  unsigned char OnSftpEvent(CSftpSubsystemEvent* e) override {
    const CSftpStatus* status = nullptr;
    // The action tells which record class the event really is, so it must be tested before the
    // cast.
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
        // Here length comes in as the room in the buffer and goes out as the bytes supplied. Once
        // the whole upload has been handed over it becomes 0, which ends the data.
        r->length = static_cast<unsigned>(std::min<std::size_t>(r->length, upload.size() - sent));
        upload.copy(reinterpret_cast<char*>(r->buffer), r->length, sent);
        sent += r->length;
      }
    }
    // Still null for a block of data or a request for more, so those events leave the outcome
    // unfinished and the pump running.
    if (status != nullptr) {
      outcome.finished = true;
      outcome.result = e->result;
      outcome.code = status->code;
      outcome.message = status->message;
      outcome.from_server = status->from_server;
    }
    return 1;
  }

  // The transfer is an argument, so it has already been started when the old outcome is cleared.
  // Its replies are read only in Pump, so no event of the new transfer is lost. Null means the
  // engine refused to start it.
  bool Run(CSftpSubsystem& engine, void* transfer) {
    outcome = Outcome();
    return transfer != nullptr && Pump(engine, [this] { return outcome.finished; });
  }
};

// Multiplying by 7 alone repeats after 256 bytes, so each 32768-byte block would be the same and a
// swapped pair would go unnoticed. The second term shifts them: byte 0 is 0, while byte 32768 is 0
// + 130.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

// A file that cannot be opened reads as an empty string, so the comparison with the expected bytes
// fails.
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
    // Skipping here leaves the test body unrun, but TearDown still follows, with dir empty.
    if (GetParam().program == nullptr) GTEST_SKIP() << GetParam().name << " is not installed";
    // A writable array, because mkdtemp replaces the X characters in place.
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
  // Declared before the engine that points to it, so it is destroyed after the engine. Its
  // destructor then closes the socket and waits for the child.
  TransferHost process(server.program);
  ASSERT_TRUE(process.Started());
  CSftpSubsystem engine(&process);
  engine.InitVersionExchange(server.ask_for_version_3);
  // The version stays 0 until the server's reply has been read, and the transfers below need the
  // exchange to be complete.
  ASSERT_TRUE(process.Pump(engine, [&] { return engine.GetSftpVersion() != 0; }));
  ASSERT_EQ(engine.GetSftpVersion(), server.version);
  ASSERT_EQ(engine.GetExtension("fsync@openssh.com"), 1) << "both servers offer fsync";

  // 99538 bytes: three whole blocks of 32768 and a short one of 1234, so both full and partial
  // blocks are sent.
  const std::string file = Pattern(3 * 32768 + 1234);
  const std::string path = dir + "/f";
  {
    SCOPED_TRACE("an upload with fsync");
    process.upload = file;
    ASSERT_TRUE(process.Run(engine, engine.SendFile(path.c_str(), 0, SFTP_DATATYPE_BINARY,
                                                    1234567890, SFTP_SEND_FSYNC)));
    EXPECT_EQ(process.outcome.result, SFTP_RESULT_OK);
    EXPECT_EQ(process.outcome.code, 0u);
    // The count runs from the start of the process, so this also shows that nothing before the
    // upload sent an extended request.
    EXPECT_EQ(process.extended, 1u) << "the fsync";
    EXPECT_TRUE(Slurp(path) == file) << "the bytes differ";
  }
  {
    SCOPED_TRACE("a download with the size, from an offset");
    // Starting at 1000 separates the two lengths: 98538 bytes arrive, but the size reported must
    // still be the whole file's 99538.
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
    // A refused open has its own result for a download; the upload below reports the general
    // failure instead.
    EXPECT_EQ(process.outcome.result, SFTP_RESULT_OPEN_FAILED);
    EXPECT_EQ(process.outcome.code, unsigned{SFTP_FX_NO_SUCH_FILE});
    EXPECT_EQ(process.outcome.from_server, 1u);
    // The wording belongs to the server, so it is only required to be present.
    EXPECT_FALSE(process.outcome.message.empty());
  }
  {
    SCOPED_TRACE("an upload into a missing directory");
    const std::string missing = dir + "/no/f";
    process.upload = "x";
    // Still 99538 from the first upload. With a 1-byte upload, upload.size() - sent would wrap
    // around to a huge number if data were asked for.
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

// Looked up during static initialization, above the suite that uses the result, since variables in
// one source file are initialized in order.
const char* const kOpenSsh = FindProgram({"/usr/lib/openssh/sftp-server",
                                          "/usr/libexec/openssh/sftp-server",
                                          "/usr/libexec/sftp-server"});
const char* const kGreenEnd = FindProgram({"/usr/libexec/gesftpserver",
                                           "/usr/lib/gesftpserver", "/usr/lib/sftp-server"});

// The second program appears twice, so that its version 3 and version 4 behaviour are both tested.
INSTANTIATE_TEST_SUITE_P(, TransferServers,
                         ::testing::Values(Server{"OpenSSH", kOpenSsh, 0, 3},
                                           Server{"GreenEnd3", kGreenEnd, 1, 3},
                                           Server{"GreenEnd4", kGreenEnd, 0, 4}),
                         [](const ::testing::TestParamInfo<Server>& info) {
                           // Becomes part of the test's name, so the names must be unique and hold
                           // just letters, digits or underscores.
                           return std::string(info.param.name);
                         });

}  // namespace

#endif  // _WIN32
