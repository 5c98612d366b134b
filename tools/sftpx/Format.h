#pragma once
// Texts for the user: listing lines, result messages, sizes and the progress line.
#include <ctime>
#include <string>

namespace sftpx {

// One directory entry as a listing reports it, copied out of its event.
struct RemoteEntry {
  std::string name;
  unsigned long long size = 0;
  unsigned long long mtime = 0;
  unsigned permissions = 0;
  std::string owner;
  std::string group;
  bool is_link = false;
  bool is_directory = false;
  // SFTP_FIELD bits: which of size, permissions, mtime and owner the server sent; a field it
  // did not send reads 0 and means nothing. An entry made here has them all.
  unsigned fields = ~0u;
  unsigned long long atime = 0;  // SFTP_FIELD_ATIME
  unsigned uid = 0;              // SFTP_FIELD_UIDGID (version 3)
  unsigned gid = 0;
  std::string longname;  // version 3: the server's ls -l line, when the listing kept it
  // SSH_FILEXFER_TYPE_ as the engine tells it (1 regular ... 9 fifo); 0 in an entry made here.
  unsigned type = 0;
};

// A resolved link carries its target's attributes with the link bits added to the permissions;
// in version 4 that mark is all that tells it apart.
bool IsLink(const RemoteEntry& entry);

// Version 3 tells a directory by bit 0x4000 alone, which sockets share: where the entry has
// type bits of its own, they decide.
bool IsDirectory(const RemoteEntry& entry);

// "drwxr-xr-x", with 'l' for links whatever their target, and s/S, t/T for the special bits.
std::string ModeString(const RemoteEntry& entry);
// OpenSSH's ls -l line of a remote entry: mode, "?" where a local ls shows the link count,
// owner and group (at least 8 columns each), size (scaled as "4.0K" with si_units), date and
// name. The date shows the time of day within six months before now and the year otherwise,
// for old and future dates alike. A size or date the server did not send shows as "?",
// permission bits as '?'. The server's texts in it are made Printable.
std::string LongListingLine(const RemoteEntry& entry, std::time_t now, bool si_units = false);
// OpenSSH's fmt_scaled: 3 -> "3B", 4096 -> "4.0K", 1536000 -> "1.5M", 0 -> "0B".
std::string ScaledSize(unsigned long long bytes);

// Text that came from the server, made safe to print: control characters (C0, DEL, C1, raw or
// in UTF-8) and the bidirectional controls become \xNN per byte, so that a name can neither
// drive the terminal nor disguise itself. Other bytes, UTF-8 or not, pass as they are.
std::string Printable(const std::string& text);

// text as a JSON string, quotes included. UTF-8 passes as it is, but for the characters that
// Printable escapes, which become \uXXXX; each byte that is not part of a UTF-8 character
// becomes \udcNN, the lone surrogate that Python's json and os.fsencode turn back into it.
std::string JsonString(const std::string& text);
// One entry of ls --json, on one line: name, path, type ("file", "directory", "symlink",
// "socket", "char-device", "block-device", "fifo", "special", "unknown"), size, mode (the
// permission bits), mtime (seconds since 1970), owner, group, uid, gid and link_target, each
// null when the server did not tell it.
std::string JsonEntry(const RemoteEntry& entry, const std::string& path,
                      const std::string* link_target);

// What an engine result means, as the end of a message: "Permission denied".
std::string ResultText(int result);

// 1023 -> "1023B", 1536 -> "1.5KB", 10 MiB -> "10MB": binary units, as sftp shows them.
std::string FormatBytes(double bytes);
// "1:02:03" or "02:03".
std::string FormatDuration(double seconds);

struct ProgressState {
  std::string label;
  unsigned long long done = 0;
  unsigned long long total = 0;
  bool total_known = false;
  double elapsed = 0;  // seconds since the start
  double rate = 0;     // bytes per second
  bool finished = false;
};
// One line of at most width columns: label, percent when the total is known, bytes, rate, and
// the time left (the time taken once finished).
std::string ProgressLine(const ProgressState& state, unsigned width);

}  // namespace sftpx
