// Placeholders of the additions still being built: each returns what a call that sent nothing
// returns. Removed as the calls are implemented.
#include "SftpCore.h"

// Each method leaves its parameters unnamed, reads none of them and returns null at once, so no
// request goes out and no job is created. The two handler tables at the end stand apart from the
// methods and hold only the shared ignore handlers.
void* CSftpSubsystem::Stat(const char*) { return nullptr; }
void* CSftpSubsystem::LStat(const char*) { return nullptr; }
void* CSftpSubsystem::SetStat(const char*, const CSftpStatChange&, bool) { return nullptr; }
void* CSftpSubsystem::ReadLink(const char*) { return nullptr; }
void* CSftpSubsystem::MakeSymlink(const char*, const char*) { return nullptr; }
void* CSftpSubsystem::MakeHardlink(const char*, const char*) { return nullptr; }
void* CSftpSubsystem::PosixRename(const char*, const char*) { return nullptr; }
void* CSftpSubsystem::StatVfs(const char*) { return nullptr; }
void* CSftpSubsystem::ExpandPath(const char*) { return nullptr; }
void* CSftpSubsystem::HomeDirectory(const char*) { return nullptr; }
void* CSftpSubsystem::CopyData(const char*, unsigned long long, unsigned long long, const char*,
                               unsigned long long) {
  return nullptr;
}
void* CSftpSubsystem::UsersGroupsById(const unsigned int*, unsigned int, const unsigned int*,
                                      unsigned int) {
  return nullptr;
}

// The slots are filled by position: as kUpload shows, the first takes the STATUS handler, the
// second the HANDLE handler and the last the EXTENDED_REPLY handler, so a handler put here must
// keep that order.
const CSftpFamily kAttributes{IgnoreAnswer, IgnoreAnswer, IgnoreAnswer, IgnoreReply, IgnoreReply,
                                 IgnoreReply};

// A separate object from kAttributes despite the equal contents, so a handler set in one leaves
// the other unchanged.
const CSftpFamily kExtensions{IgnoreAnswer, IgnoreAnswer, IgnoreAnswer, IgnoreReply, IgnoreReply,
                                 IgnoreReply};
