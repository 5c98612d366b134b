// Writes the seed corpus of the fuzz target into the directory given as argument: short
// conversations of each operation family, built from the replies the unit tests use.
// Replies carry the ids the engine's requests would carry; where an exact id depends on the
// pipeline, STATUS replies cover a range of ids and the router drops those never sent.
#include <array>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "Replies.h"

namespace {

using fuzz::Op;

// Attributes in the version 3 form: size, uid and gid, permissions, atime and mtime.
Bytes Attrs3(unsigned long long size, unsigned permissions) {
  return Writer().u32(0xF).u64(size).u32(1000).u32(1000).u32(permissions).u32(1).u32(2).body;
}

// Attributes in the version 4 form: size, owner and group, permissions.
Bytes Attrs4(unsigned char type, unsigned long long size, unsigned permissions) {
  return Writer()
      .u32(0x85)
      .u8(type)
      .u64(size)
      .str("alice")
      .str("staff")
      .u32(permissions)
      .body;
}

Bytes Statuses(unsigned from, unsigned to, unsigned code) {
  Bytes all;
  for (unsigned id = from; id <= to; ++id) {
    const Bytes s = Status(id, code);
    all.insert(all.end(), s.begin(), s.end());
  }
  return all;
}

Bytes Frame(unsigned length, const Bytes& body) {
  Writer w;
  w.u32(length).raw(body);
  return w.body;
}

// The first seed from which a hostile host's first choice in a data request is the one given.
std::uint32_t SeedWhoseHostFirstPicks(unsigned choice) {
  for (std::uint32_t seed = 0;; ++seed)
    if (fuzz::Rng{seed}.Below(24) == choice) return seed;
}

// Scripted replies, three bytes each: which request is answered, its shape, how.
Bytes Steer(std::initializer_list<std::array<std::uint8_t, 3>> replies) {
  Bytes all;
  for (const auto& r : replies) all.insert(all.end(), r.begin(), r.end());
  return all;
}

struct Seed {
  std::string name;
  std::vector<std::uint8_t> bytes;
};

std::vector<Seed> Seeds() {
  using namespace fuzz;
  const std::string block(100, 'b');
  const std::string text = "one\r\ntwo\nthree\r";
  const Bytes listing3 = Name(1, 3, {{"f", "-rw-r--r--    1 alice    staff   100 Jan  1 12:00 f",
                                      Attrs3(100, 0100644)},
                                     {"d", "drwxr-xr-x    2 alice    staff  4096 Jan  1 12:00 d",
                                      Attrs3(4096, 040755)},
                                     {"l", "lrwxrwxrwx    1 alice    staff     1 Jan  1 12:00 l",
                                      Attrs3(1, 0120777)}});
  const Bytes listing4 = Name(1, 4, {{"f", "", Attrs4(1, 100, 0644)},
                                     {"l", "", Attrs4(3, 1, 0777)},
                                     {"d", "", Attrs4(2, 4096, 0755)}});
  const auto gap = [](std::initializer_list<Bytes> before) {
    return static_cast<std::uint16_t>(Glue(before).size());
  };
  return {
      {"path-ops-v3",
       Compose(0, 1,
               {{kRealPath, 0, 0}, {kCreateDir, 0, 0}, {kRemoveDir, 0, 0}, {kRemoveFile, 0, 0},
                {kRename, 1, 0}, {kChmod, 0x1a, 0}, {kNewFile, 0, 0}},
               Glue({Version(3), Name(0, 3, {{"/home/alice", "", Attrs3(0, 040755)}}),
                     Status(1, 0), Status(2, 3), Status(3, 2), Status(4, 0), Status(5, 4),
                     Handle(6, "nf"), Status(13, 0)}))},
      {"path-ops-v4",
       Compose(0, 2, {{kRealPath, 1, 0}, {kCreateDir, 2, 0}, {kNewFile, 1, 0}},
               Glue({Version(4), Status(0, 0), Status(1, 0), Handle(2, "nf"), Handle(5, "x"),
                     Status(5, 4)}))},
      {"list-v3",
       Compose(0, 3, {{kList, 0, 0}},
               Glue({Version(3), Handle(0, "D"), listing3, Status(2, 1), Status(3, 0),
                     Attrs(5, Attrs3(4096, 040755))}))},
      {"list-v4",
       Compose(0, 4, {{kList, 1, 0}},
               Glue({Version(4, {{"newline", "\n"}}), Handle(0, "D"), listing4, Status(2, 1),
                     Status(3, 0), Status(5, 2)}))},
      {"list-lying-count",
       Compose(0, 5, {{kList, 0, 0}},
               Glue({Version(3), Handle(0, "D"),
                     Writer().u8(104).u32(1).u32(0xFFFFFFFF).str("cut").str("off").Framed(),
                     Status(2, 4), Status(3, 0)}))},
      {"download-v3",
       Compose(0, 6, {{kDownload, 0, 0}},
               Glue({Version(3), Handle(0, "F"), Data(2, block), Statuses(3, 40, 1)}))},
      {"download-out-of-order",
       Compose(0, 7, {{kDownload, 0x08, 0}},
               Glue({Version(3), Handle(0, "F"), Data(4, block), Data(2, std::string(32768, 'a')),
                     Data(3, "short"), Statuses(5, 60, 1)}))},
      {"download-text-v4",
       Compose(0, 8, {{kDownload, 0x20, 0}},
               Glue({Version(4, {{"newline", "\n"}}), Handle(0, "F"), Data(2, text),
                     Data(3, "\nlast"), Statuses(4, 40, 1)}))},
      {"download-text-v3-hostile",
       Compose(kHostile, 9, {{kDownload, 0x24, 0}, {kRealPath, 0, 0}},
               Glue({Version(3), Handle(0, "F"), Data(3, text), Data(4, "\n"),
                     Statuses(5, 40, 1)}))},
      {"download-cancelled",
       Compose(0, 10, {{kDownload, 0, 0}, {kCancel, 0, gap({Version(3), Handle(0, "F")})}},
               Glue({Version(3), Handle(0, "F"), Data(2, block), Statuses(3, 40, 1)}))},
      {"download-oversized-packet",
       Compose(0, 11, {{kDownload, 0, 0}},
               Glue({Version(3), Handle(0, "F"), Frame(300000, Bytes(20, 0x67)),
                     Data(2, block), Statuses(3, 40, 1)}))},
      {"upload-v3",
       Compose(0, 12, {{kUpload, 0x80, 0}},
               Glue({Version(3), Handle(0, "U"), Statuses(2, 40, 0)}))},
      {"upload-timed-text-v4",
       Compose(0, 13, {{kUploadTimed, 0x60, 0}},
               Glue({Version(4, {{"newline", "\n"}}), Handle(0, "U"), Statuses(2, 40, 0)}))},
      {"upload-large-hostile",
       Compose(kHostile, 14, {{kUpload, 0xC4, 0}, {kDownload, 1, 0}},
               Glue({Version(3), Handle(0, "U"), Handle(1, "F"), Statuses(2, 120, 0)}))},
      {"upload-failed-write",
       Compose(0, 15, {{kUpload, 0x80, 0}},
               Glue({Version(3), Handle(0, "U"), Status(2, 3), Statuses(3, 40, 0)}))},
      // Scripted: the server answers soundly; the bytes steer its order and its short reads.
      {"scripted-everything-in-order",
       Compose(kScripted, 6,
               {{kDownload, 0, 0}, {kUpload, 0x80, 0}, {kList, 0, 0}, {kRealPath, 0, 0},
                {kNewFile, 0, 0}, {kUploadTimed, 0x40, 0}, {kRename, 0, 0}},
               {})},
      {"scripted-shuffled-short-reads-v3",
       Compose(kScripted | kAskVersion3, 6, {{kDownload, 0x20, 0}, {kDownload, 0x08, 0}},
               Bytes{3, 100, 0, 7, 255, 0, 1, 10, 2, 5, 200, 4, 11, 1, 0, 2, 30, 6})},
      {"scripted-hostile-host",
       Compose(kScripted | kHostile, 7,
               {{kUpload, 0xC0, 0}, {kDownload, 0, 2}, {kCancel, 0, 20}, {kList, 1, 3}},
               Bytes{1, 255, 2, 0, 255, 4, 5, 9, 0, 2, 255, 0x18})},
      {"scripted-top-of-the-offset-range",
       Compose(kScripted, 5, {{kUpload, 0x9c, 0}, {kDownload, 0x18, 0}, {kUpload, 0x58, 0}}, {})},
      // From here on the first operation starts once the version is in (a gap of one reply), so
      // that a version 4 text transfer opens in text mode.
      // A failure after the CLOSE was sent, with a file time to set: the CLOSE's own, or that
      // of the last WRITE. A WRITE answered with ATTRS.
      {"scripted-timed-upload-failing-close",
       Compose(kScripted, 20, {{kUploadTimed, 0x40, 1}},
               Steer({{0, 255, 0}, {0, 255, FailWith(kFailFailure)}}))},
      {"scripted-timed-upload-failing-last-write",
       Compose(kScripted, 21, {{kUploadTimed, 0x80, 1}},
               Steer({{0, 255, 0}, {0, 255, 0}, {0, 255, FailWith(kFailDenied)}}))},
      {"scripted-upload-write-answered-with-attrs",
       Compose(kScripted | kAskVersion3, 22, {{kUpload, 0x80, 1}},
               Steer({{0, 255, 0}, {0, 255, FailWith(kFailWrongType)}}))},
      {"scripted-download-failing-read",
       Compose(kScripted, 30, {{kDownload, 0, 1}},
               Steer({{0, 255, 0}, {3, 255, 0}, {0, 255, FailWith(kFailEof)}}))},
      // Version 4 text downloads, short and shuffled, from a server that keeps offsets and from
      // one that streams, with the newline LF; the streamed one from offset 1000.
      {"scripted-text-download-v4-shuffled",
       Compose(kScripted | NewlineFlags(1), 6, {{kDownload, 0x20, 1}},
               Steer({{0, 255, 0}, {5, 100, 0}, {2, 255, 0}, {0, 30, 0}, {9, 200, 0}, {1, 1, 0}}))},
      {"scripted-text-download-v4-streamed",
       Compose(kScripted | kStreams | NewlineFlags(1), 6, {{kDownload, 0x20, 1}, {kDownload, 0x28, 0}},
               Steer({{0, 255, 0}, {1, 255, 0}, {5, 100, 0}, {2, 255, 0}, {0, 30, 0}, {9, 200, 0}}))},
      // Newlines of 8 bytes (used), 9 and 261889 bytes (ignored), in text transfers both ways.
      {"scripted-newline-eight-bytes",
       Compose(kScripted | NewlineFlags(5), 6, {{kUpload, 0xA0, 1}, {kDownload, 0x20, 0}}, {})},
      {"scripted-newline-nine-bytes",
       Compose(kScripted | kStreams | NewlineFlags(6), 6, {{kUpload, 0xA0, 1}, {kDownload, 0x20, 0}}, {})},
      {"scripted-newline-long",
       Compose(kScripted | NewlineFlags(7), 6, {{kUpload, 0xA0, 1}, {kDownload, 0x20, 0}}, {})},
      // The host hands over 70000 bytes of CR LF: with an 8-byte newline more than a packet.
      {"scripted-text-chunk-beyond-a-packet",
       Compose(kScripted | kHostile | NewlineFlags(5), SeedWhoseHostFirstPicks(7),
               {{kUpload, 0xA0, 1}}, {})},
      // Listings with extended attributes, and cut off in the three ways.
      {"scripted-listing-extended-v4",
       Compose(kScripted, 23, {{kList, 0, 1}},
               Steer({{0, 255, 0}, {0, kListExtended | 3 << 3, 0}}))},
      {"scripted-listing-extended-v3",
       Compose(kScripted | kAskVersion3, 24, {{kList, 0, 1}},
               Steer({{0, 255, 0}, {0, kListExtended | 1 << 3, 0}}))},
      {"scripted-listing-cut-off",
       Compose(kScripted, 25, {{kList, 0, 1}, {kList, 1, 0}, {kList, 2, 0}},
               Steer({{0, 255, 0}, {0, 255, 0}, {0, 255, 0}, {0, kListCountTooHigh, 0},
                      {0, kListCutOff | 10 << 3, 0},
                      {0, kListCutOff | kListCountTooHigh | 30 << 3, 0}}))},
      // Wide windows (the seed's top bits): refilled one for one, with and without the server's
      // limits, answered out of order and short, with a hostile host.
      {"scripted-wide-window",
       Compose(kScripted, 5u << 29 | 6, {{kDownload, 0, 1}, {kUpload, 0xC0, 0}, {kList, 1, 0}},
               Steer({{0, 255, 0}, {0, 255, 0}, {0, 255, 0}, {0, 255, 0}, {3, 100, 0},
                      {2, 255, 0}, {1, 30, 0}, {4, 255, 0}, {2, 255, 0}, {1, 255, 0}}))},
      {"scripted-wide-window-limits",
       Compose(kScripted | kAskVersion3, 6u << 29 | 1u << 28 | 7,
               {{kDownload, 0x08, 1}, {kUpload, 0x80, 0}, {kList, 0, 0}},
               Steer({{0, 255, 0}, {1, 255, 0}, {0, 255, 0}, {5, 200, 0}, {3, 255, 0},
                      {7, 10, 0}, {0, 255, 0}, {2, 255, 0}}))},
      {"scripted-wide-window-hostile-host",
       Compose(kScripted | kHostile, 7u << 29 | 1u << 28 | 9,
               {{kUpload, 0xC0, 1}, {kDownload, 0, 2}, {kCancel, 0, 20}, {kList, 1, 3}},
               Bytes{1, 255, 2, 0, 255, 4, 5, 9, 0, 2, 255, 0x18})},
      // Transfers with the size and fsync options (the seed's bit 27): in order, the size told
      // after a block, a failing FSTAT, a failing fsync.
      {"scripted-size-and-fsync",
       Compose(kScripted, 1u << 27 | 6, {{kDownload, 0, 1}, {kUpload, 0x80, 0}, {kUploadTimed, 0x40, 0}},
               {})},
      {"scripted-size-after-a-block-v3",
       Compose(kScripted | kAskVersion3, 1u << 27 | 6, {{kDownload, 0, 1}},
               Steer({{0, 255, 0}, {1, 255, 0}, {0, 255, 0}}))},
      {"scripted-size-failing",
       Compose(kScripted, 1u << 27 | 7, {{kDownload, 0x08, 1}},
               Steer({{0, 255, 0}, {0, 255, FailWith(kFailFailure)}}))},
      {"scripted-fsync-failing",
       Compose(kScripted, 1u << 27 | 6, {{kUpload, 0x80, 1}},
               Steer({{0, 255, 0}, {0, 255, 0}, {0, 255, 0}, {0, 255, FailWith(kFailDenied)}}))},
      // A VERSION whose newline is 261889 bytes long, as raw server bytes.
      {"version-long-newline",
       Compose(0, 26, {{kUpload, 0xA0, 0}},
               Glue({Version(4, {{"newline", std::string(kLongNewline, '\n')}}), Handle(0, "U"),
                     Statuses(2, 40, 0)}))},
      {"version-refused",
       Compose(kAskVersion3 | kUtf8, 16, {{kRealPath, 0, 0}}, Glue({Status(0, 4), Status(0, 0)}))},
      {"reinit-mid-stream",
       Compose(0, 17, {{kRealPath, 0, 0}, {kReinit, 1, gap({Version(3), Status(0, 0)})}, {kPump, 0, 0}, {kSetUtf8, 1, 0}},
               Glue({Version(3), Status(0, 0), Version(3)}))},
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  for (const Seed& seed : Seeds()) {
    std::ofstream out(std::string(argv[1]) + "/" + seed.name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(seed.bytes.data()),
              static_cast<std::streamsize>(seed.bytes.size()));
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", seed.name.c_str());
      return 1;
    }
  }
  return 0;
}
