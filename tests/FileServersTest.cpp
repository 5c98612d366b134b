// File handles against real servers: OpenSSH's sftp-server (version 3) and gesftpserver in
// versions 3 and 4. A random sequence of reads, writes and truncations through one handle is
// checked byte for byte against a model of the file, and the file on disk against the model.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "FakeHost.h"
#include "ServerProcess.h"

namespace {

// One row of the test matrix: what to start, how to open the conversation, and the protocol
// version SetUp insists on before a test body runs. The same program can appear twice, since the
// version agreed also depends on what the client asks for.
struct Server {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  const char* program;
  bool ask_for_version_3;
  unsigned version;
};

// GoogleTest finds this by argument-dependent lookup; without it, a parameter would be shown as
// raw bytes.
void PrintTo(const Server& server, std::ostream* os) { *os << server.name; }

const Server kServers[] = {
    {"OpenSsh", "/usr/lib/openssh/sftp-server", false, 3},
    {"GreenEndV3", "/usr/libexec/gesftpserver", true, 3},
    {"GreenEndV4", "/usr/libexec/gesftpserver", false, 4},
};

// A file request's final event, copied.
struct Done {
  void* request = nullptr;
  int action = -1;
  int result = -1;
  unsigned code = 0;
  void* file = nullptr;
  std::string data;
  unsigned long long size = 0;  // FSTAT
};

class LiveFiles : public ServerProcess {
public:
  TestEngine engine{this};
  // Final events in order of arrival, for the current batch only: the event handler appends, and
  // Run empties the list first.
  std::vector<Done> done;
  // Zero until the version exchange ends, which is the condition Start waits on.
  unsigned version = 0;

  bool Start(const Server& server, const std::string& dir) {
    if (!ServerProcess::Start(server.program, dir)) return false;
    // The handler has to be in place before InitVersionExchange, or the version event could be
    // missed and Start would wait in vain.
    on_event = [this](CSftpSubsystemEvent* e) {
      if (e->action == SFTP_ACTION_INIT_VERSION) {
        version = static_cast<CSftpInitVersionEvent*>(e)->version;
      } else if (e->action >= SFTP_ACTION_OPEN_FILE) {
        Done d;
        d.request = SftpEventRequest(e);
        d.action = e->action;
        d.result = e->result;
        d.code = SftpEventStatus(e)->code;
        // The cast depends on the action: FSTAT has its own event type, FSTATVFS keeps only the
        // common fields, and the rest are read as file events. A new action from
        // SFTP_ACTION_OPEN_FILE upwards with another event type needs its own branch here.
        if (e->action == SFTP_ACTION_FSTAT) {
          d.size = static_cast<CSftpStatEvent*>(e)->size;
        } else if (e->action != SFTP_ACTION_FSTATVFS) {
          const auto* f = static_cast<CSftpFileEvent*>(e);
          d.file = f->file;
          // Assigned by length, because file contents may hold zero bytes.
          if (f->data) d.data.assign(reinterpret_cast<const char*>(f->data), f->length);
        }
        done.push_back(d);
      }
      return static_cast<unsigned char>(1);
    };
    engine.InitVersionExchange(server.ask_for_version_3 ? 1 : 0);
    return Pump(engine, [this] { return version != 0; });
  }

