#include "SftpNewline.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "SftpBuffer.h"

namespace {

struct Pass {
  const char* from;
  const char* to;
};

unsigned TextLength(const char* text) { return static_cast<unsigned>(std::strlen(text)); }

const unsigned char* Translate(SFTP_DIRECTION direction, unsigned version,
                               const CSftpString& server_newline, const unsigned char* data,
                               unsigned length, unsigned* out_length, CSftpBuffer& first,
                               CSftpBuffer& second, CSftpNewlineCarry* carry, unsigned limit);
unsigned HeldLength(const unsigned char* data, unsigned length, const char* from);
const unsigned char* Replace(const unsigned char* data, unsigned length, Pass pass,
                             bool data_is_temporary, CSftpBuffer& work, unsigned* out_length,
                             unsigned limit);

}  // namespace

const unsigned char* FindSequence(const unsigned char* data, const char* pattern,
                                  unsigned length) {
  if (*pattern == '\0' || length == 0) return nullptr;
  const unsigned char* end = data + length;
  const auto* p = reinterpret_cast<const unsigned char*>(pattern);
  const unsigned char* at = std::search(data, end, p, p + std::strlen(pattern));
  return at == end ? nullptr : at;
}

bool CSftpBuffer::PutReplaced(const unsigned char* data, const char* from, const char* to,
                              unsigned length, unsigned limit) {
  const unsigned char* next =
      std::strcmp(from, to) == 0 ? nullptr : FindSequence(data, from, length);
  if (next == nullptr) {
    if (length > limit) return false;
    PutString(data, length);
    return true;
  }

  // Count first, so that the output is reserved once at its exact size. The size takes 64 bits:
  // a long replacement multiplies the input, and nothing is built beyond the limit.
  const unsigned from_length = TextLength(from);
  const unsigned long long to_length = std::strlen(to);
  const unsigned char* const end = data + length;
  unsigned long long count = 0;
  for (const unsigned char* at = next; at != nullptr;
       at = FindSequence(at + from_length, from, static_cast<unsigned>(end - at - from_length)))
    ++count;
  const unsigned long long out_length = length - count * from_length + count * to_length;
  if (out_length > limit) return false;

  PutUint32(static_cast<unsigned>(out_length));
  unsigned char* out = ReserveBack(static_cast<unsigned>(out_length));
  const unsigned char* read = data;
  for (; next != nullptr; next = FindSequence(read, from, static_cast<unsigned>(end - read))) {
    out = std::copy(read, next, out);
    out = std::copy(to, to + to_length, out);
    read = next + from_length;
  }
  std::copy(read, end, out);
  return true;
}

const unsigned char* TranslateNewlines(SFTP_DIRECTION direction, unsigned version,
                                       const CSftpString& server_newline,
                                       const unsigned char* data, unsigned length,
                                       unsigned* out_length, CSftpBuffer& first,
                                       CSftpBuffer& second, CSftpNewlineCarry* carry,
                                       unsigned limit) {
  const unsigned char* out = Translate(direction, version, server_newline, data, length,
                                       out_length, first, second, carry, limit);
  if (out != nullptr && *out_length <= limit) return out;
  *out_length = 0;
  return nullptr;
}

namespace {

const unsigned char* Translate(SFTP_DIRECTION direction, unsigned version,
                               const CSftpString& server_newline, const unsigned char* data,
                               unsigned length, unsigned* out_length, CSftpBuffer& first,
                               CSftpBuffer& second, CSftpNewlineCarry* carry, unsigned limit) {
  *out_length = length;
  if (version < 3) return data;

  const char* crlf = kNewlineCrLf.GetText();
  const char* lf = kNewlineLf.GetText();
  const char* server = server_newline.GetLength() ? server_newline.GetText() : crlf;
  Pass pass = {crlf, version == 3 ? lf : server};
  Pass back = {nullptr, nullptr};  // the version 3 download's second pass
  if (direction == SFTP_DIRECTION_DOWNLOAD) {
    if (version == 3)
      back = {lf, crlf};
    else
      pass = {server, crlf};
  }
  if (std::strcmp(pass.from, pass.to) == 0) return data;  // the line ends already agree

  std::vector<unsigned char> joined;
  if (carry != nullptr) {
    if (!carry->held.empty()) {
      if (carry->held.size() > ~0u - length) return nullptr;  // no count of 32 bits holds both
      joined.assign(carry->held.begin(), carry->held.end());
      joined.insert(joined.end(), data, data + length);
      data = joined.data();
      length = static_cast<unsigned>(joined.size());
    }
    const unsigned held = HeldLength(data, length, pass.from);
    carry->held.assign(data + length - held, data + length);
    length -= held;
  }

  // Holding each pass to the limit turns nothing away that would fit: the first pass of a
  // version 3 download only shrinks, and the second only grows.
  const unsigned char* out =
      Replace(data, length, pass, !joined.empty(), first, out_length, limit);
  if (out != nullptr && back.from != nullptr)
    out = Replace(out, *out_length, back, false, second, out_length, limit);
  return out;
}

// Length of the longest proper prefix of from that ends the range and lies after the range's
// last occurrence of from: bytes that may be the start of an occurrence the next chunk finishes.
unsigned HeldLength(const unsigned char* data, unsigned length, const char* from) {
  const unsigned from_length = TextLength(from);
  bool scanned = false;
  unsigned after = length;  // bytes after the last occurrence
  for (unsigned k = std::min(from_length - 1, length); k > 0; --k) {
    if (std::memcmp(data + length - k, from, k) != 0) continue;
    // The tail of an occurrence already replaced is not to be held: find where the last ends.
    for (const unsigned char* at = scanned ? nullptr : FindSequence(data, from, length);
         at != nullptr; at = FindSequence(data + length - after, from, after))
      after = static_cast<unsigned>(data + length - at) - from_length;
    scanned = true;
    if (k <= after) return k;
  }
  return 0;
}

// One pass into work, emptied first. A range without occurrences is returned as it stands,
// unless it is temporary and has to be copied to outlive the call. Null when the result would
// be longer than limit.
const unsigned char* Replace(const unsigned char* data, unsigned length, Pass pass,
                             bool data_is_temporary, CSftpBuffer& work, unsigned* out_length,
                             unsigned limit) {
  *out_length = length;
  if (!data_is_temporary && FindSequence(data, pass.from, length) == nullptr) return data;
  work.Clear(true);
  if (!work.PutReplaced(data, pass.from, pass.to, length, limit)) return nullptr;
  *out_length = work.GetUint32();
  return work.GetData();
}

}  // namespace
