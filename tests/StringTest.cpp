/*
 * Checks the string class through its text and through the address of its block, which shows
 * whether a change reused the storage or replaced it. An object may have no block at all, and then
 * still reads as empty text. The remaining tests cover the limits of positions and lengths,
 * comparison, and assignment from the string's own text.
 */
#include <gtest/gtest.h>

#include "SftpString.h"

namespace {

TEST(String, AbsentTextReadsAsEmpty) {
  CSftpString s;
  EXPECT_EQ(s.GetRawText(), nullptr);
  EXPECT_STREQ(s.GetText(), "");
  EXPECT_EQ(s.GetLength(), 0u);
  EXPECT_TRUE(s == "");
  // Compared with a space, so that absent text equals empty text and nothing more.
  EXPECT_TRUE(s != " ");
  EXPECT_TRUE("" == s);
  EXPECT_TRUE(s == CSftpString(""));
  CSftpString copy(s);  // a copy always owns a block
  EXPECT_NE(copy.GetRawText(), nullptr);
  EXPECT_STREQ(copy.GetText(), "");
}

// The first text needs 7 bytes with its NUL. Assigning the 3-character text must not shrink that
// block, or the return to 6 characters would need a new one.
TEST(String, AssignReusesALargeEnoughBlock) {
  CSftpString s("abcdef");
  const char* block = s.GetRawText();
  s.Assign("xyz");
  EXPECT_EQ(s.GetRawText(), block);
  EXPECT_STREQ(s.GetText(), "xyz");
  s.Assign("abcdef");  // 6 < 7 allocated: still the same block
  EXPECT_EQ(s.GetRawText(), block);
  s.Assign("abcdefg");
  EXPECT_STREQ(s.GetText(), "abcdefg");
  s.Assign(static_cast<const char*>(nullptr));  // unchanged
  EXPECT_STREQ(s.GetText(), "abcdefg");
  // Unlike a null pointer, a string object without a block is a real value: assigning it drops the
  // text and the block.
  s.Assign(CSftpString());
  EXPECT_EQ(s.GetRawText(), nullptr);
}

// A block is reused while the text and its NUL fit in it, exactly included; one byte more takes
// a new block of exactly the size needed.
TEST(String, BlocksAreReusedExactlyWhileTheyFit) {
  using Step = void (*)(CSftpString&);
  struct Case {
    const char* name;
    Step setup;  // leaves a block of known size
    Step change;
    bool same_block;
    const char* text;
  };
  // Assigning six characters and then two leaves a 7-byte block holding "ab". Appending "cdef"
  // needs 2 + 4 + 1 = 7 bytes and fits; "cdefg" needs 8 and does not. Growing "ab" by "cd" must
  // give exactly 5 bytes, so "wxyz" fits and a fifth character does not. Reserve(5) gives 6 bytes,
  // the NUL included.
  const Case cases[] = {
      {"assign filling the block", [](CSftpString& s) { s.Assign("abcdef"); },
       [](CSftpString& s) { s.Assign("uvwxyz"); }, true, "uvwxyz"},
      {"assign one byte over", [](CSftpString& s) { s.Assign("abcdef"); },
       [](CSftpString& s) { s.Assign("abcdefg"); }, false, "abcdefg"},
      {"append filling the block", [](CSftpString& s) { s.Assign("abcdef"), s.Assign("ab"); },
       [](CSftpString& s) { s.Append("cdef"); }, true, "abcdef"},
      {"append one byte over", [](CSftpString& s) { s.Assign("abcdef"), s.Assign("ab"); },
       [](CSftpString& s) { s.Append("cdefg"); }, false, "abcdefg"},
      {"assign filling a block an append grew",
       [](CSftpString& s) { s.Assign("ab"), s.Append("cd"); },
       [](CSftpString& s) { s.Assign("wxyz"); }, true, "wxyz"},
      {"append one byte over a block an append grew",
       [](CSftpString& s) { s.Assign("ab"), s.Append("cd"); },
       [](CSftpString& s) { s.Append('e'); }, false, "abcde"},
      {"assign filling a reserved block", [](CSftpString& s) { s.Reserve(5); },
       [](CSftpString& s) { s.Assign("abcde"); }, true, "abcde"},
      {"assign one byte over a reserved block", [](CSftpString& s) { s.Reserve(5); },
       [](CSftpString& s) { s.Assign("abcdef"); }, false, "abcdef"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CSftpString s;
    c.setup(s);
    const char* block = s.GetRawText();
    c.change(s);
    EXPECT_EQ(s.GetRawText() == block, c.same_block);
    EXPECT_STREQ(s.GetText(), c.text);
  }
}

TEST(String, AppendAndParts) {
  CSftpString s;
  s.Append("ab");
  s.Append("cd");
  s.Append('e');
  // Appending a NUL leaves the text as it was.
  s.Append('\0');
  EXPECT_STREQ(s.GetText(), "abcde");
  EXPECT_STREQ(s.LeftPart(2).GetText(), "ab");
  // A count above the length gives the whole text, from either end.
  EXPECT_STREQ(s.LeftPart(9).GetText(), "abcde");
  EXPECT_STREQ(s.RightPart(2).GetText(), "de");
  EXPECT_STREQ(s.RightPart(9).GetText(), "abcde");
  EXPECT_EQ(s.CharAt(1), 'b');
  // Position 5 is just past the last character and reads as NUL. Writing at position 7 below must
  // change nothing.
  EXPECT_EQ(s.CharAt(5), '\0');
  s.SetCharAt(0, 'A');
  s.SetCharAt(7, 'Z');
  EXPECT_STREQ(s.GetText(), "Abcde");
  s.ToUpper();
  EXPECT_STREQ(s.GetText(), "ABCDE");
  s.ToLower();
  EXPECT_STREQ(s.GetText(), "abcde");
}

// Reserve takes a count of characters, without the NUL. Reserve(3) cuts "abcdef" to "abc";
// Reserve(8) keeps that and clears the rest, so indexes 3 to 8 are zero, the ninth byte included.
TEST(String, ReserveKeepsAPrefixAndZeroFills) {
  CSftpString s("abcdef");
  char* block = s.Reserve(3);
  EXPECT_STREQ(block, "abc");
  block = s.Reserve(8);
  EXPECT_STREQ(block, "abc");
  for (int i = 3; i <= 8; ++i) EXPECT_EQ(block[i], '\0');
}

// The operators give 1 or 0, and take a plain C string on either side. "newlin" is a prefix of the
// text, so it checks that comparing does not stop at the shorter end.
TEST(String, ComparisonIsBytewiseAndCaseSensitive) {
  const CSftpString a("newline"), b("Newline");
  EXPECT_EQ(a == b, 0);
  EXPECT_EQ(a != b, 1);
  EXPECT_EQ(a == "newline", 1);
  EXPECT_EQ("newline" == a, 1);
  EXPECT_EQ(a != "newlin", 1);
  EXPECT_EQ("x" != a, 1);
}

TEST(String, SelfAssignmentKeepsTheText) {
  CSftpString s("abc");
  s = s;
  EXPECT_STREQ(s.GetText(), "abc");
  // The source lies inside the string's own block and overlaps the destination by all but one
  // byte, so the block must not be released or overwritten before the text has been read.
  s.Assign(s.GetText() + 1);
  EXPECT_STREQ(s.GetText(), "bc");
}

}  // namespace
