#include <gtest/gtest.h>

#include <cstring>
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
