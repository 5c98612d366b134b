#pragma once
// The attribute layouts of versions 2 to 4, and what the listing reads from modes and long names.
#include "SftpAttr.h"

class CSftpBuffer;
class CSftpReader;

// Decodes one ATTRS structure in the layout of version; the extended pairs are read past and not
// kept. Only flags, type and the fields the flags select are written. False when the record runs
// past the end: the fields read by then are set, the missing ones read as 0, texts stay as they
// were, and the reader is short. Other versions read nothing.
bool DecodeAttr(CSftpReader& in, unsigned version, CSftpAttr& attr);
// Appends the record in the layout of version: flags, then the fields the flags select and the
// layout has (version 3 sends owners by uid and gid, version 4 by name).
void EncodeAttr(CSftpBuffer& out, unsigned version, const CSftpAttr& attr);

// Owner and group from the long name of a version 3 entry, "drwxr-xr-x 5 alice staff ...";
// false, the two left as they are or with the owner only, when the line has no such columns.
bool OwnerFromLongName(const char* longname, CSftpString& owner, CSftpString& group);

// File-type tests on POSIX mode bits, as the listing uses them.
bool IsDirectoryMode(unsigned permissions);  // bit 0x4000 alone
bool IsLinkMode(unsigned permissions);       // (mode & 0xA000) == 0xA000
void MarkLinkMode(unsigned& permissions);    // sets 0xA000

// The SSH_FILEXFER_TYPE_ of a record: as sent in version 4; in version 3, from the mode alone,
// unknown without one.
unsigned char FileTypeOf(const CSftpAttr& attr, unsigned version);
