// A scripted SFTP version 3 server on stdin and stdout. Its directory /d holds names that must
// never become local paths: "../x", "a/b", "", "." as a file, "/etc/evil", and a subdirectory
// whose own listing climbs further; the plain files there are "/d/ok" and "/d/sub/fine". The
// file "/endless" never ends, slowly, for interrupting a transfer. In /h the server turns
// hostile in other ways: REALPATH of any path ending in ".." answers "/h/.bashrc", "/h/setid"
// has the setuid, setgid and sticky bits, and a name holds terminal controls. Every directory
// under /loop holds a directory "loop", without end. The VERSION announces a line end with a
// control sequence in it.
#include <unistd.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ServerWire.h"

using namespace test_server;

namespace {

struct Entry {
  std::string name;
  bool directory;
  unsigned mode = 0;  // the permissions sent, when not the default of its type
};

const char kControlName[] = "esc\x1b]0;owned\x07\xc2\x9b";
const std::vector<Entry> kLoop = {{".", true}, {"..", true}, {"loop", true}};

const std::map<std::string, std::vector<Entry>> kDirectories = {
    {"/",
     {{".", true}, {"..", true}, {"d", true}, {"endless", false}, {"h", true}, {"loop", true}}},
    {"/d",
     {{".", true}, {"..", true}, {"../x", false}, {"a/b", false}, {"", false}, {".", false},
      {"ok", false}, {"sub", true}, {"/etc/evil", false}}},
    {"/d/sub", {{".", true}, {"..", true}, {"../../y", false}, {"fine", false}}},
    {"/h",
     {{".", true}, {"..", true}, {".bashrc", false}, {"setid", false, 0107755},
      {kControlName, false}}},
};

// The listing of a directory, or null when there is none.
const std::vector<Entry>* Listing(const std::string& path) {
  if (path == "/loop" || path.rfind("/loop/", 0) == 0) return &kLoop;
  const auto it = kDirectories.find(path);
  return it == kDirectories.end() ? nullptr : &it->second;
}

std::string Content(const std::string& path) { return "content of " + path + "\n"; }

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
  p.U32(e.mode != 0 ? e.mode : e.directory ? 040755 : 0100644);
  p.U32(1700000000);
  p.U32(1700000000);
}

}  // namespace

int main() {
  std::map<std::string, bool> listed;  // directory handle -> entries already sent
  for (;;) {
    Reader in;
    if (!ReadPacket(in)) return 0;
    const unsigned type = in.U8();
    if (type == 1) {  // INIT
      Packet p;
      p.U8(2);
      p.U32(3);
      p.Str("newline");
      p.Str("\n\x1b[2J");
      p.Send();
      continue;
    }
    const uint32_t id = in.U32();
    switch (type) {
      case 16: {  // REALPATH
        std::string path = in.Str();
        if (path.empty() || path == ".") path = "/";
        if (path.size() >= 2 && path.compare(path.size() - 2, 2, "..") == 0) path = "/h/.bashrc";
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
        if (Listing(path) == nullptr) {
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
        const std::vector<Entry>& entries = *Listing(dir);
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
