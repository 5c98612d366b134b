/*
 * Takes fields off the front of a byte range, each after a check that it is all there. Skip itself
 * checks nothing, so its callers must.
 */
#include "SftpReader.h"

#include <cstring>

#include "SftpString.h"

bool CSftpReader::Has(unsigned n) {
  if (left >= n) return true;
  whole = false;
  return false;
}

void CSftpReader::Skip(unsigned n) {
  at += n;
  left -= n;
}

unsigned char CSftpReader::Byte() {
  if (!Has(1)) return 0;
  const unsigned char value = *at;
  Skip(1);
  return value;
}

unsigned CSftpReader::Uint32() {
  if (!Has(4)) return 0;
  const unsigned value = LoadUint32(at);
  Skip(4);
  return value;
}

unsigned long long CSftpReader::Uint64() {
  // Read in a statement of its own, since the order of two calls within one expression is not
  // fixed.
  const unsigned long long high = Uint32();
  return (high << 32) | Uint32();
}

std::optional<std::string_view> CSftpReader::String() {
  if (!Has(4)) return std::nullopt;
  const unsigned length = LoadUint32(at);
  // Compared this way round because 4 + length can wrap: 0xFFFFFFFF would give 3.
  if (left - 4 < length) {
    whole = false;
    return std::nullopt;
  }
  const std::string_view bytes(reinterpret_cast<const char*>(at + 4), length);
  Skip(4 + length);
  return bytes;
}

void AssignBytes(CSftpString& target, std::string_view bytes) {
  if (bytes.empty()) return target.Empty();
  const unsigned length = static_cast<unsigned>(bytes.size());
  // Reserve adds a zero byte behind the length asked for, which ends the text.
  std::memcpy(target.Reserve(length), bytes.data(), length);
}
