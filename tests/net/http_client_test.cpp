/*
 * Exercises net::Client against local test servers whose handlers run on their own threads: plain
 * and streamed GETs, downloads into a file, redirects, status and transport errors, the body size
 * limit, the stall timeout, get_all fan-out under a connection cap, and certificate trust.
 * Fixtures register handlers and then call start, and each test builds clients through
 * make_client, which applies one option change on top of a fixed user agent. Where a handler and a
 * test must act in a set order, they meet through a Gate or through a mutex and condition
 * variable. The last tests cover status lines, reason phrases and lossy UTF-8 decoding.
 */
#include "net/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "models/ui_error.hpp"
#include "net/root_certs.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A client whose options `tweak` adjusts.
net::Client make_client(const std::function<void(net::ClientOptions&)>& tweak = {}) {
  net::ClientOptions options;
  options.user_agent = "VellmoorTest/1.0";
  if (tweak) tweak(options);
  // build returns a result; a failure is thrown with its message, so the test stops there instead
  // of going on without a client.
  auto client = net::Client::build(std::move(options));
  if (!client) throw std::runtime_error(client.error().to_string());
  return std::move(*client);
}

// Lets server handlers wait until the test releases them.
class Gate {
 public:
  // The flag is set under the lock before notifying, so a waiter that has not yet started waiting
  // still sees it.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until opened or `limit` passed; true when opened.
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The predicate form rechecks open_ after every wakeup, so a spurious wakeup cannot end the
    // wait early, and when the limit passes it returns the flag as it stands.
    return cv_.wait_for(lock, limit, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Echoes two request headers back so a test can see what the client sent; a header that was
    // not sent comes back empty.
    server_.http().Get("/doc", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("agent=" + req.get_header_value("User-Agent") + " cache=" +
                          req.get_header_value("Cache-Control"),
                      "text/plain");
    });
    server_.http().Get("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/doc");
    });
    // A request with n = k redirects to n = k - 1, and n = 0 goes to /doc, so /hop?n=k takes k + 1
    // redirects: n = 2 takes three and n = 3 takes four.
    server_.http().Get("/hop", [](const httplib::Request& req, httplib::Response& res) {
      int left = std::stoi(req.get_param_value("n"));
      res.set_redirect(left == 0 ? "/doc" : "/hop?n=" + std::to_string(left - 1));
    });
    server_.http().Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("file:///etc/hostname");
    });
    server_.http().Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      // 204 and 304 responses carry no body, so none is set for them.
      if (res.status != 204 && res.status != 304) res.set_content("status body", "text/plain");
    });
    server_.http().Get("/big", [](const httplib::Request&, httplib::Response& res) {
      // 300,000 bytes, large enough to arrive in more than one piece when streamed.
      res.set_content(std::string(300'000, 'x'), "application/octet-stream");
    });
    server_.start();
  }

  test::LoopbackServer server_;
};

TEST_F(HttpClientTest, SendsUserAgentAndHeadersAndReadsTheBody) {
  // The option overrides make_client's own user agent, and the echoed body proves the new one was
  // sent.
  auto client = make_client([](auto& o) { o.user_agent = "VellmoorPlugins/0.5.0"; });
  std::vector<net::Header> headers{{"Cache-Control", "no-cache"}};
  auto response = client.get(server_.url("/doc"), headers);
  ASSERT_TRUE(response) << response.error().to_string();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "agent=VellmoorPlugins/0.5.0 cache=no-cache");
  EXPECT_EQ(response->url, server_.url("/doc"));

  // The same client serves a second request.
  auto again = client.get(server_.url("/doc"));
  ASSERT_TRUE(again);
  // Headers passed to one call do not carry over to the next.
  EXPECT_EQ(again->body, "agent=VellmoorPlugins/0.5.0 cache=");
}

TEST_F(HttpClientTest, FollowsRedirectsWithinBounds) {
  // With a limit of 3, three redirects are allowed and a fourth fails.
  auto client = make_client([](auto& o) { o.max_redirects = 3; });
  auto moved = client.get(server_.url("/moved"));
  ASSERT_TRUE(moved) << moved.error().to_string();
  EXPECT_EQ(moved->status, 200);
  // The response records the final address, not the one first asked for.
  EXPECT_EQ(moved->url, server_.url("/doc"));
  EXPECT_THAT(moved->body, StartsWith("agent="));

  EXPECT_TRUE(client.get(server_.url("/hop?n=2")));  // three redirects
  auto too_many = client.get(server_.url("/hop?n=3"));
  ASSERT_FALSE(too_many);
  EXPECT_THAT(too_many.error().to_string(), HasSubstr("too many redirects"));

  // A redirect to a file address is refused, and the message names that address.
  auto to_file = client.get(server_.url("/to-file"));
  ASSERT_FALSE(to_file);
  EXPECT_THAT(to_file.error().to_string(), HasSubstr("redirect to an unsupported address: file:///etc/hostname"));
}

