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

// Glob characters of fnmatch(3) in the text: the component is then a pattern.
bool HasGlob(const std::string& text);

}  // namespace sftpx
