/*
 * Builds each message as one line and sends it through Line to standard error, except notices,
 * which go to standard output.
 */
#include "Reporter.h"

#include <cstdio>

#include "Format.h"

namespace sftpx {

namespace {
void Line(const std::string& text) {
  std::fflush(stdout);
  std::fprintf(stderr, "sftpx: %s\n", text.c_str());
}
}  // namespace

std::string Quoted(const std::string& text) { return "\"" + Printable(text) + "\""; }

void Reporter::Problem(const std::string& what, const std::string& path,
                       const std::string& reason) {
  // The reason may be the server's message.
  Line(what + " " + Quoted(path) + ": " + Printable(reason));
  // The vector stays the caller's: it must outlive the recording, or Record(nullptr) must come
  // first.
  if (recorded_ != nullptr) recorded_->push_back({path, reason});
}

// Unlike Problem, this escapes nothing, so callers pass server text through Quoted first.
void Reporter::Warning(const std::string& text) { Line("warning: " + text); }

void Reporter::Error(const std::string& text) { Line(text); }

void Reporter::Usage(const std::string& usage) { Line("usage: " + usage); }

void Reporter::Notice(const std::string& line) {
  if (!quiet_) std::printf("%s\n", line.c_str());
}

}  // namespace sftpx
