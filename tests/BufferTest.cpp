#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "SftpBuffer.h"
#include "SftpHandle.h"
#include "SftpString.h"

using Bytes = std::vector<unsigned char>;
inline Bytes ToBytes(const char* s) { return Bytes(s, s + std::strlen(s)); }


namespace {

Bytes Unread(const CSftpBuffer& b) { return Bytes(b.GetData(), b.GetData() + b.GetLength()); }

TEST(Buffer, BigEndianEncodings) {
  CSftpBuffer b;
  b.PutByte(0x7f);
  b.PutUint32(0x01020304);
  b.PutUint64(0x1122334455667788ull);
  b.PutString("ab");
  const unsigned char raw[] = {0, 9};
  b.PutString(raw, 2);
  EXPECT_EQ(Unread(b), (Bytes{0x7f, 1, 2, 3, 4, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                              0, 0, 0, 2, 'a', 'b', 0, 0, 0, 2, 0, 9}));
  EXPECT_EQ(b.GetByte(), 0x7f);
  EXPECT_EQ(b.GetUint32(), 0x01020304u);
}

TEST(Buffer, ShortReadsYieldZeroAndConsumeNothing) {
  CSftpBuffer b;
  EXPECT_EQ(b.GetByte(), 0);
  b.Append("\x01\x02\x03", 3);
  EXPECT_EQ(b.GetUint32(), 0u);
  EXPECT_EQ(b.GetLength(), 3u);
  EXPECT_EQ(b.Consume(10), 3u);
  EXPECT_EQ(b.GetLength(), 0u);
  EXPECT_EQ(b.GetOffset(), 0u);
}

TEST(Buffer, GetStringCases) {
  {
    CSftpBuffer b;  // 00 00 00 00: an empty string
    b.PutUint32(0);
    CSftpString s("old");
    EXPECT_TRUE(b.GetString(s));
    EXPECT_EQ(b.GetLength(), 0u);
    EXPECT_EQ(s.GetRawText(), nullptr);
  }
  {
    CSftpBuffer b;  // declared length longer than what is there
    b.PutUint32(5);
    b.Append("abc", 3);
    CSftpString s("keep");
    EXPECT_FALSE(b.GetString(s));
    EXPECT_STREQ(s.GetText(), "keep");
    EXPECT_EQ(b.GetUint32(), 5u);  // the length field is still there
  }
  {
    CSftpBuffer b;  // a length near 2^32 fails without reading past the data
    b.PutUint32(0xFFFFFFFF);
    b.Append("abc", 3);
    CSftpString s;
    EXPECT_FALSE(b.GetString(s));
    EXPECT_EQ(b.GetLength(), 7u);
  }
  {
    CSftpBuffer b;  // a text with a zero byte reads as its part before the zero
    b.PutString(reinterpret_cast<const unsigned char*>("ab\0cd"), 5);
    b.PutByte(9);
    CSftpString s;
    EXPECT_TRUE(b.GetString(s));
    EXPECT_STREQ(s.GetText(), "ab");
    EXPECT_EQ(b.GetByte(), 9);
  }
}

// Every byte of the length field but the top one is 0 below 256 bytes: lengths of every size,
// up to one without a zero byte, are read in full and leave what follows them unread.
TEST(Buffer, GetStringReadsEveryByteOfTheLength) {
  for (unsigned length : {255u, 256u, 0x10101u, 0x01010101u}) {
    SCOPED_TRACE(length);
    CSftpBuffer b;
    const unsigned char field[] = {static_cast<unsigned char>(length >> 24),
                                   static_cast<unsigned char>(length >> 16),
                                   static_cast<unsigned char>(length >> 8),
                                   static_cast<unsigned char>(length)};
    b.Append(field, 4);
    std::memset(b.ReserveBack(length), 'a', length);
    b.Append("\x09", 1);
    CSftpString s;
    EXPECT_TRUE(b.GetString(s));
    EXPECT_EQ(s.GetLength(), length);
    EXPECT_EQ(Unread(b), Bytes{9});
  }
}

TEST(Buffer, ReserveBackCompactsBeforeGrowing) {
  CSftpBuffer b;  // a block of capacity 20 with offset 10 and unread 5
  b.ReserveFront(20);
  b.Consume(10);
  b.ConsumeBack(5);
  ASSERT_EQ(b.GetCapacity(), 20u);
  ASSERT_EQ(b.GetOffset(), 10u);
  ASSERT_EQ(b.GetLength(), 5u);
  std::memcpy(b.GetData(), "abcde", 5);
  const unsigned char* block = b.GetData() - 10;

  b.ReserveBack(8);
  EXPECT_EQ(b.GetOffset(), 0u);
  EXPECT_EQ(b.GetCapacity(), 20u);
  EXPECT_EQ(b.GetData(), block);
  EXPECT_EQ(std::memcmp(b.GetData(), "abcde", 5), 0);

  b.ConsumeBack(8);
  b.ReserveBack(20);
  EXPECT_EQ(b.GetCapacity(), 5u + 20u + 1024u);
  EXPECT_EQ(std::memcmp(b.GetData(), "abcde", 5), 0);
}

// Bytes appended after a partial Consume follow the unread ones, whether they fit behind them,
// fit once the consumed room is reclaimed, or need a larger block.
TEST(Buffer, AppendAfterAPartialConsumeFollowsTheUnreadBytes) {
  for (unsigned more : {2u, 1025u, 5000u}) {
    SCOPED_TRACE(more);
    CSftpBuffer b;
    b.Append("abcdef", 6);  // a block of 1030 bytes
    ASSERT_EQ(b.Consume(2), 2u);
    const std::string tail(more, 'z');
    b.Append(tail.data(), more);
    const std::string want = "cdef" + tail;
    EXPECT_EQ(Unread(b), Bytes(want.begin(), want.end()));
    EXPECT_EQ(b.GetUint32(), 0x63646566u);  // "cdef" reads first
  }
}

// Counts are 32 bits: a size whose sum with what is held does not fit is refused before any
// memory is touched, not wrapped into a small block that the caller then writes past.
TEST(Buffer, SizesBeyond32BitsAreRefused) {
  for (unsigned n : {~0u - 9u, ~0u - 5u, ~0u}) {
    SCOPED_TRACE(n);
    CSftpBuffer b;
    b.Append("0123456789", 10);
    EXPECT_THROW(b.ReserveBack(n), std::length_error);
    EXPECT_THROW(b.ReserveFront(n), std::length_error);
    EXPECT_EQ(b.GetLength(), 10u);
    EXPECT_EQ(std::memcmp(b.GetData(), "0123456789", 10), 0);
  }
}

TEST(Buffer, ReserveFrontReusesOrGrowsExactly) {
  CSftpBuffer b;
  b.ReserveFront(12);  // a block of exactly 12, all unread
  ASSERT_EQ(b.GetCapacity(), 12u);
  std::memcpy(b.GetData(), "0123456789ab", 12);
  b.ReserveFront(4);
  EXPECT_EQ(b.GetCapacity(), 16u);
  EXPECT_EQ(b.GetOffset(), 0u);
  EXPECT_EQ(std::memcmp(b.GetData() + 4, "0123456789ab", 12), 0);

  b.Consume(6);
  b.ReserveFront(4);  // room in front: only the offset moves
  EXPECT_EQ(b.GetOffset(), 2u);
  EXPECT_EQ(b.GetCapacity(), 16u);
}

// Room in front is used as it is; else the unread bytes move up in the same block when they
// fit with n bytes in front of them (exactly is enough); else a block of exactly unread + n
// takes them. The unread bytes follow the reserved ones in every case.
TEST(Buffer, ReserveFrontCases) {
  struct Case {
    const char* name;
    unsigned capacity, offset, unread, n;  // the block before, and the bytes reserved
    unsigned new_capacity, new_offset;
    bool same_block;
  };
  const Case cases[] = {
      {"room in front", 16, 6, 6, 4, 16, 2, true},
      {"moved up within the block", 16, 2, 10, 4, 16, 0, true},
      {"moved up, filling the block exactly", 16, 2, 12, 4, 16, 0, true},
      {"grows with bytes consumed in front", 16, 2, 13, 4, 17, 0, false},
      {"grows with nothing consumed", 12, 0, 12, 4, 16, 0, false},
  };
  const char kText[] = "0123456789abcdef";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CSftpBuffer b;
    b.ReserveFront(c.capacity);  // a block of exactly this size, all unread
    ASSERT_EQ(b.GetCapacity(), c.capacity);
    std::memcpy(b.GetData(), kText, c.capacity);
    b.Consume(c.offset);
    b.ConsumeBack(c.capacity - c.offset - c.unread);
    const unsigned char* block = b.GetData() - b.GetOffset();

    const unsigned char* front = b.ReserveFront(c.n);
    EXPECT_EQ(front, b.GetData());
    EXPECT_EQ(b.GetCapacity(), c.new_capacity);
    EXPECT_EQ(b.GetOffset(), c.new_offset);
    EXPECT_EQ(b.GetData() - b.GetOffset() == block, c.same_block);
    ASSERT_EQ(b.GetLength(), c.n + c.unread);
    EXPECT_EQ(Bytes(b.GetData() + c.n, b.GetData() + c.n + c.unread),
              Bytes(kText + c.offset, kText + c.offset + c.unread));
  }
}

TEST(Buffer, GetHandleBytes) {
  {
    CSftpBuffer b;
    b.PutString("h1");
    unsigned n = 99;
    unsigned char* block = b.GetHandleBytes(&n);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(n, 2u);
    EXPECT_STREQ(reinterpret_cast<char*>(block), "h1");
    delete[] block;
  }
  {
    CSftpBuffer b;
    b.PutUint32(9);
    b.Append("ab", 2);
    unsigned n = 99;
    EXPECT_EQ(b.GetHandleBytes(&n), nullptr);
    EXPECT_EQ(n, 99u);
    EXPECT_EQ(b.GetLength(), 2u);  // the length field stays consumed
  }
}

TEST(Buffer, CopyTakesTheUnreadBytesOnly) {
  CSftpBuffer b;
  b.Append("xxabc", 5);
  b.Consume(2);
  CSftpBuffer copy(b);
  EXPECT_EQ(Unread(copy), ToBytes("abc"));
  EXPECT_EQ(copy.GetOffset(), 0u);
}

}  // namespace
