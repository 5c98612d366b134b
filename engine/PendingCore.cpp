// Placeholders of the additions still being built: each returns what a call that sent nothing
// returns. Removed as the calls are implemented.
#include "SftpCore.h"

void* CSftpSubsystem::StartListDirectory(const char*, unsigned int) { return nullptr; }
unsigned char CSftpSubsystem::CancelRequest(void*) { return 0; }


