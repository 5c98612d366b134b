// Placeholders of the additions still being built: each returns what a call that sent nothing
// returns. Removed as the calls are implemented.
#include "SftpCore.h"

void* CSftpSubsystem::ReceiveFile(const char*, unsigned long long, SFTP_DATATYPE, unsigned int) {
  return nullptr;
}
void* CSftpSubsystem::SendFile(const char*, unsigned long long, SFTP_DATATYPE,
                               unsigned long long, unsigned int) {
  return nullptr;
}
