// The C interface over the engine: what crosses the boundary in each direction, and that
// nothing but return values does. Both headers in one translation unit: their names must not
// clash.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "Replies.h"
#include "SftpSubsystem.h"
#include "sftpengine.h"

namespace {

// While set, every allocation fails, as when the machine runs out of memory.
bool g_fail_allocations = false;

}  // namespace

// Out of line, so that the compiler does not pair the malloc and free inside them with the
// calls of new and delete around the program.
__attribute__((noinline)) void* operator new(std::size_t size) {
  // The flag is tested before malloc, so a simulated failure obtains no memory that would have to
  // be given back.
  if (g_fail_allocations) throw std::bad_alloc();
  // A request for 0 bytes asks malloc for 1, because malloc(0) may return null, and that would be
  // taken here for exhausted memory.
  if (void* p = std::malloc(size != 0 ? size : 1)) return p;
  throw std::bad_alloc();
}
// The array form goes through the scalar one, so g_fail_allocations covers both.
__attribute__((noinline)) void* operator new[](std::size_t size) { return ::operator new(size); }
// Memory from the operators above comes from malloc, so the delete forms are replaced with them
// and hand it to free. The sized forms ignore the size, which free does not need.
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

// A flat copy of a C event: its texts and bytes die with the callback.
struct Copied {
  // A shallow copy: its numbers and its request handle can be compared later, but pointers inside
  // it may dangle once the callback has returned. Tests read the members below for texts and
  // bytes.
  sftpe_event event;
  // What text holds depends on the kind: the newline of a VERSION, the path of a path answer, the
  // name of a listing entry. The last three are filled for listing entries and stay empty
  // otherwise.
  std::string message, language, text, longname, owner, group;
  Bytes data;
};

// A host that records what the engine hands out, in order, for a test to inspect after the call.
// The engine is given this object's address as its user pointer, so a CHost must stay where it was
// built.
struct CHost {
  // Owned, and freed by the destructor. A test that frees the engine itself must set this to null
  // before the host goes out of scope.
  sftpe_engine* engine = nullptr;
  // One element per call of the output callback. The tests index and count it as one framed packet
  // per element.
  std::vector<Bytes> packets;
  std::vector<Copied> events;
  // The host's answer to each event, after it was copied; by default it goes on.
  std::function<int(sftpe_event*)> answer = [](sftpe_event*) { return 1; };

  CHost() {
    // Value-initialised, so a member not assigned below is zero rather than garbage.
    sftpe_callbacks callbacks{};
    // A lambda without captures converts to the plain function pointer that C expects; the object
    // therefore comes in through the user pointer.
    callbacks.output = [](void* user, const unsigned char* data, unsigned int length) {
      static_cast<CHost*>(user)->packets.emplace_back(data, data + length);
    };
    callbacks.event = [](void* user, sftpe_event* e) { return static_cast<CHost*>(user)->On(e); };
    engine = sftpe_new(&callbacks, this);
  }
  ~CHost() { sftpe_free(engine); }

  // Records the event first and asks answer second. The order matters twice: answer may write into
  // the event, as the upload tests do, and the record must show what the engine passed; and an
  // answer that throws still leaves its event counted.
  int On(sftpe_event* e) {
    // Message and language are read for every kind, so this relies on the engine passing strings
    // here, not null, even when there is nothing to say.
    Copied c{*e, e->status_message, e->status_language, "", "", "", "", {}};
    // Just the member of u that belongs to the kind is read; the others have no meaning for that
    // event.
    switch (e->kind) {
      case SFTPE_EVENT_VERSION: c.text = e->u.version.newline; break;
      case SFTPE_EVENT_REALPATH:
      case SFTPE_EVENT_READLINK:
      case SFTPE_EVENT_EXPAND_PATH:
        // The path may be null, and a std::string cannot be assigned from null; text then stays
        // empty.
        if (e->u.path.path != nullptr) c.text = e->u.path.path;
        break;
      case SFTPE_EVENT_LIST_DIRECTORY:
        // The event that ends a listing is recorded without an entry, so its members are not
        // touched.
        if (!e->finished) {
          // The name is taken by its length, so a zero byte inside it would survive the copy; the
          // other texts end at their first zero.
          c.text.assign(e->u.entry.name, e->u.entry.name_length);
          c.longname = e->u.entry.longname;
          c.owner = e->u.entry.owner;
          c.group = e->u.entry.group;
        }
        break;
      case SFTPE_EVENT_RECEIVE_FILE:
        // An event without bytes, such as one that ends a download, leaves data empty.
        if (e->u.receive.data != nullptr)
          c.data.assign(e->u.receive.data, e->u.receive.data + e->u.receive.length);
        break;
      default: break;
    }
    events.push_back(c);
    return answer(e);
  }
  int Feed(const Bytes& bytes) {
    return sftpe_input(engine, bytes.data(), static_cast<unsigned>(bytes.size()));
  }
  // Hands over fragments of one byte, so the engine has to put the packets together across calls.
  // The result is that of the last byte, earlier ones being overwritten; with no bytes it is 1, as
  // sftpe_input answers for empty input.
  int FeedByteByByte(const Bytes& bytes) {
    int result = 1;
    for (unsigned char b : bytes) result = sftpe_input(engine, &b, 1);
    return result;
  }
  // Past the version exchange, with nothing recorded.
  void Connect(unsigned version = 3,
               std::vector<std::pair<std::string, std::string>> extensions = {}) {
    // A true second argument offers version 3 and a false one version 4, as the two INIT packets
    // in VersionExchange show, so the offer matches the version the server then answers with.
    sftpe_init_version(engine, version == 3);
    Feed(Version(version, std::move(extensions)));
    // Dropping the INIT and the version event makes a test's first request packets[0] and its
    // first event events[0]. That request has id 0, which is why tests can answer an OPEN with
    // Handle(0, "h") straight away.
    packets.clear();
    events.clear();
  }
};

// The request id of a packet the engine sent.
unsigned IdOf(const Bytes& packet) {
  // Reader starts behind the four length bytes, so the type byte is skipped and the next four are
  // the id. An INIT has no id: for 0 0 0 5 1 0 0 0 3 this would return its version, 3.
  Reader r{packet};
  r.u8();
  return r.u32();
}
// Bytes 0 to 3 are the length, so the type is byte 4. at() throws on a shorter packet, which fails
// the test instead of reading past the end.
unsigned TypeOf(const Bytes& packet) { return packet.at(4); }

