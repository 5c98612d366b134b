#include "CommandLine.h"

#include <algorithm>
#include <cctype>

#include "Paths.h"

namespace sftpx {

bool ParseCommandLine(const std::string& line, CommandLine* out, std::string* error) {
  *out = CommandLine{};
  size_t i = line.find_first_not_of(" \t\r\n");
  // The comment test comes before the prefixes are skipped: "#x" gives no words, but "-#x" gives
  // the word "#x".
  if (i == std::string::npos || line[i] == '#') return true;
  // The prefixes may come in either order, as in "-@rm x".
  for (; i < line.size() && (line[i] == '-' || line[i] == '@'); ++i) {
    if (line[i] == '-')
      out->ignore_errors = true;
    else
      out->no_echo = true;
  }
  if (i < line.size() && line[i] == '!') {
    out->words = out->patterns = {"!"};
    out->shell = line.substr(i + 1);
    return true;
  }
  std::string word, pattern;
  bool in_word = false;
  char quote = 0;
  // A quoted character goes into the word bare and into the pattern escaped: a\*b* gives the word
  // a*b* and the pattern a\*b*, in which only the last star is a glob.
  const auto quoted = [&](char c) {
    word += c;
    pattern += GlobEscape(std::string(1, c));
  };
  const auto end_word = [&] {
    out->words.push_back(word);
    out->patterns.push_back(pattern);
  };
  for (; i < line.size(); ++i) {
    const char c = line[i];
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else if (c == '\\' && quote == '"' && i + 1 < line.size() &&
                 (line[i + 1] == '"' || line[i + 1] == '\\')) {
        quoted(line[++i]);
      } else {
        quoted(c);
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (in_word) end_word();
      word.clear();
      pattern.clear();
      in_word = false;
      continue;
    }
    // Set before the quote test, so that '' counts as a word, though an empty one, and a"b c"d
    // stays one word.
    in_word = true;
    if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '\\') {
      if (i + 1 == line.size()) {
        *error = "trailing backslash";
        return false;
      }
      quoted(line[++i]);
    } else {
      word += c;
      pattern += c;
    }
  }
  if (quote != 0) {
    *error = "unterminated quote";
    return false;
  }
  if (in_word) end_word();
  return true;
}

std::vector<std::string> SplitCommands(const std::string& text) {
  std::vector<std::string> commands;
  std::string current;
  char quote = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The backslash is kept with the character it protects, so \; does not cut and \" does not
    // close a quote; inside single quotes it is an ordinary character.
    if (c == '\\' && quote != '\'' && i + 1 < text.size()) {
      current += c;
      current += text[++i];
      continue;
    }
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == ';') {
      commands.push_back(current);
      current.clear();
      continue;
    }
    current += c;
  }
  // The last piece is added even when empty: "ls;" gives "ls" and "", and an empty text gives one
  // empty command.
  commands.push_back(current);
  return commands;
}

bool ParseCount(const std::string& text, unsigned low, unsigned high, unsigned* out) {
  // Six digits at most, leading zeros included, keep stoul and the cast within range; a high above
  // 999999 can therefore not be reached.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
      text.size() > 6)
    return false;
  const unsigned value = static_cast<unsigned>(std::stoul(text));
  if (value < low || value > high) return false;
  *out = value;
  return true;
}

bool TakeFlags(std::vector<std::string>* args, const std::string& allowed, std::string* flags,
               std::string* error) {
  size_t n = 0;
  for (; n < args->size(); ++n) {
    const std::string& word = (*args)[n];
    if (word == "--") {
      ++n;
      break;
    }
    if (word.size() < 2 || word[0] != '-') break;
    for (size_t k = 1; k < word.size(); ++k) {
      if (allowed.find(word[k]) == std::string::npos) {
        *error = std::string("unknown option -") + word[k];
        return false;
      }
      *flags += word[k];
    }
  }
  // Reached only when each letter was allowed: on failure args is unchanged, though flags may
  // already hold the letters before the bad one.
  args->erase(args->begin(), args->begin() + static_cast<std::ptrdiff_t>(n));
  return true;
}

namespace {

// %XX as the byte it stands for; false on a '%' without two hex digits after it, and on %00,
// which would cut the argument that ssh is given.
bool PercentDecode(const std::string& text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      *out += text[i];
      continue;
    }
    if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
      return false;
    const char byte = static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
    if (byte == '\0') return false;
    *out += byte;
    i += 2;
  }
  return true;
}

Destination SplitUri(const std::string& rest) {
  Destination d;
  d.ok = false;
  std::string where = rest.substr(0, rest.find('/'));
  if (rest.find('/') != std::string::npos) {
    if (!PercentDecode(rest.substr(rest.find('/') + 1), &d.path)) return d;
  }
  std::string user;
  const size_t at = where.rfind('@');
  if (at != std::string::npos) {
    // The user name ends at the first ';' or the last '@', whichever comes first: "me;x=1@host"
    // gives "me".
    if (!PercentDecode(where.substr(0, std::min(where.find(';'), at)), &user) || user.empty())
      return d;
    where.erase(0, at + 1);
  }
  // The port follows the host, an address in brackets ("[::1]:2222").
  const size_t close = where[0] == '[' ? where.find(']') : 0;
  if (close == std::string::npos) return d;
  // Searching from the closing bracket skips the colons of the address: in "[::1]:2222" the
  // bracket is at 4 and the colon at 5.
  const size_t colon = where.find(':', close);
  std::string host = where.substr(0, colon);
  if (host.size() >= 2 && host[0] == '[') host = host.substr(1, host.size() - 2);
  if (host.empty()) return d;
  if (colon != std::string::npos) {
    const std::string port = where.substr(colon + 1);
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos)
      return d;
    d.port = static_cast<unsigned>(std::stoul(port));
    if (d.port == 0 || d.port > 65535) return d;
  }
  d.host = user.empty() ? host : user + "@" + host;
  d.has_path = !d.path.empty();
  d.ok = true;
  return d;
}

}  // namespace

Destination SplitDestination(const std::string& arg) {
  if (arg.compare(0, 7, "sftp://") == 0) return SplitUri(arg.substr(7));
  // The first colon outside brackets ends the host: the path may hold '@' and ':' of its own.
  size_t colon = std::string::npos;
  bool bracket = false;
  for (size_t i = 0; i < arg.size() && colon == std::string::npos; ++i) {
    if (arg[i] == '[') bracket = true;
    else if (arg[i] == ']') bracket = false;
    else if (arg[i] == ':' && !bracket) colon = i;
  }
  Destination d;
  d.host = arg.substr(0, colon);
  d.has_path = colon != std::string::npos;
  if (d.has_path) d.path = arg.substr(colon + 1);
  const size_t at = d.host.rfind('@');
  // Brackets are looked for after the last '@': in "me@[::1]" from is 3, and taking out the
  // characters at 3 and 7 leaves "me@::1".
  const size_t from = at == std::string::npos ? 0 : at + 1;
  if (d.host.size() > from + 1 && d.host[from] == '[' && d.host.back() == ']')
    d.host = d.host.substr(0, from) + d.host.substr(from + 1, d.host.size() - from - 2);
  return d;
}

}  // namespace sftpx
