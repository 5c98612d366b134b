#pragma once
// Path texts on both sides. Remote paths are plain byte strings joined with "/"; nothing here
// asks the server anything.
#include <string>
#include <string_view>

namespace sftpx {

// path as it stands when absolute, else cwd joined with it.
std::string JoinPath(const std::string& cwd, const std::string& path);
// Drops "." components, repeated and trailing slashes; keeps ".." (only the server can resolve
// it through links). "" stays "".
std::string CleanPath(const std::string& path);
// The last component and what comes before it, after CleanPath: "/a/b" gives "/a" and "b",
// "/a" gives "/" and "a", "a" gives "." and "a", "/" gives "/" and "".
std::string DirName(const std::string& path);
std::string BaseName(const std::string& path);

// A name that came from the server may become one local path component only when it cannot
// climb out of or point beside the directory it is written into.
bool IsSafeLocalName(std::string_view name);

// Patterns as fnmatch(3) and glob(3) read them: a backslash makes the next character literal,
// so that a glob character the user quoted is part of a name.
// An unescaped *, ? or [ in the pattern: it is then matched, not taken as it stands.
bool HasGlob(const std::string& pattern);
// The pattern that matches text alone, and the text that a pattern stands for literally.
std::string GlobEscape(const std::string& text);
std::string GlobUnescape(const std::string& pattern);

}  // namespace sftpx
