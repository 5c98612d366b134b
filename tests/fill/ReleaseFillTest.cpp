// The release fill, checked through allocations that carry their size in front, array and
// single alike (a std::vector's block is a single one). The replaced operators live in a program
// of their own, so that the rest of the tests keep the sanitizers' and valgrind's own allocator
// checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "SftpBuffer.h"
#include "SftpHandle.h"
#include "SftpSubsystem.h"

using Bytes = std::vector<unsigned char>;

namespace {
// A block freed while watch_frees was set: where it was and what it held at the end.
struct Freed {
  const unsigned char* at;
  Bytes bytes;
};
bool watch_frees = false;
std::vector<Freed> freed_blocks;
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* Allocate(std::size_t size) {
  auto* p = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (!p) throw std::bad_alloc();
  std::memcpy(p, &size, sizeof size);
  return p + kHeader;
}

void Free(void* block) noexcept {
  if (!block) return;
  auto* p = static_cast<unsigned char*>(block) - kHeader;
  if (watch_frees) {
    std::size_t size;
    std::memcpy(&size, p, sizeof size);
    watch_frees = false;  // recording allocates
    const auto* at = static_cast<const unsigned char*>(block);
    freed_blocks.push_back({at, Bytes(at, at + size)});
    watch_frees = true;
  }
  std::free(p);
}
}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* block) noexcept { Free(block); }
void operator delete[](void* block) noexcept { Free(block); }
void operator delete(void* block, std::size_t) noexcept { Free(block); }
void operator delete[](void* block, std::size_t) noexcept { Free(block); }

namespace {

TEST(Buffer, ClearWithReleaseOverwritesTheBlock) {
  CSftpBuffer b;
  b.Append("secret", 6);
  const unsigned capacity = b.GetCapacity();
  b.Clear(false);  // keeps the block for reuse
  EXPECT_EQ(b.GetCapacity(), capacity);
  EXPECT_EQ(b.GetLength(), 0u);

  b.Append("secret", 6);
  freed_blocks.clear();
  watch_frees = true;
  b.Clear(true);
  watch_frees = false;
  EXPECT_EQ(b.GetCapacity(), 0u);
  ASSERT_EQ(freed_blocks.size(), 1u);
  ASSERT_EQ(freed_blocks[0].bytes.size(), capacity);
  EXPECT_EQ(Bytes(freed_blocks[0].bytes.begin(), freed_blocks[0].bytes.begin() + 6),
            Bytes(6, 0x2A));
}

const std::string kFill(3000, 'S');  // made before any free is watched

// Every block a buffer frees, at its release or outgrown, is overwritten over every byte that
// ever held data there, however the data came and went: nothing of it is left. (The bytes past
// the highest that held data are left as the allocator gave them.)
TEST(Buffer, EveryFreedBlockIsOverwrittenWhereDataWas) {
  const std::string secret = "secret";
  struct Case {
    const char* what;
    void (*use)(CSftpBuffer& b);
    std::vector<unsigned> used;  // of each block freed, in order, the last at the release
  } cases[] = {
      {"appended, then cleared for reuse and a shorter one appended",
       [](CSftpBuffer& b) {
         b.Append("secret", 6);
         b.Clear(false);
         b.Append("s", 1);
       },
       {6}},
      {"consumed, its room reclaimed",
       [](CSftpBuffer& b) {
         b.Append("secret", 6);
         b.Consume(4);
         b.Append(kFill.data(), 1026);  // moves "et" to the front
       },
       {1028}},
      {"outgrown at the back",
       [](CSftpBuffer& b) {
         b.Append("secret", 6);
         b.Append(kFill.data(), 3000);
       },
       {6, 3006}},
      {"outgrown at the front",
       [](CSftpBuffer& b) {
         b.Append("secret", 6);
         std::memset(b.ReserveFront(3000), 'S', 3000);
       },
       {6, 3006}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    freed_blocks.clear();
    {
      CSftpBuffer b;
      watch_frees = true;
      k.use(b);
      b.Clear(true);
      watch_frees = false;
    }
    ASSERT_EQ(freed_blocks.size(), k.used.size());
    for (std::size_t i = 0; i < k.used.size(); ++i) {
      const Bytes& bytes = freed_blocks[i].bytes;
      ASSERT_LE(k.used[i], bytes.size());
      EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + k.used[i]), Bytes(k.used[i], 0x2A));
      EXPECT_EQ(std::search(bytes.begin(), bytes.end(), secret.begin(), secret.end()),
                bytes.end());
    }
  }
}

// A handle that adopts a second block frees the first.
TEST(Handle, AdoptFreesTheBlockItHeld) {
  CSftpHandle handle;
  auto* first = new unsigned char[3]{'h', '1', 0};
  handle.Adopt(first, 2);
  freed_blocks.clear();
  watch_frees = true;
  handle.Adopt(new unsigned char[3]{'h', '2', 0}, 2);
  watch_frees = false;
  ASSERT_EQ(freed_blocks.size(), 1u);
  EXPECT_EQ(freed_blocks[0].at, first);
  EXPECT_EQ(handle.length, 2u);
  EXPECT_EQ(handle.bytes[1], '2');
}

