#pragma once
#include <string>
#include <utility>

#include "SftpBuffer.h"
#include "SftpString.h"

// The host's line end and the protocol version 3 line end; they live while the module is loaded.
extern const CSftpString kNewlineCrLf;  // "\r\n"
extern const CSftpString kNewlineLf;    // "\n"

// First occurrence of pattern lying wholly inside the length bytes at data, or null; an empty
// pattern never matches.
const unsigned char* FindSequence(const unsigned char* data, const char* pattern, unsigned length);

enum SFTP_DIRECTION { SFTP_DIRECTION_DOWNLOAD, SFTP_DIRECTION_UPLOAD };

// Line-end state of one text transfer, owned by its job. A chunk that ends with a proper prefix
// of the sequence being replaced (a trailing CR of CR LF) has those bytes held back, and they go
// in front of the next chunk, so a line end split between chunks is still converted. When the
// transfer ends, Take() gives the bytes still held, which pass unconverted, and empties the carry.
struct CSftpNewlineCarry {
  std::string held;  // raw bytes, never longer than the replaced sequence less one
  std::string Take() { return std::exchange(held, std::string()); }
};

// Converts one chunk of a text transfer between the host's CR LF and the server's line end:
//   download, version >= 4: server_newline (CR LF when empty) to CR LF
//   download, version 3:    CR LF to LF, then LF to CR LF
//   upload,   version >= 4: CR LF to server_newline (CR LF when empty)
//   upload,   version 3:    CR LF to LF
//   below 3: unchanged.
// Returns the converted bytes and stores their count in *out_length: data itself when nothing
// needs converting, else a pointer into first or second (the second pass of a version 3
// download), valid while those buffers live unchanged. data must not point into either buffer.
// Without carry each chunk is converted by itself; with it, held bytes go in front of data and
// the result leaves out the bytes newly held.
// Null, with *out_length 0, when the converted bytes would be more than limit: a long server
// line end multiplies a chunk, and nothing that large is built. The carry is then of no use.
const unsigned char* TranslateNewlines(SFTP_DIRECTION direction, unsigned version,
                                       const CSftpString& server_newline,
                                       const unsigned char* data, unsigned length,
                                       unsigned* out_length, CSftpBuffer& first,
                                       CSftpBuffer& second, CSftpNewlineCarry* carry = nullptr,
                                       unsigned limit = ~0u);

// Text conversion of one transfer, owned by its job: the line-end carry between its chunks and
// the buffers the converted bytes are built in, reused chunk after chunk.
class CSftpNewlineTranslator {
public:
  // TranslateNewlines with this transfer's carry; the result is valid until the next call.
  const unsigned char* Translate(SFTP_DIRECTION direction, unsigned version,
                                 const CSftpString& server_newline, const unsigned char* data,
                                 unsigned length, unsigned* out_length, unsigned limit = ~0u) {
    return TranslateNewlines(direction, version, server_newline, data, length, out_length, first_,
                             second_, &carry_, limit);
  }
  // The bytes still held when the transfer ends; they pass unconverted.
  std::string Take() { return carry_.Take(); }

private:
  CSftpNewlineCarry carry_;
  CSftpBuffer first_;
  CSftpBuffer second_;
};