TEST_F(HttpClientTest, ErrorStatusesNameStatusAndAddress) {
  auto client = make_client();
  struct Case {
    int status;
    std::string text;
  };
  // Statuses from 400 up fail, with the reason phrase after the number where one is known; 599 has
  // none, so only the number appears.
  for (const Case& c : std::vector<Case>{{404, "HTTP status 404 Not Found for url (" + server_.url("/status/404") + ")"},
                                         {400, "HTTP status 400 Bad Request for url (" + server_.url("/status/400") + ")"},
                                         {503, "HTTP status 503 Service Unavailable for url (" +
                                                   server_.url("/status/503") + ")"},
                                         {423, "HTTP status 423 Locked for url (" + server_.url("/status/423") + ")"},
                                         {599, "HTTP status 599 for url (" + server_.url("/status/599") + ")"}}) {
    auto response = client.get(server_.url("/status/" + std::to_string(c.status)));
    ASSERT_FALSE(response) << c.status;
    EXPECT_EQ(response.error().to_string(), c.text);
    EXPECT_EQ(response.error().http_status(), c.status);  // as data, not only in the text
  }
  // 2xx and 3xx statuses succeed; 304 and 399 here have no target to follow and come back as they
  // are.
  for (int ok : {200, 204, 299, 304, 399}) {
    auto response = client.get(server_.url("/status/" + std::to_string(ok)));
    ASSERT_TRUE(response) << ok << ": " << response.error().to_string();
    EXPECT_EQ(response->status, ok);
  }
  auto no_content = client.get(server_.url("/status/204"));
  // 204 arrives with an empty body rather than as an error.
  EXPECT_EQ(no_content->body, "");
}

TEST_F(HttpClientTest, TransportFailuresSayWhatKindTheyAre) {
  auto client = make_client();
  // A port whose connections are refused, as the connect error checked below shows.
  const test::RefusingPort closed;
  const std::string refused_url = closed.url("/x");
  auto refused = client.get(refused_url);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().to_string(), StartsWith("error sending request for url (" + refused_url +
                                                      "): error trying to connect: "));

  // 99999999 is beyond the largest port number, 65535, so the address is refused as invalid.
  auto bad = client.get("http://127.0.0.1:99999999/x");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().to_string(), HasSubstr("invalid URL"));

  // ftp is refused on its scheme.
  auto other_scheme = client.get("ftp://127.0.0.1/x");
  ASSERT_FALSE(other_scheme);
  EXPECT_THAT(other_scheme.error().to_string(), HasSubstr("unsupported URL scheme"));
  // Failures that never got an answer carry no HTTP status.
  for (const auto* failed : {&refused, &bad, &other_scheme}) EXPECT_EQ(failed->error().http_status(), std::nullopt);
}

TEST(HttpClientHangUp, ConnectionsEndedWithoutAnAnswerAreConnectionFailures) {
  using How = test::HangUpServer::How;
  struct Case {
    How how;
    std::string cause;
  };
  // Closing the connection early, resetting it and sending a body shorter than announced are each
  // connection errors; the close and the short body share one message.
  for (const Case& c : {Case{How::Close, "connection closed before message completed: "},
                        Case{How::Reset, "connection error: "},
                        Case{How::ShortBody, "connection closed before message completed: "}}) {
    test::HangUpServer server(c.how);
    const std::string url = server.url("/index.json");
    auto response = make_client().get(url);
    ASSERT_FALSE(response) << c.cause;
    EXPECT_THAT(response.error().to_string(), StartsWith("error sending request for url (" + url + "): " + c.cause));
    // The text must be one that UiError classifies as network trouble, so the page can tell the
    // user to check the connection.
    EXPECT_EQ(models::UiError::from_error("catalog", response.error()).code, "network_unavailable")
        << response.error().to_string();
    // Shows the client did reach the server, so the failure comes from the hang-up and not from
    // connecting.
    EXPECT_GE(server.connections(), 1);
  }
}

