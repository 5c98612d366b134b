/*
 * Translates file attribute records between their wire form and CSftpAttr, and derives file types
 * and owner names for the listing. In both directions the flags word goes first and selects the
 * optional fields after it, so DecodeAttr and EncodeAttr have to keep the same field order for
 * each version. A missing field does not stop DecodeAttr at once: the reader stays short from then
 * on, and the final Whole() reports it.
 */
#include "SftpAttrCodec.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "SftpBuffer.h"
#include "SftpReader.h"

bool IsDirectoryMode(unsigned permissions) { return (permissions & 0x4000) != 0; }
bool IsLinkMode(unsigned permissions) { return (permissions & 0xA000) == 0xA000; }
// Only sets bits: a regular file's 0x81A4 becomes 0xA1A4, while a directory's 0x41ED becomes
// 0xE1ED and still passes IsDirectoryMode.
void MarkLinkMode(unsigned& permissions) { permissions |= 0xA000; }

unsigned char FileTypeOf(const CSftpAttr& attr, unsigned version) {
  if (version >= 4) return attr.type;
  if ((attr.flags & SSH_FILEXFER_ATTR_PERMISSIONS) == 0) return SSH_FILEXFER_TYPE_UNKNOWN;
  // The octal mask keeps the four type bits: 0100644 gives 0100000, a regular file, and a bare
  // 0644 gives 0, a mode that names no type.
  switch (attr.permissions & 0170000) {
    case 0100000: return SSH_FILEXFER_TYPE_REGULAR;
    case 0040000: return SSH_FILEXFER_TYPE_DIRECTORY;
    case 0120000: return SSH_FILEXFER_TYPE_SYMLINK;
    case 0: return SSH_FILEXFER_TYPE_UNKNOWN;
    default: return SSH_FILEXFER_TYPE_SPECIAL;  // devices, pipes, sockets
  }
}

namespace {
// Version 3 carries numeric ids; they are shown as signed decimal texts, as ls -n would.
void AssignId(CSftpString& target, unsigned id) {
  // The longest text, -2147483648, takes 12 bytes with its NUL. An id of 4294967294 comes out as
  // -2.
  char text[16];
  std::snprintf(text, sizeof text, "%d", static_cast<int>(id));
  target.Assign(text);
}

// A string field: one that runs past the end leaves the text as it was.
void ReadText(CSftpReader& r, CSftpString& target) {
  if (const auto bytes = r.String()) AssignBytes(target, *bytes);
}
}  // namespace

bool DecodeAttr(CSftpReader& r, unsigned version, CSftpAttr& attr) {
  if (version == 2 || version == 3) {
    attr.flags = r.Uint32();
    // This layout has no type byte. The zero replaces whatever the record held before, and
    // FileTypeOf goes by the mode instead.
    attr.type = 0;
    if (attr.flags & SSH_FILEXFER_ATTR_SIZE) attr.size = r.Uint64();
    if (attr.flags & SSH_FILEXFER_ATTR_UIDGID) {
      attr.uid = r.Uint32();
      attr.gid = r.Uint32();
      AssignId(attr.owner, attr.uid);
      AssignId(attr.group, attr.gid);
    }
    if (attr.flags & SSH_FILEXFER_ATTR_PERMISSIONS) attr.permissions = r.Uint32();
    if (attr.flags & SSH_FILEXFER_ATTR_ACMODTIME) {
      attr.atime = r.Uint32();
      attr.mtime = r.Uint32();
    }
  } else if (version == 4) {
    attr.flags = r.Uint32();
    attr.type = r.Byte();
    // One flag governs all three times: when it is set, each time present is followed at once by
    // its own four bytes of nanoseconds.
    const bool subsecond = (attr.flags & SSH_FILEXFER_ATTR_SUBSECOND_TIMES) != 0;
    if (attr.flags & SSH_FILEXFER_ATTR_SIZE) attr.size = r.Uint64();
    if (attr.flags & SSH_FILEXFER_ATTR_OWNERGROUP) {
      ReadText(r, attr.owner);
      ReadText(r, attr.group);
    }
    if (attr.flags & SSH_FILEXFER_ATTR_PERMISSIONS) attr.permissions = r.Uint32();
    if (attr.flags & SSH_FILEXFER_ATTR_ACCESSTIME) {
      attr.atime = r.Uint64();
      if (subsecond) attr.atime_nseconds = r.Uint32();
    }
    if (attr.flags & SSH_FILEXFER_ATTR_CREATETIME) {
      attr.createtime = r.Uint64();
      if (subsecond) attr.createtime_nseconds = r.Uint32();
    }
    if (attr.flags & SSH_FILEXFER_ATTR_MODIFYTIME) {
      attr.mtime = r.Uint64();
      if (subsecond) attr.mtime_nseconds = r.Uint32();
    }
    if (attr.flags & SSH_FILEXFER_ATTR_ACL) ReadText(r, attr.acl);
  } else {
    return r.Whole();
  }
  // The same in both versions. The count comes from the wire: every pair takes at least eight
  // bytes, and the loop ends at the first that is not there.
  if (attr.flags & SSH_FILEXFER_ATTR_EXTENDED) {
    // A missing count reads as 0 and skips the loop. With a count of 4294967295 and nothing after
    // it, the first String() marks the reader short and the loop ends after one pass.
    for (unsigned pairs = r.Uint32(); pairs != 0 && r.Whole(); --pairs) {
      r.String();  // the extension's name
      r.String();  // its data
    }
  }
  return r.Whole();
}

