// An SFTP version 3 server on stdin and stdout that fails in the middle of a download. Every
// path but "/" opens and stats as a file of 4 MiB ("/g" of a size it does not tell), and a
// listing of any directory shows one such file, "f"; after the given number of DATA replies the
// server either exits ("exit N") or stops answering and ignores the end of its input, so that
// only a signal ends it ("stall N"). It writes its pid to the file named by its third argument.
//
// As one of the channels of a split download, the first of them to start (the session's own)
// answers each READ 5 ms late, so that the others, which answer at once, take ranges from it:
// - "middle OFFSET": each of the others exits at its first READ at or past OFFSET;
// - "ranges 0": every READ is logged, "pid offset length" a line, to a file named as the pid
//   file with ".reads" added;
// - "short OFFSET": for each of the others the file ends at OFFSET;
// - "refuse OFFSET": every server refuses each READ and WRITE at or past OFFSET, saying why;
// - "other 0" ("other 1"): the others' STAT tells another size (another modification time);
// - "exitother N": as "exit N", and each server after the first (one a reconnect started)
//   tells another size;
// - "quiet OFFSET": each of the others stops answering, though it still reads, at its first
//   READ or WRITE at or past OFFSET; the WRITEs answered are logged as the READs of "ranges",
//   to a file named as the pid file with ".writes" added;
// - "slowinit MS": the others answer their INIT MS milliseconds late; each server logs "i" as
//   it answers its INIT and "w" at each WRITE, to the pid file with ".log" added;
// - "late 0": the first answers at once, and the others answer their INIT only once it has
//   served the file's last byte (giving up after 5 s): a transfer that waits for its channels'
//   version exchanges cannot end. READs are logged as for "ranges".
// As one of N servers ("together N"), each answers its INIT only once all N have had theirs,
// the first at once (the session's own channel), the others giving up after 5 s: channels
// whose version exchanges run one after another cannot start. The INITs are counted in a file
// named as the pid file with ".inits" added.
#include <fcntl.h>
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
  const bool late = std::string(argv[1]) == "late";
  const bool together = std::string(argv[1]) == "together";
  const bool shortened = std::string(argv[1]) == "short";
  const bool refuse = std::string(argv[1]) == "refuse";
  const bool other = std::string(argv[1]) == "other";
  const bool quiet = std::string(argv[1]) == "quiet";
  const bool slowinit = std::string(argv[1]) == "slowinit";
  const bool exitother = std::string(argv[1]) == "exitother";
  const bool split = middle || ranges || late || shortened || refuse || other || quiet || slowinit;
  const uint64_t cut = split || together ? std::strtoull(argv[2], nullptr, 10) : 0;
  unsigned left = split || together ? ~0u : static_cast<unsigned>(std::atoi(argv[2]));
  if (FILE* f = std::fopen(argv[3], "w")) {
    std::fprintf(f, "%d\n", static_cast<int>(getpid()));
    std::fclose(f);
  }
  const std::string base = argv[3];
  // The first server to start makes the marker; the others find it there.
  bool first = false;
  if (split || exitother) {
    const int fd = open((base + ".first").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    first = fd >= 0;
    if (fd >= 0) close(fd);
  }
  const auto exists = [](const std::string& path) { return access(path.c_str(), F_OK) == 0; };
  const auto log = [&](const char* suffix, const std::string& line) {
    if (FILE* f = std::fopen((base + suffix).c_str(), "a")) {
      std::fputs(line.c_str(), f);
      std::fclose(f);
    }
  };
  bool listed = false;
  bool silent = false;  // "quiet": past the offset, nothing more is answered
  for (;;) {
    Reader in;
    if (!ReadPacket(in)) {
      if (!stall) return 0;
      for (;;) pause();  // deaf to the end of its input
    }
    const unsigned type = in.U8();
    if (type == 1) {
      for (int waited = 0; late && !first && !exists(base + ".served"); ++waited) {
        if (waited == 500) return 0;
        usleep(10000);
      }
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
      if (slowinit && !first) usleep(static_cast<useconds_t>(cut) * 1000);
      if (slowinit) log(".log", "i");  // before the answer: no WRITE can come first
      Packet().U8(2).U32(3).Send();
      continue;
    }
    const uint32_t id = in.U32();
    if (quiet && !first && (type == 5 || type == 6)) {
      const size_t fields = in.pos;
      in.Str();
      silent = silent || in.U64() >= cut;
      in.pos = fields;
    }
    if (silent) continue;
    switch (type) {
      case 3:  // OPEN
        Packet().U8(102).U32(id).Str("h").Send();
        break;
      case 5: {  // READ: handle "h", then the offset and the length
        in.Str();
        const uint64_t offset = in.U64();
        const uint32_t want = in.U32();
        // Only the READs that DATA answers count: past the end, the window's last READs do not.
        if (offset < kFileSize && left == 0) {
          if (!stall) return 0;
          break;  // no answer, now or ever
        }
        if (offset < kFileSize) --left;
        if (middle && !first && offset >= cut) return 0;
        if (refuse && offset >= cut) {
          Packet().U8(101).U32(id).U32(4).Str("refused at the cut").Str("").Send();
          break;
        }
        if (ranges || late) {
          if (FILE* f = std::fopen((base + ".reads").c_str(), "a")) {
            std::fprintf(f, "%d %llu %u\n", static_cast<int>(getpid()),
                         static_cast<unsigned long long>(offset), want);
            std::fclose(f);
          }
        }
        if (first && !late) usleep(5000);
        if (late && first && offset + want >= kFileSize) {
          if (FILE* f = std::fopen((base + ".served").c_str(), "w")) std::fclose(f);
        }
        if (offset >= kFileSize || (shortened && !first && offset >= cut)) {
          Packet().U8(101).U32(id).U32(1).Str("").Str("").Send();
          break;
        }
        Packet().U8(103).U32(id).Str(std::string(want, 'x')).Send();
        break;
      }
      case 6: {  // WRITE: handle, offset, data
        in.Str();
        const uint64_t offset = in.U64();
        const size_t length = in.Str().size();
        if (slowinit) log(".log", "w");
        if (refuse && offset >= cut) {
          Packet().U8(101).U32(id).U32(4).Str("refused at the cut").Str("").Send();
          break;
        }
        if (quiet)
          log(".writes", std::to_string(getpid()) + " " + std::to_string(offset) + " " +
                             std::to_string(length) + "\n");
        Packet().U8(101).U32(id).U32(0).Str("").Str("").Send();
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
        const bool changed = (other || exitother) && !first;
        if (path == "/g")
          Packet().U8(105).U32(id).U32(0x4).U32(0100644).Send();
        else
          Packet().U8(105).U32(id).U32(0x1 | 0x4 | 0x8)
              .U64(path == "/" ? 4096 : kFileSize + (changed && cut == 0))
              .U32(path == "/" ? 040755 : 0100644)
              .U32(1700000000).U32(1700000000 + (changed && cut == 1)).Send();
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
