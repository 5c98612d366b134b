// A TCP proxy on 127.0.0.1 that cuts connections: the i-th connection it takes is reset once
// CUT_i bytes have crossed it (both ways counted); connections past the cuts given pass
// whole. It forwards to TARGET_PORT on 127.0.0.1, writes the port it listens on to PORT_FILE,
// and runs until it is killed; the bytes that crossed each connection, once it has ended, are
// added to PORT_FILE.log, a line each.
//   sftpx_cutting_proxy PORT_FILE TARGET_PORT [CUT...]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Closes with a reset, as a connection that breaks does.
void Reset(int fd) {
  const linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

// Adds the bytes that crossed a connection to the file log, a line each.
void Log(const char* log, unsigned long long crossed) {
  if (FILE* f = std::fopen(log, "a")) {
    std::fprintf(f, "%llu\n", crossed);
    std::fclose(f);
  }
}

void Forward(int client, int server, unsigned long long cut, const char* log) {
  pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
  unsigned long long crossed = 0;
  std::vector<char> buffer(65536);
  for (;;) {
    if (poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      size_t want = buffer.size();
      if (cut != 0 && cut - crossed < want) want = static_cast<size_t>(cut - crossed);
      const ssize_t n = read(fds[i].fd, buffer.data(), want);
      if (n <= 0) {
        close(client);
        close(server);
        return Log(log, crossed);
      }
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = write(fds[1 - i].fd, buffer.data() + done, static_cast<size_t>(n - done));
        if (w <= 0) return Log(log, crossed);
        done += w;
      }
      crossed += static_cast<unsigned long long>(n);
      if (cut != 0 && crossed >= cut) {
        Reset(client);
        Reset(server);
        return Log(log, crossed);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  signal(SIGCHLD, SIG_IGN);  // no zombies
  signal(SIGPIPE, SIG_IGN);
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 16) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
    return 1;
  const std::string temp = std::string(argv[1]) + ".new";
  if (FILE* f = std::fopen(temp.c_str(), "w")) {
    std::fprintf(f, "%u\n", ntohs(addr.sin_port));
    std::fclose(f);
    std::rename(temp.c_str(), argv[1]);  // whole when it appears
  }
  const unsigned short target = static_cast<unsigned short>(std::atoi(argv[2]));
  const std::string log = std::string(argv[1]) + ".log";
  for (int index = 0;; ++index) {
    const int client = accept(listener, nullptr, nullptr);
    if (client < 0) continue;
    const unsigned long long cut = 3 + index < argc ? std::strtoull(argv[3 + index], nullptr, 10) : 0;
    if (fork() == 0) {
      close(listener);
      const int server = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(target);
      if (connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) _exit(1);
      Forward(client, server, cut, log.c_str());
      _exit(0);
    }
    close(client);
  }
}
