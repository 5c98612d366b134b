// An SFTP version 3 server on stdin and stdout that fails in the middle of a download. Every
// path but "/" opens and stats as a file of 4 MiB ("/g" of a size it does not tell), and a listing of any directory shows one such file, "f"; after
// the given number of DATA replies the server either exits ("exit N") or stops answering and
// ignores the end of its input, so that only a signal ends it ("stall N"). As one of the
// channels of a split download ("middle OFFSET"), it exits at the first READ at or past OFFSET
// when its own first READ was past the start of the file and before OFFSET: of the ranges, only
// the one that holds OFFSET fails. As the first channel of a split download ("ranges OFFSET"),
// it serves the file whole but makes a file named as the pid file with ".past" added when a
// READ of its reaches past OFFSET, the end of its range. It writes its pid to the file named
// by its third argument. As one of N servers ("together N"), each answers its INIT only once all
// N have had theirs, the first at once (the session's own channel), the others giving up after
// 5 s: channels whose version exchanges run one after another cannot start. The INITs are
// counted in a file named as the pid file with ".inits" added.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ServerWire.h"

using namespace test_server;

namespace {

constexpr uint64_t kFileSize = 4 << 20;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const bool stall = std::string(argv[1]) == "stall";
  const bool middle = std::string(argv[1]) == "middle";
  const bool ranges = std::string(argv[1]) == "ranges";
  const bool together = std::string(argv[1]) == "together";
  const uint64_t cut = middle || ranges || together ? std::strtoull(argv[2], nullptr, 10) : 0;
  unsigned left = middle || ranges || together ? ~0u : static_cast<unsigned>(std::atoi(argv[2]));
  uint64_t first_read = ~0ull;
  if (FILE* f = std::fopen(argv[3], "w")) {
    std::fprintf(f, "%d\n", static_cast<int>(getpid()));
    std::fclose(f);
  }
  bool listed = false;
  for (;;) {
    Reader in;
    if (!ReadPacket(in)) {
      if (!stall) return 0;
      for (;;) pause();  // deaf to the end of its input
    }
    const unsigned type = in.U8();
    if (type == 1) {
      if (together) {
        const std::string inits = std::string(argv[3]) + ".inits";
        long count = 0;
        if (FILE* f = std::fopen(inits.c_str(), "a")) {
          std::fputc('i', f);
          std::fflush(f);
          count = std::ftell(f);
          std::fclose(f);
        }
        for (int waited = 0; count > 1 && count < static_cast<long>(cut); ++waited) {
          if (waited == 500) return 0;
          usleep(10000);
          if (FILE* f = std::fopen(inits.c_str(), "r")) {
            std::fseek(f, 0, SEEK_END);
            count = std::ftell(f);
            std::fclose(f);
          }
        }
      }
      Packet().U8(2).U32(3).Send();
      continue;
    }
    const uint32_t id = in.U32();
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
        in.Str();
        const uint64_t offset = in.U64();
        const uint32_t want = in.U32();
        if (first_read == ~0ull) first_read = offset;
        if (middle && first_read > 0 && first_read < cut && offset >= cut) return 0;
        if (ranges && first_read == 0 && offset + want > cut) {
          if (FILE* f = std::fopen((std::string(argv[3]) + ".past").c_str(), "w")) std::fclose(f);
        }
        if (offset >= kFileSize) {
          Packet().U8(101).U32(id).U32(1).Str("").Str("").Send();
          break;
        }
        Packet().U8(103).U32(id).Str(std::string(want, 'x')).Send();
        break;
      }
      case 11:  // OPENDIR
        listed = false;
        Packet().U8(102).U32(id).Str("d").Send();
        break;
      case 12:  // READDIR: "f" with its size and mode, then the end
        if (listed) {
          Packet().U8(101).U32(id).U32(1).Str("").Str("").Send();
        } else {
          listed = true;
          Packet p;
          p.U8(104).U32(id).U32(1).Str("f").Str("");
          p.U32(0x1 | 0x4).U64(kFileSize).U32(0100644);  // size and permissions
          p.Send();
        }
        break;
      case 7:     // LSTAT
      case 17: {  // STAT: "/" is a directory, "/g" a file of unknown size, others the file
        const std::string path = in.Str();
        if (path == "/g")
          Packet().U8(105).U32(id).U32(0x4).U32(0100644).Send();
        else
          Packet().U8(105).U32(id).U32(0x1 | 0x4).U64(path == "/" ? 4096 : kFileSize)
              .U32(path == "/" ? 040755 : 0100644).Send();
        break;
      }
      case 8:  // FSTAT: the size is not told
        Packet().U8(105).U32(id).U32(0x4).U32(0100644).Send();
        break;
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
