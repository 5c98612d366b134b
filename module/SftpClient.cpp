// The blocking client of sftpengine_client.h: one engine of the C interface, a server process
// on a socketpair, and a poll loop that runs until the call's requests have their final events.
#include "sftpengine_client.h"


#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace {

// The wide window, as the Python package and sftpx use it.
constexpr unsigned kBlockSize = 256 << 10;
constexpr unsigned kRequests = 64;
constexpr int kDefaultTimeout = 60000;
// The server runs a whole window of replies ahead of us without waiting for each read.
constexpr int kSocketBuffer = 4 << 20;
constexpr size_t kReadSize = 1 << 20;
const char kLost[] = "the connection to the server was lost";

using Clock = std::chrono::steady_clock;

// What a blocking call waits for: one request, and what its events do before the final one.
struct Wait {
  sftpe_request request = nullptr;
  std::function<int(sftpe_event&)> on_event;  // the non-final events; may be empty
  bool done = false;
  int code = 0;
  std::string message;
};

}  // namespace

struct sftpe_client {
  sftpe_engine* engine = nullptr;
  int fd = -1;
  long pid = -1;
  int timeout = kDefaultTimeout;
  unsigned version = 0;
  bool version_done = false;

  std::vector<unsigned char> out;  // packets not yet written, from out_sent on
  size_t out_sent = 0;
  std::vector<unsigned char> in;

  bool gone = false;    // the connection ended; every call fails from then on
  int in_callback = 0;
  bool moved = false;   // the waiting call's request raised an event
  unsigned long long events = 0;  // every event raised, for a step to see that one came
  std::string reason;   // why the session ended

  Wait* waiting = nullptr;  // the blocking call's request
  // Requests the client gave up on (timed out): their late events are dropped.
  std::vector<sftpe_request> abandoned;
  int (*handler)(void*, sftpe_event*) = nullptr;
  void* handler_user = nullptr;

  int code = 0;  // the last call's, with its message
  std::string message, error, owner, group;
  std::vector<sftpe_client_file*> files;  // open, freed with the client
};

struct sftpe_client_file {
  sftpe_client* client;
  sftpe_file file;
  unsigned long long position = 0;
  unsigned long long read_end = ~0ull;  // where the last read ended
  bool ahead = false;                   // a read-ahead runs from read_end
};

