#include "SftpContext.h"

unsigned char CSftpSubsystem::ListDirectory(const char*) { return 1; }
void CSftpSubsystem::SendResolveLinkRequests(CSftpJob*) {}
void CSftpSubsystem::ListingHandle(CSftpJob*, unsigned) {}
void CSftpSubsystem::ListingName(CSftpJob*, unsigned) {}
void CSftpSubsystem::ListingStatus(CSftpJob*, unsigned) {}
void CSftpSubsystem::ListingAttrs(CSftpJob*) {}
