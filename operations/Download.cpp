#include "SftpContext.h"

void* CSftpSubsystem::ReceiveFile(const char*, unsigned long long, SFTP_DATATYPE) {
  return nullptr;
}
void CSftpSubsystem::SendReadRequestPacket(CSftpJob*) {}
void CSftpSubsystem::DownloadHandle(CSftpJob*, unsigned) {}
void CSftpSubsystem::DownloadData(CSftpJob*) {}
void CSftpSubsystem::DownloadStatus(CSftpJob*, unsigned) {}