namespace {

void Output(void* user, const unsigned char* data, unsigned int length) {
  auto* c = static_cast<sftpe_client*>(user);
  c->out.insert(c->out.end(), data, data + length);
}

int Event(void* user, sftpe_event* e) {
  auto* c = static_cast<sftpe_client*>(user);
  ++c->events;
  if (e->kind == SFTPE_EVENT_VERSION) {
    c->version_done = true;
    c->version = e->result == SFTPE_RESULT_OK ? e->u.version.version : 0;
    return 1;
  }
  ++c->in_callback;
  int go_on = 1;
  Wait* w = c->waiting;
  auto abandoned = std::find(c->abandoned.begin(), c->abandoned.end(), e->request);
  if (w != nullptr && e->request == w->request && !w->done) {
    c->moved = true;
    if (!e->finished) {
      if (w->on_event) go_on = w->on_event(*e);
    } else {
      w->done = true;
      if (e->result == SFTPE_RESULT_OK) {
        w->code = SFTPE_FX_OK;
      } else if (e->status_code == SFTPE_FX_CONNECTION_LOST && e->status_from_server == 0) {
        w->code = SFTPE_CLIENT_CONNECTION_LOST;
      } else {
        w->code = e->status_code != SFTPE_FX_OK ? static_cast<int>(e->status_code)
                                                : static_cast<int>(SFTPE_FX_FAILURE);
      }
      w->message = e->result == SFTPE_RESULT_OK ? "" : e->status_message;
      if (w->on_event) w->on_event(*e);
    }
  } else if (abandoned != c->abandoned.end()) {
    if (e->finished) c->abandoned.erase(abandoned);
  } else if (c->handler != nullptr) {
    go_on = c->handler(c->handler_user, e);
  }
  --c->in_callback;
  return go_on;
}

// The engine has ended every request of the session: the process is left to end with its input.
void EndConnection(sftpe_client* c, const char* why) {
  c->gone = true;
  if (c->reason.empty()) c->reason = why;
#ifndef _WIN32
  if (c->fd >= 0) close(c->fd);
#endif
  c->fd = -1;
  c->out.clear();
  c->out_sent = 0;
}

#ifndef _WIN32

// Hands bytes to the engine; a 0 from it (the exchange failed, the server broke the protocol)
// ends the session, the engine having failed what was out.
void Input(sftpe_client* c, const unsigned char* data, size_t length) {
  if (c->gone) return;
  if (sftpe_input(c->engine, data, static_cast<unsigned>(length)) == 0) {
    EndConnection(c, c->version_done && c->version != 0 ? "the server broke the protocol"
                                                         : "the version exchange failed");
  }
}

// The engine ends every request still out, each saying the connection was lost.
void Lose(sftpe_client* c, const char* why) {
  if (c->gone) return;
  c->reason = why;
  sftpe_connection_lost(c->engine);
  EndConnection(c, why);
}

void Flush(sftpe_client* c) {
  while (!c->gone && c->out_sent < c->out.size()) {
    const ssize_t n = send(c->fd, c->out.data() + c->out_sent, c->out.size() - c->out_sent,
                           MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c->out_sent += static_cast<size_t>(n);
      // The server takes what the call sent (WRITEs behind raise no event of the call's own):
      // the call is moving.
      c->moved = true;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // What was sent goes: the queue holds no more than what waits for the server.
      if (c->out_sent >= kReadSize) {
        c->out.erase(c->out.begin(), c->out.begin() + static_cast<std::ptrdiff_t>(c->out_sent));
        c->out_sent = 0;
      }
      return;
    } else {
      return Lose(c, kLost);
    }
  }
  c->out.clear();
  c->out_sent = 0;
}

// One round: waits up to timeout_ms for the server, then writes and reads what it can.
void Step(sftpe_client* c, int timeout_ms) {
  Flush(c);
  if (c->gone) return;
  pollfd p{c->fd, POLLIN, 0};
  if (c->out_sent < c->out.size()) p.events |= POLLOUT;
  const int r = poll(&p, 1, timeout_ms);
  if (r <= 0) return;  // EINTR: the caller's loop comes back
  if (p.revents & POLLOUT) Flush(c);
  if (c->gone || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
  const ssize_t n = read(c->fd, c->in.data(), c->in.size());
  if (n > 0) {
    Input(c, c->in.data(), static_cast<size_t>(n));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
    Lose(c, kLost);
  }
}

#else
void Step(sftpe_client*, int) {}  // no session gets this far
#endif  // _WIN32

// Runs the loop until the condition holds or the connection ends; a false return is a timeout
// (no event for the waiting request within it).
bool RunUntil(sftpe_client* c, const std::function<bool()>& ready) {
  Clock::time_point last = Clock::now();
  // What the engine holds already (a block read ahead, a write behind) comes on a pump.
  if (!c->gone) sftpe_pump(c->engine);
  while (!ready() && !c->gone) {
    int wait = -1;
    if (c->timeout >= 0) {
      const auto waited =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last).count();
      if (waited >= c->timeout) return false;
      wait = static_cast<int>(c->timeout - waited);
    }
    c->moved = false;
    Step(c, wait);
    if (!c->gone) sftpe_pump(c->engine);
    if (c->moved) last = Clock::now();
  }
  return true;
}

int Refuse(sftpe_client* c, int code, const char* why) {
  c->code = code;
  c->message = why;
  return code;
}

// The common start of a blocking call: 0 when it may go on, else the code to return.
int Begin(sftpe_client* c) {
  c->code = 0;
  c->message.clear();
  if (c->in_callback > 0) {
    return Refuse(c, SFTPE_CLIENT_NOT_SENT, "a blocking call from inside a callback of its client");
  }
  if (!c->gone && !c->version_done) {
    // The first call waits for the version exchange, within the timeout set by then.
    if (!RunUntil(c, [c] { return c->version_done; }))
      EndConnection(c, "no version from the server within the timeout");
    if (!c->gone && c->version == 0) EndConnection(c, "the version exchange failed");
  }
  if (c->gone) return Refuse(c, SFTPE_CLIENT_CONNECTION_LOST, c->reason.c_str());
  return 0;
}

// Waits for the request that start sent; its non-final events go to on_event.
int Call(sftpe_client* c, sftpe_request request, std::function<int(sftpe_event&)> on_event = {}) {
  if (request == nullptr) {
    return Refuse(c, SFTPE_CLIENT_NOT_SENT,
                  "the request could not be sent (an argument the wire cannot carry, or an "
                  "extension the server does not offer)");
  }
  Wait w;
  w.request = request;
  w.on_event = std::move(on_event);
  c->waiting = &w;
  const bool in_time = RunUntil(c, [&] { return w.done; });
  if (!in_time) {
    // Its final event, "cancelled", comes on the next pump for most requests; a transfer's
    // waits for the replies, which the client no longer expects.
    sftpe_cancel(c->engine, request);
    sftpe_pump(c->engine);
    if (!w.done) c->abandoned.push_back(request);
    c->waiting = nullptr;
    return Refuse(c, SFTPE_CLIENT_TIMEOUT, "no answer from the server within the timeout");
  }
  c->waiting = nullptr;
  if (!w.done) return Refuse(c, SFTPE_CLIENT_CONNECTION_LOST, c->reason.c_str());
  c->code = w.code;
  c->message = w.message;
  return w.code;
}

#ifndef _WIN32
// A local file's failure, errno's text after its path.
std::string LocalError(const char* path, int error) {
  return path + std::string(": ") + std::strerror(error);
}
#endif

// A stat or fstat: the attributes, their texts kept by the client until the next call.
int CallStat(sftpe_client* c, sftpe_request request, sftpe_stat_info* info) {
  sftpe_stat_info got = {};
  const int code = Call(c, request, [&](sftpe_event& e) {
    if (e.finished && e.result == SFTPE_RESULT_OK) {
      got = e.u.stat;
      c->owner = got.owner;
      c->group = got.group;
    }
    return 1;
  });
  got.owner = c->owner.c_str();
  got.group = c->group.c_str();
  if (code == SFTPE_FX_OK && info != nullptr) *info = got;
  return code;
}

// A file's call: 0 when it may go on, else the code to return.
int BeginFile(sftpe_client_file* f) {
  if (f == nullptr) return SFTPE_CLIENT_NOT_SENT;
  return Begin(f->client);
}

sftpe_client* Start(const std::vector<std::string>& args) {
  sftpe_client* c = nullptr;
  try {
    c = new sftpe_client;
    c->in.resize(kReadSize);
  } catch (...) {
    delete c;
    return nullptr;
  }
  const sftpe_callbacks callbacks = {Output, Event};
  c->engine = sftpe_new(&callbacks, c);
  if (c->engine == nullptr) {
    delete c;
    return nullptr;
  }
#ifdef _WIN32
  // What it needs there: CreateProcess with the server's standard streams on two pipes, and
  // overlapped I/O or a thread in place of poll.
  (void)args;
  EndConnection(c, "the client runs no server program on Windows yet");
#else
  int sv[2];
  if (args.empty() || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    EndConnection(c, args.empty() ? "no program to run" : std::strerror(errno));
    return c;
  }
  for (int& s : sv) {
    // In a program that closed its standard input or output the pair may land on 0 or 1: the
    // client's end would go to the dup2 that later restores them, and the server's, made its
    // standard stream by a dup2 onto itself, would stay close-on-exec under a C library that
    // does not clear the flag there. Both ends move above 2.
    if (s < 3) {
      const int moved = fcntl(s, F_DUPFD_CLOEXEC, 3);
      close(s);
      s = moved;
    }
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
  }
  if (sv[0] < 0 || sv[1] < 0) {
    if (sv[0] >= 0) close(sv[0]);
    if (sv[1] >= 0) close(sv[1]);
    EndConnection(c, std::strerror(errno));
    return c;
  }
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, sv[1], 0);
  posix_spawn_file_actions_adddup2(&actions, sv[1], 1);
  // The server gets the signals' defaults whatever the program ignores (SIGPIPE above all).
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int failed = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(sv[1]);
  c->fd = sv[0];
  if (failed != 0) {
    EndConnection(c, (args[0] + ": " + std::strerror(failed)).c_str());
    return c;
  }
  c->pid = pid;
  fcntl(c->fd, F_SETFL, fcntl(c->fd, F_GETFL) | O_NONBLOCK);
  sftpe_set_transfer_window(c->engine, kBlockSize, kRequests);
  sftpe_init_version(c->engine, 0);  // version 4, or the server's 3
#endif
  return c;
}

}  // namespace