// Runs the same exchange twice, with the VERSION in one piece and in single bytes, and expects the
// same single event from both.
TEST(CInterface, VersionExchange) {
  // Length 5, then type 1 (INIT), then the version as four bytes: 1 + 4 = 5.
  const Bytes init3 = {0, 0, 0, 5, 1, 0, 0, 0, 3};
  const Bytes init4 = {0, 0, 0, 5, 1, 0, 0, 0, 4};
  for (bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "whole" : "byte by byte");
    CHost h;
    ASSERT_NE(h.engine, nullptr);
    // 0 stands for no version agreed yet; it becomes 3 once the server's answer is in.
    EXPECT_EQ(sftpe_version(h.engine), 0u);
    // Each call sends its own INIT at once, so one engine can show both forms; 0 offers version 4
    // and 1 offers version 3.
    sftpe_init_version(h.engine, 0);
    sftpe_init_version(h.engine, 1);
    EXPECT_EQ(h.packets, (std::vector<Bytes>{init4, init3}));
    const Bytes version = Version(3, {{"newline", "\n"}});
    EXPECT_EQ(whole ? h.Feed(version) : h.FeedByteByByte(version), 1);
    ASSERT_EQ(h.events.size(), 1u);
    const Copied& v = h.events[0];
    EXPECT_EQ(v.event.kind, SFTPE_EVENT_VERSION);
    EXPECT_EQ(v.event.result, SFTPE_RESULT_OK);
    // The version event answers no request of the host, so its handle is null.
    EXPECT_EQ(v.event.request, nullptr);
    EXPECT_EQ(v.event.finished, 1);
    EXPECT_EQ(v.event.u.version.version, 3u);
    EXPECT_EQ(v.text, "\n");
    EXPECT_EQ(v.event.u.version.newline_ignored, 0);
    EXPECT_EQ(v.message, "");
    EXPECT_EQ(sftpe_version(h.engine), 3u);
  }
}

// A failed exchange is told in two ways: sftpe_input returns 0, and a VERSION event with its own
// result is still raised.
TEST(CInterface, VersionFailure) {
  CHost h;
  sftpe_init_version(h.engine, 1);
  EXPECT_EQ(h.Feed(Status(0, 4)), 0) << "a STATUS where the VERSION belongs";
  ASSERT_EQ(h.events.size(), 1u);
  EXPECT_EQ(h.events[0].event.kind, SFTPE_EVENT_VERSION);
  EXPECT_EQ(h.events[0].event.result, SFTPE_RESULT_VERSION_FAILED);
}

// The upload's data request is answered in the engine's own area, in place.
TEST(CInterface, UploadFillsTheAreaInPlace) {
  // The three ways a host can end an upload: a length of 0, finished set on the data request, or
  // an answer of 0. The first two finish it normally, the last one drops it.
  enum class End { ByLength, ByFinished, ByAbort };
  for (End end : {End::ByLength, End::ByFinished, End::ByAbort}) {
    SCOPED_TRACE(static_cast<int>(end));
    CHost h;
    h.Connect();
    const sftpe_request upload = sftpe_send_file(h.engine, "/f", 0, 0, 0, 0);
    ASSERT_NE(upload, nullptr);
    int requests = 0;
    h.answer = [&](sftpe_event* e) {
      // Only an unfinished SEND_FILE asks for data. Progress events and the final one come through
      // here too and must not be counted or written to.
      if (e->kind != SFTPE_EVENT_SEND_FILE || e->finished) return 1;
      EXPECT_NE(e->u.send.buffer, nullptr);
      // length goes both ways: on entry it is the room in the buffer, 32768 bytes, and on return
      // the number of bytes the host put there.
      EXPECT_EQ(e->u.send.length, 32768u);
      if (requests++ == 0) {
        std::memcpy(e->u.send.buffer, "abc", 3);
        e->u.send.length = 3;
        return 1;
      }
      // These two bytes are written in all three endings and must reach the server in none. With
      // ByFinished even a length of 2 beside them does not count.
      std::memcpy(e->u.send.buffer, "zz", 2);
      e->u.send.length = end == End::ByLength ? 0 : 2;
      e->finished = end == End::ByFinished;
      return end == End::ByAbort ? 0 : 1;
    };
    // This one input drives the whole upload: the handle arrives, the engine asks twice for data,
    // and sends the WRITE and the CLOSE without waiting for the WRITE's status.
    h.Feed(Handle(0, "h"));
    ASSERT_EQ(requests, 2);
    ASSERT_EQ(h.packets.size(), 3u);  // OPEN, WRITE of "abc", CLOSE
    Reader write{h.packets[1]};
    EXPECT_EQ(write.u8(), 6u);  // SSH_FXP_WRITE
    write.u32();
    EXPECT_EQ(write.str(), "h");
    EXPECT_EQ(write.u64(), 0u);
    EXPECT_EQ(write.str(), "abc");
    EXPECT_EQ(TypeOf(h.packets[2]), 4u);  // SSH_FXP_CLOSE
    // Drops the recorded data requests, so that what is left afterwards are the reports caused by
    // the two statuses.
    h.events.clear();
    // Both statuses arrive in one input, in the order the packets went out, so the engine must
    // work through more than one packet per call.
    h.Feed(Glue({Status(IdOf(h.packets[1]), 0), Status(IdOf(h.packets[2]), 0)}));
    if (end == End::ByAbort) {
      EXPECT_TRUE(h.events.empty()) << "an aborted upload reports nothing more";
      continue;
    }
    ASSERT_FALSE(h.events.empty());
    unsigned acknowledged = 0;
    // All but the last event must be progress. Their lengths are added up because the test does
    // not fix how many reports the 3 bytes are split into.
    for (std::size_t i = 0; i + 1 < h.events.size(); ++i) {
      EXPECT_EQ(h.events[i].event.kind, SFTPE_EVENT_SEND_PROGRESS);
      EXPECT_EQ(h.events[i].event.finished, 0);
      acknowledged += h.events[i].event.u.progress.length;
    }
    EXPECT_EQ(acknowledged, 3u);
    const sftpe_event& last = h.events.back().event;
    EXPECT_EQ(last.kind, SFTPE_EVENT_SEND_FILE);
    EXPECT_EQ(last.finished, 1);
    EXPECT_EQ(last.result, SFTPE_RESULT_OK);
    EXPECT_EQ(last.request, upload);
    EXPECT_EQ(last.status_code, 0u);
  }
}