struct Host : CSftpSubsystemListener {
  std::vector<Bytes> packets;
  const unsigned char* area = nullptr;  // the upload's data area, as its data request gave it
  unsigned fill = ~0u;  // the bytes of the first data request filled, at most
  std::string secret = "SECRET";  // what they are filled with, over and over
  unsigned char OnSftpEvent(CSftpSubsystemEvent* e) override {
    auto* r = static_cast<CSftpReadFileEvent*>(e);
    if (e->action == SFTP_ACTION_SEND_FILE && !r->finished && r->buffer != nullptr) {
      const bool first = area == nullptr;
      area = r->buffer;
      r->length = first ? FillSecret(r->buffer, std::min(r->length, fill)) : 0;
    }
    return 1;
  }
  void OutputData(const unsigned char* data, unsigned length) override {
    packets.emplace_back(data, data + length);
  }
  unsigned FillSecret(unsigned char* buffer, unsigned length) const {
    for (unsigned i = 0; i < length; ++i)
      buffer[i] = static_cast<unsigned char>(secret[i % secret.size()]);
    return length;
  }
};

Bytes Framed(const Bytes& body) {
  const auto n = static_cast<unsigned>(body.size());
  Bytes packet = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                  static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
  packet.insert(packet.end(), body.begin(), body.end());
  return packet;
}

Bytes Reply(unsigned char type, unsigned id, const Bytes& rest) {
  Bytes body = {type, static_cast<unsigned char>(id >> 24), static_cast<unsigned char>(id >> 16),
                static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id)};
  body.insert(body.end(), rest.begin(), rest.end());
  return Framed(body);
}

unsigned IdOf(const Bytes& packet) {
  return unsigned(packet[5]) << 24 | unsigned(packet[6]) << 16 | unsigned(packet[7]) << 8 |
         unsigned(packet[8]);
}

// The upload's data area is a WRITE packet of the job's own: when the upload ends, the block
// it lies in is overwritten before it is freed.
TEST(Upload, TheDataAreaIsOverwrittenBeforeItIsFreed) {
  Host host;
  CSftpSubsystem engine(&host);
  auto feed = [&engine](const Bytes& bytes) {
    engine.InputData(bytes.data(), static_cast<unsigned>(bytes.size()));
  };
  feed(Framed({2, 0, 0, 0, 3}));  // VERSION 3
  ASSERT_NE(engine.SendFile("/u", 0, SFTP_DATATYPE_BINARY), nullptr);
  feed(Reply(102, 0, {0, 0, 0, 1, 'h'}));  // the HANDLE
  ASSERT_NE(host.area, nullptr);
  ASSERT_EQ(host.packets.size(), 3u);  // the OPEN, the WRITE of the area, the CLOSE
  freed_blocks.clear();
  watch_frees = true;
  for (std::size_t i = 1; i < host.packets.size(); ++i)
    feed(Reply(101, IdOf(host.packets[i]), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  watch_frees = false;
  const auto holds_area = [&host](const Freed& f) {
    return f.at <= host.area && host.area < f.at + f.bytes.size();
  };
  const auto block = std::find_if(freed_blocks.begin(), freed_blocks.end(), holds_area);
  ASSERT_NE(block, freed_blocks.end()) << "the area is freed when the upload ends";
  EXPECT_EQ(block->bytes, Bytes(block->bytes.size(), 0x2A));
  const std::string secret = "SECRETSECRET";
  for (const Freed& f : freed_blocks)
    EXPECT_EQ(std::search(f.bytes.begin(), f.bytes.end(), secret.begin(), secret.end()),
              f.bytes.end())
        << "the data lingers in a freed block of " << f.bytes.size() << " bytes";
}

// A file far smaller than the data area: the block is overwritten over the WRITE's header and
// the bytes the host placed there, and nothing of them is left.
TEST(Upload, ASmallFilesAreaIsOverwrittenWhereItsBytesWere) {
  Host host;
  host.fill = 10;
  host.secret = "PRIVATE";  // not in the blocks the other tests left
  CSftpSubsystem engine(&host);
  auto feed = [&engine](const Bytes& bytes) {
    engine.InputData(bytes.data(), static_cast<unsigned>(bytes.size()));
  };
  feed(Framed({2, 0, 0, 0, 3}));  // VERSION 3
  ASSERT_NE(engine.SendFile("/u", 0, SFTP_DATATYPE_BINARY), nullptr);
  feed(Reply(102, 0, {0, 0, 0, 1, 'h'}));  // the HANDLE
  ASSERT_EQ(host.packets.size(), 3u);  // the OPEN, the WRITE of 10 bytes, the CLOSE
  const unsigned header = 4 + 1 + 4 + 4 + 1 + 8 + 4;  // length, type, id, handle, offset, length
  ASSERT_EQ(host.packets[1].size(), header + 10u);
  freed_blocks.clear();
  watch_frees = true;
  for (std::size_t i = 1; i < host.packets.size(); ++i)
    feed(Reply(101, IdOf(host.packets[i]), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  watch_frees = false;
  const auto block = std::find_if(freed_blocks.begin(), freed_blocks.end(), [&host](const Freed& f) {
    return f.at <= host.area && host.area < f.at + f.bytes.size();
  });
  ASSERT_NE(block, freed_blocks.end()) << "the area is freed when the upload ends";
  ASSERT_EQ(block->at + header, host.area);
  EXPECT_EQ(Bytes(block->bytes.begin(), block->bytes.begin() + header + 10),
            Bytes(header + 10, 0x2A));
  for (const Freed& f : freed_blocks)
    EXPECT_EQ(std::search(f.bytes.begin(), f.bytes.end(), host.packets[1].begin() + header,
                          host.packets[1].end()),
              f.bytes.end())
        << "the data lingers in a freed block of " << f.bytes.size() << " bytes";
}

}  // namespace
