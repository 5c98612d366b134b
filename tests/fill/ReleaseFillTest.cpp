// The release fill, checked through array allocations that carry their size in front. The
// replaced operators live in a program of their own, so that the rest of the tests keep the
// sanitizers' and valgrind's own allocator checks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "SftpBuffer.h"

using Bytes = std::vector<unsigned char>;

namespace {
bool watch_frees = false;
std::vector<Bytes> freed_blocks;
constexpr std::size_t kHeader = alignof(std::max_align_t);
}  // namespace

void* operator new[](std::size_t size) {
  auto* p = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (!p) throw std::bad_alloc();
  std::memcpy(p, &size, sizeof size);
  return p + kHeader;
}
void operator delete[](void* block) noexcept {
  if (!block) return;
  auto* p = static_cast<unsigned char*>(block) - kHeader;
  if (watch_frees) {
    std::size_t size;
    std::memcpy(&size, p, sizeof size);
    watch_frees = false;  // recording allocates
    freed_blocks.emplace_back(static_cast<unsigned char*>(block),
                              static_cast<unsigned char*>(block) + size);
    watch_frees = true;
  }
  std::free(p);
}
void operator delete[](void* block, std::size_t) noexcept { operator delete[](block); }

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
  EXPECT_EQ(freed_blocks[0], Bytes(capacity, 0x2A));
}

}  // namespace
