#include "SftpAttr.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "SftpBuffer.h"
#include "SftpContext.h"

bool IsDirectoryMode(unsigned permissions) { return (permissions & 0x4000) != 0; }
bool IsLinkMode(unsigned permissions) { return (permissions & 0xA000) == 0xA000; }
void MarkLinkMode(unsigned& permissions) { permissions |= 0xA000; }

namespace {
// Version 3 carries numeric ids; they are shown as signed decimal texts, as ls -n would.
void AssignId(CSftpString& target, unsigned id) {
  char text[16];
  std::snprintf(text, sizeof text, "%d", static_cast<int>(id));
  target.Assign(text);
}

// The buffer's own reads, which yield 0 or false for a field that runs past the end and then go
// on; whole records whether every field had its bytes.
struct AttrReader {
  CSftpBuffer& in;
  bool whole = true;

  bool Has(unsigned n) { return whole = whole && in.GetLength() >= n; }
  unsigned char Byte() {
    Has(1);
    return in.GetByte();
  }
  unsigned U32() {
    Has(4);
    return in.GetUint32();
  }
  unsigned long long U64() {
    const unsigned long long high = U32();
    return (high << 32) | U32();
  }
  void String(CSftpString& target) { whole = in.GetString(target) && whole; }
  // Passes over a string without copying it; one that runs past the end is left unread.
  void SkipString() {
    if (!Has(4)) return;
    const unsigned char* p = in.GetData();
    const unsigned length =
        unsigned(p[0]) << 24 | unsigned(p[1]) << 16 | unsigned(p[2]) << 8 | unsigned(p[3]);
    if (in.GetLength() - 4 < length) {
      whole = false;
      return;
    }
    in.Consume(4 + length);
  }
};
}  // namespace

// Only flags, type and the fields the flags select are written; the rest keep their values.
bool DecodeAttr(CSftpBuffer& in, unsigned version, CSftpAttr& attr) {
  AttrReader r{in};
  if (version == 2 || version == 3) {
    attr.flags = r.U32();
    attr.type = 0;
    if (attr.flags & SSH_FILEXFER_ATTR_SIZE) attr.size = r.U64();
    if (attr.flags & SSH_FILEXFER_ATTR_UIDGID) {
      const unsigned uid = r.U32();
      const unsigned gid = r.U32();
      AssignId(attr.owner, uid);
      AssignId(attr.group, gid);
    }
    if (attr.flags & SSH_FILEXFER_ATTR_PERMISSIONS) attr.permissions = r.U32();
    if (attr.flags & SSH_FILEXFER_ATTR_ACMODTIME) {
      attr.atime = r.U32();
      attr.mtime = r.U32();
    }
  } else if (version == 4) {
    attr.flags = r.U32();
    attr.type = r.Byte();
    const bool subsecond = (attr.flags & SSH_FILEXFER_ATTR_SUBSECOND_TIMES) != 0;
    if (attr.flags & SSH_FILEXFER_ATTR_SIZE) attr.size = r.U64();
    if (attr.flags & SSH_FILEXFER_ATTR_OWNERGROUP) {
      r.String(attr.owner);
      r.String(attr.group);
    }
    if (attr.flags & SSH_FILEXFER_ATTR_PERMISSIONS) attr.permissions = r.U32();
    if (attr.flags & SSH_FILEXFER_ATTR_ACCESSTIME) {
      attr.atime = r.U64();
      if (subsecond) attr.atime_nseconds = r.U32();
    }
    if (attr.flags & SSH_FILEXFER_ATTR_CREATETIME) {
      attr.createtime = r.U64();
      if (subsecond) attr.createtime_nseconds = r.U32();
    }
    if (attr.flags & SSH_FILEXFER_ATTR_MODIFYTIME) {
      attr.mtime = r.U64();
      if (subsecond) attr.mtime_nseconds = r.U32();
    }
    if (attr.flags & SSH_FILEXFER_ATTR_ACL) r.String(attr.acl);
  } else {
    return true;
  }
  // The same in both versions. The count comes from the wire: every pair takes at least eight
  // bytes, and the loop ends at the first that is not there.
  if (attr.flags & SSH_FILEXFER_ATTR_EXTENDED) {
    for (unsigned pairs = r.U32(); pairs != 0 && r.whole; --pairs) {
      r.SkipString();  // the extension's name
      r.SkipString();  // its data
    }
  }
  return r.whole;
}

