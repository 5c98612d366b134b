#pragma once
// Server packets for the tests, built with a writer of their own (not the engine's codec), so
// that a codec fault cannot cancel itself out.
#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using Bytes = std::vector<unsigned char>;
using Extensions = std::vector<std::pair<std::string, std::string>>;

struct Writer {
  Bytes body;
  Writer& u8(unsigned v) {
    body.push_back(static_cast<unsigned char>(v));
    return *this;
  }
  Writer& u32(unsigned v) {
    for (int shift = 24; shift >= 0; shift -= 8) body.push_back(static_cast<unsigned char>(v >> shift));
    return *this;
  }
  Writer& u64(unsigned long long v) {
    u32(static_cast<unsigned>(v >> 32));
    return u32(static_cast<unsigned>(v));
  }
  Writer& str(const std::string& s) {
    u32(static_cast<unsigned>(s.size()));
    body.insert(body.end(), s.begin(), s.end());
    return *this;
  }
  Writer& raw(const Bytes& b) {
    body.insert(body.end(), b.begin(), b.end());
    return *this;
  }
  // The packet on the wire: its length field, then the body.
  Bytes Framed() const {
    Writer w;
    w.u32(static_cast<unsigned>(body.size()));
    w.raw(body);
    return w.body;
  }
};

// Reads back a packet the engine sent, framed, with no help from the engine's codec; a field
// that runs past the end throws (std::out_of_range), which fails the test.
struct Reader {
  const Bytes& packet;
  std::size_t at = 4;  // after the length field
  unsigned u8() { return packet.at(at++); }
  unsigned u32() {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | packet.at(at++);
    return v;
  }
  unsigned long long u64() {
    const unsigned long long high = u32();
    return high << 32 | u32();
  }
  std::string str() {
    const unsigned n = u32();
    if (packet.size() - at < n) throw std::out_of_range("string past the end of the packet");
    std::string s(packet.begin() + static_cast<long>(at), packet.begin() + static_cast<long>(at + n));
    at += n;
    return s;
  }
};

inline Bytes Glue(std::initializer_list<Bytes> packets) {
  Bytes all;
  for (const Bytes& p : packets) all.insert(all.end(), p.begin(), p.end());
  return all;
}

inline Bytes Version(unsigned version, const Extensions& extensions = {}) {
  Writer w;
  w.u8(2).u32(version);
  for (auto& [name, data] : extensions) w.str(name).str(data);
  return w.Framed();
}

inline Bytes Status(unsigned id, unsigned code, const std::string& message = "",
                    const std::string& language = "") {
  return Writer().u8(101).u32(id).u32(code).str(message).str(language).Framed();
}

inline Bytes Handle(unsigned id, const std::string& handle) {
  return Writer().u8(102).u32(id).str(handle).Framed();
}

inline Bytes Data(unsigned id, const std::string& data) {
  return Writer().u8(103).u32(id).str(data).Framed();
}

// A NAME reply; each entry's attributes are given as ready wire bytes. Version 3 entries carry
// a long name, version 4 entries none.
struct NameEntry {
  std::string name;
  std::string longname;  // used when version is 3
  Bytes attrs;
};
inline Bytes Name(unsigned id, unsigned version, const std::vector<NameEntry>& entries) {
  Writer w;
  w.u8(104).u32(id).u32(static_cast<unsigned>(entries.size()));
  for (const NameEntry& e : entries) {
    w.str(e.name);
    if (version < 4) w.str(e.longname);
    w.raw(e.attrs);
  }
  return w.Framed();
}

inline Bytes Attrs(unsigned id, const Bytes& attrs) {
  return Writer().u8(105).u32(id).raw(attrs).Framed();
}

// Requests the engine is expected to send, built with the same writer.
inline Bytes ReadRequest(unsigned id, const std::string& handle, unsigned long long offset,
                         unsigned length = 32768) {
  return Writer().u8(5).u32(id).str(handle).u64(offset).u32(length).Framed();
}

inline Bytes CloseRequest(unsigned id, const std::string& handle) {
  return Writer().u8(4).u32(id).str(handle).Framed();
}
