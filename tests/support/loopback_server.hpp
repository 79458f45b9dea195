// An HTTP or HTTPS server on 127.0.0.1 with a kernel-chosen port, running on
// its own thread for the lifetime of the object. Tests register handlers on
// `http()` before calling start().
#pragma once

#include <httplib.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace test {

struct TlsFiles {
  std::string cert_pem_path;
  std::string key_pem_path;
};

class LoopbackServer {
 public:
  // Plain HTTP; `threads` is the number of requests served at once.
  explicit LoopbackServer(int threads = 16);
  // HTTPS with the given certificate chain and key.
  LoopbackServer(const TlsFiles& tls, int threads = 16);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& http() { return *server_; }

  // Binds 127.0.0.1 on a free port and starts serving; returns the port.
  // Up to 1024 connections (or net.core.somaxconn) wait for the server to
  // accept them, so that a burst of clients is queued, not dropped, whatever
  // socket options the caller gave `http()`.
  int start();
  // Stops serving; later connections are refused.
  void stop();

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" + path (or "https://..." for a TLS server).
  std::string url(const std::string& path = "/") const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  bool tls_ = false;
};

// A port of 127.0.0.1 that refuses connections for the object's lifetime:
// bound to a socket that never listens, so that no other process can take
// it meanwhile.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" + path.
  std::string url(const std::string& path) const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A raw listener on 127.0.0.1 that accepts every connection, reads the
// request head and then, without a proper answer, ends the connection the
// way `how` says. It serves until the object goes away.
class HangUpServer {
 public:
  enum class How {
    Close,      // closes without a byte of answer
    Reset,      // resets the connection (RST) without a byte of answer
    ShortBody,  // sends a head announcing 1000 bytes, then 10 of them, then closes
  };
  explicit HangUpServer(How how);
  ~HangUpServer();
  HangUpServer(const HangUpServer&) = delete;
  HangUpServer& operator=(const HangUpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" + path.
  std::string url(const std::string& path) const;
  // Connections accepted so far.
  int connections() const { return connections_; }

 private:
  void serve();

  How how_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};  // a byte here ends serve()
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace test
