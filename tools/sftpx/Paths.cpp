/*
 * Joins, splits and escapes path text by string work alone. DirName and BaseName both cut
 * CleanPath's result at its last slash, so they agree on where the final component starts.
 * GlobUnescape undoes GlobEscape, and HasGlob skips the same backslash pairs.
 */
#include "Paths.h"

#include <vector>

namespace sftpx {

std::string JoinPath(const std::string& cwd, const std::string& path) {
  if (path.empty()) return cwd;
  // With an empty cwd a relative path stays relative; joining would make it absolute.
  if (path[0] == '/' || cwd.empty()) return path;
  if (cwd.back() == '/') return cwd + path;
  return cwd + "/" + path;
}

std::string CleanPath(const std::string& path) {
  if (path.empty()) return path;
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    if (!part.empty() && part != ".") parts.push_back(part);
    i = j + 1;
  }
  // "//a/./b/" leaves the parts a and b and gives "/a/b"; "./" leaves none and gives ".".
  std::string out = path[0] == '/' ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k != 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string DirName(const std::string& path) {
  const std::string p = CleanPath(path);
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  // The slash is the root itself, which substr(0, 0) would lose.
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  const std::string p = CleanPath(path);
  if (p == "/") return "";
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

bool IsSafeLocalName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool HasGlob(const std::string& pattern) {
  for (size_t i = 0; i < pattern.size(); ++i) {
    // Steps over the escaped character, so "\*" is no glob but "\\*" is.
    if (pattern[i] == '\\')
      ++i;
    else if (pattern[i] == '*' || pattern[i] == '?' || pattern[i] == '[')
      return true;
  }
  return false;
}

std::string GlobEscape(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string GlobUnescape(const std::string& pattern) {
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    // A backslash at the very end escapes nothing and is kept.
    if (pattern[i] == '\\' && i + 1 < pattern.size()) ++i;
    out += pattern[i];
  }
  return out;
}

}  // namespace sftpx
