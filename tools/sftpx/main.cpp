// sftpx: a command-line SFTP client on the engine. It runs ssh (or a local server program) as
// a child, speaks the protocol over a socketpair, and runs commands in batch mode or at a
// prompt, with the habits of OpenSSH's sftp.
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <strings.h>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "Channels.h"
#include "CommandLine.h"
#include "LineEditor.h"
#include "Paths.h"
#include "Reporter.h"
#include "Retry.h"
#include "Session.h"
#include "Shell.h"
#include "Sides.h"
#include "Transport.h"

namespace {

const char kUsage[] =
    "usage: sftpx [-46AaCfhNpqrv] [-B buffer_size] [-b batchfile]\n"
    "             [-c \"command; ...\"] [-D server_program] [-F ssh_config]\n"
    "             [-i identity_file] [-J destination] [-l limit] [-n channels]\n"
    "             [-o ssh_option] [-P port] [-R num_requests] [-S program]\n"
    "             [-s subsystem | sftp_server] [-X sftp_option] [--files N]\n"
    "             [--json] [--retry N] [--sftp-version 3|4]\n"
    "             [--stall-timeout SECONDS]\n"
    "             [[user@]host[:path [localdir]]]\n";

const char kOptions[] =
    "\n"
    "host:dir starts in the remote directory dir; host:file downloads the file (into\n"
    "localdir when given) and exits. With no host and no -D, sftpx runs the local\n"
    "sftp-server and works on this machine.\n"
    "\n"
    "  -4, -6, -A, -C      passed to ssh: IPv4 or IPv6 only, agent, compression\n"
    "  -a                  every get and put resumes, as reget and reput do\n"
    "  -B buffer_size      bytes asked for in each read and write request\n"
    "  -b batchfile        run the commands of the file (- for standard input)\n"
    "  -c \"command; ...\"   run the commands cut at each ';'\n"
    "  -D server_program   run a local server program instead of ssh\n"
    "  -F ssh_config       passed to ssh, as -i, -J and -o are\n"
    "  -f                  every get and put flushes the copy to disk\n"
    "  -h, --help          show this text\n"
    "  -i identity_file    passed to ssh\n"
    "  -J destination      passed to ssh: connect through this jump host\n"
    "  -l limit            limit the bandwidth to limit Kbit/s, in each direction\n"
    "  -N                  banner, \"Changing to\" and notices even with -q, -b or -c\n"
    "  -n channels         move each large file in ranges over this many channels\n"
    "  -o ssh_option       passed to ssh\n"
    "  -P port             the port to connect to on the host\n"
    "  -p                  every get and put keeps the time and mode\n"
    "  -q                  no progress line, banner or \"Fetching\" lines\n"
    "  -R num_requests     requests in flight for each transfer\n"
    "  -r                  every get and put moves whole directory trees\n"
    "  -S program          the program to connect with instead of ssh\n"
    "  -s subsystem | sftp_server\n"
    "                      the SSH subsystem to ask for (default sftp), or, with a\n"
    "                      '/', the server program to run on the host\n"
    "  -v                  show the protocol version, make ssh verbose (up to -vvv)\n"
    "  -X buffer=N         as -B (N may end in K or M, at most 256K)\n"
    "  -X nrequests=N      as -R\n"
    "  --files N           files in flight when a command moves many\n"
    "  --json              JSON objects: one per ls entry, a summary per get and put\n"
    "  --retry N           reconnect up to N times in a command that moves files, and\n"
    "                      go on where the cut left it (default 3 with -b, -c and\n"
    "                      host:file, else 0; also -o Retry=N)\n"
    "  --sftp-version 3|4  the protocol version to ask for (default 4)\n"
    "  --stall-timeout SECONDS\n"
    "                      a transfer whose server sends nothing for this long fails\n"
    "                      (default 60)\n"
    "\n"
    "See sftpx(1) for the commands.\n";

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
  bool noisy = false;   // -N: the banner and notices whatever -q, -b or -c say, as sftp's -N
  unsigned verbose = 0;
  bool json = false;
  std::string batch_file;  // -b
  std::ifstream batch;     // opened as the options are read, before any server starts
  std::string commands;    // -c
  bool have_batch = false;
  bool have_commands = false;
  std::string direct;      // -D: the server program to run instead of ssh
  std::string ssh_program = "ssh";
  std::vector<std::string> ssh_args;
  // The first option that only ssh takes: with no host to connect to it is an error.
  std::string ssh_option;
  std::string subsystem = "sftp";  // -s
  unsigned ask_version = 4;
  std::string host;
  // host:path: a directory to start in, or a file to download into local_target and exit.
  std::string remote_path;
  std::string local_target;
  // Blocks up to the server's limit, at most 256 KiB, with 64 requests in flight.
  sftpx::WindowOptions window{256 << 10, 64};
  unsigned channels = 0;  // -n; 0: the default for the kind of server
  unsigned files = 64;    // --files
  unsigned stall_seconds = 60;  // --stall-timeout
  unsigned limit_kbps = 0;      // -l; 0: no limit
  unsigned port = 0;            // -P, or the port of an sftp:// address; 0: ssh's own
  sftpx::TransferFlags always;  // -a, -f, -p, -r: for every get and put
  int retry = -1;               // --retry; -1: the default for the kind of run
};

