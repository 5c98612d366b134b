#include "SftpContext.h"

unsigned char CSftpSubsystem::GetRealPath(const char*) { return 1; }
unsigned char CSftpSubsystem::CreateDir(const char*) { return 1; }
unsigned char CSftpSubsystem::RemoveDir(const char*) { return 1; }
unsigned char CSftpSubsystem::RemoveFile(const char*) { return 1; }
unsigned char CSftpSubsystem::RenameFile(const char*, const char*) { return 1; }
unsigned char CSftpSubsystem::ChangePermission(const char*, unsigned int) { return 1; }
unsigned char CSftpSubsystem::NewFile(const char*) { return 1; }

unsigned char CSftpSubsystem::StartPathRequest(unsigned char, SFTP_ACTION, const char*,
                                               const char*, const CSftpAttr*) {
  return 1;
}
void CSftpSubsystem::PathStatus(CSftpJob*, unsigned) {}
void CSftpSubsystem::PathHandle(CSftpJob*, unsigned) {}
void CSftpSubsystem::PathName(CSftpJob*, unsigned) {}
