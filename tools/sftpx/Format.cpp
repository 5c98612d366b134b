/*
 * Builds the texts shown to the user and the JSON form of a listing entry. Printable and
 * JsonString both step through a text with Utf8Character and ask IsControl what may not pass, but
 * write it differently. ModeString and JsonEntry let IsLink decide before they look at other type
 * bits, and LongListingLine joins mode, size, date and name into one line. The bits in an entry's
 * fields tell a value that was sent from a zero that means nothing.
 */
#include "Format.h"

#include <cstdio>
#include <sys/stat.h>

#include "SftpSubsystem.h"

namespace sftpx {

namespace {
// The length of the well-formed UTF-8 character at text[i], with its code point; 0 when the
// bytes there are not one (a stray continuation byte, an overlong form, a surrogate).
size_t Utf8Character(const std::string& text, size_t i, unsigned* code) {
  // i must be below text.size(). The ranges leave out 0xc0 and 0xc1, which could only begin
  // overlong forms, and bytes above 0xf4, which lead beyond U+10FFFF.
  const unsigned char lead = static_cast<unsigned char>(text[i]);
  size_t n;
  unsigned min;
  if (lead < 0x80) {
    *code = lead;
    return 1;
  } else if (lead >= 0xc2 && lead <= 0xdf) {
    n = 2, min = 0x80, *code = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    n = 3, min = 0x800, *code = lead & 0x0f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    n = 4, min = 0x10000, *code = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() - i < n) return 0;
  for (size_t k = 1; k < n; ++k) {
    const unsigned char c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xc0) != 0x80) return 0;
    *code = (*code << 6) | (c & 0x3f);
  }
  // The minimum catches overlong forms that the first byte does not show: e0 80 80 decodes to 0,
  // below 0x800. On a return of 0, code may hold a partial value.
  if (*code < min || *code > 0x10ffff || (*code >= 0xd800 && *code <= 0xdfff)) return 0;
  return n;
}

// C0, DEL and C1 drive the terminal; the bidirectional embeddings, overrides, isolates and
// marks make a name read as another (a right-to-left override turns "txt.exe" around).
bool IsControl(unsigned code) {
  return code < 0x20 || (code >= 0x7f && code <= 0x9f) || code == 0x200e || code == 0x200f ||
         (code >= 0x202a && code <= 0x202e) || (code >= 0x2066 && code <= 0x2069);
}
std::string Padded(const std::string& text, size_t width) {
  return text.size() < width ? text + std::string(width - text.size(), ' ') : text;
}
}  // namespace

bool IsLink(const RemoteEntry& entry) {
  // Both bits of 0xA000 must be set: a regular file (0x8000) or a socket (0xC000) has just one,
  // while a link resolved to a directory (0xE000) has both.
  return entry.is_link || (entry.permissions & 0xA000) == 0xA000;
}

bool IsDirectory(const RemoteEntry& entry) {
  const unsigned type = entry.permissions & S_IFMT;
  // A resolved link's mixed type bits match no single type, and a zero type says nothing, so both
  // rely on the flag.
  if (IsLink(entry) || type == 0) return entry.is_directory;
  return type == S_IFDIR;
}

std::string ModeString(const RemoteEntry& entry) {
  const unsigned p = entry.permissions;
  char type = '-';
  if (IsLink(entry)) {
    type = 'l';
  } else {
    switch (p & S_IFMT) {
      case S_IFDIR: type = 'd'; break;
      case S_IFCHR: type = 'c'; break;
      case S_IFBLK: type = 'b'; break;
      case S_IFIFO: type = 'p'; break;
      case S_IFSOCK: type = 's'; break;
      default: type = entry.is_directory ? 'd' : '-'; break;
    }
  }
  std::string s(10, '-');
  s[0] = type;
  if (!(entry.fields & SFTP_FIELD_PERMISSIONS)) return s.replace(1, 9, 9, '?');
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i)
    if (p & (0400u >> i)) s[1 + i] = rwx[i];
  // The special bits replace an execute letter, so they come after the loop. For a regular file
  // 04755 gives "-rwsr-xr-x" and 04644 gives "-rwSr--r--".
  if (p & S_ISUID) s[3] = (p & S_IXUSR) ? 's' : 'S';
  if (p & S_ISGID) s[6] = (p & S_IXGRP) ? 's' : 'S';
  if (p & S_ISVTX) s[9] = (p & S_IXOTH) ? 't' : 'T';
  return s;
}

