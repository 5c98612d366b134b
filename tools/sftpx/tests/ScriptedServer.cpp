// A scripted SFTP version 3 server on stdin and stdout. Its directory /d holds names that must
// never become local paths: "../x", "a/b", "", "." as a file, "/etc/evil", and a subdirectory
// whose own listing climbs further; the plain files there are "/d/ok" and "/d/sub/fine". The
// file "/endless" never ends, slowly, for interrupting a transfer. In /h the server turns
// hostile in other ways: REALPATH of any path ending in ".." answers "/h/.bashrc" (and STAT with
// that file's attributes), "/h/setid"
// has the setuid, setgid and sticky bits, and a name holds terminal controls. Every directory
// under /loop holds a directory "loop", without end. The VERSION announces a line end with a
// control sequence in it, and expand-path@openssh.com, for which "~" is /h, or the server's
// first argument when it has one (a home such as "/h/.bashrc" that names a file). It refuses every
// REMOVE with a message that holds a control sequence. It reads SYMLINK's paths in the draft's
// order, though it announces an @openssh.com extension, and READLINK gives back what it made.
// Directories that misbehave: "/stalled" is never answered (nor is any other request on a path
// under it), "/trickle" sends one entry every 20 ms without end, "/huge" sends 200 000 entries
// and "/huge-links" as many links. "/drop" is a drop box: it cannot be listed, its files can be
// opened, and an open that truncates empties the file for the rest of the session. The entries
// of "/bare" come with their permissions only: no size, no times. "/nul" holds "a" and a name
// that would read as "a" if it were cut at the NUL byte inside it. "/copy/f" is a file, with
// copy-data; REALPATH of "/broken" is answered with a NAME cut short at its front, and REALPATH of a name in /copy that does not exist fails, and "/copy/alias" is a link
// to /copy. "/m" lists "twice" twice: a link to "../../outside", and a directory.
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
    {"/bare", {{".", true}, {"..", true}, {"f", false}}},
    {"/nul", {{".", true}, {"..", true}, {"a", false}, {std::string("a\0b", 3), false}}},
    {"/copy", {{".", true}, {"..", true}, {"f", false}}},
    // "twice" is listed twice, as a link that climbs out and as a directory.
    {"/m", {{".", true}, {"..", true}, {"twice", false, 0120777}, {"f", false}, {"twice", true}}},
    {"/m/twice", {{".", true}, {"..", true}, {"passwd", false}}},
};

// The listing of a directory, or null when there is none.
const std::vector<Entry>* Listing(const std::string& path) {
  if (path == "/loop" || path.rfind("/loop/", 0) == 0) return &kLoop;
  const auto it = kDirectories.find(path);
  return it == kDirectories.end() ? nullptr : &it->second;
}

std::string Content(const std::string& path) { return "content of " + path + "\n"; }

// The entry at path, as its parent's listing has it; false when there is none.
bool Find(const std::string& path, Entry* out) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return false;
  const std::string name = path.substr(slash + 1);
  if (Listing(path) != nullptr || path == "/drop" || path == "/trickle" || path == "/huge" ||
      path == "/huge-links") {
    *out = {name, true};
    return true;
  }
  const std::vector<Entry>* entries = Listing(slash == 0 ? "/" : path.substr(0, slash));
  if (entries == nullptr) return false;
  for (const Entry& e : *entries) {
    if (e.name != name) continue;
    *out = e;
    return true;
  }
  return false;
}

void Status(uint32_t id, uint32_t code, const std::string& message = "") {
  Packet p;
  p.U8(101);
  p.U32(id);
  p.U32(code);
  p.Str(message);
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
  if (path.rfind("/bare/", 0) == 0) {
    p.U32(0x4).U32(e.directory ? 040755 : 0100644);  // permissions only
    return;
  }
  p.U32(0x1 | 0x4 | 0x8);  // size, permissions, times
  p.U64(e.directory ? 4096 : Content(path).size());
  p.U32(e.mode != 0 ? e.mode : e.directory ? 040755 : 0100644);
  p.U32(1700000000);
  p.U32(1700000000);
}

// The huge listings, in packets of this many entries.
constexpr unsigned kHugePackets = 200;
constexpr unsigned kHugeEntries = 1000;

bool Stalled(const std::string& path) { return path.compare(0, 8, "/stalled") == 0; }