void EncodeAttr(CSftpBuffer& out, unsigned version, const CSftpAttr& attr) {
  if (version == 2 || version == 3) {
    out.PutUint32(attr.flags);
    if (attr.flags & SSH_FILEXFER_ATTR_SIZE) out.PutUint64(attr.size);
    if (attr.flags & SSH_FILEXFER_ATTR_UIDGID) {
      out.PutUint32(attr.uid);
      out.PutUint32(attr.gid);
    }
    if (attr.flags & SSH_FILEXFER_ATTR_PERMISSIONS) out.PutUint32(attr.permissions);
    if (attr.flags & SSH_FILEXFER_ATTR_ACMODTIME) {
      out.PutUint32(static_cast<unsigned>(attr.atime));
      out.PutUint32(static_cast<unsigned>(attr.mtime));
    }
  } else if (version == 4) {
    out.PutUint32(attr.flags);
    out.PutByte(attr.type);
    const bool subsecond = (attr.flags & SSH_FILEXFER_ATTR_SUBSECOND_TIMES) != 0;
    if (attr.flags & SSH_FILEXFER_ATTR_SIZE) out.PutUint64(attr.size);
    if (attr.flags & SSH_FILEXFER_ATTR_OWNERGROUP) {
      out.PutString(attr.owner.GetText());
      out.PutString(attr.group.GetText());
    }
    if (attr.flags & SSH_FILEXFER_ATTR_PERMISSIONS) out.PutUint32(attr.permissions);
    if (attr.flags & SSH_FILEXFER_ATTR_ACCESSTIME) {
      out.PutUint64(attr.atime);
      if (subsecond) out.PutUint32(attr.atime_nseconds);
    }
    if (attr.flags & SSH_FILEXFER_ATTR_CREATETIME) {
      out.PutUint64(attr.createtime);
      if (subsecond) out.PutUint32(attr.createtime_nseconds);
    }
    if (attr.flags & SSH_FILEXFER_ATTR_MODIFYTIME) {
      out.PutUint64(attr.mtime);
      if (subsecond) out.PutUint32(attr.mtime_nseconds);
    }
    if (attr.flags & SSH_FILEXFER_ATTR_ACL) out.PutString(attr.acl.GetText());
  }
}

bool OwnerFromLongName(const char* longname, CSftpString& owner, CSftpString& group) {
  const std::string line = longname;
  if (line.compare(0, 5, "total") == 0) return false;
  static const char kSeparators[] = " \t\r\n";
  std::string::size_type at = 0;
  // Takes the next run of non-separators and leaves at just past it, so successive calls walk the
  // columns: in "drwxr-xr-x 5 alice staff" the first token ends at 10 and the second starts at 11.
  auto next_token = [&line, &at](std::string& token) {
    const auto begin = line.find_first_not_of(kSeparators, at);
    if (begin == std::string::npos) return false;
    // A token that reaches the end of the line has no separator after it; find_first_of then gives
    // npos, which min turns into the line's length.
    const auto end = std::min(line.find_first_of(kSeparators, begin), line.size());
    token.assign(line, begin, end - begin);
    at = end;
    return true;
  };
  std::string token;
  // One type character and nine permission characters make ten; a first column of another width
  // ends the parse before owner or group is touched.
  if (!next_token(token) || token.size() != 10) return false;  // the mode column
  if (!next_token(token)) return false;                        // the link count
  if (!next_token(token)) return false;
  owner.Assign(token.c_str());
  if (!next_token(token)) return false;
  group.Assign(token.c_str());
  return true;
}
