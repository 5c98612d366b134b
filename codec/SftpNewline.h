#pragma once
#include "SftpString.h"

class CSftpBuffer;

// The host's line end and the protocol version 3 line end; they live while the module is loaded.
extern const CSftpString kNewlineCrLf;  // "\r\n"
extern const CSftpString kNewlineLf;    // "\n"

// First occurrence of pattern lying wholly inside the length bytes at data, or null.
const unsigned char* FindSequence(const unsigned char* data, const char* pattern, unsigned length);

enum SFTP_DIRECTION { SFTP_DIRECTION_DOWNLOAD, SFTP_DIRECTION_UPLOAD };

// Line-end state carried from one chunk of a transfer to the next: a chunk that ends with a
// proper prefix of the sequence being replaced (a trailing CR of CR LF) holds those bytes back,
// and they go in front of the next chunk. At the end of the transfer the caller takes them out.
struct CSftpNewlineCarry {
  unsigned char held[8] = {};
  unsigned count = 0;
};

// Converts one chunk of a text transfer between the host's CR LF and the server's line end:
//   download, version >= 4: server_newline (CR LF when empty) to CR LF
//   download, version 3:    CR LF to LF, then LF to CR LF
//   upload,   version >= 4: CR LF to server_newline (CR LF when empty)
//   upload,   version 3:    CR LF to LF
//   below 3: unchanged.
// Returns the converted bytes and stores their count in *out_length: either data itself or a
// pointer into first or second (the second pass of a version 3 download), valid while those
// buffers live unchanged. Without carry each chunk is converted by itself.
const unsigned char* TranslateNewlines(SFTP_DIRECTION direction, unsigned version,
                                       const CSftpString& server_newline,
                                       const unsigned char* data, unsigned length,
                                       unsigned* out_length, CSftpBuffer& first,
                                       CSftpBuffer& second, CSftpNewlineCarry* carry = nullptr);
