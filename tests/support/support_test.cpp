#include <gtest/gtest.h>

#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"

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