// -o Retry=N (or "Retry N"), sftpx's own setting among ssh's: true when option is it.
bool RetrySetting(const std::string& option, std::string* value) {
  const size_t end = option.find_first_of("= \t");
  if (end == std::string::npos || strcasecmp(option.substr(0, end).c_str(), "retry") != 0)
    return false;
  const size_t start = option.find_first_not_of("= \t", end);
  *value = start == std::string::npos ? "" : option.substr(start);
  return true;
}

// The control socket of ssh's connection sharing, in a directory of its own made for the
// session, so that other channels ride on the connection the user authenticated.
struct ControlDir {
  std::string dir;
  std::string socket() const { return dir + "/c"; }
  bool Make() {
    char name[] = "/tmp/sftpx.XXXXXX";
    if (mkdtemp(name) == nullptr) return false;
    dir = name;
    return true;
  }
  ~ControlDir() {
    if (dir.empty()) return;
    unlink(socket().c_str());  // ssh removes it as it ends; one killed leaves it
    rmdir(dir.c_str());
  }
};

bool ParseNumber(const char* text, unsigned long low, unsigned long high, unsigned* out) {
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || *text == '-' || value < low || value > high)
    return false;
  *out = static_cast<unsigned>(value);
  return true;
}

sftpx::Reporter report;

// Over ssh without -n, a file of kSshSplitFrom bytes or more may go in ranges over as many
// channels as the split rule calls for (see Transfers.h): the SSH channel's own window caps
// what one channel has in flight. The channels start when such a file comes and join it as
// they are ready; below this size they are ready too late to win back their start (measured at
// 20 ms: 64 MiB 1.38 s -> 1.16 s, 32 MiB 1.03 s -> 0.98 s).
constexpr unsigned long long kSshSplitFrom = 64ull << 20;

