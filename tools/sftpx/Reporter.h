#pragma once
// Where every message of sftpx goes: errors and warnings on standard error, the notices that
// -q silences on standard output. Standard output is flushed first, so that a message follows
// the lines it comes after.
#include <string>
#include <vector>

namespace sftpx {

class Reporter {
public:
  explicit Reporter(bool quiet = false) : quiet_(quiet) {}

  // "sftpx: what "path": reason"; the path is the server's or the user's, the reason may be the
  // server's message: both are escaped.
  void Problem(const std::string& what, const std::string& path, const std::string& reason);
  // "sftpx: warning: text".
  void Warning(const std::string& text);
  // "sftpx: text".
  void Error(const std::string& text);
  // "sftpx: usage: usage".
  void Usage(const std::string& usage);
  // A line on standard output, unless quiet.
  void Notice(const std::string& line);

  // While into is set, each Problem's path and reason go into it too, as they were given.
  struct Reported {
    std::string path;
    std::string reason;
  };
  void Record(std::vector<Reported>* into) { recorded_ = into; }

private:
  bool quiet_;
  std::vector<Reported>* recorded_ = nullptr;
};

// "text" with the server's texts in it made Printable.
std::string Quoted(const std::string& text);

}  // namespace sftpx