// The host may hand its own bytes instead of filling the area.
TEST(CInterface, UploadTakesTheHostsOwnBytes) {
  CHost h;
  h.Connect();
  ASSERT_NE(sftpe_send_file(h.engine, "/f", 0, 0, 0, 0), nullptr);
  // Static, because the engine reads the bytes after the callback has returned; an array local to
  // the lambda would be gone by then.
  static unsigned char own[] = "from the host";
  bool given = false;
  h.answer = [&](sftpe_event* e) {
    if (e->kind != SFTPE_EVENT_SEND_FILE || e->finished) return 1;
    // The first request swaps the buffer pointer for the host's array and gives 13 bytes, the text
    // without its closing zero. The second leaves the pointer alone and ends the file with length
    // 0.
    e->u.send.buffer = given ? e->u.send.buffer : own;
    e->u.send.length = given ? 0 : 13;
    given = true;
    return 1;
  };
  h.Feed(Handle(0, "h"));
  ASSERT_EQ(h.packets.size(), 3u);
  Reader write{h.packets[1]};
  // Steps over the type, the id, the handle and the offset, to reach the data.
  write.u8();
  write.u32();
  write.str();
  write.u64();
  EXPECT_EQ(write.str(), "from the host");
}

// The range form reads nothing past its end: 5 bytes from 10 is one READ of 5 at 10.
TEST(CInterface, DownloadOfARange) {
  CHost h;
  h.Connect();
  const sftpe_request download = sftpe_receive_file_range(h.engine, "/f", 10, 5, 0);
  ASSERT_NE(download, nullptr);
  h.Feed(Handle(0, "h"));
  ASSERT_EQ(h.packets.size(), 2u);  // the OPEN, then one READ
  // The id is taken from the packet itself, so this compares everything but the id: the handle,
  // the offset 10 and the length 5.
  EXPECT_EQ(h.packets.at(1), ReadRequest(IdOf(h.packets.at(1)), "h", 10, 5));
  // Five bytes from 10 reach the end at 15, so the engine needs no further READ to learn that the
  // download is complete.
  h.Feed(Data(IdOf(h.packets.at(1)), "01234"));
  ASSERT_FALSE(h.packets.empty());
  EXPECT_EQ(TypeOf(h.packets.back()), 4u) << "the range is in: the file is closed";
  h.Feed(Status(IdOf(h.packets.back()), 0));
  // The first event is the block, the second the end of the download.
  ASSERT_EQ(h.events.size(), 2u);
  EXPECT_EQ(h.events[1].event.finished, 1);
  EXPECT_EQ(h.events[1].event.result, SFTPE_RESULT_OK);
  EXPECT_EQ(h.events[1].event.request, download);
}

// A lowered end holds for a download started whole: one READ of the 5 bytes below it.
TEST(CInterface, LimitReceiveLowersTheEnd) {
  CHost h;
  h.Connect();
  const sftpe_request download = sftpe_receive_file(h.engine, "/f", 0, 0, 0);
  // Set while just the OPEN is out, before a READ has been sent. The end then cuts the first READ
  // from a full block to 5 bytes, and no second one follows.
  EXPECT_EQ(sftpe_limit_receive(h.engine, download, 5), 1);
  EXPECT_EQ(sftpe_limit_receive(h.engine, nullptr, 5), 0);
  h.Feed(Handle(0, "h"));
  ASSERT_EQ(h.packets.size(), 2u);
  EXPECT_EQ(h.packets.at(1), ReadRequest(IdOf(h.packets.at(1)), "h", 0, 5));
}

// A hinted size holds: one READ below it, one block at it; after the first READ no hint is taken.
TEST(CInterface, HintReceiveSizeStopsTheReadsAtTheSize) {
  CHost h;
  h.Connect();
  const sftpe_request download = sftpe_receive_file(h.engine, "/f", 0, 0, 0);
  // Unlike a limit, a hint may be wrong. So where a limit of 5 leaves one READ, a hint of 5 leaves
  // two: 5 bytes at 0, and a full block at 5 to find the end of the file or more data.
  EXPECT_EQ(sftpe_hint_receive_size(h.engine, download, 5), 1);
  EXPECT_EQ(sftpe_hint_receive_size(h.engine, nullptr, 5), 0);
  h.Feed(Handle(0, "h"));
  ASSERT_EQ(h.packets.size(), 3u);
  EXPECT_EQ(h.packets.at(1), ReadRequest(IdOf(h.packets.at(1)), "h", 0, 5));
  EXPECT_EQ(h.packets.at(2), ReadRequest(IdOf(h.packets.at(2)), "h", 5, 32768));
  // The READs are already out, so the hint is turned down with 0 although the request is still
  // running.
  EXPECT_EQ(sftpe_hint_receive_size(h.engine, download, 5), 0);
}

