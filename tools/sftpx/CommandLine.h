#pragma once
// The words of a command line, as OpenSSH's sftp reads them.
#include <string>
#include <vector>

namespace sftpx {

struct CommandLine {
  std::vector<std::string> words;  // the command name first
  // The same words as glob patterns (see Paths.h): a glob character or backslash that was
  // quoted or escaped carries a backslash, so that it stands for itself.
  std::vector<std::string> patterns;
  bool ignore_errors = false;      // prefixed with '-': a failure does not stop a batch
  bool no_echo = false;            // prefixed with '@': not echoed in batch mode
  // A line that starts with '!' (after the prefixes): words is {"!"}, and shell holds the rest
  // of the line as typed, for the user's shell to read.
  std::string shell;
};

// Whitespace separates words; '...' and "..." quote; a backslash outside single quotes takes
// the next character as it is. A line that is empty or starts with '#' gives no words. False,
// with a message, on an unterminated quote or a trailing backslash.
bool ParseCommandLine(const std::string& line, CommandLine* out, std::string* error);

// The commands of -c: the text cut at each ';' that stands outside quotes and escapes.
std::vector<std::string> SplitCommands(const std::string& text);

// Takes the leading flag words (-x, -xy) off args, up to "--" or the first word that is not a
// flag. Each flag letter must be in allowed; the letters go into flags. False, with a message,
// on a letter that is not allowed.
bool TakeFlags(std::vector<std::string>* args, const std::string& allowed, std::string* flags,
               std::string* error);

// A command's count argument: decimal digits only, from low to high.
bool ParseCount(const std::string& text, unsigned low, unsigned high, unsigned* out);

// The program's destination argument, [user@]host[:path]: "user@host" (an address in brackets,
// "[::1]", loses them) and the path after the first colon outside the brackets. has_path tells
// "host:" (the login directory) from "host". Or, as sftp takes one, an address
// sftp://[user[;params]@]host[:port][/path]: the user and the path percent-decoded, the
// parameters ignored, the path relative to the login directory; ok is false when it is not
// one (no host, an empty user, a bad port or escape).
struct Destination {
  std::string host;
  std::string path;
  bool has_path = false;
  unsigned port = 0;  // sftp:// only; 0 when not given
  bool ok = true;
};
Destination SplitDestination(const std::string& arg);

}  // namespace sftpx
