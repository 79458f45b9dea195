#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace {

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
  // under load some give up. The kernel caps the queue at somaxconn.
  int somaxconn = 4096;
  std::ifstream("/proc/sys/net/core/somaxconn") >> somaxconn;
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "HTTPS" : "HTTP");
    test::TempDir dir;
    std::unique_ptr<test::LoopbackServer> server =
        tls ? std::make_unique<test::LoopbackServer>(test::make_test_ca(dir.path()).server)
            : std::make_unique<test::LoopbackServer>();
    server->start();
    EXPECT_GE(listen_backlog(server->port()), std::min(1024, somaxconn));
  }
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