  // Runs until every request has its final event; their outcomes in the order asked.
  std::vector<Done> Run(const std::vector<void*>& requests) {
    // The requests were issued before this call, so clearing here relies on their events arriving
    // only while Pump runs.
    done.clear();
    for (void* r : requests)
      if (r == nullptr) ADD_FAILURE() << "a call sent nothing";
    EXPECT_TRUE(Pump(engine, [&] { return done.size() >= requests.size(); }));
    // Answers may arrive in any order. If A, B, C were asked and C, A, B came back, this yields A,
    // B, C, which lets callers pair answer i with request i.
    std::vector<Done> ordered;
    for (void* r : requests)
      for (const Done& d : done)
        if (d.request == r) ordered.push_back(d);
    EXPECT_EQ(ordered.size(), requests.size());
    return ordered;
  }
  Done Run(void* request) {
    std::vector<Done> one = Run(std::vector<void*>{request});
    return one.empty() ? Done() : one[0];
  }
};

class FileServers : public ::testing::TestWithParam<Server> {
protected:
  void SetUp() override {
    // A skip leaves root_ empty, so TearDown has nothing to remove.
    if (access(GetParam().program, X_OK) != 0)
      GTEST_SKIP() << GetParam().program << " is not installed";
    // A writable array, because mkdtemp replaces the X's in place.
    char dir[] = "/tmp/sftpengine-files-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    ASSERT_TRUE(live_.Start(GetParam(), root_));
    ASSERT_EQ(live_.version, GetParam().version);
  }
  void TearDown() override {
    if (!root_.empty()) (void)!system(("rm -rf '" + root_ + "'").c_str());
  }
  std::string At(const std::string& name) const { return root_ + "/" + name; }
  // A missing file also gives an empty string, so a caller that cares whether the file exists must
  // check that separately.
  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Waits for the server's answer, so the handle is ready for use on return; a refused open is
  // expected to give null, with the reason in result.
  void* Open(const std::string& name, unsigned flags, int* result = nullptr) {
    const Done d = live_.Run(live_.engine.OpenFile(At(name).c_str(), flags));
    if (result != nullptr) *result = d.result;
    return d.file;
  }

