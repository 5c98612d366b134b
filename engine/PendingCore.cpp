// Placeholders of the additions still being built: each returns what a call that sent nothing
// returns. Removed as the calls are implemented.
#include "SftpCore.h"

unsigned char CSftpSubsystem::GetExtension(const char*, const unsigned char**, unsigned int*) {
  return 0;
}
unsigned int CSftpSubsystem::GetExtensionCount() { return 0; }
unsigned char CSftpSubsystem::GetExtensionAt(unsigned int, const char**, const unsigned char**,
                                             unsigned int*) {
  return 0;
}
void* CSftpSubsystem::SendExtended(const char*, const unsigned char*, unsigned int) {
  return nullptr;
}
void* CSftpSubsystem::StartRealPath(const char*) { return nullptr; }
void* CSftpSubsystem::StartCreateDir(const char*) { return nullptr; }
void* CSftpSubsystem::StartRemoveDir(const char*) { return nullptr; }
void* CSftpSubsystem::StartRemoveFile(const char*) { return nullptr; }
void* CSftpSubsystem::StartRenameFile(const char*, const char*) { return nullptr; }
void* CSftpSubsystem::StartChangePermission(const char*, unsigned int) { return nullptr; }
void* CSftpSubsystem::StartNewFile(const char*) { return nullptr; }
void* CSftpSubsystem::StartTouchFile(const char*) { return nullptr; }
void* CSftpSubsystem::StartListDirectory(const char*, unsigned int) { return nullptr; }
unsigned char CSftpSubsystem::CancelRequest(void*) { return 0; }

void* SftpEventRequest(const CSftpSubsystemEvent*) { return nullptr; }
const CSftpStatus* SftpEventStatus(const CSftpSubsystemEvent*) { return nullptr; }
const char* SftpStatusText(unsigned int) { return ""; }

const CSftpFamily kExtended{IgnoreAnswer, IgnoreAnswer, IgnoreAnswer, IgnoreReply, IgnoreReply,
                                 IgnoreReply};