// Bodies of `n` bytes with an announced length (/sized/n) or sent in chunks
// without one (/unsized/n), and one that never ends (/endless: at most
// 256 MiB, so that a client without a limit still gets to the end).
class HttpClientBodyLimit : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.http().Get(R"(/sized/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoul(req.matches[1]), 's'), "application/octet-stream");
    });
    server_.http().Get(R"(/unsized/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const std::size_t size = std::stoul(req.matches[1]);
      // Sent in 300-byte pieces with no announced length: 1001 bytes go out as 300, 300, 300 and
      // 101.
      res.set_chunked_content_provider("application/octet-stream", [size](size_t offset, httplib::DataSink& sink) {
        if (offset >= size) {
          sink.done();
          return true;
        }
        const std::string piece(std::min<size_t>(300, size - offset), 'u');
        return sink.write(piece.data(), piece.size());
      });
    });
    server_.http().Get("/endless", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
        // 256u << 20 is 268,435,456 bytes, that is 4096 pieces of 65,536.
        if (offset >= (256u << 20)) {
          sink.done();
          return true;
        }
        const std::string piece(65536, 'e');
        // A failed write means the client stopped reading; returning false ends the provider, and
        // sent_ counts only the pieces the connection accepted.
        if (!sink.write(piece.data(), piece.size())) return false;
        sent_ += piece.size();
        return true;
      });
    });
    server_.http().Get("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/sized/1001");
    });
    server_.start();
  }

  // The exact message every over-limit failure must give, naming the requested address.
  std::string limit_text(const std::string& path) const {
    return "error reading response body for url (" + server_.url(path) +
           "): the response body exceeds the limit of 1000 bytes";
  }

  test::LoopbackServer server_;
  std::atomic<std::uint64_t> sent_{0};
  // Every test in this fixture uses the same 1000-byte limit.
  net::Client client_ = make_client([](auto& o) { o.max_body_bytes = 1000; });
};

TEST_F(HttpClientBodyLimit, BodiesUpToTheLimitArriveWhole) {
  // The limit is inclusive: exactly 1000 bytes arrive whole, announced or not, and an empty body
  // passes.
  for (const char* path : {"/sized/1000", "/unsized/1000", "/sized/0"}) {
    auto response = client_.get(server_.url(path));
    ASSERT_TRUE(response) << path << ": " << response.error().to_string();
    // Expects 0 bytes for /sized/0 and 1000 for the others.
    EXPECT_EQ(response->body.size(), std::string_view(path).ends_with("/0") ? 0u : 1000u) << path;
  }
}

TEST_F(HttpClientBodyLimit, ABodyPastTheLimitFailsNamingAddressAndLimit) {
  // An announced length, a chunked body and an endless body all fail with the same message and no
  // HTTP status. The bound checked after the loop, 64u << 20, is 67,108,864 bytes, a quarter of
  // the endless body.
  for (const char* path : {"/sized/1001", "/unsized/1001", "/endless"}) {
    auto response = client_.get(server_.url(path));
    ASSERT_FALSE(response) << path;
    EXPECT_EQ(response.error().to_string(), limit_text(path));
    EXPECT_EQ(response.error().http_status(), std::nullopt);
  }
  // The transfer stopped there: the server could send little more than
  // the connection holds, far from the whole endless body.
  EXPECT_LT(sent_.load(), 64u << 20);

  // A redirect leads to the body that counts; every request of a fan-out
  // has the limit of its own.
  auto moved = client_.get(server_.url("/moved"));
  ASSERT_FALSE(moved);
  // The error names the address after the redirect, where the oversized body came from.
  EXPECT_EQ(moved.error().to_string(), limit_text("/sized/1001"));
  // 999 bytes pass and 2000 fail, so each request is measured on its own.
  const std::vector<net::Request> requests{{server_.url("/sized/999"), {}}, {server_.url("/unsized/2000"), {}}};
  std::vector<std::string> outcomes(requests.size());
  // Outcomes are stored by index, so the order in which the callback runs does not matter here.
  client_.get_all(requests, [&](std::size_t i, base::Result<net::Response> outcome) {
    outcomes[i] = outcome ? std::to_string(outcome->body.size()) : outcome.error().to_string();
  });
  EXPECT_EQ(outcomes, (std::vector<std::string>{"999", limit_text("/unsized/2000")}));
}

