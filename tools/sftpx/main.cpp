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
#include "Reporter.h"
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

struct Options {
  bool quiet = false;
  bool verbose = false;
  std::string batch_file;  // -b
  std::string commands;    // -c
  bool have_batch = false;
  bool have_commands = false;
  std::string direct;      // -D: the server program to run instead of ssh
  std::string ssh_program = "ssh";
  std::vector<std::string> ssh_args;
  unsigned ask_version = 4;
  std::string host;
  std::string start_dir;
};

sftpx::Reporter report;

// The options and the host argument. -1 when sftpx goes on, else the exit status.
int ParseArguments(int argc, char** argv, Options* o) {
  const option long_options[] = {{"sftp-version", required_argument, nullptr, 'V'},
                                 {"help", no_argument, nullptr, 'h'},
                                 {nullptr, 0, nullptr, 0}};
  int c;
  while ((c = getopt_long(argc, argv, "hqvb:c:D:F:i:o:P:p:S:", long_options, nullptr)) != -1) {
    switch (c) {
      case 'h': std::fputs(kUsage, stdout); return 0;
      case 'q': o->quiet = true; break;
      case 'v': o->verbose = true; o->ssh_args.push_back("-v"); break;
      case 'b': o->batch_file = optarg; o->have_batch = true; break;
      case 'c': o->commands = optarg; o->have_commands = true; break;
      case 'D': o->direct = optarg; break;
      case 'F': o->ssh_args.insert(o->ssh_args.end(), {"-F", optarg}); break;
      case 'i': o->ssh_args.insert(o->ssh_args.end(), {"-i", optarg}); break;
      case 'o': o->ssh_args.insert(o->ssh_args.end(), {"-o", optarg}); break;
      case 'P':  // sftp's spelling
      case 'p':  // ssh's spelling
        o->ssh_args.insert(o->ssh_args.end(), {"-p", optarg});
        break;
      case 'S': o->ssh_program = optarg; break;
      case 'V':
        if (std::strcmp(optarg, "3") == 0) {
          o->ask_version = 3;
        } else if (std::strcmp(optarg, "4") == 0) {
          o->ask_version = 4;
        } else {
          report.Error("--sftp-version takes 3 or 4");
          return 2;
        }
        break;
      default: std::fputs(kUsage, stderr); return 2;
    }
  }
  if (argc - optind > 1 || (o->have_batch && o->have_commands)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (optind < argc) SplitHost(argv[optind], &o->host, &o->start_dir);
  if (!o->host.empty() && !o->direct.empty()) {
    report.Error("give a host or -D, not both");
    return 2;
  }
  return -1;
}

// The server's command line: the -D program, ssh to the host, or the local sftp-server.
// -1 with it, else the exit status.
int ChildCommand(const Options& o, std::vector<std::string>* child) {
  if (!o.direct.empty()) {
    sftpx::CommandLine words;
    std::string error;
    if (!sftpx::ParseCommandLine(o.direct, &words, &error) || words.words.empty()) {
      report.Error("-D " + o.direct + ": " + (error.empty() ? "empty" : error));
      return 2;
    }
    *child = words.words;
  } else if (!o.host.empty()) {
    // The forwardings are off, as sftp has them; batch mode must not wait for a password.
    *child = {o.ssh_program, "-oForwardX11=no", "-oForwardAgent=no", "-oPermitLocalCommand=no",
              "-oClearAllForwardings=yes"};
    if (o.quiet) child->push_back("-q");
    if (o.have_batch) child->push_back("-oBatchMode=yes");
    child->insert(child->end(), o.ssh_args.begin(), o.ssh_args.end());
    child->insert(child->end(), {"-s", "--", o.host, "sftp"});
  } else {
    const std::string server = FindLocalServer();
    if (server.empty()) {
      report.Error("no host given and no sftp-server found (install openssh-sftp-server, or "
                   "use -D or a host)");
      return 255;
    }
    *child = {server};
  }
  return -1;
}

void InstallSignals() {
  std::signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sa.sa_flags = SA_RESTART;  // poll() still returns EINTR; reads at the prompt go on
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
}

// The version exchange, then the commands of -c, -b or the prompt; the exit status.
int RunSession(sftpx::Transport& transport, const Options& o) {
  sftpx::Session session(transport);
  std::string error;
  if (!session.Connect(o.ask_version, &error)) {
    report.Error(error);
    return 255;
  }
  if (o.verbose) {
    std::string newline;
    for (const char ch : session.newline())
      newline += ch == '\r' ? "\\r" : ch == '\n' ? "\\n" : std::string(1, ch);
    report.Error("protocol version " + std::to_string(session.version()) +
                 ", server line end \"" + sftpx::Printable(newline) + "\"");
  }
  sftpx::ShellOptions options;
  options.quiet = o.quiet;
  options.progress = !o.quiet && isatty(STDERR_FILENO);
  sftpx::Shell shell(session, options);
  if (!shell.Start(o.start_dir, &error)) {
    report.Error(error);
    return 255;
  }
  if (o.have_commands) return shell.RunCommands(sftpx::SplitCommands(o.commands));
  if (o.have_batch) {
    if (o.batch_file == "-") return shell.RunBatch(std::cin, true);
    std::ifstream in(o.batch_file);
    if (!in) {
      report.Error(o.batch_file + ": " + std::strerror(errno));
      return 2;
    }
    return shell.RunBatch(in, true);
  }
  const bool prompt = isatty(STDIN_FILENO);
  if (prompt && !o.quiet)
    std::printf("Connected to %s.\n", o.host.empty() ? "the local sftp-server" : o.host.c_str());
  return shell.RunInteractive(std::cin, prompt);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  int status = ParseArguments(argc, argv, &options);
  if (status >= 0) return status;
  std::vector<std::string> child;
  status = ChildCommand(options, &child);
  if (status >= 0) return status;
  InstallSignals();
  sftpx::Transport transport;
  std::string error;
  if (!transport.Start(child, &error)) {
    report.Error(error);
    return 255;
  }
  status = RunSession(transport, options);
  transport.Finish();
  return status;
}
