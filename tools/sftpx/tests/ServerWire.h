#pragma once
// The wire of the test servers: whole packets read from stdin, replies framed onto stdout.
#include <unistd.h>

#include <cstdint>
#include <string>

namespace test_server {

inline bool ReadAll(void* buffer, size_t n) {
  auto* p = static_cast<unsigned char*>(buffer);
  while (n > 0) {
    const ssize_t r = read(STDIN_FILENO, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// A request's type byte and fields; reads past the end yield zeros and empty texts.
struct Reader {
  std::string data;
  size_t pos = 0;
  unsigned U8() { return pos < data.size() ? static_cast<unsigned char>(data[pos++]) : 0; }
  uint32_t U32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | U8();
    return v;
  }
  uint64_t U64() {
    const uint64_t high = U32();
    return (high << 32) | U32();
  }
  std::string Str() {
    const uint32_t n = U32();
    std::string s = pos < data.size() ? data.substr(pos, n) : std::string();
    pos += s.size();
    return s;
  }
};

// The next request, or false at the end of the input (or on a packet of length 0).
inline bool ReadPacket(Reader& in) {
  unsigned char length[4];
  if (!ReadAll(length, 4)) return false;
  in = Reader{};
  in.data.resize((uint32_t(length[0]) << 24) | (uint32_t(length[1]) << 16) |
                 (uint32_t(length[2]) << 8) | length[3]);
  return !in.data.empty() && ReadAll(&in.data[0], in.data.size());
}

struct Packet {
  std::string bytes = std::string(4, '\0');  // the length field, filled in by Send
  Packet& U8(unsigned v) {
    bytes += static_cast<char>(v);
    return *this;
  }
  Packet& U32(uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) bytes += static_cast<char>((v >> s) & 0xff);
    return *this;
  }
  Packet& U64(uint64_t v) { return U32(static_cast<uint32_t>(v >> 32)).U32(static_cast<uint32_t>(v)); }
  Packet& Str(const std::string& s) {
    U32(static_cast<uint32_t>(s.size()));
    bytes += s;
    return *this;
  }
  void Send() {
    const uint32_t n = static_cast<uint32_t>(bytes.size() - 4);
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(n >> (24 - 8 * i));
    for (size_t off = 0; off < bytes.size();) {
      const ssize_t w = write(STDOUT_FILENO, bytes.data() + off, bytes.size() - off);
      if (w <= 0) _exit(1);
      off += static_cast<size_t>(w);
    }
  }
};

}  // namespace test_server