std::string LongListingLine(const RemoteEntry& entry, std::time_t now, bool si_units) {
  const std::time_t t = static_cast<std::time_t>(entry.mtime);
  std::tm tm{};
  localtime_r(&t, &tm);
  char date[32];
  // Half of 365 days is 15768000 seconds. Both date formats and the "?" below fill 12 columns in
  // the C locale, which keeps the names aligned.
  const bool recent = now - (365 * 24 * 60 * 60) / 2 < t && now >= t;
  std::strftime(date, sizeof date, recent ? "%b %e %H:%M" : "%b %e  %Y", &tm);
  if (!(entry.fields & SFTP_FIELD_MTIME)) std::snprintf(date, sizeof date, "%12s", "?");
  std::string size = "?";
  if (entry.fields & SFTP_FIELD_SIZE)
    size = si_units ? ScaledSize(entry.size) : std::to_string(entry.size);
  const std::string owner = entry.owner.empty() ? "?" : Printable(entry.owner);
  const std::string group = entry.group.empty() ? "?" : Printable(entry.group);
  return ModeString(entry) + "    ? " + Padded(owner, 8) + " " + Padded(group, 8) + " " +
         std::string(size.size() < 8 ? 8 - size.size() : 0, ' ') + size + " " + date + " " +
         Printable(entry.name);
}

std::string ScaledSize(unsigned long long bytes) {
  const char units[] = "BKMGTPE";
  unsigned long long number = bytes, fract = 0, factor = 1;
  size_t u = 0;
  // Stops at 'E', where factor is 2^60 and still fits. For 1536000, number / 1024 is 1500, which
  // reaches 1 and 1024 but not 1048576, so the unit is M.
  while (u + 1 < sizeof units - 1 && number / 1024 >= factor) {
    factor *= 1024;
    ++u;
  }
  if (u > 0) {
    // The remainder in 1024ths of the unit: 476 for 1536000, which the rounding below turns into
    // (4760 + 512) / 1024 = 5 tenths, hence "1.5M".
    fract = (bytes % factor) / (factor / 1024);
    number = bytes / factor;
  }
  fract = (10 * fract + 512) / 1024;
  // Tenths can round up to a whole: 2047 is 1 and 1023/1024, which becomes 10 tenths and so
  // "2.0K".
  if (fract >= 10) {
    ++number;
    fract = 0;
  }
  char text[32];
  if (number == 0)
    return "0B";
  if (u == 0 || number >= 100)
    std::snprintf(text, sizeof text, "%llu%c", number + (fract >= 5 ? 1 : 0), units[u]);
  else
    std::snprintf(text, sizeof text, "%llu.%llu%c", number, fract, units[u]);
  return text;
}

