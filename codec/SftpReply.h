#pragma once
// A reply of the server, decoded whole before anything is decided on it.
#include <string_view>
#include <vector>

#include "SftpAttr.h"

class CSftpReader;

// One entry of a NAME reply. The views point into the received packet.
struct CSftpNameEntry {
  std::string_view name;      // every byte the server sent, a NUL inside included
  std::string_view longname;  // versions 2 and 3 only
  CSftpAttr attr;             // fresh before the decode: a field whose flag is clear reads as 0
  bool complete = false;      // false for an entry the packet ends inside, always the last one
};

// The fields of the reply's type; the others keep their defaults. Views point into the received
// packet and, like the reply, are valid only while it is handled.
struct CSftpReply {
  unsigned char type = 0;  // an SSH_FXP_ reply type
  unsigned id = 0;
  // Every field the type has was there (NAME: the count and every entry it declares).
  bool whole = true;

  // false for a STATUS the engine made up (StatusReply): a reply the request cannot have, a
  // STATUS cut off before its code; message then holds the engine's reason.
  bool from_server = true;
  unsigned code = 0;  // STATUS
  std::string_view message;
  std::string_view language;
  std::string_view handle;  // HANDLE; empty when it is not all there
  std::string_view data;    // DATA, cut where the packet ends; EXTENDED_REPLY: all after the id
  std::vector<CSftpNameEntry> names;  // NAME; the entries up to the first incomplete one
  CSftpAttr attrs;                    // ATTRS
};

// A STATUS with this code, for a reply that does not count as an answer; reason says why, in
// the engine's words (a literal: the reply keeps a view of it).
// Why a reply the request cannot have ends it.
inline constexpr std::string_view kNotAnAnswer = "the server's reply does not answer the request";
CSftpReply StatusReply(unsigned id, unsigned code, std::string_view reason = kNotAnAnswer);

// Decodes the body after the id of a reply of type, which answers a request of type request (0:
// of any type), in the layout of version. A type that is no reply reads as SSH_FX_FAILURE.
CSftpReply DecodeReply(CSftpReader& in, unsigned char type, unsigned char request,
                       unsigned version);
