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

unsigned HeldLength(const unsigned char* data, unsigned length, const char* from);
const unsigned char* Replace(const unsigned char* data, unsigned length, Pass pass,
                             bool data_is_temporary, CSftpBuffer& work, unsigned* out_length);

}  // namespace

const unsigned char* FindSequence(const unsigned char* data, const char* pattern,
                                  unsigned length) {
  if (*pattern == '\0' || length == 0) return nullptr;
  const unsigned char* end = data + length;
  const auto* p = reinterpret_cast<const unsigned char*>(pattern);
  const unsigned char* at = std::search(data, end, p, p + std::strlen(pattern));
  return at == end ? nullptr : at;
}

void CSftpBuffer::PutReplaced(const unsigned char* data, const char* from, const char* to,
                              unsigned length) {
  const unsigned char* next =
      std::strcmp(from, to) == 0 ? nullptr : FindSequence(data, from, length);
  if (next == nullptr) return PutString(data, length);

  // Count first, so that the output is reserved once at its exact size.
  const unsigned from_length = TextLength(from);
  const unsigned to_length = TextLength(to);
  const unsigned char* const end = data + length;
  unsigned count = 0;
  for (const unsigned char* at = next; at != nullptr;
       at = FindSequence(at + from_length, from, static_cast<unsigned>(end - at - from_length)))
    ++count;
  const unsigned out_length = length + count * (to_length - from_length);  // wraps when shrinking

  PutUint32(out_length);
  unsigned char* out = ReserveBack(out_length);
  const unsigned char* read = data;
  for (; next != nullptr; next = FindSequence(read, from, static_cast<unsigned>(end - read))) {
    out = std::copy(read, next, out);
    out = std::copy(to, to + to_length, out);
    read = next + from_length;
  }
  std::copy(read, end, out);
}

const unsigned char* TranslateNewlines(SFTP_DIRECTION direction, unsigned version,
                                       const CSftpString& server_newline,
                                       const unsigned char* data, unsigned length,
                                       unsigned* out_length, CSftpBuffer& first,
                                       CSftpBuffer& second, CSftpNewlineCarry* carry) {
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
      joined.assign(carry->held.begin(), carry->held.end());
      joined.insert(joined.end(), data, data + length);
      data = joined.data();
      length = static_cast<unsigned>(joined.size());
    }
    const unsigned held = HeldLength(data, length, pass.from);
    carry->held.assign(data + length - held, data + length);
    length -= held;
  }

  const unsigned char* out = Replace(data, length, pass, !joined.empty(), first, out_length);
  if (back.from != nullptr) out = Replace(out, *out_length, back, false, second, out_length);
  return out;
}

namespace {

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
// unless it is temporary and has to be copied to outlive the call.
const unsigned char* Replace(const unsigned char* data, unsigned length, Pass pass,
                             bool data_is_temporary, CSftpBuffer& work, unsigned* out_length) {
  *out_length = length;
  if (!data_is_temporary && FindSequence(data, pass.from, length) == nullptr) return data;
  work.Clear(true);
  work.PutReplaced(data, pass.from, pass.to, length);
  *out_length = work.GetUint32();
  return work.GetData();
}

}  // namespace