// The options and the host argument. -1 when sftpx goes on, else the exit status.
int ParseArguments(int argc, char** argv, Options* o) {
  enum { kSftpVersion = 256, kFiles, kStallTimeout, kJson, kRetry };
  const option long_options[] = {{"sftp-version", required_argument, nullptr, kSftpVersion},
                                 {"files", required_argument, nullptr, kFiles},
                                 {"help", no_argument, nullptr, 'h'},
                                 {"json", no_argument, nullptr, kJson},
                                 {"retry", required_argument, nullptr, kRetry},
                                 {"stall-timeout", required_argument, nullptr, kStallTimeout},
                                 {nullptr, 0, nullptr, 0}};
  // A usage error: the message, then the usage line.
  const auto usage = [](const std::string& message) {
    if (!message.empty()) report.Error(message);
    std::fputs(kUsage, stderr);
    return 2;
  };
  // An option that means something only to ssh.
  const auto for_ssh = [o](const std::string& option) {
    if (o->ssh_option.empty()) o->ssh_option = option;
  };
  int c;
  opterr = 0;  // the messages below name the option as OpenSSH's tools do
  while ((c = getopt_long(argc, argv, ":46AaCfhNpqrvB:b:c:D:F:i:J:l:n:o:P:R:S:s:X:",
                          long_options, nullptr)) != -1) {
    switch (c) {
      case 'h':
        std::fputs(kUsage, stdout);
        std::fputs(kOptions, stdout);
        return 0;
      case '4': case '6': case 'A': case 'C':
      case 'F': case 'i': case 'J': case 'o': {
        std::string retry_value;
        if (c == 'o' && RetrySetting(optarg, &retry_value)) {
          unsigned retry = 0;
          if (!ParseNumber(retry_value.c_str(), 0, 1000, &retry)) {
            report.Error("Retry takes a number of reconnects, 0 to 1000");
            return 2;
          }
          o->retry = static_cast<int>(retry);
          break;
        }
        // Passed on as they are, with the argument of those that take one.
        const std::string flag = std::string("-") + static_cast<char>(c);
        for_ssh(flag);
        o->ssh_args.push_back(flag);
        if (std::strchr("FiJo", c) != nullptr) o->ssh_args.push_back(optarg);
        break;
      }
      case 'P':
        if (!ParseNumber(optarg, 1, 65535, &o->port))
          return usage("-P takes a port number, 1 to 65535, not " + sftpx::Quoted(optarg));
        for_ssh("-P");
        break;
      case 'a': o->always.resume = true; break;
      case 'f': o->always.fsync = true; break;
      case 'p': o->always.preserve = true; break;
      case 'r': o->always.recursive = true; break;
      case 'N': o->noisy = true; break;
      case 'q': o->quiet = true; break;
      case 'v':
        // ssh counts up to three.
        if (++o->verbose <= 3) o->ssh_args.push_back("-v");
        break;
      case kJson: o->json = true; break;
      case 'b':
        if (o->have_batch) return usage("one batch file at most");
        o->batch_file = optarg;
        o->have_batch = true;
        if (o->batch_file != "-") {
          o->batch.open(o->batch_file);
          if (!o->batch) {
            report.Error(o->batch_file + ": " + std::strerror(errno));
            return 2;
          }
        }
        break;
      case 'c': o->commands = optarg; o->have_commands = true; break;
      case 'D': o->direct = optarg; break;
      case kRetry: {
        unsigned retry = 0;
        if (!ParseNumber(optarg, 0, 1000, &retry)) {
          report.Error("--retry takes a number of reconnects, 0 to 1000");
          return 2;
        }
        o->retry = static_cast<int>(retry);
        break;
      }
      case 'S': o->ssh_program = optarg; break;
      case 's':
        if (*optarg == '\0') return usage("-s takes a subsystem or a server program");
        o->subsystem = optarg;
        for_ssh("-s");
        break;
      case 'l':
        if (!ParseNumber(optarg, 1, 100 * 1024 * 1024, &o->limit_kbps))
          return usage("-l takes a limit in Kbit/s, 1 to 104857600");
        break;
      case 'B':
        if (!ParseNumber(optarg, 1, 16u << 20, &o->window.block_size))
          return usage("-B takes a block size in bytes, 1 to 16777216");
        break;
      case 'R':
        if (!ParseNumber(optarg, 1, 4096, &o->window.requests))
          return usage("-R takes a number of requests, 1 to 4096");
        break;
      case 'X': {
        // sftp's spellings of -B and -R; the buffer may be scaled, as "32K".
        const std::string x = optarg;
        if (x.compare(0, 7, "buffer=") == 0) {
          std::string value = x.substr(7);
          unsigned long long scale = 1;
          const char last = value.empty() ? '\0' : static_cast<char>(std::toupper(value.back()));
          if (last == 'K' || last == 'M') {
            scale = last == 'K' ? 1024 : 1024 * 1024;
            value.pop_back();
          }
          unsigned size = 0;
          if (!ParseNumber(value.c_str(), 1, 256 << 10, &size) || size * scale > (256u << 10))
            return usage("-X buffer= takes a size, 1 to 256K");
          o->window.block_size = static_cast<unsigned>(size * scale);
        } else if (x.compare(0, 10, "nrequests=") == 0) {
          if (!ParseNumber(optarg + 10, 1, 4096, &o->window.requests))
            return usage("-X nrequests= takes a number of requests, 1 to 4096");
        } else {
          return usage("-X takes buffer=N or nrequests=N");
        }
        break;
      }
      case 'n':
        if (!ParseNumber(optarg, 1, 64, &o->channels))
          return usage("-n takes a number of channels, 1 to 64");
        break;
      case kFiles:
        if (!ParseNumber(optarg, 1, 1024, &o->files))
          return usage("--files takes a number of files, 1 to 1024");
        break;
      case kStallTimeout:
        if (!ParseNumber(optarg, 1, 86400, &o->stall_seconds))
          return usage("--stall-timeout takes a number of seconds, 1 to 86400");
        break;
      case kSftpVersion:
        if (std::strcmp(optarg, "3") == 0) {
          o->ask_version = 3;
        } else if (std::strcmp(optarg, "4") == 0) {
          o->ask_version = 4;
        } else {
          return usage("--sftp-version takes 3 or 4");
        }
        break;
      case ':':
      case '?': {
        // A long option is named by its word, a short one by its letter.
        const std::string last = argv[optind - 1];
        const std::string word = last.size() > 2 && last.compare(0, 2, "--") == 0
                                     ? last.substr(0, last.find('='))
                                     : std::string("-- ") + static_cast<char>(optopt);
        return usage(std::string(c == ':' ? "option requires an argument " : "unknown option ") +
                     word);
      }
      default: return usage("");
    }
  }
  if (o->have_batch && o->have_commands) return usage("give -b or -c, not both");
  // The operands: [user@]host[:path], and a local directory only after a remote file. A
  // word that names a host never leaves sftpx on this machine's files.
  const int operands = argc - optind;
  if (operands > 2) return usage("too many arguments");
  if (operands > 0) {
    if (!o->direct.empty()) return usage("give a host or -D, not both");
    const sftpx::Destination d = sftpx::SplitDestination(argv[optind]);
    if (!d.ok)
      return usage(sftpx::Quoted(argv[optind]) +
                   " is not an sftp://[user@]host[:port][/path] address");
    o->host = d.host;
    o->remote_path = d.path;
    if (d.port != 0) o->port = d.port;  // the address's port over -P, as sftp has it
    if (o->host.empty())
      return usage("missing host name in " + sftpx::Quoted(argv[optind]));
    if (operands == 2) {
      if (o->remote_path.empty())
        return usage("a local directory goes with a remote file, as in host:file localdir");
      o->local_target = argv[optind + 1];
      // host:path, as scp tells one: a colon before any slash.
      const size_t colon = o->local_target.find(':');
      if (colon != std::string::npos && colon < o->local_target.find('/'))
        return usage(sftpx::Quoted(o->local_target) +
                     " names a host; the second argument is a local directory");
    }
  }
  if (o->host.empty() && !o->ssh_option.empty())
    return usage(o->ssh_option + " is for ssh, which needs a host");
  if (o->port != 0) o->ssh_args.push_back("-oPort=" + std::to_string(o->port));
  return -1;
}