  std::string root_;
  LiveFiles live_;
};

TEST_P(FileServers, RandomReadsWritesAndTruncationsMatchAModel) {
  void* file = Open("f", SFTP_OPEN_READ | SFTP_OPEN_WRITE | SFTP_OPEN_CREATE |
                             SFTP_OPEN_TRUNCATE);
  ASSERT_NE(file, nullptr);
  std::string model;
  // A fixed seed, and a generator whose output the C++ standard fixes, repeat the same steps on
  // each run, so a failing step number can be reproduced.
  std::mt19937 random(29);
  const auto below = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
  for (int step = 0; step < 200; ++step) {
    SCOPED_TRACE(step);
    // Out of ten: four parts writes, four parts reads, one part resize, one part size check.
    const unsigned kind = below(10);
    if (kind < 4) {
      // Writes, some past the end (the gap reads as zeros), several out at once.
      std::vector<void*> writes;
      for (unsigned n = 1 + below(3); n > 0; --n) {
        // With 100 bytes in the model, the offset can be 0 to 2099. Ten bytes at 1500 grow the
        // model to 1510, and bytes 100 to 1499 become zeros.
        const unsigned long long offset = below(static_cast<unsigned>(model.size()) + 2000);
        std::string bytes(1 + below(70000), '\0');
        for (char& b : bytes) b = static_cast<char>(random());
        if (model.size() < offset + bytes.size()) model.resize(offset + bytes.size(), '\0');
        // The model changes as each write is issued, so overlapping writes in a batch must take
        // effect in the order asked.
        model.replace(offset, bytes.size(), bytes);
        // The buffer dies at the end of this iteration, before Run pumps the batch, so WriteAt
        // must be done with it when it returns.
        writes.push_back(live_.engine.WriteAt(
            file, offset, reinterpret_cast<const unsigned char*>(bytes.data()),
            static_cast<unsigned>(bytes.size())));
      }
      for (const Done& d : live_.Run(writes)) ASSERT_EQ(d.result, SFTP_RESULT_OK);
    } else if (kind < 8) {
      // Reads, several out at once: each a prefix of the model from its offset, or the end.
      std::vector<void*> reads;
      std::vector<unsigned long long> offsets;
      for (unsigned n = 1 + below(4); n > 0; --n) {
        // Up to 99 bytes past the end: with a size of 500, offsets 500 to 599 must report end of
        // file, which still counts as an OK result with its own status code.
        offsets.push_back(below(static_cast<unsigned>(model.size()) + 100));
        reads.push_back(live_.engine.ReadAt(file, offsets.back(), 1 + below(70000)));
      }
      const std::vector<Done> answers = live_.Run(reads);
      for (std::size_t i = 0; i < answers.size(); ++i) {
        ASSERT_EQ(answers[i].result, SFTP_RESULT_OK);
        if (offsets[i] >= model.size()) {
          EXPECT_EQ(answers[i].code, SFTP_FX_EOF);
          continue;
        }
        ASSERT_EQ(answers[i].code, SFTP_FX_OK);
        ASSERT_FALSE(answers[i].data.empty());
        // A short read is accepted, but not an empty one. Bytes beyond the end fail too, since
        // substr stops there: at offset 90 of 100 it gives at most 10.
        EXPECT_EQ(answers[i].data, model.substr(offsets[i], answers[i].data.size()));
      }
    } else if (kind == 8) {
      CSftpStatChange change;
      change.fields = SFTP_FIELD_SIZE;
      // Can shrink the file, even to nothing, or extend it by up to 999 bytes, which must read as
      // zeros like the model's.
      change.size = below(static_cast<unsigned>(model.size()) + 1000);
      model.resize(change.size, '\0');
      ASSERT_EQ(live_.Run(live_.engine.FSetStat(file, change)).result, SFTP_RESULT_OK);
    } else {
      const Done d = live_.Run(live_.engine.FStat(file));
      ASSERT_EQ(d.result, SFTP_RESULT_OK);
      EXPECT_EQ(d.size, model.size());
    }
  }
  EXPECT_EQ(live_.Run(live_.engine.CloseFile(file)).result, SFTP_RESULT_OK);
  // Compared inside EXPECT_TRUE so that a mismatch doesn't print both files in full.
  EXPECT_TRUE(ReadAll(At("f")) == model) << "the file on disk differs from the model";
  EXPECT_TRUE(Quiet(live_.engine));
}

// The flags reach the server as it reads them in each version.
TEST_P(FileServers, OpenFlagsMeanWhatTheySay) {
  // The temporary stream closes at the end of this statement, so the bytes are on file before the
  // server opens it.
  std::ofstream(At("old"), std::ios::binary) << "0123456789";
  int result = -1;
  // EXCLUSIVE must refuse a name that exists. Only failure is asserted, as version 3 has no status
  // code of its own for this case.
  EXPECT_EQ(Open("old", SFTP_OPEN_WRITE | SFTP_OPEN_CREATE | SFTP_OPEN_EXCLUSIVE, &result),
            nullptr);
  EXPECT_NE(result, SFTP_RESULT_OK);
  EXPECT_EQ(Open("missing", SFTP_OPEN_READ, &result), nullptr);
  EXPECT_EQ(result, SFTP_RESULT_NO_SUCH_FILE);

  // Without TRUNCATE the bytes stay; a write changes only its own.
  void* keep = Open("old", SFTP_OPEN_WRITE);
  ASSERT_NE(keep, nullptr);
  // Two bytes at offset 2 replace "23" and leave the other eight alone.
  ASSERT_EQ(live_.Run(live_.engine.WriteAt(keep, 2, reinterpret_cast<const unsigned char*>("ab"),
                                           2)).result,
            SFTP_RESULT_OK);
  live_.Run(live_.engine.CloseFile(keep));
  EXPECT_EQ(ReadAll(At("old")), "01ab456789");

  // A read-only handle takes no write.
  void* reader = Open("old", SFTP_OPEN_READ);
  ASSERT_NE(reader, nullptr);
  // Run reports a null request as a failure, so the write must actually be sent and the refusal
  // must come back in its event.
  EXPECT_NE(live_.Run(live_.engine.WriteAt(reader, 0, reinterpret_cast<const unsigned char*>("x"),
                                           1)).result,
            SFTP_RESULT_OK);
  live_.Run(live_.engine.CloseFile(reader));
  EXPECT_EQ(ReadAll(At("old")), "01ab456789");

  // Nothing is written through this handle, so the open alone has to empty the file.
  void* emptied = Open("old", SFTP_OPEN_WRITE | SFTP_OPEN_TRUNCATE);
  ASSERT_NE(emptied, nullptr);
  live_.Run(live_.engine.CloseFile(emptied));
  EXPECT_EQ(ReadAll(At("old")), "");

  // The same flags that failed on the existing file must succeed on a new name.
  void* created = Open("new", SFTP_OPEN_WRITE | SFTP_OPEN_CREATE | SFTP_OPEN_EXCLUSIVE);
  ASSERT_NE(created, nullptr);
  live_.Run(live_.engine.CloseFile(created));
  struct stat st;
  // Uses stat because ReadAll can't tell an empty file from a missing one.
  EXPECT_EQ(stat(At("new").c_str(), &st), 0);
  EXPECT_TRUE(Quiet(live_.engine));
}

INSTANTIATE_TEST_SUITE_P(Servers, FileServers, ::testing::ValuesIn(kServers),
                         [](const ::testing::TestParamInfo<Server>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
