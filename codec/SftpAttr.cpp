#include "SftpAttr.h"

#include "SftpContext.h"

bool IsDirectoryMode(unsigned permissions) { return (permissions & 0x4000) != 0; }
bool IsLinkMode(unsigned permissions) { return (permissions & 0xA000) == 0xA000; }
void MarkLinkMode(unsigned& permissions) { permissions |= 0xA000; }

void CSftpSubsystem::packet_get_attr(CSftpAttr&) {}
void CSftpSubsystem::packet_put_attr(const CSftpAttr&) {}
unsigned char CSftpSubsystem::ParsingUID(CSftpString&, CSftpString&, CSftpString) { return 0; }