// The next NAME of a listing that misbehaves, or false when the directory is not one of them
// or has ended. sent counts the NAME replies already sent for the handle.
bool MisbehavingNames(const std::string& dir, unsigned sent, Packet& p) {
  if (dir == "/trickle") {
    usleep(20000);
    p.U32(1).Str("t" + std::to_string(sent)).Str("").U32(0x4).U32(0100644);
    return true;
  }
  if ((dir != "/huge" && dir != "/huge-links") || sent == kHugePackets) return false;
  const unsigned mode = dir == "/huge" ? 0100644 : 0120777;
  p.U32(kHugeEntries);
  for (unsigned i = 0; i < kHugeEntries; ++i)
    p.Str("n" + std::to_string(sent * kHugeEntries + i)).Str("").U32(0x4).U32(mode);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string home = argc > 1 ? argv[1] : "/h";
  std::map<std::string, unsigned> listed;  // directory handle -> NAME replies already sent
  std::map<std::string, bool> truncated;   // files of the drop box that an open emptied
  // Link path to target, from SYMLINK, and the link of /m.
  std::map<std::string, std::string> links = {{"/m/twice", "../../outside"}};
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
      p.Str("expand-path@openssh.com");
      p.Str("1");
      p.Str("copy-data");
      p.Str("1");
      p.Send();
      continue;
    }
    const uint32_t id = in.U32();
    const size_t fields = in.pos;
    const bool stalled = Stalled(in.Str());  // the path, for the requests that start with one
    in.pos = fields;
    if (stalled) continue;
    switch (type) {
      case 16: {  // REALPATH
        std::string path = in.Str();
        if (path.empty() || path == ".") path = "/";
        if (path.size() >= 2 && path.compare(path.size() - 2, 2, "..") == 0) path = "/h/.bashrc";
        if (path == "/copy/alias") path = "/copy";
        if (path == "/broken") {
          // As ProFTPD once answered home-directory: the body without its type byte, request
          // id and count, so that what follows the length reads as a packet of type 0.
          Packet p;
          p.Str(path).Str("").U32(0);
          p.Send();
          break;
        }
        Entry e;
        if (path.rfind("/copy/", 0) == 0 && !Find(path, &e)) {
          Status(id, 2);
          break;
        }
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
        Packet names;
        if (path == "/drop") {
          Status(id, 3);  // SSH_FX_PERMISSION_DENIED
        } else if (Listing(path) == nullptr && !MisbehavingNames(path, 0, names)) {
          Status(id, 2);
        } else {
          listed["D" + path] = 0;
          Handle(id, "D" + path);
        }
        break;
      }
      case 12: {  // READDIR
        const std::string handle = in.Str();
        const std::string dir = handle.substr(1);
        Packet p;
        p.U8(104);
        p.U32(id);
        if (listed.count(handle) != 0 && Listing(dir) == nullptr &&
            MisbehavingNames(dir, listed[handle]++, p)) {
          p.Send();
          break;
        }
        if (listed.count(handle) == 0 || listed[handle]++ != 0) {
          Status(id, 1);
          break;
        }
        const std::vector<Entry>& entries = *Listing(dir);
        p.U32(static_cast<uint32_t>(entries.size()));
        for (const Entry& e : entries) {
          p.Str(e.name);
          p.Str("");
          Attrs(p, e, dir + "/" + e.name);
        }
        p.Send();
        break;
      }
      case 7:     // LSTAT
      case 17: {  // STAT; the drop box's files cannot be looked at
        const std::string path = in.Str();
        Entry e;
        if (path.rfind("/drop/", 0) == 0) {
          Status(id, 3);
        } else if (path.size() >= 2 && path.compare(path.size() - 2, 2, "..") == 0) {
          Packet p;  // as hostile as its REALPATH: the attributes of /h/.bashrc, a file
          p.U8(105).U32(id);
          Attrs(p, {".bashrc", false}, "/h/.bashrc");
          p.Send();
        } else if (!Find(path, &e)) {
          Status(id, 2);
        } else {
          Packet p;
          p.U8(105).U32(id);
          Attrs(p, e, path);
          p.Send();
        }
        break;
      }
      case 8:  // FSTAT of a file's handle: the size of "/endless" unknown, that of a file in the
      {        // drop box (which STAT refuses) told
        const std::string path = in.Str().substr(1);
        Entry e{path, false};
        Packet p;
        p.U8(105).U32(id);
        if (path == "/endless")
          p.U32(0x4).U32(0100644);
        else if (path.rfind("/drop/", 0) == 0)
          p.U32(0x1 | 0x4).U64(truncated[path] ? 0 : Content(path).size()).U32(0100644);
        else
          Attrs(p, Find(path, &e) ? e : Entry{path, false}, path);
        p.Send();
        break;
      }
      case 3: {  // OPEN: path, then the flags
        const std::string path = in.Str();
        if (in.U32() & 0x10) truncated[path] = true;  // SSH_FXF_TRUNC
        Handle(id, "F" + path);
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
        const std::string content =
            truncated[handle.substr(1)] ? std::string() : Content(handle.substr(1));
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
      case 200: {  // EXTENDED: copy-data, which copies nothing; expand-path, "~" being home
        const std::string name = in.Str();
        if (name == "copy-data") {
          Status(id, 0);
          break;
        }
        std::string path;
        if (name != "expand-path@openssh.com" || (path = in.Str()).empty() || path[0] != '~') {
          Status(id, 8);
          break;
        }
        Packet p;
        p.U8(104).U32(id).U32(1).Str(home + path.substr(1)).Str("").U32(0);
        p.Send();
        break;
      }
      case 20: {  // SYMLINK, its paths read in the draft's order: linkpath, then targetpath
        const std::string link = in.Str();
        links[link] = in.Str();
        Status(id, 0);
        break;
      }
      case 19: {  // READLINK
        const auto it = links.find(in.Str());
        if (it == links.end()) {
          Status(id, 2);
          break;
        }
        Packet p;
        p.U8(104).U32(id).U32(1).Str(it->second).Str("").U32(0);
        p.Send();
        break;
      }
      case 13:  // REMOVE: refused, in words that would drive a terminal
        Status(id, 3, "no\x1b]0;owned\x07 way");
        break;
      case 4:  // CLOSE
        Status(id, 0);
        break;
      default:
        Status(id, 8);  // SSH_FX_OP_UNSUPPORTED
        break;
    }
  }
}
