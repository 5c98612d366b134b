/*
 * Owns one block allocated with new[], freed on Release, Adopt or destruction.
 */
#include "SftpHandle.h"

CSftpHandle::~CSftpHandle() { Release(); }

void CSftpHandle::Release() {
  delete[] bytes;
  bytes = nullptr;
  length = 0;
}

void CSftpHandle::Adopt(unsigned char* block, unsigned n) {
  Release();
  bytes = block;
  length = block ? n : 0;
}
