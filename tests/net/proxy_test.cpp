// Proxy selection from the environment; each case runs in its own process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/http_client.hpp"
#include "support/loopback_server.hpp"
#include "support/scoped_env.hpp"

namespace {

// Fixture: every test starts with no proxy variables set, a target server that answers /doc with
// "direct", and a forward proxy whose body names the request target it received.
class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both spellings of each variable are cleared so values inherited from the shell cannot route
    // requests before a test sets its own.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"})
      env_.unset(name);
    target_.http().Get("/doc", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("direct", "text/plain");
    });
    target_.start();
    // A forward proxy answers every request itself, naming the address it
    // was asked for.
    proxy_.http().Get(".*", [](const httplib::Request& req, httplib::Response& res) {
      // A request sent through a forward proxy carries the full URL as its target, so this body
      // equals "proxied " plus target_.url("/doc").
      res.set_content("proxied " + req.target, "text/plain");
    });
    proxy_.start();
  }

  std::string fetch(const std::string& url) {
    net::ClientOptions options;
    options.user_agent = "VellmoorTest/1.0";
    auto client = net::Client::build(options);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
    // void.
    EXPECT_TRUE(client);
    auto response = client->get(url);
    // Failures come back as text so a mismatch shows the client's error in the expectation
    // message.
    if (!response) return "error: " + response.error().to_string();
    return response->body;
  }

  test::ScopedEnv env_;
  test::LoopbackServer target_;
  test::LoopbackServer proxy_;
};

TEST_F(ProxyTest, UpperCaseHttpProxyIsHonoured) {
  env_.set("HTTP_PROXY", proxy_.url(""));
  EXPECT_EQ(fetch(target_.url("/doc")), "proxied " + target_.url("/doc"));
}

TEST_F(ProxyTest, LowerCaseWinsOverUpperCase) {
  // The upper-case variable names an address other than the proxy, so only the lower-case value
  // can give the proxied body.
  env_.set("HTTP_PROXY", "http://127.0.0.1:1");
  env_.set("http_proxy", proxy_.url(""));
  EXPECT_EQ(fetch(target_.url("/doc")), "proxied " + target_.url("/doc"));
}

TEST_F(ProxyTest, AllProxyIsTheFallback) {
  env_.set("ALL_PROXY", proxy_.url(""));
  EXPECT_EQ(fetch(target_.url("/doc")), "proxied " + target_.url("/doc"));
}

TEST_F(ProxyTest, NoProxyListGoesDirect) {
  env_.set("HTTP_PROXY", proxy_.url(""));
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    test::ScopedEnv scoped;
    scoped.set(name, "example.invalid,127.0.0.1");
    EXPECT_EQ(fetch(target_.url("/doc")), "direct") << name;
  }
  // Once the inner scope ends and the list is gone, the test expects the proxy to be used again.
  EXPECT_EQ(fetch(target_.url("/doc")), "proxied " + target_.url("/doc"));
}

TEST_F(ProxyTest, NoVariablesMeansDirect) { EXPECT_EQ(fetch(target_.url("/doc")), "direct"); }

TEST_F(ProxyTest, ChoosesTheVariableByScheme) {
  env_.set("HTTPS_PROXY", "http://secure-proxy:1");
  env_.set("HTTP_PROXY", "http://plain-proxy:2");
  EXPECT_EQ(net::proxy_from_env("https://127.0.0.1/x"), "http://secure-proxy:1");
  // The scheme is matched without regard to case.
  EXPECT_EQ(net::proxy_from_env("HTTP://127.0.0.1/x"), "http://plain-proxy:2");
  env_.unset("HTTPS_PROXY");
  // HTTPS does not fall back to HTTP_PROXY.
  EXPECT_EQ(net::proxy_from_env("https://127.0.0.1/x"), std::nullopt);
  env_.set("all_proxy", "socks5://any:3");
  EXPECT_EQ(net::proxy_from_env("https://127.0.0.1/x"), "socks5://any:3");
  env_.set("https_proxy", "");  // empty counts as unset
  EXPECT_EQ(net::proxy_from_env("https://127.0.0.1/x"), "socks5://any:3");
}

}  // namespace