void CSftpSubsystem::packet_get_attr(CSftpAttr& attr) {
  DecodeAttr(context->in_packet, context->version, attr);
}

void CSftpSubsystem::packet_put_attr(const CSftpAttr& attr) {
  const unsigned version = context->version;
  if (version == 2 || version == 3) {
    packet_put_uint32(attr.flags);
    if (attr.flags & SSH_FILEXFER_ATTR_SIZE) packet_put_uint64(attr.size);
    if (attr.flags & SSH_FILEXFER_ATTR_PERMISSIONS) packet_put_uint32(attr.permissions);
    if (attr.flags & SSH_FILEXFER_ATTR_ACMODTIME) {
      packet_put_uint32(static_cast<unsigned>(attr.atime));
      packet_put_uint32(static_cast<unsigned>(attr.mtime));
    }
  } else if (version == 4) {
    packet_put_uint32(attr.flags);
    packet_put_byte(attr.type);
    const bool subsecond = (attr.flags & SSH_FILEXFER_ATTR_SUBSECOND_TIMES) != 0;
    if (attr.flags & SSH_FILEXFER_ATTR_SIZE) packet_put_uint64(attr.size);
    if (attr.flags & SSH_FILEXFER_ATTR_OWNERGROUP) {
      packet_put_name_string(attr.owner.GetText());
      packet_put_name_string(attr.group.GetText());
    }
    if (attr.flags & SSH_FILEXFER_ATTR_PERMISSIONS) packet_put_uint32(attr.permissions);
    if (attr.flags & SSH_FILEXFER_ATTR_ACCESSTIME) {
      packet_put_uint64(attr.atime);
      if (subsecond) packet_put_uint32(attr.atime_nseconds);
    }
    if (attr.flags & SSH_FILEXFER_ATTR_CREATETIME) {
      packet_put_uint64(attr.createtime);
      if (subsecond) packet_put_uint32(attr.createtime_nseconds);
    }
    if (attr.flags & SSH_FILEXFER_ATTR_MODIFYTIME) {
      packet_put_uint64(attr.mtime);
      if (subsecond) packet_put_uint32(attr.mtime_nseconds);
    }
    if (attr.flags & SSH_FILEXFER_ATTR_ACL) packet_put_string(attr.acl.GetText());
  }
}

// Owner and group from the long name of a version 3 entry, "drwxr-xr-x 5 alice staff ...".
unsigned char CSftpSubsystem::ParsingUID(CSftpString& owner, CSftpString& group,
                                         CSftpString longname) {
  const std::string line = longname.GetText();
  if (line.compare(0, 5, "total") == 0) return 0;
  static const char kSeparators[] = " \t\r\n";
  std::string::size_type at = 0;
  auto next_token = [&line, &at](std::string& token) {
    const auto begin = line.find_first_not_of(kSeparators, at);
    if (begin == std::string::npos) return false;
    const auto end = std::min(line.find_first_of(kSeparators, begin), line.size());
    token.assign(line, begin, end - begin);
    at = end;
    return true;
  };
  std::string token;
  if (!next_token(token) || token.size() != 10) return 0;  // the mode column
  if (!next_token(token)) return 0;                        // the link count
  if (!next_token(token)) return 0;
  owner.Assign(token.c_str());
  if (!next_token(token)) return 0;
  group.Assign(token.c_str());
  return 1;
}