extern "C" {

sftpe_client* sftpe_client_spawn(const char* const* argv) {
  if (argv == nullptr || argv[0] == nullptr) return nullptr;
  try {
    std::vector<std::string> args;
    for (const char* const* a = argv; *a != nullptr; ++a) args.emplace_back(*a);
    return Start(args);
  } catch (...) {
    return nullptr;
  }
}

sftpe_client* sftpe_client_connect_ssh(const char* destination, const sftpe_ssh_options* options) {
  if (destination == nullptr) return nullptr;
  try {
    const sftpe_ssh_options none = {};
    const sftpe_ssh_options& o = options != nullptr ? *options : none;
    std::vector<std::string> args = {o.ssh != nullptr ? o.ssh : "ssh", "-oForwardX11=no",
                                     "-oForwardAgent=no", "-oPermitLocalCommand=no",
                                     "-oClearAllForwardings=yes"};
    if (o.interactive == 0) args.emplace_back("-oBatchMode=yes");
    if (o.port != 0) args.insert(args.end(), {"-p", std::to_string(o.port)});
    if (o.identity != nullptr) args.insert(args.end(), {"-i", o.identity});
    for (const char* const* x = o.options; x != nullptr && *x != nullptr; ++x)
      args.push_back(std::string("-o") + *x);
    // ssh finds a dead connection and ends, which ends the session; a slow request is none.
    // ssh takes an option's first value, so the program's own come first and win.
    args.insert(args.end(), {"-oServerAliveInterval=15", "-oServerAliveCountMax=4", "-s", "--",
                             destination, "sftp"});
    return Start(args);
  } catch (...) {
    return nullptr;
  }
}

void sftpe_client_close(sftpe_client* client) {
  if (client == nullptr || client->in_callback > 0) return;
#ifndef _WIN32
  EndConnection(client, "the session was closed");
  if (client->pid > 0) {
    // A server ends at the end of its input; ssh once it has said so to the far end.
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 500 && (done = waitpid(client->pid, &status, WNOHANG)) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (done == 0) {
      kill(client->pid, SIGKILL);
      waitpid(client->pid, &status, 0);
    }
  }
#endif
  sftpe_free(client->engine);
  for (sftpe_client_file* f : client->files) delete f;
  delete client;
}

void sftpe_client_set_timeout(sftpe_client* client, int milliseconds) {
  if (client != nullptr) client->timeout = milliseconds;
}

unsigned int sftpe_client_version(sftpe_client* client) {
  if (client == nullptr) return 0;
  // Waits as a call does, leaving the last call's text as it was once the exchange is over.
  if (!client->version_done && client->in_callback == 0) Begin(client);
  return client->version;
}

const char* sftpe_client_message(sftpe_client* client) {
  return client != nullptr ? client->message.c_str() : "";
}

const char* sftpe_client_error(sftpe_client* client) {
  if (client == nullptr) return "";
  std::string& e = client->error;
  e.clear();
  // A server may fail a request without a word.
  if (client->message.empty() && client->code > 0) return sftpe_status_text(client->code);
  for (unsigned char ch : client->message) {
    if (ch >= 0x20 && ch < 0x7f && ch != '\\') {
      e += static_cast<char>(ch);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", ch);
      e += hex;
    }
  }
  return e.c_str();
}

int sftpe_client_stat(sftpe_client* c, const char* path, sftpe_stat_info* info) {
  if (c == nullptr) return SFTPE_CLIENT_NOT_SENT;
  if (const int refused = Begin(c)) return refused;
  return CallStat(c, sftpe_stat(c->engine, path), info);
}

int sftpe_client_list(sftpe_client* c, const char* path,
                      int (*entry)(void* user, const sftpe_entry* entry), void* user) {
  if (c == nullptr) return SFTPE_CLIENT_NOT_SENT;
  if (const int refused = Begin(c)) return refused;
  if (entry == nullptr) return Refuse(c, SFTPE_CLIENT_NOT_SENT, "no entry callback");
  bool stopped = false;
  sftpe_request r = sftpe_list_directory(c->engine, path, 0);
  const int code = Call(c, r, [&](sftpe_event& e) {
    if (!e.finished && !stopped && entry(user, &e.u.entry) == 0) {
      stopped = true;
      sftpe_cancel(c->engine, r);  // the listing stops reading and closes its handle
    }
    return 1;
  });
  if (stopped && code != SFTPE_CLIENT_CONNECTION_LOST && code != SFTPE_CLIENT_TIMEOUT)
    return Refuse(c, SFTPE_FX_OK, "");
  return code;
}

int sftpe_client_get(sftpe_client* c, const char* path, const char* local_path) {
  if (c == nullptr) return SFTPE_CLIENT_NOT_SENT;
  if (const int refused = Begin(c)) return refused;
#ifdef _WIN32
  (void)path, (void)local_path;
  return Call(c, nullptr);
#else
  if (path == nullptr || local_path == nullptr) return Call(c, nullptr);
  // The local file is made or emptied only once the remote one gives data (or ends whole), so
  // that a get that fails to open leaves an existing local file as it was.
  int fd = -1;
  std::string local_error;
  const auto open_local = [&] {
    fd = open(local_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) local_error = LocalError(local_path, errno);
    return fd >= 0;
  };
  sftpe_request r = sftpe_receive_file(c->engine, path, 0, 0, 0);
  int code = Call(c, r, [&](sftpe_event& e) {
    if (e.finished) {
      if (e.result == SFTPE_RESULT_OK && fd < 0) open_local();  // an empty file
      return 1;
    }
    if (fd < 0 && !open_local()) {
      c->waiting->done = true;
      return 0;
    }
    const unsigned char* p = e.u.receive.data;
    size_t n = e.u.receive.length;
    while (n > 0) {
      const ssize_t k = write(fd, p, n);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) {
        local_error = LocalError(local_path, k < 0 ? errno : ENOSPC);
        // The engine closes the file and reports nothing more of the download.
        c->waiting->done = true;
        return 0;
      }
      p += k, n -= static_cast<size_t>(k);
    }
    return 1;
  });
  if (fd >= 0 && close(fd) != 0 && code == SFTPE_FX_OK)
    local_error = LocalError(local_path, errno);
  if (!local_error.empty()) code = Refuse(c, SFTPE_CLIENT_LOCAL, local_error.c_str());
  if (code != SFTPE_FX_OK && fd >= 0) unlink(local_path);  // what this get made or emptied
  return code;
#endif
}

