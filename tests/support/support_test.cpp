#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/loopback_server.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

TEST(LoopbackServer, ServesOnLoopback) {
  test::LoopbackServer server;
  server.http().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("hi", "text/plain");
  });
  server.start();
  httplib::Client client("127.0.0.1", server.port());
  auto res = client.Get("/hello");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "hi");
  EXPECT_EQ(server.url("/x"), "http://127.0.0.1:" + std::to_string(server.port()) + "/x");
}

// The most connections the kernel queues for this process's socket listening
// on `port` before the server accepts them (-1: no such socket). For a
// listening socket TCP_INFO reports that limit in tcpi_sacked.
int listen_backlog(int port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    int listening = 0;
    socklen_t size = sizeof listening;
    sockaddr_in addr{};
    socklen_t addr_size = sizeof addr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addr_size) != 0 || addr.sin_family != AF_INET ||
        ntohs(addr.sin_port) != port)
      continue;
    tcp_info info{};
    socklen_t info_size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &info_size) != 0) return -1;
    return static_cast<int>(info.tcpi_sacked);
  }
  return -1;
}

TEST(LoopbackServer, QueuesABurstOfConnections) {
  // A burst of clients connecting at once must all wait in the listen queue:
  // a connection the full queue drops is retried by the client's kernel only
  // a second or more later, again and again while the burst lasts, and
  // under load some give up. The kernel caps the queue at somaxconn. A
  // caller's own socket options, set on the server library, take the place
  // of the library's and must change none of that.
  int somaxconn = 4096;
  std::ifstream("/proc/sys/net/core/somaxconn") >> somaxconn;
  for (bool tls : {false, true}) {
    for (bool own_options : {false, true}) {
      SCOPED_TRACE(std::string(tls ? "HTTPS" : "HTTP") + (own_options ? ", the caller's socket options" : ""));
      test::TempDir dir;
      std::unique_ptr<test::LoopbackServer> server =
          tls ? std::make_unique<test::LoopbackServer>(test::make_test_ca(dir.path()).server)
              : std::make_unique<test::LoopbackServer>();
      int options_set = 0;
      if (own_options) {
        server->http().set_socket_options([&](int fd) {
          int yes = 1;
          ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
          ++options_set;
        });
      }
      try {
        server->start();
      } catch (const std::exception& e) {
        ADD_FAILURE() << "the server did not start: " << e.what();
        continue;
      }
      EXPECT_GE(listen_backlog(server->port()), std::min(1024, somaxconn));
      EXPECT_EQ(options_set, own_options ? 1 : 0);
    }
  }
}

TEST(ProcessMark, FindsWhatWasLeftRunning) {
  test::ProcessMark mark;
  test::TempDir dir;
  const std::string ready = (dir / "ready").string();
  const std::string hold = (dir / "hold").string();
  ASSERT_EQ(::mkfifo(ready.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
  // A shell that leaves a grandchild behind and ends. The grandchild gives
  // its pid through `ready`, then waits for a line of `hold` (its builtin `read`: nothing more runs).
  const int ready_fd = ::open(ready.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(ready_fd, 0);
  ASSERT_EQ(std::system(("sh -c 'echo $$ > \"$0\"; read line < \"$1\"' '" + ready + "' '" + hold + "' &").c_str()), 0);
  pollfd said{ready_fd, POLLIN, 0};
  ASSERT_EQ(::poll(&said, 1, 60'000), 1);
  char text[32] = {};
  ASSERT_GT(::read(ready_fd, text, sizeof text - 1), 0);
  ::close(ready_fd);
  const int pid = std::atoi(text);
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  ASSERT_GE(pidfd, 0);
  EXPECT_THAT(mark.still_running(), ElementsAre(StartsWith(std::to_string(pid) + " sh -c ")));
  EXPECT_THAT(test::unreaped_children(), IsEmpty());

  // Once it has ended it is no longer found.
  const int hold_fd = ::open(hold.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(hold_fd, 0);
  ::close(hold_fd);
  pollfd ended{pidfd, POLLIN, 0};
  ASSERT_EQ(::poll(&ended, 1, 60'000), 1);
  ::close(pidfd);
  EXPECT_THAT(mark.still_running(), IsEmpty());

  // A child is unreaped until it is waited for, running or ended.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  EXPECT_THAT(test::unreaped_children(), ElementsAre(std::to_string(child) + " support_tests"));
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_THAT(test::unreaped_children(), IsEmpty());
}

TEST(TempDir, RemovesItsContent) {
  std::filesystem::path kept;
  {
    test::TempDir dir;
    kept = dir.path();
    ASSERT_TRUE(test::write_file(dir / "a/b.txt", "x"));
    EXPECT_EQ(test::read_file(dir / "a/b.txt"), "x");
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

}  // namespace