TEST_F(HttpClientBodyLimit, StreamsStopAtTheLimit) {
  int starts = 0;
  std::uint64_t delivered = 0;
  net::StreamHandlers handlers;
  // Counts calls so the test can tell whether any data was handed over.
  handlers.on_start = [&](std::optional<std::uint64_t>) -> base::Status {
    ++starts;
    return {};
  };
  handlers.on_chunk = [&](std::string_view chunk) -> base::Status {
    delivered += chunk.size();
    return {};
  };
  // An announced length past the limit fails before anything is handed over.
  auto announced = client_.get_stream(server_.url("/sized/5000"), {}, handlers);
  // 5000 is past the limit, and the refusal comes from the announced length before on_start is
  // called.
  ASSERT_FALSE(announced);
  EXPECT_EQ(announced.error().to_string(), limit_text("/sized/5000"));
  EXPECT_EQ(starts, 0);
  EXPECT_EQ(delivered, 0u);

  // Without one, nothing past the limit is handed over.
  auto unannounced = client_.get_stream(server_.url("/endless"), {}, handlers);
  ASSERT_FALSE(unannounced);
  EXPECT_EQ(unannounced.error().to_string(), limit_text("/endless"));
  // Bytes up to the limit may be handed over before the overflow is found, but none past it.
  EXPECT_LE(delivered, 1000u);

  test::TempDir dir;
  auto to_file = client_.get_to_file(server_.url("/unsized/1001"), {}, dir / "body.bin");
  ASSERT_FALSE(to_file);
  EXPECT_EQ(to_file.error().to_string(), limit_text("/unsized/1001"));
  // The partial file stays on disk, holding no more than the limit.
  EXPECT_LE(std::filesystem::file_size(dir / "body.bin"), 1000u);
}

TEST(HttpClientTimeout, StalledServerTimesOut) {
  test::LoopbackServer server;
  Gate release;
  server.http().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    release.wait(std::chrono::minutes(3));  // longer than the default stall limit
    res.set_content("late", "text/plain");
  });
  server.start();
  // One second of silence must end the request.
  auto client = make_client([](auto& o) { o.stall_timeout = std::chrono::milliseconds(1000); });
  const auto began = std::chrono::steady_clock::now();
  auto response = client.get(server.url("/stall"));
  const auto took = std::chrono::steady_clock::now() - began;
  // Released after the request returns, so the handler thread finishes and the server can shut
  // down.
  release.open();
  ASSERT_FALSE(response);
  EXPECT_THAT(response.error().to_string(), HasSubstr("timed out"));
  // The second's limit, not the default minute, ended it (with room for a
  // busy machine).
  EXPECT_LT(took, std::chrono::seconds(45));
}

