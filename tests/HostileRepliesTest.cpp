// Every request of the additions against replies made at random: whatever a server answers,
// each request ends with exactly one final event once its outstanding requests fail, and leaves
// no job and no request behind. Under the sanitizer build this also reads every decoder of the
// additions' replies over cut, oversized and mistyped bodies.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "FakeHost.h"
#include "Replies.h"

namespace {

using Starter = std::function<void*(CSftpSubsystem&)>;

struct Op {
  const char* name;
  Starter start;
};

const std::vector<std::pair<std::string, std::string>> kAnnounced = {
    {"posix-rename@openssh.com", "1"}, {"statvfs@openssh.com", "2"},
    {"hardlink@openssh.com", "1"},     {"fsync@openssh.com", "1"},
    {"lsetstat@openssh.com", "1"},     {"expand-path@openssh.com", "1"},
    {"copy-data", "1"},                {"home-directory", "1"},
    {"users-groups-by-id@openssh.com", "1"}};

const unsigned kIds[] = {0, 1000, 4294967295u};

const Op kOps[] = {
    {"stat", [](CSftpSubsystem& e) { return e.Stat("/f"); }},
    {"lstat", [](CSftpSubsystem& e) { return e.LStat("/f"); }},
    {"setstat", [](CSftpSubsystem& e) {
       CSftpStatChange c;
       c.fields = SFTP_FIELD_SIZE | SFTP_FIELD_PERMISSIONS;
       c.size = 7;
       c.permissions = 0644;
       return e.SetStat("/f", c, true);
     }},
    {"readlink", [](CSftpSubsystem& e) { return e.ReadLink("/l"); }},
    {"symlink", [](CSftpSubsystem& e) { return e.MakeSymlink("/l", "/f"); }},
    {"hardlink", [](CSftpSubsystem& e) { return e.MakeHardlink("/h", "/f"); }},
    {"posix-rename", [](CSftpSubsystem& e) { return e.PosixRename("/a", "/b"); }},
    {"statvfs", [](CSftpSubsystem& e) { return e.StatVfs("/"); }},
    {"expand-path", [](CSftpSubsystem& e) { return e.ExpandPath("~/x"); }},
    {"home-directory", [](CSftpSubsystem& e) { return e.HomeDirectory("bob"); }},
    {"copy-data", [](CSftpSubsystem& e) { return e.CopyData("/a", 0, 0, "/b", 0); }},
    {"users-groups", [](CSftpSubsystem& e) { return e.UsersGroupsById(kIds, 3, kIds, 2); }},
    {"extended", [](CSftpSubsystem& e) {
       const unsigned char data[] = {1, 2, 3};
       return e.SendExtended("x@example.com", data, 3);
     }},
    {"listing", [](CSftpSubsystem& e) { return e.StartListDirectory("/d"); }},
    {"listing-dangling", [](CSftpSubsystem& e) {
       return e.StartListDirectory("/d", SFTP_LIST_DANGLING_LINKS);
     }},
    {"listing-links", [](CSftpSubsystem& e) {
       return e.StartListDirectory("/d", SFTP_LIST_LINKS_AS_LINKS);
     }},
    {"realpath", [](CSftpSubsystem& e) { return e.StartRealPath("."); }},
    {"download-size", [](CSftpSubsystem& e) {
       return e.ReceiveFile("/f", 0, SFTP_DATATYPE_BINARY, SFTP_RECEIVE_FILE_SIZE);
     }},
    {"download-range", [](CSftpSubsystem& e) {
       return e.ReceiveFileRange("/f", 5, 70000, SFTP_DATATYPE_BINARY, 0);
     }},
    {"upload-fsync", [](CSftpSubsystem& e) {
       return e.SendFile("/f", 0, SFTP_DATATYPE_BINARY, 0, SFTP_SEND_FSYNC);
     }},
};

bool IsFinal(const Event& e) {
  switch (e.action) {
    case SFTP_ACTION_LIST_DIRECTORY:
    case SFTP_ACTION_RECEIVE_FILE:
    case SFTP_ACTION_SEND_FILE: return e.finished;
    case SFTP_ACTION_SEND_PROGRESS: return false;
    default: return true;
  }
}

// A reply to id: a type the protocol has or not, then bytes that are partly well formed.
Bytes RandomReply(std::mt19937& rng, unsigned id) {
  static const unsigned kTypes[] = {101, 102, 103, 104, 105, 201, 2, 7, 250};
  Writer w;
  w.u8(kTypes[rng() % (sizeof kTypes / sizeof *kTypes)]).u32(id);
  switch (rng() % 4) {
    case 0: break;  // nothing after the id
    case 1: w.u32(rng() % 8).str("message").str("en"); break;  // a status, or a count and names
    case 2: {  // a name count and entries of random length
      const unsigned count = rng() % 4;
      w.u32(rng() % 2 ? count : rng());
      for (unsigned i = 0; i < count; ++i) w.str("n" + std::to_string(i)).str("long").u32(rng() % 16);
      break;
    }
    default:
      for (unsigned i = rng() % 120; i != 0; --i) w.u8(rng() % 256);
  }
  return w.Framed();
}

// The ids the engine waits on.
std::vector<unsigned> Outstanding(TestEngine& engine) {
  std::vector<unsigned> ids;
  const CSftpRequestTable& t = engine.ctx().requests;
  for (unsigned i = 0; i < t.capacity; ++i)
    if (t.entries[i].job != nullptr) ids.push_back(t.entries[i].id);
  return ids;
}

TEST(HostileReplies, EveryRequestEndsOnceWhateverTheServerAnswers) {
  for (unsigned version : {3u, 4u}) {
    for (const Op& op : kOps) {
      SCOPED_TRACE(std::string(op.name) + " v" + std::to_string(version));
      std::mt19937 rng(version * 7919 + static_cast<unsigned>(&op - kOps));
      for (int trial = 0; trial < 300; ++trial) {
        FakeHost host;
        TestEngine engine{&host};
        Feed(engine, Version(version, kAnnounced));
        unsigned data_requests = 0;
        host.answer = [&](CSftpSubsystemEvent* e) {
          // An upload's host gives two blocks, then ends the data.
          if (e->action == SFTP_ACTION_SEND_FILE) {
            auto* r = static_cast<CSftpReadFileEvent*>(e);
            if (r->buffer != nullptr && !r->finished) {
              if (++data_requests > 2) r->finished = true;
              else r->length = 100;
            }
          }
          return static_cast<unsigned char>(1);
        };
        void* request = op.start(engine);
        ASSERT_NE(request, nullptr);
        for (int step = rng() % 6; step != 0; --step) {
          const std::vector<unsigned> ids = Outstanding(engine);
          if (ids.empty()) break;
          const Bytes reply = RandomReply(rng, ids[rng() % ids.size()]);
          Feed(engine, reply, rng() % 2 ? Split::Whole : Split::ByteByByte);
        }
        // Then every request still out fails, until none is left: a bounded number of rounds.
        for (int round = 0; round < 100; ++round) {
          const std::vector<unsigned> ids = Outstanding(engine);
          if (ids.empty()) break;
          for (unsigned id : ids) Feed(engine, Status(id, SSH_FX_FAILURE));
        }
        engine.Pump();
        unsigned finals = 0;
        for (const Event& e : host.events)
          if (e.request == request && IsFinal(e)) ++finals;
        EXPECT_EQ(finals, 1u) << "trial " << trial;
        EXPECT_TRUE(Quiet(engine)) << "trial " << trial;
        if (HasFailure()) return;
      }
    }
  }
}

}  // namespace
