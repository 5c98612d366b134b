#pragma once
// The client hands the server's stream to the engine in whole packets, so that when the
// connection is lost the engine stands between two of them and can be told so (SftpClient.cpp).
#include <algorithm>
#include <cstddef>
#include <vector>

class SftpClientFramer {
public:
  // A packet longer than largest after its length field is not gathered: its length field and
  // body pass on as they come, for the engine to skip unread.
  explicit SftpClientFramer(unsigned long long largest) : largest_(largest) {}

  // Hands data on to give(bytes, count) in whole packets (several at once where they lie whole
  // in data), gathering only one cut by the end of data; give returns false to stop.
  template <class Give>
  void Feed(const unsigned char* p, size_t n, Give&& give) {
    while (n > 0) {
      if (skip_ > 0) {
        const size_t k = static_cast<size_t>(std::min<unsigned long long>(skip_, n));
        skip_ -= k;
        if (!give(p, k)) return;
        p += k, n -= k;
      } else if (!carry_.empty()) {
        if (!Gather(p, n, 4)) return;
        const unsigned long long length = Length(carry_.data());
        if (length > largest_) {
          skip_ = length;
          std::vector<unsigned char> head;
          head.swap(carry_);
          if (!give(head.data(), head.size())) return;
        } else if (Gather(p, n, static_cast<size_t>(4 + length))) {
          std::vector<unsigned char> packet;
          packet.swap(carry_);
          if (!give(packet.data(), packet.size())) return;
        }
      } else {
        size_t whole = 0;  // the run of whole packets at p
        while (n - whole >= 4) {
          const unsigned long long length = Length(p + whole);
          if (length > largest_ || n - whole - 4 < length) break;
          whole += 4 + static_cast<size_t>(length);
        }
        if (whole > 0) {
          if (!give(p, whole)) return;
          p += whole, n -= whole;
        } else if (n >= 4 && Length(p) > largest_) {
          skip_ = Length(p);
          if (!give(p, 4)) return;
          p += 4, n -= 4;
        } else {
          carry_.assign(p, p + n);
          return;
        }
      }
    }
  }

  // The stream ends: what is left of a packet passing through is given as zeros (bytes the
  // engine skips unread), and a packet still gathering is dropped, never given.
  template <class Give>
  void End(Give&& give) {
    static const unsigned char zeros[65536] = {};
    while (skip_ > 0) {
      const size_t k = static_cast<size_t>(std::min<unsigned long long>(skip_, sizeof zeros));
      skip_ -= k;
      if (!give(zeros, k)) break;
    }
    skip_ = 0;
    carry_.clear();
  }

private:
  static unsigned long long Length(const unsigned char* p) {
    return (unsigned{p[0]} << 24) | (unsigned{p[1]} << 16) | (unsigned{p[2]} << 8) | p[3];
  }
  // Moves bytes from p into carry_ until it holds size; true once it does.
  bool Gather(const unsigned char*& p, size_t& n, size_t size) {
    const size_t k = std::min(size - std::min(size, carry_.size()), n);
    carry_.insert(carry_.end(), p, p + k);
    p += k, n -= k;
    return carry_.size() >= size;
  }

  const unsigned long long largest_;
  std::vector<unsigned char> carry_;  // a packet still arriving, its length field first
  unsigned long long skip_ = 0;       // bytes left of a packet passing through
};