TEST_F(HttpClientTest, StreamsChunksWithTheAnnouncedLength) {
  auto client = make_client();
  std::optional<std::uint64_t> announced;
  int starts = 0;
  std::string collected;
  int chunks = 0;
  net::StreamHandlers handlers;
  // Records the announced length and counts calls, to show on_start runs exactly once.
  handlers.on_start = [&](std::optional<std::uint64_t> length) -> base::Status {
    ++starts;
    announced = length;
    return {};
  };
  handlers.on_chunk = [&](std::string_view chunk) -> base::Status {
    // No chunk may arrive before on_start has run.
    EXPECT_EQ(starts, 1);
    ++chunks;
    collected.append(chunk);
    return {};
  };
  auto status = client.get_stream(server_.url("/big"), {}, handlers);
  ASSERT_TRUE(status) << status.error().to_string();
  EXPECT_EQ(*status, 200);
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(announced, 300'000u);
  EXPECT_EQ(collected, std::string(300'000, 'x'));
  // More than one chunk shows the body was streamed rather than handed over whole.
  EXPECT_GT(chunks, 1);

  // A consumer's error stops the transfer and comes back unchanged.
  handlers.on_chunk = [](std::string_view) -> base::Status { return base::fail("disk full"); };
  auto stopped = client.get_stream(server_.url("/big"), {}, handlers);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().to_string(), "disk full");

  // An error status delivers nothing.
  starts = 0;
  auto missing = client.get_stream(server_.url("/status/404"), {}, handlers);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().to_string(), HasSubstr("404"));
  EXPECT_EQ(missing.error().http_status(), 404);
  EXPECT_EQ(starts, 0);

  // An empty body still starts the stream, once.
  auto empty = client.get_stream(server_.url("/status/204"), {}, handlers);
  // on_chunk still returns an error here, so success shows it is never called for an empty body.
  ASSERT_TRUE(empty);
  EXPECT_EQ(starts, 1);
}

TEST_F(HttpClientTest, DownloadsIntoAFileWithProgress) {
  test::TempDir dir;
  auto client = make_client();
  std::uint64_t last = 0;
  std::optional<std::uint64_t> total;
  // Progress reports the bytes received so far and the announced total; the count must never go
  // down.
  auto done = client.get_to_file(server_.url("/big"), {}, dir / "big.bin",
                                 [&](std::uint64_t received, std::optional<std::uint64_t> of) {
                                   EXPECT_GE(received, last);
                                   last = received;
                                   total = of;
                                 });
  ASSERT_TRUE(done) << done.error().to_string();
  // The last report covers the whole body.
  EXPECT_EQ(last, 300'000u);
  EXPECT_EQ(total, 300'000u);
  EXPECT_EQ(test::read_file(dir / "big.bin"), std::string(300'000, 'x'));

  // A folder at the file's path is reported.
  std::filesystem::create_directories(dir / "taken");
  // A directory already at the target path makes creating the file fail.
  auto blocked = client.get_to_file(server_.url("/big"), {}, dir / "taken");
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error().to_string(), HasSubstr("Failed to create"));
}

TEST(HttpClientFanOut, AllRequestsAreInFlightTogether) {
  // kCount items on the server, plus one refused request at index kCount.
  constexpr int kCount = 6;
  test::LoopbackServer server(kCount + 2);
  std::mutex mutex;
  std::condition_variable cv;
  int arrived = 0;
  // Starts at the last item; after the client reports item i the callback sets it to i - 1, so the
  // answers go 5, 4, 3, 2, 1, 0.
  int next = kCount - 1;  // the item the server answers next
  server.http().Get(R"(/item/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    const int n = std::stoi(req.matches[1]);
    bool all_in = false, in_turn = false;
    {
      std::unique_lock lock(mutex);
      ++arrived;
      cv.notify_all();
      // Nobody is answered before every request has arrived.
      all_in = cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived == kCount; });
      // Then the last item answers first, and each of the others only once
      // the client has reported the one before it: the order in which the
      // answers complete does not hang on how fast the client thread runs.
      in_turn = cv.wait_for(lock, std::chrono::seconds(10), [&] { return next == n; });
    }
    // Item 2 fails with 500 but still waits for its turn. "alone" or "out of turn" would mean a
    // wait timed out, because the requests were not in flight together or were reported late.
    if (n == 2) res.status = 500;
    else if (!all_in) res.set_content("alone", "text/plain");
    else res.set_content(in_turn ? "item " + std::to_string(n) : "out of turn", "text/plain");
  });
  server.start();

  auto client = make_client();
  const test::RefusingPort closed;
  std::vector<net::Request> requests;
  for (int i = 0; i < kCount; ++i) requests.push_back({server.url("/item/" + std::to_string(i)), {}});
  requests.push_back({closed.url("/gone"), {}});

  std::vector<std::size_t> order;
  std::vector<std::optional<base::Result<net::Response>>> outcomes(requests.size());
  // The callback runs as each request completes, recording the order and moving the server's turn
  // on.
  client.get_all(requests, [&](std::size_t index, base::Result<net::Response> outcome) {
    order.push_back(index);
    outcomes[index] = std::move(outcome);
    // The refused request is left out so it cannot move the turn.
    if (index < kCount) {
      std::lock_guard lock(mutex);
      next = static_cast<int>(index) - 1;
      cv.notify_all();
    }
  });

  ASSERT_EQ(order.size(), requests.size());
  // The refused one fails at once; each of the others is reported as it
  // completes (were they held back until all had finished, the server would
  // wait in vain for its turn).
  EXPECT_EQ(order.front(), requests.size() - 1);
  // After the refusal, the items come back in the turn order the server enforces.
  EXPECT_EQ(std::vector<std::size_t>(order.begin() + 1, order.end()), (std::vector<std::size_t>{5, 4, 3, 2, 1, 0}));
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(outcomes[i].has_value());
    if (i == 2) {
      ASSERT_FALSE(*outcomes[i]);
      EXPECT_THAT(outcomes[i]->error().to_string(), HasSubstr("HTTP status 500"));
    } else {
      ASSERT_TRUE(*outcomes[i]) << outcomes[i]->error().to_string();
      EXPECT_EQ((*outcomes[i])->body, "item " + std::to_string(i));
    }
  }
  // The last slot holds the refused request's connect error.
  EXPECT_THAT(outcomes.back()->error().to_string(), HasSubstr("error trying to connect"));
}

