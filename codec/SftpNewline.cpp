#include "SftpNewline.h"

#include "SftpBuffer.h"

const unsigned char* FindSequence(const unsigned char*, const char*, unsigned) { return nullptr; }

void CSftpBuffer::PutReplaced(const unsigned char* data, const char*, const char*,
                              unsigned length) {
  PutString(data, length);
}

const unsigned char* TranslateNewlines(SFTP_DIRECTION, unsigned, const CSftpString&,
                                       const unsigned char* data, unsigned length,
                                       unsigned* out_length, CSftpBuffer&, CSftpBuffer&,
                                       CSftpNewlineCarry*) {
  *out_length = length;
  return data;
}
