#pragma once
#include "SftpExport.h"

// The server's opaque handle for an open file or directory: received in SSH_FXP_HANDLE and
// sent back unchanged. bytes holds length + 1 bytes, the last one 0.
class SFTPENGINE_API CSftpHandle {
public:
  CSftpHandle() = default;
  CSftpHandle(const CSftpHandle&) = delete;
  CSftpHandle& operator=(const CSftpHandle&) = delete;
  virtual ~CSftpHandle();

  void Release();                               // back to length 0, no bytes
  void Adopt(unsigned char* block, unsigned n);  // takes ownership of a block from GetHandleBytes

  unsigned length = 0;
  unsigned char* bytes = nullptr;
};