TEST(HttpClientFanOut, ConnectionCapQueuesTheRest) {
  test::LoopbackServer server(8);
  std::atomic<int> current{0}, peak{0};
  // Counts the handlers running at once and keeps the highest count seen in peak.
  server.http().Get(R"(/slow/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    const int now = ++current;
    int seen = peak.load();
    // compare_exchange_weak reloads seen when it fails, so the loop ends once peak holds now, or
    // holds a larger value stored by another thread.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    // The pause makes requests overlap whenever the client lets more than two run.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    --current;
    res.set_content(req.matches[1], "text/plain");
  });
  server.start();
  auto client = make_client([](auto& o) { o.max_connections = 2; });
  std::vector<net::Request> requests;
  for (int i = 0; i < 8; ++i) requests.push_back({server.url("/slow/" + std::to_string(i)), {}});
  int ok = 0;
  client.get_all(requests, [&](std::size_t index, base::Result<net::Response> outcome) {
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_EQ(outcome->body, std::to_string(index));
    ++ok;
  });
  EXPECT_EQ(ok, 8);
  // With max_connections at 2, no more than two requests reach the server at once, and the other
  // six wait instead of failing.
  EXPECT_LE(peak.load(), 2);
}

TEST(HttpClientTls, TrustsOnlyTheConfiguredRoots) {
  test::TempDir dir;
  const test::TestCa ca = test::make_test_ca(dir.path());
  test::LoopbackServer server(ca.server);
  server.http().Get("/secure", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secret", "text/plain");
  });
  server.start();
  const std::string url = server.url("/secure");
  ASSERT_THAT(url, StartsWith("https://127.0.0.1:"));

  // The server's certificate comes from a CA made for this test, so the default client refuses it
  // while connecting.
  auto refused = make_client().get(url);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().to_string(), HasSubstr("error trying to connect"));

  // The system store does not hold the test CA either.
  auto system = make_client([](auto& o) { o.trust = net::TrustSource::SystemStore; }).get(url);
  ASSERT_FALSE(system);
  EXPECT_THAT(system.error().to_string(), HasSubstr("error trying to connect"));

  // Adding the test CA's PEM as an extra root makes either trust source accept the server.
  for (net::TrustSource source : {net::TrustSource::BuiltInRoots, net::TrustSource::SystemStore}) {
    auto accepted = make_client([&](auto& o) {
                      o.trust = source;
                      o.extra_roots_pem = ca.ca_pem;
                    }).get(url);
    ASSERT_TRUE(accepted) << accepted.error().to_string();
    EXPECT_EQ(accepted->body, "secret");
  }

  // A plain address that redirects to the secure one is verified on the
  // secure hop.
  test::LoopbackServer plain;
  plain.http().Get("/go", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(url); });
  plain.start();
  {
    // Trust applies on the secure hop reached by the redirect: the client without the extra root
    // fails there, after the plain address answered.
    auto trusting = make_client([&](auto& o) { o.extra_roots_pem = ca.ca_pem; });
    auto redirected = trusting.get(plain.url("/go"));
    ASSERT_TRUE(redirected) << redirected.error().to_string();
    EXPECT_EQ(redirected->url, url);
    auto strict = make_client().get(plain.url("/go"));
    ASSERT_FALSE(strict);
    EXPECT_THAT(strict.error().to_string(), HasSubstr("error trying to connect"));
  }
}

