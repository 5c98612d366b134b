// A scripted SFTP version 3 server on stdin and stdout. Its directory /d holds names that must
// never become local paths: "../x", "a/b", "", "." as a file, "/etc/evil", and a subdirectory
// whose own listing climbs further; the plain files there are "/d/ok" and "/d/sub/fine". The
// file "/endless" never ends, slowly, for interrupting a transfer.
#include <unistd.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace {

struct Entry {
  std::string name;
  bool directory;
};

const std::map<std::string, std::vector<Entry>> kDirectories = {
    {"/", {{".", true}, {"..", true}, {"d", true}, {"endless", false}}},
    {"/d",
     {{".", true}, {"..", true}, {"../x", false}, {"a/b", false}, {"", false}, {".", false},
      {"ok", false}, {"sub", true}, {"/etc/evil", false}}},
    {"/d/sub", {{".", true}, {"..", true}, {"../../y", false}, {"fine", false}}},
};

std::string Content(const std::string& path) { return "content of " + path + "\n"; }

bool ReadAll(void* buffer, size_t n) {
  auto* p = static_cast<unsigned char*>(buffer);
  while (n > 0) {
    const ssize_t r = read(STDIN_FILENO, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

struct Packet {
  std::string bytes;
  void U8(unsigned v) { bytes += static_cast<char>(v); }
  void U32(uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) bytes += static_cast<char>((v >> s) & 0xff);
  }
  void U64(uint64_t v) {
    U32(static_cast<uint32_t>(v >> 32));
    U32(static_cast<uint32_t>(v));
  }
  void Str(const std::string& s) {
    U32(static_cast<uint32_t>(s.size()));
    bytes += s;
  }
  void Send() const {
    std::string framed;
    Packet length;
    length.U32(static_cast<uint32_t>(bytes.size()));
    framed = length.bytes + bytes;
    size_t off = 0;
    while (off < framed.size()) {
      const ssize_t w = write(STDOUT_FILENO, framed.data() + off, framed.size() - off);
      if (w <= 0) _exit(1);
      off += static_cast<size_t>(w);
    }
  }
};

struct Reader {
  std::string data;
  size_t pos = 0;
  uint32_t U32() {
    uint32_t v = 0;
    for (int i = 0; i < 4 && pos < data.size(); ++i)
      v = (v << 8) | static_cast<unsigned char>(data[pos++]);
    return v;
  }
  uint64_t U64() {
    const uint64_t high = U32();
    return (high << 32) | U32();
  }
  std::string Str() {
    const uint32_t n = U32();
    std::string s = data.substr(pos, n);
    pos += n;
    return s;
  }
};

void Status(uint32_t id, uint32_t code) {
  Packet p;
  p.U8(101);
  p.U32(id);
  p.U32(code);
  p.Str("");
  p.Str("");
  p.Send();
}

void Handle(uint32_t id, const std::string& handle) {
  Packet p;
  p.U8(102);
  p.U32(id);
  p.Str(handle);
  p.Send();
}

void Attrs(Packet& p, const Entry& e, const std::string& path) {
  p.U32(0x1 | 0x4 | 0x8);  // size, permissions, times
  p.U64(e.directory ? 4096 : Content(path).size());
  p.U32(e.directory ? 040755 : 0100644);
  p.U32(1700000000);
  p.U32(1700000000);
}

}  // namespace

int main() {
  std::map<std::string, bool> listed;  // directory handle -> entries already sent
  for (;;) {
    unsigned char length[4];
    if (!ReadAll(length, 4)) return 0;
    const uint32_t n = (uint32_t(length[0]) << 24) | (uint32_t(length[1]) << 16) |
                       (uint32_t(length[2]) << 8) | length[3];
    Reader in;
    in.data.resize(n);
    if (n == 0 || !ReadAll(&in.data[0], n)) return 0;
    const unsigned type = static_cast<unsigned char>(in.data[0]);
    in.pos = 1;
    if (type == 1) {  // INIT
      Packet p;
      p.U8(2);
      p.U32(3);
      p.Send();
      continue;
    }
    const uint32_t id = in.U32();
    switch (type) {
      case 16: {  // REALPATH
        std::string path = in.Str();
        if (path.empty() || path == ".") path = "/";
        Packet p;
        p.U8(104);
        p.U32(id);
        p.U32(1);
        p.Str(path);
        p.Str("");
        p.U32(0);
        p.Send();
        break;
      }
      case 11: {  // OPENDIR
        const std::string path = in.Str();
        if (kDirectories.count(path) == 0) {
          Status(id, 2);
        } else {
          listed["D" + path] = false;
          Handle(id, "D" + path);
        }
        break;
      }
      case 12: {  // READDIR
        const std::string handle = in.Str();
        if (listed.count(handle) == 0 || listed[handle]) {
          Status(id, 1);
          break;
        }
        listed[handle] = true;
        const std::string dir = handle.substr(1);
        const std::vector<Entry>& entries = kDirectories.at(dir);
        Packet p;
        p.U8(104);
        p.U32(id);
        p.U32(static_cast<uint32_t>(entries.size()));
        for (const Entry& e : entries) {
          p.Str(e.name);
          p.Str("");
          Attrs(p, e, dir + "/" + e.name);
        }
        p.Send();
        break;
      }
      case 3: {  // OPEN
        Handle(id, "F" + in.Str());
        break;
      }
      case 5: {  // READ
        const std::string handle = in.Str();
        const uint64_t offset = in.U64();
        const uint32_t want = in.U32();
        if (handle == "F/endless") {
          usleep(2000);
          Packet p;
          p.U8(103);
          p.U32(id);
          p.Str(std::string(want, 'e'));
          p.Send();
          break;
        }
        const std::string content = Content(handle.substr(1));
        if (offset >= content.size()) {
          Status(id, 1);
          break;
        }
        Packet p;
        p.U8(103);
        p.U32(id);
        p.Str(content.substr(offset, want));
        p.Send();
        break;
      }
      case 4:  // CLOSE
        Status(id, 0);
        break;
      default:
        Status(id, 8);  // SSH_FX_OP_UNSUPPORTED
        break;
    }
  }
}
