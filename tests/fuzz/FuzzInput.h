#pragma once
// The layout of a fuzz input, shared by the fuzz target and the tool that writes the seeds.
//
//   byte 0        flags (kAskVersion3, kUtf8, kHostile, kScripted)
//   bytes 1 to 4  seed of the generator that picks the splits of the server bytes and the
//                 host's answers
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
};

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
  kKinds,
};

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