// The server's command line: the -D program, ssh to the host, or the local sftp-server.
// -1 with it, else the exit status.
// For ssh, *more is the command line of each further channel, which shares the connection
// of the first through the control socket.
int ChildCommand(const Options& o, const ControlDir& control, std::vector<std::string>* child,
                 std::vector<std::string>* more) {
  if (!o.direct.empty()) {
    sftpx::CommandLine words;
    std::string error;
    if (!sftpx::ParseCommandLine(o.direct, &words, &error) || words.words.empty()) {
      report.Error("-D " + o.direct + ": " + (error.empty() ? "empty" : error));
      return 2;
    }
    *child = words.words;
    *more = *child;
  } else if (!o.host.empty()) {
    // The forwardings are off, as sftp has them; batch mode must not wait for a password.
    *child = {o.ssh_program, "-oForwardX11=no", "-oPermitLocalCommand=no",
              "-oClearAllForwardings=yes"};
    if (o.quiet) child->push_back("-q");
    if (o.have_batch) child->push_back("-oBatchMode=yes");
    child->insert(child->end(), o.ssh_args.begin(), o.ssh_args.end());
    *more = *child;
    if (!control.dir.empty()) {
      child->insert(child->end(), {"-oControlMaster=yes", "-oControlPersist=no",
                                   "-oControlPath=" + control.socket()});
      more->insert(more->end(), {"-oControlMaster=no", "-oControlPath=" + control.socket()});
    }
    // After the user's options, so that -A or their own ForwardAgent goes first: ssh takes
    // the first value of an option. A server named by its path is a command, not a subsystem.
    std::vector<std::string> tail = {"-oForwardAgent=no"};
    if (o.subsystem.find('/') == std::string::npos) tail.push_back("-s");
    tail.insert(tail.end(), {"--", o.host, o.subsystem});
    child->insert(child->end(), tail.begin(), tail.end());
    more->insert(more->end(), tail.begin(), tail.end());
  } else {
    const std::string server = FindLocalServer();
    if (server.empty()) {
      report.Error("no host given and no sftp-server found (install openssh-sftp-server, or "
                   "use -D or a host)");
      return 255;
    }
    *child = {server};
    *more = *child;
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

// Why the version exchange failed, told by what was started and what it did.
std::string StartFailure(const Options& o, const std::string& program, sftpx::Transport& transport,
                         const sftpx::Session& session, const std::string& error) {
  // The server answered with a version the engine refused, or the user gave up.
  if (session.alive() || session.interrupted()) return error;
  const bool ssh = o.direct.empty() && !o.host.empty();
  if (transport.bytes_read() > 0) {
    return ssh ? "the server on " + o.host + " did not answer with an SFTP version (does the "
                 "remote shell print text for a command?)"
               : "the server program " + program + " did not answer with an SFTP version";
  }
  if (!transport.at_end()) return error;
  const int status = transport.Finish();
  std::string text = ssh ? "the connection to " + o.host + " ended before the version exchange"
                         : "the server program " + program + " ended before the version exchange";
  if (status >= 0) text += std::string(" (") + (ssh ? "ssh " : "") + "exit status " +
                           std::to_string(status) + ")";
  return text;
}

// host:path names a directory to start in, rather than a file to download.
bool IsRemoteDirectory(sftpx::Session& session, const std::string& path) {
  if (!path.empty() && path.back() == '/') return true;
  sftpx::RemoteFiles remote(session);
  sftpx::Node node;
  return remote.Look(path, &node).ok() && node.is_directory();
}

// The version exchange, then host:file's download, or the commands of -c, -b or the prompt;
// the exit status.
int RunSession(sftpx::Transport& transport, Options& o, const std::vector<std::string>& child,
               const std::vector<std::string>& more, const std::string& control_socket) {
  sftpx::Session session(transport);
  session.SetTransferWindow(o.window.block_size, o.window.requests);
  // Ends before the session's own transport: the master connection waits for its channels.
  sftpx::Channels channels(more, o.ask_version, o.window);
  session.set_stall_limit(std::chrono::seconds(o.stall_seconds));
  channels.set_stall_limit(std::chrono::seconds(o.stall_seconds));
  std::string error;
  // Asked for by -n, the other channels start as soon as they can, beside the session's own:
  // their servers' start and version exchanges are then behind them when a large file comes.
  // Over ssh that is once the master connection has logged in and made its control socket.
  bool started = o.channels <= 1;
  const auto start_channels = [&](bool now) {
    struct stat st;
    if (started || (!now && !control_socket.empty() &&
                    (stat(control_socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))))
      return;
    started = true;
    std::string why;
    if (!channels.Start(o.channels - 1, &why)) report.Warning(why + "; files go over one channel");
  };
  std::function<void()> waiting;
  if (!started) waiting = [&] { start_channels(false); };
  if (!session.Connect(o.ask_version, &error, waiting)) {
    report.Error(StartFailure(o, child[0], transport, session, error));
    return 255;
  }
  start_channels(true);
  if (o.verbose) {
    std::string newline;
    for (const char ch : session.newline())
      newline += ch == '\r' ? "\\r" : ch == '\n' ? "\\n" : std::string(1, ch);
    report.Error("protocol version " + std::to_string(session.version()) +
                 ", server line end \"" + sftpx::Printable(newline) + "\"");
  }
  // As sftp: -b and -c are quiet unless -N says otherwise.
  const bool chatty = o.noisy || (!o.quiet && !o.have_batch && !o.have_commands);
  if (chatty) {
    if (o.direct.empty() && !o.host.empty())  // the host alone, as OpenSSH's sftp names it
      std::fprintf(stderr, "Connected to %s.\n", o.host.substr(o.host.rfind('@') + 1).c_str());
    else
      std::fprintf(stderr, "Attached to %s.\n", o.direct.empty() ? child[0].c_str() : o.direct.c_str());
  }
  sftpx::ShellOptions options;
  options.quiet = o.quiet && !o.noisy;  // -q's progress line stays off, as with sftp
  options.progress = !o.quiet && isatty(STDERR_FILENO);
  options.parallel = o.files;
  options.channels = o.channels != 0 ? o.channels : o.host.empty() ? 1 : 0;
  if (o.channels == 0 && !o.host.empty()) options.split_from = kSshSplitFrom;
  options.more_channels = &channels;
  options.always = o.always;
  options.json = o.json;
  options.chatty = chatty;
  // A reconnect asks nothing: ssh's BatchMode, and a new control socket where the lost one was.
  const bool one_shot = o.have_batch || o.have_commands || !o.remote_path.empty();
  sftpx::RetryOptions retry;
  retry.limit = o.retry >= 0 ? static_cast<unsigned>(o.retry) : one_shot ? 3 : 0;
  retry.exchange_limit = std::chrono::seconds(o.stall_seconds);
  std::vector<std::string> again = child;
  if (o.direct.empty() && !o.host.empty()) again.insert(again.begin() + 1, "-oBatchMode=yes");
  sftpx::Reconnector reconnect(session, again, o.ask_version, retry, [&channels, control_socket] {
    channels.Drop();
    if (!control_socket.empty()) unlink(control_socket.c_str());
  });
  if (retry.limit > 0) options.reconnect = &reconnect;
  sftpx::Shell shell(session, options);
  const bool download = !o.remote_path.empty() &&
                        (!o.local_target.empty() || !IsRemoteDirectory(session, o.remote_path));
  if (!session.alive()) {
    report.Error(session.lost_reason());
    return 255;
  }
  if (!shell.Start(download ? "" : o.remote_path, &error)) {
    report.Error(error);
    return 255;
  }
  if (download) {
    // As "get -- file [localdir]" typed at the prompt: a pattern in the remote name matches,
    // and a name such as "-af" is a file, not get's options.
    sftpx::CommandLine get;
    get.words = {"get", "--", o.remote_path};
    get.patterns = get.words;
    if (!o.local_target.empty()) {
      get.words.push_back(o.local_target);
      get.patterns.push_back(sftpx::GlobEscape(o.local_target));
    }
    const sftpx::Shell::Status status = shell.Execute(get);
    if (!session.alive()) {
      report.Error(session.lost_reason());
      return shell.LostStatus();
    }
    return status == sftpx::Shell::Status::kOk ? 0 : 1;
  }
  if (o.have_commands) return shell.RunCommands(sftpx::SplitCommands(o.commands));
  if (o.have_batch) {
    if (o.batch_file == "-") return shell.RunBatch(std::cin, true);
    return shell.RunBatch(o.batch, true);
  }
  if (!isatty(STDIN_FILENO)) return shell.RunInteractive(std::cin, false);
  sftpx::LineEditor editor("sftpx> ", sftpx::DefaultHistoryFile());
  return shell.RunInteractive(std::cin, true, editor.ok() ? &editor : nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  int status = ParseArguments(argc, argv, &options);
  if (status >= 0) return status;
  ControlDir control;
  if (!options.host.empty() && !control.Make()) {
    report.Error(std::string("cannot make a directory for ssh's control socket: ") +
                 std::strerror(errno));
    return 255;
  }
  std::vector<std::string> child, more;
  status = ChildCommand(options, control, &child, &more);
  if (status >= 0) return status;
  InstallSignals();
  // Bytes per second, each way: Kbit/s of 1024 bits, as sftp counts them.
  if (options.limit_kbps != 0)
    sftpx::Transport::SetRateLimit(static_cast<unsigned long long>(options.limit_kbps) * 128);
  sftpx::Transport transport;
  std::string error;
  if (!transport.Start(child, &error)) {
    report.Error(error);
    return 255;
  }
  status = RunSession(transport, options, child, more, options.host.empty() ? "" : control.socket());
  transport.Finish();
  return status;
}