TEST(HttpClientTls, EachTrustSettingKeepsItsOwnRootsAcrossClientsAndThreads) {
  test::TempDir dir_a, dir_b;
  const test::TestCa a = test::make_test_ca(dir_a.path());
  const test::TestCa b = test::make_test_ca(dir_b.path());
  test::LoopbackServer server_a(a.server), server_b(b.server);
  server_a.http().Get("/who", [](const httplib::Request&, httplib::Response& res) { res.set_content("a", "text/plain"); });
  server_b.http().Get("/who", [](const httplib::Request&, httplib::Response& res) { res.set_content("b", "text/plain"); });
  server_a.start();
  server_b.start();

  struct Case {
    net::TrustSource source;
    const test::TestCa* extra;
    std::string answered;  // the servers whose certificates this client accepts
  };
  // Each server answers only the clients whose extra root is its own CA; with no extra root,
  // neither answers.
  const Case cases[] = {
      {net::TrustSource::BuiltInRoots, &a, "a"},     {net::TrustSource::SystemStore, &b, "b"},
      {net::TrustSource::BuiltInRoots, nullptr, ""}, {net::TrustSource::SystemStore, &a, "a"},
      {net::TrustSource::BuiltInRoots, &b, "b"},     {net::TrustSource::SystemStore, nullptr, ""},
  };
  // Clients of every setting, built and used at the same time, twice over.
  std::vector<std::string> answered(2 * std::size(cases));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < answered.size(); ++i) {
    // Each thread builds its own client, so clients with different roots are created and used at
    // the same time.
    threads.emplace_back([&, i] {
      const Case& c = cases[i % std::size(cases)];
      auto client = make_client([&](auto& o) {
        o.trust = c.source;
        if (c.extra) o.extra_roots_pem = c.extra->ca_pem;
      });
      // Each server is asked twice and only the second answer is recorded, so a server counts only
      // if the repeated request also succeeds, in the order a then b.
      for (const auto* server : {&server_a, &server_b})
        for (int round = 0; round < 2; ++round)
          if (auto response = client.get(server->url("/who")); response && round == 1) answered[i] += response->body;
    });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t i = 0; i < answered.size(); ++i) EXPECT_EQ(answered[i], cases[i % std::size(cases)].answered) << i;
}

TEST(BuiltInRoots, HoldTheMozillaList) {
  // Counts the PEM begin markers in the built-in bundle; the count must equal the one the library
  // reports and be above 100.
  const std::string_view pem = net::builtin_root_certificates();
  std::size_t begins = 0;
  for (std::size_t at = pem.find("-----BEGIN CERTIFICATE-----"); at != std::string_view::npos;
       at = pem.find("-----BEGIN CERTIFICATE-----", at + 1))
    ++begins;
  EXPECT_EQ(begins, net::builtin_root_certificate_count());
  EXPECT_GT(begins, 100u);
}

TEST(StatusLine, NamesTheStandardReasonPhraseWhereThereIsOne) {
  // Known codes get their phrase after the number; 299, 306, 599 and 0 have none and give the
  // number alone.
  const std::pair<long, const char*> cases[] = {
      {100, "100 Continue"}, {103, "103 Early Hints"},  {200, "200 OK"},
      {226, "226 IM Used"},  {308, "308 Permanent Redirect"}, {404, "404 Not Found"},
      {418, "418 I'm a teapot"}, {424, "424 Failed Dependency"}, {510, "510 Not Extended"},
      {299, "299"},          {306, "306"},              {599, "599"},
      {0, "0"},
  };
  for (const auto& [status, line] : cases) EXPECT_EQ(net::status_line(status), line);
  EXPECT_EQ(net::reason_phrase(503), "Service Unavailable");
  // An unknown code gives an empty phrase.
  EXPECT_EQ(net::reason_phrase(999), "");
}

TEST(DecodeUtf8Lossy, ReplacesEachMaximalInvalidSequence) {
  struct Case {
    std::string in;
    std::string out;
  };
  // R is the UTF-8 form of the replacement character U+FFFD.
  const std::string R = "\xEF\xBF\xBD";
  // A valid start cut short becomes a single replacement, while each byte that cannot begin or
  // continue a valid sequence is replaced on its own.
  for (const Case& c : std::vector<Case>{
           {"plain", "plain"},
           {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
           {"a\xFF" "b", "a" + R + "b"},
           {"\xC3", R},                              // truncated at the end
           {"\xE2\x82" "x", R + "x"},                // incomplete three-byte sequence
           {"\xF0\x9F\x98", R},                      // incomplete four-byte sequence
           {"\xC0\xAF", R + R},                      // overlong lead byte
           {"\xED\xA0\x80", R + R + R},              // surrogate
           {"\xF4\x90\x80\x80", R + R + R + R},      // above U+10FFFF
           {"\x80\x80", R + R},                      // lone continuation bytes
       }) {
    EXPECT_EQ(net::decode_utf8_lossy(c.in), c.out) << c.in;
  }
}

}  // namespace
