#pragma once
#include "SftpExport.h"
#include "SftpString.h"

// ATTRS flag bits the codec acts on; all others are carried in flags unchanged.
enum : unsigned {
  SSH_FILEXFER_ATTR_SIZE = 0x00000001,
  SSH_FILEXFER_ATTR_UIDGID = 0x00000002,       // versions 2 and 3
  SSH_FILEXFER_ATTR_PERMISSIONS = 0x00000004,
  SSH_FILEXFER_ATTR_ACMODTIME = 0x00000008,    // versions 2 and 3: atime and mtime
  SSH_FILEXFER_ATTR_ACCESSTIME = 0x00000008,   // version 4: atime
  SSH_FILEXFER_ATTR_CREATETIME = 0x00000010,
  SSH_FILEXFER_ATTR_MODIFYTIME = 0x00000020,
  SSH_FILEXFER_ATTR_ACL = 0x00000040,
  SSH_FILEXFER_ATTR_OWNERGROUP = 0x00000080,
  SSH_FILEXFER_ATTR_SUBSECOND_TIMES = 0x00000100,
  SSH_FILEXFER_ATTR_EXTENDED = 0x80000000,     // a count, then that many name and data strings
};

enum : unsigned char {
  SSH_FILEXFER_TYPE_REGULAR = 1,
  SSH_FILEXFER_TYPE_DIRECTORY = 2,
  SSH_FILEXFER_TYPE_SYMLINK = 3,
  SSH_FILEXFER_TYPE_SPECIAL = 4,
  SSH_FILEXFER_TYPE_UNKNOWN = 5,
};

// File attributes in memory. The encoder reads a field only when flags selects it; fields
// that no flag selected read as 0 in a fresh record.
class SFTPENGINE_API CSftpAttr {
public:
  unsigned flags = 0;
  unsigned char type = SSH_FILEXFER_TYPE_REGULAR;  // 0 after a version 2/3 decode
  unsigned long long size = 0;
  CSftpString owner;
  CSftpString group;
  unsigned permissions = 0;
  unsigned long long atime = 0;
  unsigned atime_nseconds = 0;
  unsigned long long createtime = 0;
  unsigned createtime_nseconds = 0;
  unsigned long long mtime = 0;
  unsigned mtime_nseconds = 0;
  CSftpString acl;
  // Versions 2 and 3 (SSH_FILEXFER_ATTR_UIDGID): the numeric ids; owner and group then hold
  // them as decimal texts.
  unsigned uid = 0;
  unsigned gid = 0;
};
