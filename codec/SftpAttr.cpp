#include "SftpAttr.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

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
}  // namespace

// Only flags, type and the fields the flags select are written; the rest keep their values.
void CSftpSubsystem::packet_get_attr(CSftpAttr& attr) {
  const unsigned version = context->version;
  if (version == 2 || version == 3) {
    attr.flags = packet_get_uint32();
    attr.type = 0;
    if (attr.flags & SSH_FILEXFER_ATTR_SIZE) attr.size = packet_get_uint64();
    if (attr.flags & SSH_FILEXFER_ATTR_UIDGID) {
      const unsigned uid = packet_get_uint32();
      const unsigned gid = packet_get_uint32();
      AssignId(attr.owner, uid);
      AssignId(attr.group, gid);
    }
    if (attr.flags & SSH_FILEXFER_ATTR_PERMISSIONS) attr.permissions = packet_get_uint32();
    if (attr.flags & SSH_FILEXFER_ATTR_ACMODTIME) {
      attr.atime = packet_get_uint32();
      attr.mtime = packet_get_uint32();
    }
  } else if (version == 4) {
    attr.flags = packet_get_uint32();
    attr.type = packet_get_byte();
    const bool subsecond = (attr.flags & SSH_FILEXFER_ATTR_SUBSECOND_TIMES) != 0;
    if (attr.flags & SSH_FILEXFER_ATTR_SIZE) attr.size = packet_get_uint64();
    if (attr.flags & SSH_FILEXFER_ATTR_OWNERGROUP) {
      packet_get_name_string(attr.owner);
      packet_get_name_string(attr.group);
    }
    if (attr.flags & SSH_FILEXFER_ATTR_PERMISSIONS) attr.permissions = packet_get_uint32();
    if (attr.flags & SSH_FILEXFER_ATTR_ACCESSTIME) {
      attr.atime = packet_get_uint64();
      if (subsecond) attr.atime_nseconds = packet_get_uint32();
    }
    if (attr.flags & SSH_FILEXFER_ATTR_CREATETIME) {
      attr.createtime = packet_get_uint64();
      if (subsecond) attr.createtime_nseconds = packet_get_uint32();
    }
    if (attr.flags & SSH_FILEXFER_ATTR_MODIFYTIME) {
      attr.mtime = packet_get_uint64();
      if (subsecond) attr.mtime_nseconds = packet_get_uint32();
    }
    if (attr.flags & SSH_FILEXFER_ATTR_ACL) packet_get_string(attr.acl);
  }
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
