// A scripted server with a small file tree in memory that answers every request the engine
// sends, and misbehaves as each case asks: replies duplicated, stray replies with ids never
// sent, oversized packets between replies, replies out of order, short reads, NAME replies that
// lie about their count or end in the middle of an entry. Whatever it does, the files and
// listings reach the host whole and every operation ends with its result.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "FakeHost.h"
#include "Replies.h"

namespace {

struct Hostility {
  const char* name;
  bool duplicate = false;   // every reply is sent twice
  bool stray = false;       // a reply for an id never sent goes before every reply
  bool oversized = false;   // a packet above the limit goes before every fifth reply
  bool shuffle = false;     // the pending requests are answered in random order
  bool short_reads = false; // a READ gets between 1 byte and what it asked for
  bool cut_names = false;   // NAMEs claim more entries than they hold and end in the middle of one
};

const Hostility kHostilities[] = {
    {"duplicated replies", true},
    {"replies with ids never sent", false, true},
    {"oversized packets between replies", false, false, true},
    {"out of order with short reads", false, false, false, true, true},
    {"names that lie and are cut off", false, false, false, false, false, true},
    {"all at once", true, true, true, true, true, true},
};

constexpr unsigned kOversized = 262145;  // one byte above what the engine accepts

Bytes Attrs3(unsigned long long size, unsigned permissions) {
  return Writer().u32(0xF).u64(size).u32(1000).u32(100).u32(permissions).u32(1).u32(2).body;
}

class ScriptedServer {
public:
  explicit ScriptedServer(const Hostility& h) : how(h) {}

  std::map<std::string, std::string> files;  // path to contents
  std::map<std::string, std::string> links;  // path to target path
  std::map<std::string, std::vector<std::string>> dirs;  // path to entry names
  unsigned oversized_sent = 0;

  // Takes the engine's new requests.
  void Collect(const FakeHost& host) {
    for (; seen < host.packets.size(); ++seen) pending.push_back(host.packets[seen]);
  }
  bool Idle() const { return pending.empty(); }

  // Answers one pending request, with whatever misbehaviour comes with it.
  Bytes Next() {
    size_t pick = 0;
    if (how.shuffle) pick = std::uniform_int_distribution<size_t>(0, pending.size() - 1)(rng);
    const Bytes request = pending[pick];
    pending.erase(pending.begin() + static_cast<long>(pick));
    const Bytes reply = Answer(request);
    Bytes out;
    if (how.oversized && ++replies % 5 == 0) {
      // Its body looks like failures of every request still out: parsed, they would end them.
      Writer big;
      big.u32(kOversized);
      for (const Bytes& p : pending) big.raw(Status(Reader{p, 5}.u32(), SSH_FX_FAILURE));
      big.body.resize(4 + kOversized, 0x65);
      out = Glue({out, big.body});
      ++oversized_sent;
    }
    if (how.stray) {
      Bytes fake = reply;
      for (int i = 5; i < 9; ++i) fake[i] = 0xEE;  // an id far above any the engine draws
      out = Glue({out, fake});
    }
    out = Glue({out, reply});
    if (how.duplicate) out = Glue({out, reply});
    return out;
  }