std::string Printable(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    unsigned code = 0;
    const size_t n = Utf8Character(text, i, &code);
    const unsigned char u = static_cast<unsigned char>(text[i]);
    // A byte that is not part of a character is shown as it is unless an 8-bit terminal
    // would take it for a C1 control.
    const bool control = n == 0 ? u >= 0x80 && u <= 0x9f : IsControl(code);
    const size_t length = n == 0 ? 1 : n;
    if (control) {
      // Each byte gets its own escape: U+202E comes out as \xe2\x80\xae.
      for (size_t k = i; k < i + length; ++k) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(text[k]));
        out += hex;
      }
    } else {
      out.append(text, i, length);
    }
    i += length;
  }
  return out;
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  const auto escape = [&out](unsigned code) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\u%04x", code);
    out += hex;
  };
  for (size_t i = 0; i < text.size();) {
    unsigned code = 0;
    const size_t n = Utf8Character(text, i, &code);
    if (n == 0) {
      // Only bytes from 0x80 up get here, since ASCII is a character by itself, so the result lies
      // between dc80 and dcff.
      escape(0xdc00 | static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    if (code == '"' || code == '\\') {
      out += '\\';
      out += static_cast<char>(code);
    } else if (IsControl(code)) {
      escape(code);
    } else {
      out.append(text, i, n);
    }
    i += n;
  }
  return out + "\"";
}

std::string JsonEntry(const RemoteEntry& e, const std::string& path,
                      const std::string* link_target) {
  static const char* const kTypes[] = {"unknown", "file", "directory", "symlink", "special",
                                       "unknown", "socket", "char-device", "block-device", "fifo"};
  const bool mode = (e.fields & SFTP_FIELD_PERMISSIONS) != 0;
  const char* type = "unknown";
  // The link test comes first because the other attributes may be those of the target.
  if (IsLink(e)) {
    type = "symlink";
  } else if (e.type > 0 && e.type < sizeof kTypes / sizeof kTypes[0]) {
    type = kTypes[e.type];
  } else if (IsDirectory(e)) {
    type = "directory";
  } else if (mode) {
    switch (e.permissions & S_IFMT) {
      case S_IFREG: type = "file"; break;
      case S_IFSOCK: type = "socket"; break;
      case S_IFCHR: type = "char-device"; break;
      case S_IFBLK: type = "block-device"; break;
      case S_IFIFO: type = "fifo"; break;
    }
  }
  // Numbers are written in decimal, the mode too: 0644 becomes 420.
  const auto number = [](bool known, unsigned long long value) {
    return known ? std::to_string(value) : std::string("null");
  };
  // An empty owner or group counts as not told. link_target does not pass through here: a null
  // pointer gives null, an empty target an empty string.
  const auto text = [](const std::string& value) {
    return value.empty() ? std::string("null") : JsonString(value);
  };
  const bool ids = (e.fields & SFTP_FIELD_UIDGID) != 0;
  return "{\"name\":" + JsonString(e.name) + ",\"path\":" + JsonString(path) +
         ",\"type\":\"" + type + "\",\"size\":" + number(e.fields & SFTP_FIELD_SIZE, e.size) +
         ",\"mode\":" + number(mode, e.permissions & 07777) +
         ",\"mtime\":" + number(e.fields & SFTP_FIELD_MTIME, e.mtime) +
         ",\"owner\":" + text(e.owner) + ",\"group\":" + text(e.group) +
         ",\"uid\":" + number(ids, e.uid) + ",\"gid\":" + number(ids, e.gid) +
         ",\"link_target\":" + (link_target ? JsonString(*link_target) : "null") + "}";
}

std::string ResultText(int result) {
  switch (result) {
    case SFTP_RESULT_OK: return "OK";
    case SFTP_RESULT_VERSION_FAILED: return "the server did not answer with a version";
    case SFTP_RESULT_NO_SUCH_FILE: return "No such file or directory";
    case SFTP_RESULT_REALPATH_FAILED: return "No such file or directory";
    case SFTP_RESULT_PERMISSION_DENIED: return "Permission denied";
    case SFTP_RESULT_LIST_FAILED: return "cannot read the directory";
    case SFTP_RESULT_OPEN_FAILED: return "cannot open the remote file";
    case SFTP_RESULT_PACKET_TOO_LARGE: return "the server sent a packet that is too large";
    default: return "the server reported a failure";
  }
}

std::string FormatBytes(double bytes) {
  const char* units[] = {"B", "KB", "MB", "GB", "TB", "PB"};
  int u = 0;
  // Stops at PB, so larger values gain digits instead of running past the table. 1536 prints as
  // "1.5KB" and 153600 as "150KB".
  while (bytes >= 1024 && u < 5) {
    bytes /= 1024;
    ++u;
  }
  char text[32];
  if (u == 0 || bytes >= 100)
    std::snprintf(text, sizeof text, "%.0f%s", bytes, units[u]);
  else
    std::snprintf(text, sizeof text, "%.1f%s", bytes, units[u]);
  return text;
}

std::string FormatDuration(double seconds) {
  if (seconds < 0) seconds = 0;
  // Rounds to the nearest second before splitting, so 59.6 shows as "01:00". Negative values are
  // gone by now, as their cast to unsigned would be undefined.
  const unsigned long long s = static_cast<unsigned long long>(seconds + 0.5);
  char text[32];
  if (s >= 3600)
    std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(text, sizeof text, "%02llu:%02llu", s / 60, s % 60);
  return text;
}

std::string ProgressLine(const ProgressState& state, unsigned width) {
  char tail[96];
  std::string percent = "    ";
  if (state.total_known) {
    // A total of zero would divide by zero, so it becomes 1 here and shows as 100%; a count past
    // the total is held at 100%.
    const unsigned long long total = state.total == 0 ? 1 : state.total;
    const unsigned long long done = state.done > total ? total : state.done;
    char p[8];
    std::snprintf(p, sizeof p, "%3llu%%", state.total == 0 ? 100 : done * 100 / total);
    percent = p;
  }
  std::string when;
  // The blanks match the width of " ETA". The time left needs a rate above zero to divide by, and
  // done no greater than total, since the unsigned subtraction would wrap.
  if (state.finished)
    when = FormatDuration(state.elapsed) + "    ";
  else if (state.total_known && state.rate > 0 && state.total >= state.done)
    when = FormatDuration(double(state.total - state.done) / state.rate) + " ETA";
  else
    when = "--:-- ETA";
  std::snprintf(tail, sizeof tail, " %s %8s %9s/s %9s", percent.c_str(),
                FormatBytes(double(state.done)).c_str(), FormatBytes(state.rate).c_str(),
                when.c_str());
  const size_t tail_width = std::string(tail).size();
  std::string label = state.label;
  // With width 80 and a tail of 36 characters, room is 44; a label of 50 bytes then keeps its last
  // 41 after the dots.
  const size_t room = width > tail_width + 1 ? width - tail_width : 1;
  if (label.size() > room) {
    size_t from = label.size() - (room > 3 ? room - 3 : 0);
    // Continuation bytes cut off from their character would read as C1 controls.
    while (from < label.size() && (static_cast<unsigned char>(label[from]) & 0xc0) == 0x80) ++from;
    label = "..." + label.substr(from);
  }
  // Pads a short label so that the tail stays in place, and cuts the dots when room is below
  // three.
  label.resize(room, ' ');
  return label + tail;
}

}  // namespace sftpx
