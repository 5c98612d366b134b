// The client's framer: the engine gets the server's stream in whole packets however it was cut,
// a packet too long to gather passes through, and a lost stream leaves the engine between two
// packets.
#include "SftpClientFramer.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

constexpr unsigned long long kLargest = 1000;

Bytes Packet(unsigned length, unsigned char fill) {
  Bytes p = {static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
             static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
  p.insert(p.end(), length, fill);
  return p;
}

struct Stream {
  Bytes bytes;
  std::vector<size_t> boundaries = {0};  // where each packet starts, and the end
  size_t oversized_begin = 0, oversized_end = 0;
  void Add(const Bytes& p) {
    bytes.insert(bytes.end(), p.begin(), p.end());
    boundaries.push_back(bytes.size());
  }
};

// Three packets, one too long to gather (its length field passes alone), two more.
Stream Sample() {
  Stream s;
  s.Add(Packet(5, 1));
  s.Add(Packet(1, 2));
  s.Add(Packet(300, 3));
  s.oversized_begin = s.bytes.size();
  s.Add(Packet(5000, 4));
  s.oversized_end = s.bytes.size();
  s.Add(Packet(0, 5));
  s.Add(Packet(kLargest, 6));
  return s;
}

bool IsBoundary(const Stream& s, size_t at) {
  for (size_t b : s.boundaries)
    if (b == at) return true;
  return false;
}

// Feeds s cut at each of cuts; every give is whole packets, or a piece of the oversized one.
void FeedCut(const Stream& s, const std::vector<size_t>& cuts, const char* how) {
  SftpClientFramer framer(kLargest);
  Bytes given;
  const auto give = [&](const unsigned char* p, size_t n) {
    const size_t at = given.size();
    const bool inside = at >= s.oversized_begin + 4 && at + n <= s.oversized_end;
    const bool head = at == s.oversized_begin && n == 4;
    EXPECT_TRUE(inside || head || (IsBoundary(s, at) && IsBoundary(s, at + n)))
        << how << ": gave " << n << " bytes at " << at;
    given.insert(given.end(), p, p + n);
    return true;
  };
  size_t from = 0;
  for (size_t cut : cuts) {
    framer.Feed(s.bytes.data() + from, cut - from, give);
    from = cut;
  }
  framer.Feed(s.bytes.data() + from, s.bytes.size() - from, give);
  EXPECT_EQ(given, s.bytes) << how;
}

TEST(ClientFramer, GivesWholePacketsHoweverTheStreamIsCut) {
  const Stream s = Sample();
  FeedCut(s, {}, "whole");
  std::vector<size_t> every;
  for (size_t i = 1; i < s.bytes.size(); ++i) every.push_back(i);
  FeedCut(s, every, "byte by byte");
  for (size_t i = 1; i < s.bytes.size(); ++i) FeedCut(s, {i}, "in two");
}

TEST(ClientFramer, EndLeavesTheEngineBetweenTwoPackets) {
  const Stream s = Sample();
  const Bytes next = Packet(1, 9);
  // Cut inside each packet: a packet still gathering is dropped, what is left of the oversized
  // one comes as zeros, and the packet after the end is given whole.
  for (size_t cut = 1; cut < s.bytes.size(); ++cut) {
    SftpClientFramer framer(kLargest);
    Bytes given;
    const auto give = [&](const unsigned char* p, size_t n) {
      given.insert(given.end(), p, p + n);
      return true;
    };
    framer.Feed(s.bytes.data(), cut, give);
    framer.End(give);
    size_t boundary = 0;
    for (size_t b : s.boundaries)
      if (b <= cut) boundary = b;
    const bool in_oversized = cut >= s.oversized_begin + 4 && cut < s.oversized_end;
    const size_t expected = in_oversized ? s.oversized_end : boundary;
    ASSERT_EQ(given.size(), expected) << "cut at " << cut;
    EXPECT_TRUE(std::equal(given.begin(), given.begin() + std::min(cut, expected), s.bytes.begin()))
        << "cut at " << cut;
    given.clear();
    framer.Feed(next.data(), next.size(), give);
    EXPECT_EQ(given, next) << "cut at " << cut;
  }
}

TEST(ClientFramer, StopsWhenTheEngineTakesNoMore) {
  const Stream s = Sample();
  for (size_t cut : {size_t{0}, size_t{7}}) {
    SftpClientFramer framer(kLargest);
    int gives = 0;
    framer.Feed(s.bytes.data(), cut, [&](const unsigned char*, size_t) { return ++gives, true; });
    framer.Feed(s.bytes.data() + cut, s.bytes.size() - cut,
                [&](const unsigned char*, size_t) { return ++gives, false; });
    EXPECT_EQ(gives, 1) << "cut at " << cut;
  }
}

}  // namespace
