#pragma once
// An SFTP server in memory for the benchmarks: it answers the requests an engine sends with
// replies built from a file image of zeros and a synthetic directory, in the version 3 forms. Replies are recorded in
// the order they are produced, so that the same stream can be replayed to a fresh engine that
// starts the same operations: the engine's requests, and so the replies, are deterministic.
#include <cstring>
#include <map>
#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

class MemoryServer {
public:
  unsigned long long file_size = 0;  // every file opened has this size
  unsigned directory_entries = 0;    // every directory opened lists this many entries
  unsigned entries_per_name = 100;

  // Takes one whole request packet (length field included) and appends its reply.
  void Request(const unsigned char* p, unsigned n) {
    Reader r{p + 4, p + n};
    const unsigned type = r.u8();
    const unsigned id = r.u32();
    switch (type) {
      case 3:  // OPEN
      case 11: {  // OPENDIR
        r.str();
        const std::string handle = std::to_string(next_handle++);
        listed[handle] = 0;
        Begin(102, id).str(handle);
        break;
      }
      case 5: {  // READ
        r.str();
        const unsigned long long offset = r.u64();
        unsigned length = r.u32();
        if (offset >= file_size) {
          Status(id, 1);
          break;
        }
        if (file_size - offset < length) length = static_cast<unsigned>(file_size - offset);
        Begin(103, id).u32(length);
        out.resize(out.size() + length);  // zeros
        break;
      }
      case 12: {  // READDIR
        unsigned& done = listed[r.str()];
        if (done >= directory_entries) {
          Status(id, 1);
          break;
        }
        unsigned count = directory_entries - done;
        if (count > entries_per_name) count = entries_per_name;
        Begin(104, id).u32(count);
        for (unsigned i = 0; i < count; ++i, ++done) {
          const std::string name = "file" + std::to_string(done);
          str(name);
          str("-rw-r--r--    1 alice    staff      123456 Jan  1 12:00 " + name);
          // size, uid and gid, permissions, atime and mtime
          u32(0xF).u64(123456).u32(1000).u32(1000).u32(0100644).u32(1700000000).u32(1700000000);
        }
        break;
      }
      case 200:  // EXTENDED: the limits, as OpenSSH's sftp-server tells them
        Begin(201, id).u64(262144).u64(261120).u64(261120).u64(64);
        break;
      default:  // WRITE, CLOSE, SETSTAT and the rest succeed
        Status(id, 0);
        break;
    }
    Finish();
  }

  Bytes out;  // replies not yet handed to the engine
  Bytes recorded;  // every reply, in order

  void Take(Bytes& into) {
    recorded.insert(recorded.end(), out.begin(), out.end());
    into.swap(out);
    out.clear();
  }

private:
  struct Reader {
    const unsigned char* p;
    const unsigned char* end;
    unsigned u8() { return p < end ? *p++ : 0; }
    unsigned u32() {
      if (end - p < 4) return p = end, 0;
      const unsigned v = (unsigned(p[0]) << 24) | (unsigned(p[1]) << 16) | (unsigned(p[2]) << 8) | p[3];
      p += 4;
      return v;
    }
    unsigned long long u64() {
      const unsigned long long high = u32();
      return (high << 32) | u32();
    }
    std::string str() {
      unsigned n = u32();
      if (static_cast<unsigned>(end - p) < n) n = static_cast<unsigned>(end - p);
      std::string s(reinterpret_cast<const char*>(p), n);
      p += n;
      return s;
    }
  };

  MemoryServer& Begin(unsigned type, unsigned id) {
    start = out.size();
    u32(0).u8(type).u32(id);
    return *this;
  }
  void Status(unsigned id, unsigned code) { Begin(101, id).u32(code).str("").str(""); }
  void Finish() {
    const unsigned length = static_cast<unsigned>(out.size() - start - 4);
    for (int i = 0; i < 4; ++i) out[start + i] = static_cast<unsigned char>(length >> (24 - 8 * i));
  }
  MemoryServer& u8(unsigned v) {
    out.push_back(static_cast<unsigned char>(v));
    return *this;
  }
  MemoryServer& u32(unsigned v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<unsigned char>(v >> s));
    return *this;
  }
  MemoryServer& u64(unsigned long long v) { return u32(static_cast<unsigned>(v >> 32)).u32(static_cast<unsigned>(v)); }
  MemoryServer& str(const std::string& s) {
    u32(static_cast<unsigned>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
    return *this;
  }

  std::size_t start = 0;
  unsigned next_handle = 0;
  std::map<std::string, unsigned> listed;
};