  std::mt19937 rng{11};

private:
  Bytes Answer(const Bytes& p) {
    Reader r{p};
    const unsigned type = r.u8();
    const unsigned id = r.u32();
    switch (type) {
      case SSH_FXP_OPEN: {
        const std::string path = r.str();
        const unsigned flags = r.u32();
        if (flags & 0x02) {
          if ((flags & 0x08) && !files.count(path)) files[path];
          if (flags & 0x10) files[path].clear();
        }
        if (!files.count(path)) return Status(id, SSH_FX_NO_SUCH_FILE);
        return Handle(id, Open(path));
      }
      case SSH_FXP_OPENDIR: {
        const std::string path = r.str();
        if (!dirs.count(path)) return Status(id, SSH_FX_NO_SUCH_FILE);
        return Handle(id, Open(path));
      }
      case SSH_FXP_READ: {
        const std::string& file = files.at(open.at(r.str()));
        const unsigned long long offset = r.u64();
        const unsigned length = r.u32();
        if (offset >= file.size()) return Status(id, SSH_FX_EOF);
        unsigned n = static_cast<unsigned>(std::min<unsigned long long>(length, file.size() - offset));
        if (how.short_reads) n = std::uniform_int_distribution<unsigned>(1, n)(rng);
        return Data(id, file.substr(offset, n));
      }
      case SSH_FXP_WRITE: {
        std::string& file = files.at(open.at(r.str()));
        const unsigned long long offset = r.u64();
        const std::string data = r.str();
        if (file.size() < offset + data.size()) file.resize(offset + data.size());
        file.replace(offset, data.size(), data);
        return Status(id, SSH_FX_OK);
      }
      case SSH_FXP_READDIR: return ReadDir(id, r.str());
      case SSH_FXP_STAT: {
        std::string path = r.str();
        if (links.count(path)) path = links.at(path);
        if (dirs.count(path)) return Attrs(id, Attrs3(4096, 040755));
        if (!files.count(path)) return Status(id, SSH_FX_NO_SUCH_FILE);
        return Attrs(id, Attrs3(files.at(path).size(), 0100644));
      }
      case SSH_FXP_REALPATH: return Name(id, 3, {{"/home/" + r.str(), "", Attrs3(0, 040755)}});
      default: return Status(id, SSH_FX_OK);  // CLOSE, SETSTAT and the path operations
    }
  }

  std::string Open(const std::string& path) {
    const std::string handle = "h" + std::to_string(handles++);
    open[handle] = path;
    cursor[handle] = 0;
    return handle;
  }

  // Two entries per NAME. Cut off, the NAME claims two more and ends in the middle of the next
  // entry, which then comes whole in the next NAME.
  Bytes ReadDir(unsigned id, const std::string& handle) {
    const std::string& path = open.at(handle);
    const std::vector<std::string>& names = dirs.at(path);
    size_t& at = cursor[handle];
    if (at >= names.size()) return Status(id, SSH_FX_EOF);
    Writer w;
    const size_t n = std::min<size_t>(2, names.size() - at);
    w.u8(SSH_FXP_NAME).u32(id).u32(static_cast<unsigned>(how.cut_names ? n + 2 : n));
    for (size_t i = 0; i < n + (how.cut_names && at + n < names.size()); ++i) {
      const std::string& name = names[at + i];
      const std::string full = path + "/" + name;
      Writer entry;
      entry.str(name).str("-rw-r--r--    1 alice    staff  1 Jan  1 12:00 " + name);
      if (links.count(full))
        entry.raw(Attrs3(1, 0120777));
      else if (dirs.count(full))
        entry.raw(Attrs3(4096, 040755));
      else
        entry.raw(Attrs3(files.at(full).size(), 0100644));
      if (i == n) entry.body.resize(entry.body.size() - 6);  // the cut: inside the attributes
      w.raw(entry.body);
    }
    at += n;
    return w.Framed();
  }

