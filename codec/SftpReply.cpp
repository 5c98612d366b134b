#include "SftpReply.h"

#include <algorithm>

#include "SftpAttrCodec.h"
#include "SftpProtocol.h"
#include "SftpReader.h"

namespace {
constexpr std::string_view kStatusCut = "the server's status reply ends before its code";

bool HasLongName(unsigned version) { return version == 2 || version == 3; }

// Entries are decoded while the packet lasts; the count alone reserves nothing.
void DecodeNames(CSftpReader& in, unsigned char request, unsigned version, CSftpReply& reply) {
  const unsigned declared = in.Uint32();
  // A REALPATH is answered by one name: its first entry is read whatever the count says.
  const unsigned count = request == SSH_FXP_REALPATH ? 1 : declared;
  for (unsigned i = 0; i < count && in.Whole(); ++i) {
    const auto name = in.String();
    if (!name) break;
    CSftpNameEntry& entry = reply.names.emplace_back();
    entry.name = *name;
    if (HasLongName(version)) {
      const auto longname = in.String();
      if (!longname) break;
      entry.longname = *longname;
    }
    entry.complete = DecodeAttr(in, version, entry.attr);
  }
}
}  // namespace

CSftpReply StatusReply(unsigned id, unsigned code, std::string_view reason) {
  CSftpReply reply;
  reply.type = SSH_FXP_STATUS;
  reply.id = id;
  reply.from_server = false;
  reply.code = code;
  reply.message = reason;
  return reply;
}

CSftpReply DecodeReply(CSftpReader& in, unsigned char type, unsigned char request,
                       unsigned version) {
  CSftpReply reply;
  reply.type = type;
  switch (type) {
    case SSH_FXP_STATUS:
      // A status cut off before its code says nothing was done: it must not read as SSH_FX_OK,
      // nor pass for the server's own failure.
      if (in.Left() < 4) return StatusReply(0, SSH_FX_FAILURE, kStatusCut);
      reply.code = in.Uint32();
      reply.message = in.String().value_or(std::string_view());
      reply.language = in.String().value_or(std::string_view());
      break;
    case SSH_FXP_HANDLE:
      reply.handle = in.String().value_or(std::string_view());
      break;
    case SSH_FXP_DATA: {
      // A block that runs past the packet is taken as far as it goes: the download judges its
      // length against what it asked for.
      const unsigned declared = in.Uint32();
      const unsigned length = std::min(declared, in.Left());
      reply.data = std::string_view(reinterpret_cast<const char*>(in.Here()), length);
      in.Skip(length);
      reply.whole = in.Whole() && length == declared;
      return reply;
    }
    case SSH_FXP_NAME:
      DecodeNames(in, request, version, reply);
      break;
    case SSH_FXP_ATTRS:
      DecodeAttr(in, version, reply.attrs);
      break;
    case SSH_FXP_EXTENDED_REPLY:
      // Its layout is the extension's: the bytes after the id, for the family to read.
      reply.data = std::string_view(reinterpret_cast<const char*>(in.Here()), in.Left());
      return reply;
    default:
      return StatusReply(0, SSH_FX_FAILURE);
  }
  reply.whole = in.Whole();
  return reply;
}
