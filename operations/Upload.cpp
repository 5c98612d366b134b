#include "SftpContext.h"

void* CSftpSubsystem::SendFile(const char*, unsigned long long, SFTP_DATATYPE) { return nullptr; }
void* CSftpSubsystem::SendFile(const char*, unsigned long long, SFTP_DATATYPE,
                               unsigned long long) {
  return nullptr;
}
void CSftpSubsystem::SendWritePacket(CSftpJob*) {}
void CSftpSubsystem::UpdateSendSize(CSftpJob*) {}
void CSftpSubsystem::UploadHandle(CSftpJob*, unsigned) {}
void CSftpSubsystem::UploadStatus(CSftpJob*, unsigned) {}
