// The delay line between a pipe pair (ssh's side) and a TCP server of the test's own: bytes
// arrive whole and in order both ways, each end is passed on, and it ends when either side
// goes away. No timing is asserted: the delay itself is the benchmark's business.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes Pattern(std::size_t n, unsigned seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>((i * seed + i / 4099) % 251);
  return b;
}

bool WriteAll(int fd, const Bytes& b) {
  for (std::size_t at = 0; at < b.size();) {
    const ssize_t n = write(fd, b.data() + at, b.size() - at);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

Bytes ReadToEnd(int fd) {
  Bytes all;
  unsigned char buf[65536];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) all.insert(all.end(), buf, buf + n);
  return all;
}

// A delay line started against a listening socket of the test, and the connection it made.
struct Line {
  int to_line = -1;    // its standard input
  int from_line = -1;  // its standard output
  int server = -1;     // the accepted connection
  pid_t pid = -1;

  explicit Line(const char* delay_ms) {
    signal(SIGPIPE, SIG_IGN);
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(listener, 1), 0);
    EXPECT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string port = std::to_string(ntohs(addr.sin_port));
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    pid = fork();
    if (pid == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      for (int fd : {in[0], in[1], out[0], out[1], listener}) close(fd);
      execl(DELAYLINE_PATH, "delayline", delay_ms, "127.0.0.1", port.c_str(), nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_line = in[1];
    from_line = out[0];
    server = accept(listener, nullptr, nullptr);
    close(listener);
  }
  ~Line() {
    for (int fd : {to_line, from_line, server})
      if (fd >= 0) close(fd);
    if (pid > 0) kill(pid, SIGKILL), waitpid(pid, nullptr, 0);
  }
  int Wait() {
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST(DelayLine, CarriesBothWaysWholeAndPassesOnEachEnd) {
  for (const char* delay : {"0", "5"}) {
    SCOPED_TRACE(delay);
    Line line(delay);
    ASSERT_GE(line.server, 0);
    const Bytes up = Pattern(3 << 20, 31), down = Pattern((5 << 20) + 7, 17);
    Bytes got_up, got_down;
    std::thread send_up([&] {
      EXPECT_TRUE(WriteAll(line.to_line, up));
      close(line.to_line);
      line.to_line = -1;
    });
    std::thread send_down([&] {
      EXPECT_TRUE(WriteAll(line.server, down));
      shutdown(line.server, SHUT_WR);
    });
    std::thread read_up([&] { got_up = ReadToEnd(line.server); });  // ends at the passed-on EOF
    got_down = ReadToEnd(line.from_line);
    for (std::thread* t : {&send_up, &send_down, &read_up}) t->join();
    EXPECT_TRUE(got_up == up) << got_up.size();
    EXPECT_TRUE(got_down == down) << got_down.size();
    EXPECT_EQ(line.Wait(), 0);
  }
}

TEST(DelayLine, EndsWhenTheServerGoesAwayWhileTheClientStillSends) {
  Line line("2");
  ASSERT_GE(line.server, 0);
  close(line.server);
  line.server = -1;
  EXPECT_TRUE(ReadToEnd(line.from_line).empty());
  // Its standard input stays open: writes fail only once the line has given up and exited.
  const Bytes chunk = Pattern(1 << 20, 7);
  while (WriteAll(line.to_line, chunk)) {
  }
  EXPECT_EQ(line.Wait(), 0);
}

}  // namespace