// Delivers one block and lets the host accept it in the first round and refuse it in the second.
// The block event must be the same in both; what follows is checked for the refusal.
TEST(CInterface, DownloadBlocksAndRefusal) {
  for (int go_on : {1, 0}) {
    SCOPED_TRACE(go_on);
    CHost h;
    h.Connect();
    const sftpe_request download = sftpe_receive_file(h.engine, "/f", 0, 0, 0);
    ASSERT_NE(download, nullptr);
    h.Feed(Handle(0, "h"));
    const unsigned first_read = IdOf(h.packets.at(1));
    // Removes the OPEN and the READs, so that packets then holds just what the engine sends in
    // answer to the block.
    h.packets.clear();
    h.answer = [&](sftpe_event*) { return go_on; };
    h.Feed(Data(first_read, "hello"));
    ASSERT_EQ(h.events.size(), 1u);
    const Copied& block = h.events[0];
    EXPECT_EQ(block.event.kind, SFTPE_EVENT_RECEIVE_FILE);
    EXPECT_EQ(block.event.finished, 0);
    EXPECT_EQ(block.event.request, download);
    EXPECT_EQ(block.data, Bytes({'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(block.event.u.receive.raw_length, 5u);
    // No file size was asked for with this download, so the event must say that it is unknown.
    EXPECT_EQ(block.event.u.receive.file_size_known, 0);
    if (go_on == 0) {
      ASSERT_FALSE(h.packets.empty());
      EXPECT_EQ(TypeOf(h.packets.back()), 4u) << "a refused block closes the file";
      // The CLOSE is still answered by the server, but a refused download raises no finishing
      // event.
      h.Feed(Status(IdOf(h.packets.back()), 0));
      EXPECT_EQ(h.events.size(), 1u) << "and nothing more of it is reported";
    }
  }
}

// Follows one listing entry from the server's NAME packet to the C event, with different values in
// each field so that a mix-up shows.
TEST(CInterface, ListingEntriesCarryEveryField) {
  CHost h;
  h.Connect();
  const sftpe_request listing = sftpe_list_directory(h.engine, "/d", 0);
  ASSERT_NE(listing, nullptr);
  h.Feed(Handle(0, "h"));
  // The first word says which fields follow, and they come in a fixed order without marks of their
  // own. 0100640 is octal: 0100000 for a regular file plus mode 0640, hence is_directory is 0
  // below.
  const Bytes attrs = Writer()
                          .u32(0x1 | 0x4 | 0x8)  // size, permissions, times
                          .u64(1234)
                          .u32(0100640)
                          .u32(11)   // atime
                          .u32(22)   // mtime
                          .body;
  // packets[0] is the OPENDIR and packets[1] the READDIR sent once the handle was in; the NAME
  // must carry the id of the second.
  h.Feed(Name(IdOf(h.packets.at(1)), 3, {{"a.txt", "-rw-r----- 1 u g 1234 a.txt", attrs}}));
  ASSERT_GE(h.events.size(), 1u);
  const Copied& entry = h.events[0];
  EXPECT_EQ(entry.event.kind, SFTPE_EVENT_LIST_DIRECTORY);
  EXPECT_EQ(entry.event.request, listing);
  EXPECT_EQ(entry.event.finished, 0);
  EXPECT_EQ(entry.text, "a.txt");
  EXPECT_EQ(entry.longname, "-rw-r----- 1 u g 1234 a.txt");
  EXPECT_EQ(entry.event.u.entry.size, 1234u);
  EXPECT_EQ(entry.event.u.entry.permissions, 0100640u);
  EXPECT_EQ(entry.event.u.entry.atime, 11u);
  EXPECT_EQ(entry.event.u.entry.mtime, 22u);
  // Masked, so the test demands these two bits and says nothing about others that may be set.
  EXPECT_EQ(entry.event.u.entry.fields & (SFTPE_FIELD_SIZE | SFTPE_FIELD_PERMISSIONS),
            unsigned{SFTPE_FIELD_SIZE | SFTPE_FIELD_PERMISSIONS});
  EXPECT_EQ(entry.event.u.entry.is_directory, 0);
}

// One failed request shows both views of an error: result is the interface's own value, while
// status_code, message and language are what the server sent.
TEST(CInterface, PathOperationCarriesTheServersStatus) {
  CHost h;
  h.Connect();
  const sftpe_request mkdir = sftpe_mkdir(h.engine, "/d");
  ASSERT_NE(mkdir, nullptr);
  ASSERT_EQ(h.packets.size(), 1u);
  EXPECT_EQ(TypeOf(h.packets[0]), 14u);  // SSH_FXP_MKDIR
  h.Feed(Status(IdOf(h.packets[0]), 3, "not here", "en"));
  ASSERT_EQ(h.events.size(), 1u);
  const Copied& e = h.events[0];
  EXPECT_EQ(e.event.kind, SFTPE_EVENT_MKDIR);
  EXPECT_EQ(e.event.request, mkdir);
  EXPECT_EQ(e.event.finished, 1);
  EXPECT_EQ(e.event.result, SFTPE_RESULT_PERMISSION_DENIED);
  EXPECT_EQ(e.event.status_code, unsigned{SFTPE_FX_PERMISSION_DENIED});
  EXPECT_EQ(e.message, "not here");
  EXPECT_EQ(e.language, "en");
  EXPECT_EQ(e.event.status_from_server, 1);
}

// Checks a stat answer with all four field groups of version 3: size, owner ids, permissions and
// times.
TEST(CInterface, StatDecodesTheAttributes) {
  CHost h;
  h.Connect();
  const sftpe_request stat = sftpe_stat(h.engine, "/f");
  ASSERT_NE(stat, nullptr);
  // The flags 1, 2, 4 and 8 announce size, uid and gid, permissions, then atime and mtime, in that
  // order. Octal 040755 has the directory bits 0040000 set, which gives is_directory 1.
  const Bytes attrs =
      Writer().u32(0x1 | 0x2 | 0x4 | 0x8).u64(77).u32(1000).u32(100).u32(040755).u32(5).u32(6)
          .body;
  h.Feed(Attrs(IdOf(h.packets.at(0)), attrs));
  ASSERT_EQ(h.events.size(), 1u);
  const sftpe_event& e = h.events[0].event;
  EXPECT_EQ(e.kind, SFTPE_EVENT_STAT);
  EXPECT_EQ(e.request, stat);
  EXPECT_EQ(e.result, SFTPE_RESULT_OK);
  EXPECT_EQ(e.u.stat.size, 77u);
  EXPECT_EQ(e.u.stat.uid, 1000u);
  EXPECT_EQ(e.u.stat.gid, 100u);
  EXPECT_EQ(e.u.stat.permissions, 040755u);
  EXPECT_EQ(e.u.stat.atime, 5u);
  EXPECT_EQ(e.u.stat.mtime, 6u);
  EXPECT_EQ(e.u.stat.is_directory, 1);
}

// Extended data crosses as raw bytes in both directions, without the engine interpreting it.
TEST(CInterface, ExtendedReplyBytes) {
  CHost h;
  h.Connect();
  const unsigned char request[] = {1, 2, 3};
  const sftpe_request ext = sftpe_extended(h.engine, "x@example.com", request, 3);
  ASSERT_NE(ext, nullptr);
  Reader sent{h.packets.at(0)};
  EXPECT_EQ(sent.u8(), 200u);  // SSH_FXP_EXTENDED
  const unsigned id = sent.u32();
  EXPECT_EQ(sent.str(), "x@example.com");
  // The host's bytes follow the name without a length of their own, so they are simply the last
  // three of the packet.
  EXPECT_EQ(Bytes(h.packets[0].end() - 3, h.packets[0].end()), Bytes({1, 2, 3}));
  // Type 201 is the extended reply. The bytes behind the id, 9 and 8, are the data, so the length
  // reported is 2, without type and id.
  h.Feed(Writer().u8(201).u32(id).u8(9).u8(8).Framed());
  ASSERT_EQ(h.events.size(), 1u);
  const sftpe_event& e = h.events[0].event;
  EXPECT_EQ(e.kind, SFTPE_EVENT_EXTENDED);
  EXPECT_EQ(e.request, ext);
  EXPECT_EQ(e.u.extended.reply, 1);
  EXPECT_EQ(e.u.extended.length, 2u);
}

// The version event's limits, asked for under a wide window.
TEST(CInterface, VersionCarriesTheServersLimits) {
  CHost h;
  sftpe_set_transfer_window(h.engine, 65536, 8);
  sftpe_init_version(h.engine, 1);
  h.Feed(Version(3, {{"limits@openssh.com", "1"}}));
  // The INIT and, after the VERSION offered the extension, the request for the limits.
  ASSERT_EQ(h.packets.size(), 2u);
  EXPECT_TRUE(h.events.empty()) << "the exchange ends once the limits are in";
  // Four 64-bit numbers in the order packet, read, write, open handles; all differ, so a swapped
  // pair would fail below.
  h.Feed(Writer().u8(201).u32(IdOf(h.packets[1])).u64(1000).u64(2000).u64(3000).u64(40).Framed());
  ASSERT_EQ(h.events.size(), 1u);
  const sftpe_version_info& v = h.events[0].event.u.version;
  EXPECT_EQ(v.max_packet_length, 1000u);
  EXPECT_EQ(v.max_read_length, 2000u);
  EXPECT_EQ(v.max_write_length, 3000u);
  EXPECT_EQ(v.max_open_handles, 40u);
  const unsigned char* data = nullptr;
  unsigned length = 0;
  EXPECT_EQ(sftpe_get_extension(h.engine, "limits@openssh.com", &data, &length), 1);
  // The extension's data comes as a pointer and a length, so the string is built from both instead
  // of relying on a closing zero.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), length), "1");
  EXPECT_EQ(sftpe_extension_count(h.engine), 1u);
  const char* name = nullptr;
  // Data and length may be null when just the name is wanted. Indexes start at 0, so with one
  // extension index 1 is past the end and gives 0.
  EXPECT_EQ(sftpe_extension_at(h.engine, 0, &name, nullptr, nullptr), 1);
  EXPECT_STREQ(name, "limits@openssh.com");
  EXPECT_EQ(sftpe_extension_at(h.engine, 1, &name, nullptr, nullptr), 0);
}

// Each kind's own fields, from the server's answer to the request that raised it.
TEST(CInterface, AnswersReachTheirKindsFields) {
  const unsigned uids[] = {0, 1000};
  const unsigned gids[] = {100};
  const Bytes root_path = Writer().u32(0).body;  // attributes with no fields
  // A row starts a request, builds the server's answer to it and checks the event. The reply is a
  // function because the id is not known until the request has been sent.
  struct Case {
    const char* name;
    std::function<sftpe_request(sftpe_engine*)> start;
    std::function<Bytes(unsigned id)> reply;
    int kind;
    std::function<void(const Copied&)> check;
  };
  // Filled by the callback and read by the last row's check, because Copied does not keep the name
  // arrays, which must be copied during the event.
  std::vector<std::string> users, groups;
  const Case cases[] = {
      {"realpath", [](sftpe_engine* e) { return sftpe_realpath(e, "."); },
       [&](unsigned id) { return Name(id, 3, {{"/home/u", "", root_path}}); },
       SFTPE_EVENT_REALPATH, [](const Copied& c) { EXPECT_EQ(c.text, "/home/u"); }},
      {"readlink", [](sftpe_engine* e) { return sftpe_readlink(e, "/l"); },
       [&](unsigned id) { return Name(id, 3, {{"target", "", root_path}}); },
       SFTPE_EVENT_READLINK, [](const Copied& c) { EXPECT_EQ(c.text, "target"); }},
      {"expand-path", [](sftpe_engine* e) { return sftpe_expand_path(e, "~/x"); },
       [&](unsigned id) { return Name(id, 3, {{"/home/u/x", "", root_path}}); },
       SFTPE_EVENT_EXPAND_PATH, [](const Copied& c) { EXPECT_EQ(c.text, "/home/u/x"); }},
      {"statvfs", [](sftpe_engine* e) { return sftpe_statvfs(e, "/"); },
       [](unsigned id) {
         Writer w;
         w.u8(201).u32(id);
         // The values 1 to 11 follow the order of the reply's fields, so each field is known by
         // its position: bsize is 1, frsize 2, and namemax 11.
         for (unsigned long long v = 1; v <= 11; ++v) w.u64(v);
         return w.Framed();
       },
       SFTPE_EVENT_STATVFS,
       [](const Copied& c) {
         const sftpe_statvfs_info& v = c.event.u.statvfs;
         const unsigned long long got[] = {v.bsize, v.frsize, v.blocks, v.bfree,
                                           v.bavail, v.files,  v.ffree,  v.favail,
                                           v.fsid,  v.flag,   v.namemax};
         for (unsigned i = 0; i < 11; ++i) EXPECT_EQ(got[i], i + 1u) << i;
       }},
      {"users-groups-by-id",
       [&](sftpe_engine* e) { return sftpe_users_groups_by_id(e, uids, 2, gids, 1); },
       [](unsigned id) {
         // Each list is one string holding further strings, so lengths are given by hand because
         // of the zero bytes. The users are 4 + 4 bytes for "root" and 4 for an empty name, 12
         // together; the groups are 4 + 5 = 9.
         return Writer()
             .u8(201)
             .u32(id)
             .str(std::string("\0\0\0\4root\0\0\0\0", 12))
             .str(std::string("\0\0\0\5users", 9))
             .Framed();
       },
       SFTPE_EVENT_USERS_GROUPS,
       [&](const Copied& c) {
         EXPECT_EQ(c.event.u.users_groups.user_count, 2u);
         // Id 1000 has no name at the server. It comes back as an empty string and keeps its
         // place, so names still line up with the ids asked for.
         EXPECT_EQ(users, (std::vector<std::string>{"root", ""}));
         EXPECT_EQ(groups, (std::vector<std::string>{"users"}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CHost h;
    h.Connect(3, {{"statvfs@openssh.com", "2"},
                  {"expand-path@openssh.com", "1"},
                  {"users-groups-by-id@openssh.com", "1"}});
    // The two vectors are shared by the rows, so names from one must not be left for the next.
    users.clear();
    groups.clear();
    h.answer = [&](sftpe_event* e) {
      if (e->kind == SFTPE_EVENT_USERS_GROUPS) {
        const sftpe_users_groups_info& g = e->u.users_groups;
        users.assign(g.user_names, g.user_names + g.user_count);
        groups.assign(g.group_names, g.group_names + g.group_count);
      }
      return 1;
    };
    const sftpe_request r = c.start(h.engine);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(h.packets.size(), 1u);
    h.Feed(c.reply(IdOf(h.packets[0])));
    ASSERT_EQ(h.events.size(), 1u);
    const Copied& e = h.events[0];
    EXPECT_EQ(e.event.kind, c.kind);
    EXPECT_EQ(e.event.request, r);
    EXPECT_EQ(e.event.result, SFTPE_RESULT_OK);
    EXPECT_EQ(e.event.finished, 1);
    c.check(e);
  }
}

// The start of an extended request with id 0, the first after Connect. The caller adds the
// arguments and then frames it, so the length covers them too.
Writer ExtendedRequest(const std::string& name) { return Writer().u8(200).u32(0).str(name); }

// Each call reaches the engine with every argument it was given: its first packet, byte for
// byte, in the version and with the extensions the row names.
TEST(CInterface, CallsSendTheirRequests) {
  using Extensions = std::vector<std::pair<std::string, std::string>>;
  const Extensions offered = {{"posix-rename@openssh.com", "1"}, {"hardlink@openssh.com", "1"},
                              {"copy-data", "1"},                {"lsetstat@openssh.com", "1"},
                              {"fsync@openssh.com", "1"},
                              {"users-groups-by-id@openssh.com", "1"}};
  sftpe_stat_change every3{};
  every3.fields = SFTPE_FIELD_SIZE | SFTPE_FIELD_PERMISSIONS | SFTPE_FIELD_ATIME |
                  SFTPE_FIELD_MTIME | SFTPE_FIELD_UIDGID;
  // Larger than 32 bits on purpose: cut to 32 bits it would arrive as 2.
  every3.size = 0x100000002ull;
  every3.permissions = 0644;
  every3.atime = 1700000000;
  every3.mtime = 1600000000;
  every3.uid = 1000;
  every3.gid = 100;
  sftpe_stat_change owners4{};
  // This one field bit covers both names: on the wire it becomes 0x80, followed by owner and
  // group.
  owners4.fields = SFTPE_FIELD_OWNER;
  owners4.owner = "alice";
  owners4.group = "staff";
  sftpe_stat_change mode{};
  mode.fields = SFTPE_FIELD_PERMISSIONS;
  mode.permissions = 0644;
  const unsigned gids[] = {100};
  struct Case {
    const char* name;
    unsigned version;
    std::function<sftpe_request(sftpe_engine*)> call;
    Bytes wire;
  };
  // The expected packets are written by hand from the wire order, not from the structs. For the
  // full setstat 0xF is 1 + 2 + 4 + 8, and the size, both ids, the mode and both times follow. A
  // list of no users is a string of length 0, one group a string of 4 bytes.
  const Case cases[] = {
      {"remove", 3, [](sftpe_engine* e) { return sftpe_remove(e, "/f"); },
       Writer().u8(13).u32(0).str("/f").Framed()},
      {"chmod", 3, [](sftpe_engine* e) { return sftpe_chmod(e, "/f", 0640); },
       Writer().u8(9).u32(0).str("/f").u32(4).u32(0640).Framed()},
      {"posix-rename", 3, [](sftpe_engine* e) { return sftpe_posix_rename(e, "/a", "/b"); },
       ExtendedRequest("posix-rename@openssh.com").str("/a").str("/b").Framed()},
      {"hardlink: the existing path first", 3,
       [](sftpe_engine* e) { return sftpe_hardlink(e, "/l", "/t"); },
       ExtendedRequest("hardlink@openssh.com").str("/t").str("/l").Framed()},
      {"copy-data opens the source", 3,
       [](sftpe_engine* e) { return sftpe_copy_data(e, "/a", 0, 0, "/b", 0); },
       Writer().u8(3).u32(0).str("/a").u32(1).u32(0).Framed()},
      {"setstat of every field, version 3", 3,
       [&](sftpe_engine* e) { return sftpe_setstat(e, "/f", &every3, 0); },
       Writer()
           .u8(9).u32(0).str("/f")
           .u32(0xF)
           .u64(0x100000002ull)
           .u32(1000).u32(100)
           .u32(0644)
           .u32(1700000000).u32(1600000000)
           .Framed()},
      {"setstat of the owners, version 4", 4,
       [&](sftpe_engine* e) { return sftpe_setstat(e, "/f", &owners4, 0); },
       Writer().u8(9).u32(0).str("/f").u32(0x80).u8(5).str("alice").str("staff").Framed()},
      {"setstat of the link itself", 3,
       [&](sftpe_engine* e) { return sftpe_setstat(e, "/l", &mode, 1); },
       ExtendedRequest("lsetstat@openssh.com").str("/l").u32(4).u32(0644).Framed()},
      {"users-groups-by-id of groups alone", 3,
       [&](sftpe_engine* e) { return sftpe_users_groups_by_id(e, nullptr, 0, gids, 1); },
       ExtendedRequest("users-groups-by-id@openssh.com").u32(0).u32(4).u32(100).Framed()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CHost h;
    h.Connect(c.version, offered);
    EXPECT_NE(c.call(h.engine), nullptr);
    // Copying takes several steps, yet just its first OPEN goes out before the server has
    // answered.
    ASSERT_EQ(h.packets.size(), 1u);
    EXPECT_EQ(h.packets[0], c.wire);
  }
}

// The options of the transfers reach the engine: each bit asks for its request, and a bit the
// server cannot honour fails the call.
TEST(CInterface, TransferOptionsReachTheEngine) {
  {
    CHost h;
    h.Connect();
    EXPECT_EQ(sftpe_send_file(h.engine, "/f", 0, 0, 0, SFTPE_SEND_FSYNC), nullptr)
        << "fsync@openssh.com not offered";
    EXPECT_TRUE(h.packets.empty());
  }
  {
    CHost h;
    h.Connect(3, {{"fsync@openssh.com", "1"}});
    ASSERT_NE(sftpe_send_file(h.engine, "/f", 0, 0, 0, SFTPE_SEND_FSYNC), nullptr);
    // A length of 0 at the first data request ends the upload at once, so no WRITE comes between
    // the OPEN and the fsync.
    h.answer = [](sftpe_event* e) {
      if (e->kind == SFTPE_EVENT_SEND_FILE && !e->finished) e->u.send.length = 0;
      return 1;
    };
    h.Feed(Handle(0, "h"));
    // No CLOSE yet either: the file stays open while the fsync is unanswered, since it needs the
    // handle.
    ASSERT_EQ(h.packets.size(), 2u);  // the OPEN, then the fsync of the empty file
    Reader fsync{h.packets[1]};
    EXPECT_EQ(fsync.u8(), 200u);
    fsync.u32();
    EXPECT_EQ(fsync.str(), "fsync@openssh.com");
    EXPECT_EQ(fsync.str(), "h");
  }
  {
    CHost h;
    h.Connect();
    ASSERT_NE(sftpe_receive_file(h.engine, "/f", 0, 0, SFTPE_RECEIVE_FILE_SIZE), nullptr);
    h.Feed(Handle(0, "h"));
    // At least two, because READs may go out behind the FSTAT without waiting for its answer.
    ASSERT_GE(h.packets.size(), 2u);
    EXPECT_EQ(h.packets[1], Writer().u8(8).u32(IdOf(h.packets[1])).str("h").Framed())
        << "the FSTAT goes out first";
  }
}

// The flags of an entry and of a stat are 1 or 0, as C's booleans are compared.
TEST(CInterface, LinkAndDirectoryFlagsAreOne) {
  CHost h;
  h.Connect();
  ASSERT_NE(sftpe_list_directory(h.engine, "/d", SFTPE_LIST_LINKS_AS_LINKS), nullptr);
  h.Feed(Handle(0, "h"));
  // The file type sits in the upper octal digits of the permissions: 040000 is a directory,
  // 0120000 a symbolic link.
  const Bytes dir = Writer().u32(0x4).u32(040755).body;
  const Bytes link = Writer().u32(0x4).u32(0120777).body;
  h.Feed(Name(IdOf(h.packets.at(1)), 3, {{"sub", "", dir}, {"l", "", link}}));
  ASSERT_GE(h.events.size(), 2u);
  EXPECT_EQ(h.events[0].text, "sub");
  EXPECT_EQ(h.events[0].event.u.entry.is_directory, 1);
  EXPECT_EQ(h.events[0].event.u.entry.is_link, 0);
  EXPECT_EQ(h.events[1].text, "l");
  EXPECT_EQ(h.events[1].event.u.entry.is_link, 1);
  EXPECT_EQ(h.events[1].event.u.entry.is_directory, 0);

  // Empties both records, so the lstat is packets[0] and its answer events[0]. Its id is no longer
  // 0, so it is read from the packet.
  h.packets.clear();
  h.events.clear();
  ASSERT_NE(sftpe_lstat(h.engine, "/l"), nullptr);
  h.Feed(Attrs(IdOf(h.packets.at(0)), link));
  ASSERT_EQ(h.events.size(), 1u);
  EXPECT_EQ(h.events[0].event.u.stat.is_link, 1);
  EXPECT_EQ(h.events[0].event.u.stat.is_directory, 0);
}

// The calls without a request of their own still act on the engine.
TEST(CInterface, EngineSettingsAndPump) {
  CHost h;
  EXPECT_EQ(sftpe_is_utf8(nullptr), 0);
  h.Connect();
  // A null pointer is accepted with a length of 0; BadArgumentsSendNothing shows that it is
  // refused with a length of 5.
  EXPECT_EQ(sftpe_input(h.engine, nullptr, 0), 1) << "no bytes is no failure";
  EXPECT_EQ(sftpe_is_utf8(h.engine), 0);
  sftpe_set_utf8(h.engine, 1);
  EXPECT_EQ(sftpe_is_utf8(h.engine), 1);
  sftpe_set_utf8(h.engine, 0);
  EXPECT_EQ(sftpe_is_utf8(h.engine), 0);

  // A cancelled request ends on the next pump, without input.
  const sftpe_request stat = sftpe_stat(h.engine, "/f");
  // The 1 says that the request was found and cancelled. No event is raised inside this call, so a
  // host must pump or feed input before it hears of the end.
  ASSERT_EQ(sftpe_cancel(h.engine, stat), 1);
  EXPECT_TRUE(h.events.empty());
  sftpe_pump(h.engine);
  ASSERT_EQ(h.events.size(), 1u);
  EXPECT_EQ(h.events[0].event.kind, SFTPE_EVENT_STAT);
  EXPECT_EQ(h.events[0].event.request, stat);
  EXPECT_EQ(h.events[0].event.finished, 1);
  // No server answer was involved, so the status is marked as the engine's own.
  EXPECT_EQ(h.events[0].event.status_from_server, 0);
  EXPECT_NE(h.events[0].event.result, SFTPE_RESULT_OK);
}

// What a careless host passes fails the call instead of reaching the engine.
TEST(CInterface, BadArgumentsSendNothing) {
  // Both function pointers are null here, and an engine that could neither send nor report is not
  // created.
  sftpe_callbacks none{};
  EXPECT_EQ(sftpe_new(nullptr, nullptr), nullptr);
  EXPECT_EQ(sftpe_new(&none, nullptr), nullptr);
  sftpe_free(nullptr);
  EXPECT_EQ(sftpe_input(nullptr, nullptr, 0), 0);
  EXPECT_EQ(sftpe_mkdir(nullptr, "/d"), nullptr);

  CHost h;
  // The host exists but has not exchanged versions, so even a well-formed request is turned down
  // with null.
  EXPECT_EQ(sftpe_stat(h.engine, "/f"), nullptr) << "before the version";
  h.Connect();
  const sftpe_stat_change change{};
  EXPECT_EQ(sftpe_mkdir(h.engine, nullptr), nullptr);
  EXPECT_EQ(sftpe_chmod(h.engine, nullptr, 0644), nullptr);
  EXPECT_EQ(sftpe_new_file(h.engine, nullptr), nullptr);
  EXPECT_EQ(sftpe_rename(h.engine, "/a", nullptr), nullptr);
  EXPECT_EQ(sftpe_receive_file(h.engine, nullptr, 0, 0, 0), nullptr);
  EXPECT_EQ(sftpe_send_file(h.engine, nullptr, 0, 0, 0, 0), nullptr);
  EXPECT_EQ(sftpe_setstat(h.engine, "/f", nullptr, 0), nullptr);
  EXPECT_EQ(sftpe_setstat(h.engine, nullptr, &change, 0), nullptr);
  // Null with a count of 2 is refused, while null with a count of 0 is a valid empty list, as the
  // row for groups alone in CallsSendTheirRequests uses it. The extended call below treats its
  // data the same way.
  EXPECT_EQ(sftpe_users_groups_by_id(h.engine, nullptr, 2, nullptr, 0), nullptr);
  EXPECT_EQ(sftpe_extended(h.engine, "x", nullptr, 4), nullptr);
  EXPECT_EQ(sftpe_extended(h.engine, nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(sftpe_get_extension(h.engine, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(sftpe_cancel(h.engine, nullptr), 0);
  EXPECT_EQ(sftpe_input(h.engine, nullptr, 5), 0);
  // Connect emptied both records, so these two lines cover every refused call since then: none
  // sent a packet and none raised an event.
  EXPECT_TRUE(h.packets.empty());
  EXPECT_TRUE(h.events.empty());
  // An unknown code must still give some text, not null, so that a host can print it unchecked.
  EXPECT_STRNE(sftpe_status_text(12345), nullptr);
}

// A request longer than a packet the server takes is refused as the C++ call refuses it.
TEST(CInterface, OverlongRequestsSendNothing) {
  CHost h;
  h.Connect();
  const std::string path(300000, 'p');
  const std::vector<unsigned char> data(300000, 0x55);
  EXPECT_EQ(sftpe_remove(h.engine, path.c_str()), nullptr);
  // The long path is the second argument here, and below it is the extended data, so the length
  // has to be judged for the whole request and not just for a first path.
  EXPECT_EQ(sftpe_rename(h.engine, "/a", path.c_str()), nullptr);
  EXPECT_EQ(sftpe_receive_file(h.engine, path.c_str(), 0, 0, 0), nullptr);
  EXPECT_EQ(sftpe_extended(h.engine, "x", data.data(), static_cast<unsigned>(data.size())),
            nullptr);
  EXPECT_TRUE(h.packets.empty());
  EXPECT_TRUE(h.events.empty());
}

// A packet no server sends after its VERSION: every request fails with the engine's reason and
// sftpe_input answers 0 from then on.
TEST(CInterface, BrokenStreamFailsTheRequestsAndTakesNoMore) {
  CHost h;
  h.Connect();
  const sftpe_request r = sftpe_realpath(h.engine, ".");
  ASSERT_NE(r, nullptr);
  h.packets.clear();
  // An empty body frames to a length of 0 with no type byte behind it, which the engine reports as
  // type 0.
  EXPECT_EQ(h.Feed(Writer().Framed()), 0);
  ASSERT_EQ(h.events.size(), 1u);
  const Copied& e = h.events[0];
  EXPECT_EQ(e.event.request, r);
  EXPECT_EQ(e.event.result, SFTPE_RESULT_FAILURE);  // as a cancelled one ends
  EXPECT_EQ(e.event.status_from_server, 0);
  EXPECT_EQ(e.message, "the server broke the protocol: a packet of type 0");
  // This packet is well formed, yet it is refused: the failure lasts, because the engine no longer
  // knows where a packet begins.
  EXPECT_EQ(h.Feed(Status(0, 0)), 0);
  EXPECT_EQ(sftpe_realpath(h.engine, "."), nullptr);
  // The request refused just above got null and no event; the count still stands at the one that
  // failed with the stream.
  EXPECT_EQ(h.events.size(), 1u);
  EXPECT_TRUE(h.packets.empty());
}

// A C++ host's callback that throws, and memory running out inside the engine: neither
// exception leaves the interface; the engine takes no more calls.
TEST(CInterface, ExceptionsStopAtTheBoundary) {
  {
    CHost h;
    sftpe_init_version(h.engine, 1);
    // The return type must be written out. A body that only throws would be deduced as void, which
    // does not fit a function returning int.
    h.answer = [](sftpe_event*) -> int { throw std::runtime_error("host"); };
    EXPECT_EQ(h.Feed(Version(3)), 1) << "the exchange itself went through";
    // On records the event before it calls answer, so the one that threw is counted as well.
    EXPECT_EQ(h.events.size(), 1u);
    EXPECT_EQ(sftpe_receive_file(h.engine, "/f", 0, 0, 0), nullptr);
    EXPECT_EQ(h.Feed(Version(3)), 0);
    EXPECT_EQ(h.events.size(), 1u);
  }
  {
    // A block the callback threw on is refused: the engine sends what a refusal sends, the
    // CLOSE of the file last.
    std::vector<Bytes> sent[2];
    // The flag doubles as the index: sent[0] keeps the packets after a plain refusal, sent[1]
    // those after a throw, and the two must be equal.
    for (bool throws : {false, true}) {
      CHost h;
      h.Connect();
      ASSERT_NE(sftpe_receive_file(h.engine, "/f", 0, 0, 0), nullptr);
      h.Feed(Handle(0, "h"));
      const unsigned first = IdOf(h.packets.at(1));
      h.packets.clear();
      h.answer = [throws](sftpe_event*) -> int {
        if (throws) throw std::runtime_error("host");
        return 0;
      };
      h.Feed(Data(first, "abc"));
      sent[throws] = h.packets;
    }
    ASSERT_FALSE(sent[1].empty());
    EXPECT_EQ(TypeOf(sent[1].back()), 4u) << "the CLOSE";
    EXPECT_EQ(sent[1], sent[0]);
  }
  {
    CHost h;
    h.Connect();
    // The flag is up for this single call. The checks wait until it is down, because GoogleTest
    // and the helpers allocate too and would fail for the wrong reason.
    g_fail_allocations = true;
    const sftpe_request r = sftpe_receive_file(h.engine, "/f", 0, 0, 0);
    g_fail_allocations = false;
    EXPECT_EQ(r, nullptr);
    // It was 3 after Connect, so the 0 shows that the failed allocation has put the engine out of
    // use.
    EXPECT_EQ(sftpe_version(h.engine), 0u) << "a broken engine answers nothing";
    EXPECT_EQ(h.Feed(Handle(0, "h")), 0);
  }
}

// The engine is still inside the call that raised the event: input from there is refused, and
// freeing it waits until the call returns.
TEST(CInterface, ReentryFromACallback) {
  {
    CHost h;
    sftpe_init_version(h.engine, 1);
    // Starts at -1 so that the 0 expected below proves that the callback ran and was refused.
    int inner = -1;
    h.answer = [&](sftpe_event*) {
      const Bytes more = Version(3);
      inner = sftpe_input(h.engine, more.data(), static_cast<unsigned>(more.size()));
      return 1;
    };
    // The refused inner call does no harm to the outer one, which completes the exchange and
    // returns 1.
    EXPECT_EQ(h.Feed(Version(3)), 1);
    EXPECT_EQ(inner, 0);
    EXPECT_EQ(h.events.size(), 1u);
  }
  {
    CHost h;
    h.Connect();
    ASSERT_NE(sftpe_receive_file(h.engine, "/f", 0, 0, 0), nullptr);
    h.Feed(Handle(0, "h"));
    const unsigned first = IdOf(h.packets.at(1));
    std::size_t sent_before = 0;
    h.answer = [&](sftpe_event*) {
      sftpe_free(h.engine);  // from inside the event of the first of two blocks
      // Counted after the call to free, so any packet sent later makes the final comparison fail.
      sent_before = h.packets.size();
      return 1;
    };
    h.events.clear();
    // Under ASan a use of the engine after it went would show here.
    h.Feed(Glue({Data(first, "a"), Data(first + 1, "b")}));
    // The engine went when Feed returned, so the pointer is cleared; otherwise the destructor
    // would free it a second time.
    h.engine = nullptr;
    EXPECT_EQ(h.events.size(), 1u) << "nothing raised once freed";
    EXPECT_EQ(h.packets.size(), sent_before) << "nothing sent once freed";
  }
}

}  // namespace
