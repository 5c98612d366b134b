#pragma once
// Reading received bytes: the one big-endian decode and a reader that never passes the end.
#include <optional>
#include <string_view>

class CSftpString;

inline unsigned LoadUint32(const unsigned char* p) {
  return (unsigned(p[0]) << 24) | (unsigned(p[1]) << 16) | (unsigned(p[2]) << 8) | unsigned(p[3]);
}

// Reads the protocol's fields from a run of bytes it does not own. A field that is not all there
// reads as 0 or as no string, consumes nothing and marks the reader short, for good: the
// decoders judge a record by whether the reader is still whole after it. Reading may go on from
// the same place, which is what the lenient packet_get_* members rely on.
class CSftpReader {
public:
  CSftpReader(const unsigned char* data, unsigned length) : at(data), left(length) {}

  unsigned char Byte();
  unsigned Uint32();
  unsigned long long Uint64();  // two Uint32 reads: a high half without its low half counts
  // A length-prefixed string as a view into the bytes read; none when it is not all there.
  std::optional<std::string_view> String();

  bool Whole() const { return whole; }
  const unsigned char* Here() const { return at; }
  unsigned Left() const { return left; }
  void Skip(unsigned n);  // n must not exceed Left()

private:
  bool Has(unsigned n);

  const unsigned char* at;
  unsigned left;
  bool whole = true;
};

// Sets target to the bytes, a NUL among them included, as a string read from the wire is kept;
// an empty view empties it.
void AssignBytes(CSftpString& target, std::string_view bytes);
