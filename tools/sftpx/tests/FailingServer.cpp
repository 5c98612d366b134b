// An SFTP version 3 server on stdin and stdout that fails in the middle of a download. Every
// path opens as a file of 4 MiB; after the given number of DATA replies the server either exits
// ("exit N") or stops answering and ignores the end of its input, so that only a signal ends it
// ("stall N"). It writes its pid to the file named by its third argument.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr uint64_t kFileSize = 4 << 20;

bool ReadAll(void* buffer, size_t n) {
  auto* p = static_cast<unsigned char*>(buffer);
  while (n > 0) {
    const ssize_t r = read(STDIN_FILENO, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

struct Packet {
  std::string bytes = std::string(4, '\0');
  Packet& U8(unsigned v) {
    bytes += static_cast<char>(v);
    return *this;
  }
  Packet& U32(uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) bytes += static_cast<char>((v >> s) & 0xff);
    return *this;
  }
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

uint32_t U32(const std::string& d, size_t at) {
  uint32_t v = 0;
  for (size_t i = at; i < at + 4 && i < d.size(); ++i) v = (v << 8) | static_cast<unsigned char>(d[i]);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const bool stall = std::string(argv[1]) == "stall";
  unsigned left = static_cast<unsigned>(std::atoi(argv[2]));
  if (FILE* f = std::fopen(argv[3], "w")) {
    std::fprintf(f, "%d\n", static_cast<int>(getpid()));
    std::fclose(f);
  }
  for (;;) {
    unsigned char length[4];
    std::string in;
    if (ReadAll(length, 4)) {
      in.resize((uint32_t(length[0]) << 24) | (uint32_t(length[1]) << 16) |
                (uint32_t(length[2]) << 8) | length[3]);
      if (in.empty() || !ReadAll(&in[0], in.size())) in.clear();
    }
    if (in.empty()) {
      if (!stall) return 0;
      for (;;) pause();  // deaf to the end of its input
    }
    const unsigned type = static_cast<unsigned char>(in[0]);
    if (type == 1) {
      Packet().U8(2).U32(3).Send();
      continue;
    }
    const uint32_t id = U32(in, 1);
    switch (type) {
      case 3:  // OPEN
        Packet().U8(102).U32(id).Str("h").Send();
        break;
      case 5: {  // READ: handle "h", then the offset and the length
        if (left == 0) {
          if (!stall) return 0;
          break;  // no answer, now or ever
        }
        --left;
        const uint64_t offset = (uint64_t(U32(in, 10)) << 32) | U32(in, 14);
        const uint32_t want = U32(in, 18);
        if (offset >= kFileSize) {
          Packet().U8(101).U32(id).U32(1).Str("").Str("").Send();
          break;
        }
        Packet().U8(103).U32(id).Str(std::string(want, 'x')).Send();
        break;
      }
      case 16:  // REALPATH
        Packet().U8(104).U32(id).U32(1).Str("/").Str("").U32(0).Send();
        break;
      default:  // CLOSE, STAT and the rest
        if (stall && left == 0) break;
        Packet().U8(101).U32(id).U32(0).Str("").Str("").Send();
        break;
    }
  }
}
