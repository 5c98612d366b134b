// sftpx: a command-line SFTP client on the engine. It runs ssh (or a local server program) as
// a child, speaks the protocol over a socketpair, and runs commands in batch mode or at a
// prompt, with the habits of OpenSSH's sftp.
#include <getopt.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "Session.h"
#include "Shell.h"
#include "Transport.h"

namespace {

const char kUsage[] =
    "usage: sftpx [-hqv] [-b batchfile] [-c \"command; ...\"] [-D server_program]\n"
    "             [-F ssh_config] [-i identity_file] [-o ssh_option] [-P port]\n"
    "             [-S ssh_program] [--sftp-version 3|4] [[user@]host[:dir]]\n"
    "With no host and no -D, sftpx runs the local sftp-server and works on this machine.\n";

// Where OpenSSH's sftp-server lives on the common systems.
const char* const kServerPaths[] = {
    "/usr/lib/openssh/sftp-server",   "/usr/libexec/openssh/sftp-server",
    "/usr/libexec/sftp-server",       "/usr/lib/ssh/sftp-server",
    "/usr/libexec/ssh/sftp-server",   "/usr/local/libexec/sftp-server",
    "/usr/lib/sftp-server",           "/opt/homebrew/libexec/sftp-server",
};

std::string FindLocalServer() {
  for (const char* path : kServerPaths)
    if (access(path, X_OK) == 0) return path;
  const char* env = std::getenv("PATH");
  std::string dirs = env ? env : "";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/sftp-server";
    if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// "user@host:dir" gives "user@host" and "dir"; "[::1]:dir" keeps the brackets' colons.
void SplitHost(const std::string& arg, std::string* host, std::string* dir) {
  const size_t at = arg.rfind('@');
  const size_t from = at == std::string::npos ? 0 : at + 1;
  size_t colon;
  if (from < arg.size() && arg[from] == '[') {
    const size_t close = arg.find(']', from);
    colon = close == std::string::npos ? std::string::npos : arg.find(':', close);
  } else {
    colon = arg.find(':', from);
  }
  *host = arg.substr(0, colon);
  *dir = colon == std::string::npos ? "" : arg.substr(colon + 1);
  if (host->size() > from + 1 && (*host)[from] == '[' && host->back() == ']')
    *host = host->substr(0, from) + host->substr(from + 1, host->size() - from - 2);
}

void OnInterrupt(int) {
  // A second ^C while the first is being handled ends sftpx.
  if (sftpx::g_interrupted) {
    std::signal(SIGINT, SIG_DFL);
    std::raise(SIGINT);
  }
  sftpx::g_interrupted = 1;
}

}  // namespace

int main(int argc, char** argv) {
  bool quiet = false, verbose = false;
  std::string batch_file, commands, direct, ssh_program = "ssh";
  bool have_batch = false, have_commands = false;
  unsigned ask_version = 4;
  std::vector<std::string> ssh_args;
  const option long_options[] = {{"sftp-version", required_argument, nullptr, 'V'},
                                 {"help", no_argument, nullptr, 'h'},
                                 {nullptr, 0, nullptr, 0}};
  int c;
  while ((c = getopt_long(argc, argv, "hqvb:c:D:F:i:o:P:p:S:", long_options, nullptr)) != -1) {
    switch (c) {
      case 'h': std::fputs(kUsage, stdout); return 0;
      case 'q': quiet = true; break;
      case 'v': verbose = true; ssh_args.push_back("-v"); break;
      case 'b': batch_file = optarg; have_batch = true; break;
      case 'c': commands = optarg; have_commands = true; break;
      case 'D': direct = optarg; break;
      case 'F': ssh_args.insert(ssh_args.end(), {"-F", optarg}); break;
      case 'i': ssh_args.insert(ssh_args.end(), {"-i", optarg}); break;
      case 'o': ssh_args.insert(ssh_args.end(), {"-o", optarg}); break;
      case 'P':  // sftp's spelling
      case 'p':  // ssh's spelling
        ssh_args.insert(ssh_args.end(), {"-p", optarg});
        break;
      case 'S': ssh_program = optarg; break;
      case 'V':
        if (std::strcmp(optarg, "3") == 0) {
          ask_version = 3;
        } else if (std::strcmp(optarg, "4") == 0) {
          ask_version = 4;
        } else {
          std::fprintf(stderr, "sftpx: --sftp-version takes 3 or 4\n");
          return 2;
        }
        break;
      default: std::fputs(kUsage, stderr); return 2;
    }
  }
  if (argc - optind > 1 || (have_batch && have_commands)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::string host, start_dir;
  if (optind < argc) SplitHost(argv[optind], &host, &start_dir);
  if (!host.empty() && !direct.empty()) {
    std::fprintf(stderr, "sftpx: give a host or -D, not both\n");
    return 2;
  }

  std::vector<std::string> child;
  if (!direct.empty()) {
    sftpx::CommandLine words;
    std::string error;
    if (!sftpx::ParseCommandLine(direct, &words, &error) || words.words.empty()) {
      std::fprintf(stderr, "sftpx: -D %s: %s\n", direct.c_str(),
                   error.empty() ? "empty" : error.c_str());
      return 2;
    }
    child = words.words;
  } else if (!host.empty()) {
    // The forwardings are off, as sftp has them; batch mode must not wait for a password.
    child = {ssh_program, "-oForwardX11=no", "-oForwardAgent=no", "-oPermitLocalCommand=no",
             "-oClearAllForwardings=yes"};
    if (quiet) child.push_back("-q");
    if (have_batch) child.push_back("-oBatchMode=yes");
    child.insert(child.end(), ssh_args.begin(), ssh_args.end());
    child.insert(child.end(), {"-s", "--", host, "sftp"});
  } else {
    const std::string server = FindLocalServer();
    if (server.empty()) {
      std::fprintf(stderr,
                   "sftpx: no host given and no sftp-server found (install "
                   "openssh-sftp-server, or use -D or a host)\n");
      return 255;
    }
    child = {server};
  }

  std::signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sa.sa_flags = SA_RESTART;  // poll() still returns EINTR; reads at the prompt go on
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);

  sftpx::Transport transport;
  std::string error;
  if (!transport.Start(child, &error)) {
    std::fprintf(stderr, "sftpx: %s\n", error.c_str());
    return 255;
  }
  int status;
  {
    sftpx::Session session(transport);
    if (!session.Connect(ask_version, &error)) {
      std::fprintf(stderr, "sftpx: %s\n", error.c_str());
      return 255;
    }
    if (verbose) {
      std::string newline;
      for (const char ch : session.newline())
        newline += ch == '\r' ? "\\r" : ch == '\n' ? "\\n" : std::string(1, ch);
      std::fprintf(stderr, "sftpx: protocol version %u, server line end \"%s\"\n",
                   session.version(), sftpx::Printable(newline).c_str());
    }
    sftpx::ShellOptions options;
    options.quiet = quiet;
    options.progress = !quiet && isatty(STDERR_FILENO);
    sftpx::Shell shell(session, options);
    if (!shell.Start(start_dir, &error)) {
      std::fprintf(stderr, "sftpx: %s\n", error.c_str());
      return 255;
    }
    if (have_commands) {
      status = shell.RunCommands(sftpx::SplitCommands(commands));
    } else if (have_batch) {
      if (batch_file == "-") {
        status = shell.RunBatch(std::cin, true);
      } else {
        std::ifstream in(batch_file);
        if (!in) {
          std::fprintf(stderr, "sftpx: %s: %s\n", batch_file.c_str(), std::strerror(errno));
          return 2;
        }
        status = shell.RunBatch(in, true);
      }
    } else {
      const bool prompt = isatty(STDIN_FILENO);
      if (prompt && !quiet)
        std::printf("Connected to %s.\n", host.empty() ? "the local sftp-server" : host.c_str());
      status = shell.RunInteractive(std::cin, prompt);
    }
  }
  transport.Finish();
  return status;
}