  const Hostility& how;
  std::vector<Bytes> pending;
  size_t seen = 0;
  unsigned replies = 0;
  unsigned handles = 0;
  std::map<std::string, std::string> open;  // handle to path
  std::map<std::string, size_t> cursor;     // handle to the next entry of its directory
};

// One engine past the version exchange, fed in pieces of 1 to 700 bytes.
struct Pieces : Session {
  std::mt19937 pieces{3};
  void Serve(ScriptedServer& server) {
    for (unsigned guard = 0; guard < 100000; ++guard) {
      server.Collect(host);
      if (server.Idle()) return;
      const Bytes bytes = server.Next();
      for (size_t at = 0; at < bytes.size();) {
        const size_t n = std::min<size_t>(bytes.size() - at,
                                          std::uniform_int_distribution<size_t>(1, 700)(pieces));
        ASSERT_EQ(engine.InputData(bytes.data() + at, static_cast<unsigned>(n)), 1);
        at += n;
      }
    }
    FAIL() << "the engine kept asking";
  }
  size_t TooLarge() const {
    return std::count_if(host.events.begin(), host.events.end(), [](const Event& e) {
      return e.action == SFTP_ACTION_PACKET_TOO_LARGE && e.result == SFTP_RESULT_PACKET_TOO_LARGE;
    });
  }
  std::vector<Event> Finals() const {
    std::vector<Event> finals;
    for (const Event& e : host.events)
      if (e.finished) finals.push_back(e);
    return finals;
  }
};

std::string Contents(size_t size, unsigned seed) {
  std::mt19937 fill(seed);
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(fill());
  return s;
}

const size_t kSizes[] = {0, 100, 5 * 32768 + 3, 40 * 32768 + 11};

TEST(HostileServer, DownloadArrivesWhole) {
  for (const Hostility& how : kHostilities) {
    for (size_t size : kSizes) {
      SCOPED_TRACE(testing::Message() << how.name << ", " << size << " bytes");
      ScriptedServer server(how);
      server.files["/f"] = Contents(size, 1);
      Pieces s;
      void* job = s.engine.ReceiveFile("/f", 0, SFTP_DATATYPE_BINARY);
      s.Serve(server);
      std::string received;
      for (const Event& e : s.host.events)
        if (e.action == SFTP_ACTION_RECEIVE_FILE) received.append(e.data.begin(), e.data.end());
      EXPECT_TRUE(received == server.files["/f"]) << received.size() << " bytes received";
      ASSERT_EQ(s.Finals().size(), 1u);
      EXPECT_EQ(s.Finals()[0].transfer, job);
      EXPECT_EQ(s.Finals()[0].result, SFTP_RESULT_OK);
      EXPECT_EQ(s.TooLarge(), server.oversized_sent);
      if (how.oversized && size > 32768) {
        EXPECT_NE(server.oversized_sent, 0u);
      }
      EXPECT_TRUE(s.Quiet());
    }
  }
}

TEST(HostileServer, UploadArrivesWhole) {
  for (const Hostility& how : kHostilities) {
    for (size_t size : kSizes) {
      SCOPED_TRACE(testing::Message() << how.name << ", " << size << " bytes");
      ScriptedServer server(how);
      const std::string local = Contents(size, 2);
      Pieces s;
      size_t sent = 0;
      s.host.answer = [&](CSftpSubsystemEvent* e) -> unsigned char {
        auto* r = static_cast<CSftpReadFileEvent*>(e);
        if (e->action != SFTP_ACTION_SEND_FILE || r->finished) return 1;
        r->length = static_cast<unsigned>(std::min<size_t>(r->length, local.size() - sent));
        local.copy(reinterpret_cast<char*>(r->buffer), r->length, sent);
        sent += r->length;
        r->finished = r->length == 0;
        return 1;
      };
      void* job = s.engine.SendFile("/f", 0, SFTP_DATATYPE_BINARY);
      s.Serve(server);
      EXPECT_TRUE(server.files["/f"] == local) << server.files["/f"].size() << " bytes written";
      ASSERT_EQ(s.Finals().size(), 1u);
      EXPECT_EQ(s.Finals()[0].transfer, job);
      EXPECT_EQ(s.Finals()[0].result, SFTP_RESULT_OK);
      EXPECT_EQ(s.TooLarge(), server.oversized_sent);
      EXPECT_TRUE(s.Quiet());
    }
  }
}

TEST(HostileServer, ListingReportsEveryEntryOnce) {
  for (const Hostility& how : kHostilities) {
    SCOPED_TRACE(how.name);
    ScriptedServer server(how);
    server.dirs["/d"] = {"a", "b", "sub", "to-a", "c", "dangling", "to-sub"};
    server.dirs["/d/sub"] = {};
    server.files["/d/a"] = "1";
    server.files["/d/b"] = "22";
    server.files["/d/c"] = "333";
    server.links["/d/to-a"] = "/d/a";
    server.links["/d/dangling"] = "/nowhere";
    server.links["/d/to-sub"] = "/d/sub";
    Pieces s;
    s.engine.ListDirectory("/d");
    s.Serve(server);
    std::multiset<std::string> names;
    for (const Event& e : s.host.events) {
      if (e.action != SFTP_ACTION_LIST_DIRECTORY || e.finished) continue;
      names.insert(e.text + (e.is_link ? "@" : "") + (e.is_directory ? "/" : "") + " " +
                   std::to_string(e.size));
    }
    // A NAME that ends before its entries do ends the listing, failed, after its whole entries.
    if (how.cut_names) {
      EXPECT_EQ(names, (std::multiset<std::string>{"a 1", "b 2"}));
    } else {
      EXPECT_EQ(names, (std::multiset<std::string>{"a 1", "b 2", "c 3", "sub/ 4096", "to-a@ 1",
                                                    "to-sub@/ 4096"}));
    }
    ASSERT_EQ(s.Finals().size(), 1u);
    EXPECT_EQ(s.Finals()[0].result, how.cut_names ? SFTP_RESULT_LIST_FAILED : SFTP_RESULT_OK);
    EXPECT_TRUE(s.Quiet());
  }
}

// Transfers and listings in flight together: each reply still reaches its own job.
TEST(HostileServer, ConcurrentOperationsKeepTheirOwnReplies) {
  for (const Hostility& how : kHostilities) {
    SCOPED_TRACE(how.name);
    ScriptedServer server(how);
    server.files["/x"] = Contents(3 * 32768 + 5, 3);
    server.files["/y"] = Contents(70000, 4);
    server.dirs["/d"] = {"x"};
    server.files["/d/x"] = "";
    Pieces s;
    std::map<void*, std::string> received;
    void* x = s.engine.ReceiveFile("/x", 0, SFTP_DATATYPE_BINARY);
    s.engine.ListDirectory("/d");
    void* y = s.engine.ReceiveFile("/y", 1000, SFTP_DATATYPE_BINARY);
    s.engine.GetRealPath("p");
    s.Serve(server);
    for (const Event& e : s.host.events)
      if (e.action == SFTP_ACTION_RECEIVE_FILE) received[e.transfer].append(e.data.begin(), e.data.end());
    EXPECT_TRUE(received[x] == server.files["/x"]);
    EXPECT_TRUE(received[y] == server.files["/y"].substr(1000));
    EXPECT_EQ(s.Finals().size(), 3u);  // two downloads and the listing; the path has no flag
    for (const Event& e : s.Finals()) {
      const bool failed = how.cut_names && e.action == SFTP_ACTION_LIST_DIRECTORY;
      EXPECT_EQ(e.result, failed ? SFTP_RESULT_LIST_FAILED : SFTP_RESULT_OK);
    }
    EXPECT_TRUE(s.Quiet());
  }
}

// Replies cut off in the middle still end their operation: the host gets its event, no job is
// left. A canonical path decodes as far as it goes (a missing text reads as empty); a listing
// fails.
TEST(HostileServer, CutOffRepliesStillEndTheirOperation) {
  {
    SCOPED_TRACE("a canonical path whose name is cut off");
    Pieces s;
    s.engine.GetRealPath("p");
    Feed(s.engine, Writer().u8(104).u32(0).u32(1).u32(12).raw(ToBytes("/hom")).Framed());
    ASSERT_EQ(s.host.events.size(), 1u);
    EXPECT_EQ(s.host.events[0].action, SFTP_ACTION_REAL_PATH);
    EXPECT_EQ(s.host.events[0].result, SFTP_RESULT_REALPATH_FAILED);
    EXPECT_FALSE(s.host.events[0].has_text);
    EXPECT_TRUE(s.Quiet());
  }
  {
    SCOPED_TRACE("a link's attributes cut off after the size");
    Pieces s;
    s.engine.ListDirectory("/d");
    const Bytes link = Attrs3(1, 0120777);
    Feed(s.engine, Glue({Handle(0, "h"), Name(1, 3, {{"l", "", link}}), Status(2, SSH_FX_EOF),
                         Status(3, SSH_FX_OK),
                         Attrs(5, Writer().u32(0xF).u64(4096).u32(7).body)}));
    // The link is left out, and the listing cannot end as complete.
    ASSERT_EQ(s.host.events.size(), 1u);
    EXPECT_TRUE(s.host.events[0].finished);
    EXPECT_EQ(s.host.events[0].result, SFTP_RESULT_LIST_FAILED);
    EXPECT_TRUE(s.Quiet());
  }
}

}  // namespace