int sftpe_client_put(sftpe_client* c, const char* local_path, const char* path) {
  if (c == nullptr) return SFTPE_CLIENT_NOT_SENT;
  if (const int refused = Begin(c)) return refused;
#ifdef _WIN32
  (void)path, (void)local_path;
  return Call(c, nullptr);
#else
  if (path == nullptr || local_path == nullptr) return Call(c, nullptr);
  const int fd = open(local_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Refuse(c, SFTPE_CLIENT_LOCAL, LocalError(local_path, errno).c_str());
  std::string local_error;
  int code = Call(c, sftpe_send_file(c->engine, path, 0, 0, 0, 0), [&](sftpe_event& e) {
    if (e.finished || e.kind != SFTPE_EVENT_SEND_FILE) return 1;
    ssize_t k;
    while ((k = read(fd, e.u.send.buffer, e.u.send.length)) < 0 && errno == EINTR) {
    }
    if (k < 0) {
      local_error = LocalError(local_path, errno);
      c->waiting->done = true;  // the engine aborts the upload without a final event
      return 0;
    }
    e.u.send.length = static_cast<unsigned>(k);
    return 1;
  });
  close(fd);
  if (!local_error.empty()) code = Refuse(c, SFTPE_CLIENT_LOCAL, local_error.c_str());
  return code;
#endif
}

int sftpe_client_mkdir(sftpe_client* c, const char* path) {
  if (c == nullptr) return SFTPE_CLIENT_NOT_SENT;
  if (const int refused = Begin(c)) return refused;
  return Call(c, sftpe_mkdir(c->engine, path));
}

int sftpe_client_rmdir(sftpe_client* c, const char* path) {
  if (c == nullptr) return SFTPE_CLIENT_NOT_SENT;
  if (const int refused = Begin(c)) return refused;
  return Call(c, sftpe_rmdir(c->engine, path));
}

int sftpe_client_remove(sftpe_client* c, const char* path) {
  if (c == nullptr) return SFTPE_CLIENT_NOT_SENT;
  if (const int refused = Begin(c)) return refused;
  return Call(c, sftpe_remove(c->engine, path));
}

int sftpe_client_rename(sftpe_client* c, const char* old_path, const char* new_path) {
  if (c == nullptr) return SFTPE_CLIENT_NOT_SENT;
  if (const int refused = Begin(c)) return refused;
  return Call(c, sftpe_rename(c->engine, old_path, new_path));
}

int sftpe_client_open(sftpe_client* c, const char* path, unsigned int flags,
                      sftpe_client_file** file) {
  if (file != nullptr) *file = nullptr;
  if (c == nullptr) return SFTPE_CLIENT_NOT_SENT;
  if (const int refused = Begin(c)) return refused;
  if (file == nullptr) return Refuse(c, SFTPE_CLIENT_NOT_SENT, "nowhere to put the file");
  sftpe_file opened = nullptr;
  const int code = Call(c, sftpe_open_file(c->engine, path, flags, nullptr), [&](sftpe_event& e) {
    if (e.finished && e.result == SFTPE_RESULT_OK) opened = e.u.file.file;
    return 1;
  });
  if (code != SFTPE_FX_OK || opened == nullptr) return code;
  try {
    c->files.reserve(c->files.size() + 1);
    *file = new sftpe_client_file{c, opened};
  } catch (...) {
    // Its answer goes unread.
    if (sftpe_request r = sftpe_close_file(c->engine, opened)) c->abandoned.push_back(r);
    return Refuse(c, SFTPE_CLIENT_LOCAL, "out of memory");
  }
  c->files.push_back(*file);
  if (flags & SFTPE_OPEN_WRITE) sftpe_write_behind(c->engine, opened, kBlockSize * kRequests);
  return code;
}

int sftpe_client_read(sftpe_client_file* f, void* buffer, size_t size, size_t* got) {
  if (got != nullptr) *got = 0;
  if (const int refused = BeginFile(f)) return refused;
  sftpe_client* c = f->client;
  if (buffer == nullptr && size > 0) return Refuse(c, SFTPE_CLIENT_NOT_SENT, "no buffer");
  // Going on where the last read ended: from now on the reads come from a read-ahead, which
  // the engine drops at a read elsewhere.
  if (f->position != f->read_end) f->ahead = false;
  if (!f->ahead && f->position == f->read_end && size > 0)
    f->ahead = sftpe_read_ahead(c->engine, f->file, f->position, 0) != 0;
  auto* p = static_cast<unsigned char*>(buffer);
  size_t done = 0;
  int code = SFTPE_FX_OK;
  bool end = false;
  // Each READ may come back short (a block of the read-ahead, the server's limits).
  while (done < size && !end && code == SFTPE_FX_OK) {
    const unsigned want = static_cast<unsigned>(std::min<size_t>(size - done, kBlockSize));
    code = Call(c, sftpe_read_at(c->engine, f->file, f->position, want), [&](sftpe_event& e) {
      if (!e.finished || e.result != SFTPE_RESULT_OK) return 1;
      // More than asked is the engine's to refuse; a read comes back with at most want.
      const unsigned n = std::min(e.u.read.length, want);
      if (n > 0) std::memcpy(p + done, e.u.read.data, n);
      done += n;
      f->position += n;
      end = n == 0;
      return 1;
    });
  }
  // A read that failed or moved elsewhere leaves the engine's read-ahead behind it.
  if (code != SFTPE_FX_OK) f->ahead = false;
  f->read_end = f->position;
  if (got != nullptr) *got = done;
  return code;
}

int sftpe_client_write(sftpe_client_file* f, const void* data, size_t size) {
  if (const int refused = BeginFile(f)) return refused;
  sftpe_client* c = f->client;
  if (data == nullptr && size > 0) return Refuse(c, SFTPE_CLIENT_NOT_SENT, "no data");
  // What was read ahead may be what this write changes.
  if (f->ahead) sftpe_read_ahead(c->engine, f->file, ~0ull, 0);
  f->ahead = false;
  f->read_end = ~0ull;
  const auto* p = static_cast<const unsigned char*>(data);
  size_t done = 0;
  int code = SFTPE_FX_OK;
  // In pieces that each fit the window written behind.
  while (done < size && code == SFTPE_FX_OK) {
    const unsigned n = static_cast<unsigned>(std::min<size_t>(size - done, kBlockSize));
    code = Call(c, sftpe_write_at(c->engine, f->file, f->position, p + done, n));
    if (code == SFTPE_FX_OK) done += n, f->position += n;
  }
  return code;
}

int sftpe_client_seek(sftpe_client_file* f, long long offset, int whence,
                      unsigned long long* position) {
  if (const int refused = BeginFile(f)) return refused;
  sftpe_client* c = f->client;
  unsigned long long base = 0;
  if (whence == SEEK_CUR) {
    base = f->position;
  } else if (whence == SEEK_END) {
    sftpe_stat_info info;
    const int code = CallStat(c, sftpe_fstat(c->engine, f->file), &info);
    if (code != SFTPE_FX_OK) return code;
    if ((info.fields & SFTPE_FIELD_SIZE) == 0)
      return Refuse(c, SFTPE_FX_OP_UNSUPPORTED, "the server did not tell the file's size");
    base = info.size;
  } else if (whence != SEEK_SET) {
    return Refuse(c, SFTPE_CLIENT_NOT_SENT, "whence is not SEEK_SET, SEEK_CUR or SEEK_END");
  }
  // Below 0, or past what an offset holds.
  if (offset < 0 ? base < 0ull - static_cast<unsigned long long>(offset)
                 : static_cast<unsigned long long>(offset) > ~0ull - base) {
    return Refuse(c, SFTPE_CLIENT_NOT_SENT, "a position outside the file's offsets");
  }
  f->position = base + static_cast<unsigned long long>(offset);
  if (position != nullptr) *position = f->position;
  return SFTPE_FX_OK;
}

int sftpe_client_fstat(sftpe_client_file* f, sftpe_stat_info* info) {
  if (const int refused = BeginFile(f)) return refused;
  return CallStat(f->client, sftpe_fstat(f->client->engine, f->file), info);
}

int sftpe_client_close_file(sftpe_client_file* f) {
  if (f == nullptr) return SFTPE_FX_OK;
  sftpe_client* c = f->client;
  if (c->in_callback > 0) {
    return Refuse(c, SFTPE_CLIENT_NOT_SENT, "a blocking call from inside a callback of its client");
  }
  int code = Begin(c);
  if (code == 0) code = Call(c, sftpe_close_file(c->engine, f->file));
  c->files.erase(std::find(c->files.begin(), c->files.end(), f));
  delete f;
  return code;
}

sftpe_engine* sftpe_client_engine(sftpe_client* client) {
  return client != nullptr ? client->engine : nullptr;
}

void sftpe_client_set_handler(sftpe_client* client, int (*handler)(void*, sftpe_event*),
                              void* user) {
  if (client == nullptr) return;
  client->handler = handler;
  client->handler_user = user;
}

int sftpe_client_fd(sftpe_client* client) { return client != nullptr ? client->fd : -1; }

int sftpe_client_wants_write(sftpe_client* client) {
  return client != nullptr && client->out_sent < client->out.size() ? 1 : 0;
}

int sftpe_client_step(sftpe_client* c, int timeout_ms) {
  if (c == nullptr || c->in_callback > 0) return SFTPE_CLIENT_NOT_SENT;
  // What the engine holds already (a block read ahead, a write behind) comes without input,
  // and then the step waits no longer.
  const unsigned long long before = c->events;
  if (!c->gone) sftpe_pump(c->engine);
  Step(c, c->events != before ? 0 : timeout_ms);
  if (!c->gone) sftpe_pump(c->engine);
  if (c->gone) return SFTPE_CLIENT_CONNECTION_LOST;
  return SFTPE_FX_OK;
}

}  // extern "C"
