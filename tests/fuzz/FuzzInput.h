#pragma once
// The layout of a fuzz input, shared by the fuzz target and the tool that writes the seeds.
//
//   byte 0        flags (kAskVersion3, kUtf8, kHostile, kScripted, kStreams) and, in bits 5 to
//                 7, the scripted server's newline (kNewlines)
//   bytes 1 to 4  seed of the generator that picks the splits of the server bytes and the
//                 host's answers; its top three bits pick the host's transfer window, the
//                 next whether the scripted server offers limits@openssh.com, and the next
//                 whether transfers ask for the file's size and fsync (SFTP_TRANSFER_OPTION)
//   byte 5        number of operations, taken modulo kMaxOps + 1
//   4 bytes each  one operation: kind, argument, and a big-endian uint16 count of server bytes
//                 to feed before the operation starts
//   the rest      server bytes; in the scripted mode, three bytes for each reply of the
//                 scripted server, and the gaps count replies (modulo 64) instead of bytes
#include <cstdint>
#include <vector>

namespace fuzz {

enum Flags : std::uint8_t {
  kAskVersion3 = 1,
  kUtf8 = 2,
  // The host refuses blocks, aborts uploads, cancels transfers, hands over odd lengths and
  // starts operations from inside its events now and then.
  kHostile = 4,
  // The server bytes come from a scripted server that answers every request soundly, steered
  // by the input; the outcome of every operation is checked.
  kScripted = 8,
  // The scripted server ignores the offsets of READs on a handle opened in text mode: it
  // streams the file from where the first READ asked, in the order it answers.
  kStreams = 16,
};

// The "newline" the scripted server announces, by the top three bits of the flags: none, the
// usual ones, one of 8 bytes (the longest used), one of 9 and one of 261889 (both ignored).
inline const char* const kNewlines[] = {nullptr, "\n", "\r", "\r\n",
                                        "\n\r", "zz\r\r\n\nli", "zz\r\r\n\nlin", nullptr};
constexpr unsigned kLongNewline = 261889;  // the last: that many LF bytes
inline std::uint8_t NewlineFlags(unsigned index) { return static_cast<std::uint8_t>(index << 5); }

enum Kind : std::uint8_t {
  kRealPath,
  kCreateDir,
  kRemoveDir,
  kRemoveFile,
  kRename,
  kChmod,
  kNewFile,
  kList,
  kDownload,     // argument: path, offset, text mode
  kUpload,       // argument: path, offset, text mode, size of the local file
  kUploadTimed,  // the four-argument form
  kCancel,       // argument: which transfer handle of those returned so far
  kPump,
  kSetUtf8,
  kReinit,       // InitVersionExchange again in the middle of the stream
  kDownloadRange,  // argument: path, offset, range length (kRangeLengths); binary
  // SendExtended whose packet is just longer than the server takes (must send nothing), or, by
  // the argument's low bit in the scripted mode, exactly as long (must go out)
  kExtendedHuge,
  kKinds,
};

// splitmix64: small, and every seed gives a different stream. The seed tool uses it to find
// seeds whose hostile host makes a given choice first.
struct Rng {
  std::uint64_t state;
  std::uint32_t Next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return static_cast<std::uint32_t>((z ^ (z >> 31)) >> 32);
  }
  unsigned Below(unsigned n) { return n == 0 ? 0 : Next() % n; }
};

// Scripted mode, the third byte of a reply ("how"): bits 1, 2 and 3-4 duplicate it, put a
// stray reply before it, put an oversized packet before it. Bits 0 and 5 both set fail the
// request when it is a WRITE, the CLOSE of a file open for writing, or a READ of bytes the
// file has; bits 6-7 then say how (kFailHow). Exactly kBreak puts a packet of type 0 before it,
// as a reply cut short leaves: the stream is broken from there on.
constexpr std::uint8_t kFail = 0x21;
constexpr std::uint8_t kBreak = 0x08;
enum FailHow : std::uint8_t { kFailFailure, kFailDenied, kFailEof, kFailWrongType };
inline std::uint8_t FailWith(FailHow how) { return static_cast<std::uint8_t>(kFail | how << 6); }

// Scripted mode, the second byte of a reply to the first READDIR of a handle ("shape"): 255
// sends the plain entries; otherwise bit 0 adds extended pairs to every entry's attributes (bits
// 3-4 say how many), and bits 1-2 cut the NAME short: 1 declares one entry more than it holds,
// 2 and 3 cut the last entry off (bits 3-7 say where).
constexpr std::uint8_t kListPlain = 255;
constexpr std::uint8_t kListExtended = 1;
constexpr std::uint8_t kListCountTooHigh = 2;
constexpr std::uint8_t kListCutOff = 4;

// The lengths of kDownloadRange, by the argument's top three bits: inside and past the file's
// end (the scripted file has up to 33 * 32768 + 11 bytes), empty, and to the end of the range.
constexpr unsigned long long kRangeLengths[] = {0,      1,      100,    32768,
                                                32769,  100000, 600000, ~0ULL};

// Kind bytes from here on drive a file handle, by their low four bits: 0 OpenFile, 1-3 ReadAt
// at the argument's offset, 4 ReadAt where a sequential reader goes on, 5-6 WriteAt, 7
// ReadAhead, 8 WriteBehind, 9 FStat, 10 FSetStat of the size, 11 FSync, 12 CloseFile, 13
// CancelRequest of a request on it, 14 ReadAhead off.
constexpr std::uint8_t kFileOps = 0xF0;

constexpr unsigned kMaxOps = 16;
constexpr unsigned kHeaderSize = 6;

struct Op {
  std::uint8_t kind;
  std::uint8_t arg;
  std::uint16_t gap;
};

inline std::vector<std::uint8_t> Compose(std::uint8_t flags, std::uint32_t seed,
                                         const std::vector<Op>& ops,
                                         const std::vector<std::uint8_t>& server) {
  std::vector<std::uint8_t> out{flags,
                                static_cast<std::uint8_t>(seed >> 24),
                                static_cast<std::uint8_t>(seed >> 16),
                                static_cast<std::uint8_t>(seed >> 8),
                                static_cast<std::uint8_t>(seed),
                                static_cast<std::uint8_t>(ops.size())};
  for (const Op& op : ops) {
    out.push_back(op.kind);
    out.push_back(op.arg);
    out.push_back(static_cast<std::uint8_t>(op.gap >> 8));
    out.push_back(static_cast<std::uint8_t>(op.gap));
  }
  out.insert(out.end(), server.begin(), server.end());
  return out;
}

}  // namespace fuzz
