/*
 * Checks the conversion of line ends between a server's sequence and CR LF, from the search for a
 * sequence, through replacement in a buffer, up to whole transfers cut into chunks. The
 * table-driven tests name each row with SCOPED_TRACE, so a failure tells which input broke. Chunk
 * tests go through Translate, which runs one call on fresh buffers and reports both the bytes and
 * the storage they lie in. TranslateChunks strings such calls together through one shared carry,
 * which has to see the chunks in order and be emptied with Take at the end.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "SftpBuffer.h"
#include "SftpNewline.h"

namespace {

// Gives a view, not a copy: the pointer is valid only while the string lives unchanged. Translate
// relies on this when it compares a result's address with the chunk's.
const unsigned char* U(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

struct Mode {
  const char* name;
  SFTP_DIRECTION direction;
  unsigned version;
  const char* newline;  // the server's, "" when it announced none
};
// The version 3 modes announce no newline and still convert, with LF as the server's line end;
// from version 4 on an empty newline means no conversion, as the "download v4 none" row below
// shows.
const Mode kDown3 = {"download v3", SFTP_DIRECTION_DOWNLOAD, 3, ""};
const Mode kUp3 = {"upload v3", SFTP_DIRECTION_UPLOAD, 3, ""};
const Mode kDown4Lf = {"download v4 LF", SFTP_DIRECTION_DOWNLOAD, 4, "\n"};
const Mode kUp4Lf = {"upload v4 LF", SFTP_DIRECTION_UPLOAD, 4, "\n"};

// Result of one call, copied out of the work buffers. `where` tells which storage it points to.
struct Out {
  std::string bytes;
  enum { kInput, kFirst, kSecond } where;
};

// Runs one call and finds out where the result lies by comparing its address with the chunk and
// both buffers. Without a carry the chunk is treated as complete in itself.
Out Translate(const Mode& s, const std::string& chunk, CSftpNewlineCarry* carry = nullptr) {
  CSftpBuffer first, second;
  first.AppendText("stale");  // a pass must empty its buffer before use
  second.AppendText("stale");
  // A value the call has to overwrite; a length left unset would show up as a wrong result.
  unsigned n = 0xDEAD;
  const unsigned char* out = TranslateNewlines(s.direction, s.version, CSftpString(s.newline),
                                               U(chunk), static_cast<unsigned>(chunk.size()), &n,
                                               first, second, carry);
  // The bytes are copied here because the result may point into first or second, which are
  // destroyed on return.
  Out r{std::string(reinterpret_cast<const char*>(out), n), Out::kInput};
  if (out != U(chunk)) {
    EXPECT_TRUE(out == first.GetData() || out == second.GetData()) << "points elsewhere";
    // A converted result is the whole content of its buffer, so a leftover "stale" in front of it
    // would show in the length or in the address.
    EXPECT_EQ(n, out == first.GetData() ? first.GetLength() : second.GetLength());
    r.where = out == first.GetData() ? Out::kFirst : Out::kSecond;
  } else {
    // Less than the chunk's size is allowed, since a carry may keep back the tail: "abc\r" on an
    // upload gives 3 of 4 bytes.
    EXPECT_LE(n, chunk.size());
  }
  return r;
}

// The whole transfer through one carry: every chunk's output, then what is still held.
std::string TranslateChunks(const Mode& s, const std::vector<std::string>& chunks) {
  CSftpNewlineCarry carry;
  std::string out;
  for (const std::string& c : chunks) out += Translate(s, c, &carry).bytes;
  // Take comes after the last chunk. A transfer ending in a lone CR would otherwise lose that
  // byte, since nothing follows to release it.
  return out + carry.Take();
}

TEST(Newline, FindSequence) {
  const std::string crcrlf = "\r\r\n";
  // The CR at index 0 is followed by another CR, so the search must go on from index 1 and not
  // skip past both.
  EXPECT_EQ(FindSequence(U(crcrlf), "\r\n", 3), U(crcrlf) + 1);
  EXPECT_EQ(FindSequence(U(crcrlf), "", 3), nullptr);
  EXPECT_EQ(FindSequence(U(crcrlf), "\r", 0), nullptr);
  EXPECT_EQ(FindSequence(nullptr, "\r", 0), nullptr);
  EXPECT_EQ(FindSequence(U(crcrlf), "\r\n", 2), nullptr) << "cut off by the end of the range";
  EXPECT_EQ(FindSequence(U(crcrlf), "\r\r\n\r", 3), nullptr) << "longer than the range";
  // The explicit length keeps the bytes behind the zero; built from the literal alone, the string
  // would end after "a".
  const std::string text = std::string("a\0bAb", 5);
  EXPECT_EQ(FindSequence(U(text), "b", 5), U(text) + 2) << "a zero byte in the data";
  EXPECT_EQ(FindSequence(U(text), "B", 5), nullptr) << "no case folding";
}

TEST(Newline, PutReplacedAppendsOneLengthPrefixedString) {
  struct Case {
    const char* name;
    std::string data;
    const char* from;
    const char* to;
    std::string expected;
  };
  // In the overlap row the first two CRs become "-" and the search resumes behind them, leaving
  // one CR that matches nothing.
  const Case cases[] = {
      {"shrinks", "x\r\ny\r\n", "\r\n", "\n", "x\ny\n"},
      {"grows", "\nx\n\n", "\n", "\r\n", "\r\nx\r\n\r\n"},
      {"occurrences do not overlap", "\r\r\r", "\r\r", "-", "-\r"},
      {"to longer than from", "a.b", ".", "<=>", "a<=>b"},
      {"replaced by nothing", "a.b.", ".", "", "ab"},
      {"equal from and to", "x\r\ny", "\r\n", "\r\n", "x\r\ny"},
      {"empty from never matches", "xy", "", "-", "xy"},
      {"no occurrence", "x\ry", "\r\n", "\n", "x\ry"},
      {"empty data", "", "\r\n", "\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CSftpBuffer b;
    b.PutByte(0x7f);  // appends after what is there
    b.PutReplaced(U(c.data), c.from, c.to, static_cast<unsigned>(c.data.size()));
    std::string expected = "\x7f";
    const unsigned n = static_cast<unsigned>(c.expected.size());
    // The length goes out as four bytes, highest first, and counts the replaced text, not the
    // source: "x\r\ny\r\n" shrinks from 6 bytes to 4, so the prefix is 00 00 00 04.
    for (int shift = 24; shift >= 0; shift -= 8) expected += static_cast<char>(n >> shift);
    expected += c.expected;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.GetData()), b.GetLength()), expected);
  }
}

// The size of a result is known before it is built, in 64 bits: 65536 line ends each made
// 65538 bytes long come to just over 4 GiB, which 32 bits would take for 131072 bytes.
TEST(Newline, PutReplacedBuildsNothingBeyondTheLimit) {
  std::string line_ends;
  for (int i = 0; i < 65536; ++i) line_ends += "\r\n";
  // Has to outlive the table, which keeps only a pointer to its characters.
  const std::string long_end(65538, 'n');
  struct Case {
    const char* name;
    std::string data;
    const char* to;
    unsigned limit;
    bool done;
  };
  const Case cases[] = {
      {"more than 32 bits hold", line_ends, long_end.c_str(), ~0u, false},
      {"at the limit", "x\r\ny", "\n", 3, true},
      {"one byte past it", "x\r\ny", "\n", 2, false},
      {"nothing replaced, past it", "xy", "\n", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CSftpBuffer b;
    b.PutByte(0x7f);
    EXPECT_EQ(b.PutReplaced(U(c.data), "\r\n", c.to, static_cast<unsigned>(c.data.size()),
                            c.limit),
              c.done);
    // The limit counts the text without its prefix. At limit 3, "x\ny" fits exactly, so the buffer
    // holds 1 + 4 + 3 = 8 bytes. A refused call must leave just the byte that was there before,
    // with no prefix written.
    EXPECT_EQ(b.GetLength(), c.done ? 1 + 4 + c.limit : 1u);
    // Shows that a refused result of 4 GiB did not even have its space reserved.
    EXPECT_LT(b.GetCapacity(), 1u << 20);
  }
}

// Null and a length of 0 whenever the result would pass the limit, converted or not; the
// version 3 download's second pass is held to it too.
TEST(Newline, TranslateNewlinesHoldsToTheLimit) {
  const Mode kUp2 = {"upload v2", SFTP_DIRECTION_UPLOAD, 2, ""};
  struct Case {
    const Mode& setup;
    std::string in;
    unsigned limit;
    const char* out;  // null: over the limit
  };
  // For "\n\n" on a version 3 download the first pass leaves 2 bytes, within either limit; the
  // second makes 4, which passes at limit 4 and fails at 3.
  const Case cases[] = {
      {kUp4Lf, "x\r\ny", 3, "x\ny"},
      {kUp4Lf, "x\r\ny", 2, nullptr},
      {kUp4Lf, "xyz", 2, nullptr},
      {kUp2, "xyz", 2, nullptr},
      {kDown3, "\n\n", 4, "\r\n\r\n"},
      {kDown3, "\n\n", 3, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.setup.name) + ": " + testing::PrintToString(c.in));
    CSftpBuffer first, second;
    unsigned n = 0xDEAD;
    const unsigned char* out =
        TranslateNewlines(c.setup.direction, c.setup.version, CSftpString(c.setup.newline),
                          U(c.in), static_cast<unsigned>(c.in.size()), &n, first, second,
                          nullptr, c.limit);
    if (c.out == nullptr) {
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(n, 0u);
    } else {
      // Stops the test here on null, because the next line builds a string from the pointer.
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(out), n), c.out);
    }
  }
}

TEST(Newline, EachChunkByItselfWithoutCarry) {
  const Mode kDown4Cr = {"download v4 CR", SFTP_DIRECTION_DOWNLOAD, 4, "\r"};
  const Mode kUp4Cr = {"upload v4 CR", SFTP_DIRECTION_UPLOAD, 4, "\r"};
  const Mode kDown4CrLf = {"download v4 CR LF", SFTP_DIRECTION_DOWNLOAD, 4, "\r\n"};
  const Mode kUp4CrLf = {"upload v4 CR LF", SFTP_DIRECTION_UPLOAD, 4, "\r\n"};
  const Mode kDown4None = {"download v4 none", SFTP_DIRECTION_DOWNLOAD, 4, ""};
  const Mode kUp6Lf = {"upload v6 LF", SFTP_DIRECTION_UPLOAD, 6, "\n"};
  const Mode kDown2 = {"download v2", SFTP_DIRECTION_DOWNLOAD, 2, "\n"};
  const Mode kUp2 = {"upload v2", SFTP_DIRECTION_UPLOAD, 2, "\n"};
  struct Case {
    const Mode& setup;
    std::string in;
    std::string out;
    int where;
  };
  // The storage shows how many passes ran. A version 3 download of "x\r\ny\nz\r" becomes
  // "x\ny\nz\r" in the first buffer, then "x\r\ny\r\nz\r" in the second. One pass ends in the
  // first buffer, and a chunk with nothing to convert stays where it is.
  const Case cases[] = {
      {kDown3, "x\r\ny\nz\r", "x\r\ny\r\nz\r", Out::kSecond},
      {kDown3, "x\r\ny", "x\r\ny", Out::kSecond},  // through LF and back
      {kDown3, "x\ry", "x\ry", Out::kInput},
      {kDown3, "x\r", "x\r", Out::kInput},
      {kDown3, "\ny", "\r\ny", Out::kSecond},  // a chunk's CR LF split is not recognised
      {kUp3, "x\r\ny\r\n", "x\ny\n", Out::kFirst},
      {kUp3, "x\r", "x\r", Out::kInput},
      {kUp3, "\ny", "\ny", Out::kInput},
      {kDown4Lf, "x\ny", "x\r\ny", Out::kFirst},
      {kUp4Lf, "x\r\ny", "x\ny", Out::kFirst},
      {kDown4Lf, "x\ry", "x\ry", Out::kInput},
      {kUp4Lf, "x\ry", "x\ry", Out::kInput},
      {kUp6Lf, "x\r\ny", "x\ny", Out::kFirst},
      {kDown4Cr, "x\ry", "x\r\ny", Out::kFirst},
      {kUp4Cr, "x\r\ny", "x\ry", Out::kFirst},
      {kDown4CrLf, "x\r\ny\n", "x\r\ny\n", Out::kInput},
      {kUp4CrLf, "x\r\ny\r", "x\r\ny\r", Out::kInput},
      {kDown4None, "x\r\ny\n", "x\r\ny\n", Out::kInput},
      {kDown2, "x\ny", "x\ny", Out::kInput},
      {kUp2, "x\r\ny", "x\r\ny", Out::kInput},
      {kDown3, "", "", Out::kInput},
      {kUp4Lf, "", "", Out::kInput},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.setup.name) + ": " + testing::PrintToString(c.in));
    const Out r = Translate(c.setup, c.in);
    EXPECT_EQ(r.bytes, c.out);
    EXPECT_EQ(r.where, c.where);
  }
}

// Regression: without a carry a version 3 download turned a CR LF split at a chunk boundary
// into CR CR LF, and an upload sent it unconverted.
TEST(Newline, CarryConvertsLineEndsSplitBetweenChunks) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    const char* down3;
    const char* up3;
    const char* down4;  // server newline LF
    const char* up4;
  };
  // With the split "a\r", "\nb", the CR is held and joined to the next chunk, so version 3 sees CR
  // LF whole. The version 4 download with LF replaces just the LF, so a CR before it stays and the
  // result is CR CR LF.
  const Case cases[] = {
      {"CR LF inside one chunk", {"a\r\nb"}, "a\r\nb", "a\nb", "a\r\r\nb", "a\nb"},
      {"CR LF split", {"a\r", "\nb"}, "a\r\nb", "a\nb", "a\r\r\nb", "a\nb"},
      {"CR LF split, nothing else", {"\r", "\n"}, "\r\n", "\n", "\r\r\n", "\n"},
      {"lone CR at the end", {"a\r"}, "a\r", "a\r", "a\r", "a\r"},
      {"lone CR alone", {"\r"}, "\r", "\r", "\r", "\r"},
      {"CR then no LF", {"a\r", "b"}, "a\rb", "a\rb", "a\rb", "a\rb"},
      {"CR CR LF split after one CR", {"a\r", "\r\nb"}, "a\r\r\nb", "a\r\nb", "a\r\r\r\nb",
       "a\r\nb"},
      {"CR CR LF split after two", {"a\r\r", "\nb"}, "a\r\r\nb", "a\r\nb", "a\r\r\r\nb", "a\r\nb"},
      {"CR CR LF in three chunks", {"a\r", "\r", "\nb"}, "a\r\r\nb", "a\r\nb", "a\r\r\r\nb",
       "a\r\nb"},
      {"empty chunks around a split", {"", "a\r", "", "\nb", ""}, "a\r\nb", "a\nb", "a\r\r\nb",
       "a\nb"},
      {"only an empty chunk", {""}, "", "", "", ""},
      {"byte by byte", {"a", "\r", "\n", "\n", "\r", "\r", "\n", "\r"}, "a\r\n\r\n\r\r\n\r",
       "a\n\n\r\n\r", "a\r\r\n\r\n\r\r\r\n\r", "a\n\n\r\n\r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TranslateChunks(kDown3, c.chunks), c.down3) << kDown3.name;
    EXPECT_EQ(TranslateChunks(kUp3, c.chunks), c.up3) << kUp3.name;
    EXPECT_EQ(TranslateChunks(kDown4Lf, c.chunks), c.down4) << kDown4Lf.name;
    EXPECT_EQ(TranslateChunks(kUp4Lf, c.chunks), c.up4) << kUp4Lf.name;
  }
}

// Holding back is no reason to copy: the result still points into the chunk.
TEST(Newline, CarryHoldsATrailingCrWithoutCopying) {
  // One carry serves all the steps below, so each Take also confirms that nothing is left over to
  // leak into the next step.
  CSftpNewlineCarry carry;
  const std::string chunk = "abc\r";
  const Out r = Translate(kUp3, chunk, &carry);
  EXPECT_EQ(r.bytes, "abc");
  EXPECT_EQ(r.where, Out::kInput);
  EXPECT_EQ(carry.held, "\r");
  // The held CR is put in front of "\nd", and the completed CR LF turns into a single LF.
  EXPECT_EQ(Translate(kUp3, "\nd", &carry).bytes, "\nd");
  EXPECT_EQ(carry.Take(), "");

  // A single-byte sequence has no proper prefix to hold.
  EXPECT_EQ(Translate(kDown4Lf, "x\r", &carry).bytes, "x\r");
  EXPECT_EQ(carry.Take(), "");
  // Nor does a server whose line end is already the host's.
  const Mode up4crlf = {"upload v4 CR LF", SFTP_DIRECTION_UPLOAD, 4, "\r\n"};
  EXPECT_EQ(Translate(up4crlf, "x\r", &carry).where, Out::kInput);
  EXPECT_EQ(carry.Take(), "");
}

// Chunked with a carry must equal the whole transfer converted at once, wherever it is cut,
// for server line ends of one byte and of several (one overlapping itself).
TEST(Newline, CarriedChunksMatchTheWholeTransfer) {
  const Mode setups[] = {
      kDown3,
      kUp3,
      kDown4Lf,
      kUp4Lf,
      {"download v4 CR", SFTP_DIRECTION_DOWNLOAD, 4, "\r"},
      {"upload v4 CR", SFTP_DIRECTION_UPLOAD, 4, "\r"},
      {"download v4 LF CR", SFTP_DIRECTION_DOWNLOAD, 4, "\n\r"},
      {"upload v4 LF CR", SFTP_DIRECTION_UPLOAD, 4, "\n\r"},
      {"download v4 CR CR", SFTP_DIRECTION_DOWNLOAD, 4, "\r\r"},
      {"download v4 CR CR LF", SFTP_DIRECTION_DOWNLOAD, 4, "\r\r\n"},
  };
  // Runs of CR test the pairing for the self-overlapping "\r\r": five CRs hold two pairs and a
  // single one, and a cut must not shift where the pairs begin.
  const std::string inputs[] = {"x\r\ny\nz\r", "\r\r\n\n\r\r\r\n", "a\n\r\n\rb\r", "\r\r\r\r\r",
                                "\n\r\r\n\r\r\r\n\n"};
  for (const Mode& s : setups) {
    for (const std::string& in : inputs) {
      SCOPED_TRACE(std::string(s.name) + ": " + testing::PrintToString(in));
      // Converted in one call without a carry, this is the reference the chunked runs are held to.
      const std::string whole = Translate(s, in).bytes;
      // Both ends are included, so an empty first chunk and an empty last chunk are covered too.
      for (size_t cut = 0; cut <= in.size(); ++cut)
        EXPECT_EQ(TranslateChunks(s, {in.substr(0, cut), in.substr(cut)}), whole) << cut;
      std::vector<std::string> bytes;
      for (char c : in) bytes.emplace_back(1, c);
      EXPECT_EQ(TranslateChunks(s, bytes), whole) << "byte by byte";
    }
  }
}

}  // namespace
