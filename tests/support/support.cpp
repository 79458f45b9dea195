/*
 * Implements the test helpers that the support headers declare: scratch directories and file
 * helpers, scoped environment changes, child processes run without a home or started together,
 * scans of /proc for marked or unreaped processes, capture of fd 2 through a pipe, and three kinds
 * of loopback server. Each holder takes its resource in the constructor and gives it back in the
 * destructor. The threaded ones (StderrPipe, LoopbackServer, HangUpServer) join their thread
 * before closing the descriptors it reads. Children end with _exit, which skips atexit handlers
 * and stdio flushing, so the parent's buffered output is not written twice. Set-up failures throw
 * std::runtime_error; failed children or calls answer -1 or false.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/homeless.hpp"
#include "support/loopback_server.hpp"
#include "support/processes.hpp"
#include "support/scoped_env.hpp"
#include "support/special_files.hpp"
#include "support/stderr_capture.hpp"
#include "support/temp_dir.hpp"

namespace test {

// mkdtemp replaces the six trailing X characters in place, so the string's own buffer is passed.
// On success that buffer holds the new directory's name, and the directory has mode 0700.
TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vlr-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // Errors go into `ec` and are never thrown, because a destructor that throws during unwinding
  // would terminate the test run.
  std::error_code ec;
  // Folders made read-only by a test must not keep their content alive.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Owner rights are added to each real directory before increment() descends into it, so its
    // content can still be listed and then removed. Links are skipped so that no directory outside
    // the tree gets its mode changed. skip_permission_denied keeps an unreadable entry from ending
    // the walk.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

// A failure to create missing parent directories is not reported by itself: it shows up as the
// open failing, so the answer is false. An existing file is truncated, and the answer covers both
// the open and the write.
bool write_file(const std::filesystem::path& path, std::string_view content) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return static_cast<bool>(out);
}

std::string read_file(const std::filesystem::path& path) {
  // Bytes come back unchanged, with no newline translation. A file that cannot be opened reads as
  // empty, the same as an empty file.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  // Only the permission, set-id and sticky bits are kept. lstat does not follow a link, so a
  // link's own mode is answered. A failed lstat answers 07777, all twelve bits set.
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  // Only bare names are kept, without "." or "..", and they are sorted so that tests can compare
  // them with a fixed list. The iterator throws when `dir` cannot be opened.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool returns_before_a_writer_comes(const std::filesystem::path& fifo, const std::function<void()>& call,
                                   std::chrono::seconds limit) {
  std::promise<void> done;
  std::future<void> returned = done.get_future();
  // `call` runs on its own thread so that this thread can stop waiting at `limit`. The thread is
  // always joined before returning, so the captures by reference never outlive this frame. That
  // join is also why the FIFO is opened when time runs out: otherwise join would wait forever on
  // the blocked call.
  std::thread caller([&] {
    call();
    done.set_value();
  });
  const bool in_time = returned.wait_for(limit) == std::future_status::ready;
  if (!in_time) {
    // A reader waits, so this open does not; closing it ends the reader's wait.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  }
  caller.join();
  return in_time;
}

std::string store_temp_name(std::string_view store_name, long pid) {
  // The counter and random parts are fixed, so the same store name and pid always give the same
  // name. For example, "a.json" with pid 7 gives ".a.json.tmp-7-0-12345".
  return "." + std::string(store_name) + ".tmp-" + std::to_string(pid) + "-0-12345";
}

bool set_file_age(const std::filesystem::path& path, std::chrono::system_clock::duration age) {
  // The target time is now minus `age`. It is floored to whole seconds so that tv_nsec stays
  // between 0 and 999999999 even before the epoch: -3499.75 s becomes tv_sec -3500 and tv_nsec
  // 250000000.
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch() - age;
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const timespec at{static_cast<time_t>(seconds.count()),
                    static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count())};
  // Access and modification times get the same value. AT_SYMLINK_NOFOLLOW sets a link's own times,
  // not its target's.
  const timespec times[2] = {at, at};
  return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

ScopedEnv::~ScopedEnv() {
  // Values are restored in reverse order of the calls, so the value saved by a name's first call,
  // the one from before this object, is applied last. Example: HOME is /h, then set(HOME, a) and
  // set(HOME, b) save /h and a; restoring a, then /h, leaves /h.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
    else ::unsetenv(it->first.c_str());
  }
}

void ScopedEnv::remember(const std::string& name) {
  const char* old = std::getenv(name.c_str());
  // The value is copied at once, because the next setenv may invalidate getenv's pointer. A
  // missing variable is saved as nullopt, so restoring unsets it instead of setting it to empty.
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}

ScopedEnv& ScopedEnv::set(const std::string& name, const std::string& value) {
  // The value is saved before the change, so the saved value is the one in force before it.
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
  return *this;
}

ScopedEnv& ScopedEnv::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
  return *this;
}

// Tests the effective user id, the one that setresuid checks for the right to take any id.
bool can_run_without_home() { return ::geteuid() == 0; }

int run_without_home(const std::function<int()>& body, const std::filesystem::path& stderr_file) {
  // The first id from 54321 upward that has no user database entry. The search runs in the parent,
  // before fork.
  uid_t unused = 54321;
  while (::getpwuid(unused)) ++unused;
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    // Child only. The redirect and the unsetenv calls come before setresuid, while the child still
    // has root's rights to open `stderr_file`. Any set-up failure ends the child with 3.
    if (!stderr_file.empty()) {
      const int fd = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      if (fd < 0 || ::dup2(fd, 2) < 0) ::_exit(3);
    }
    ::unsetenv("HOME");
    ::unsetenv("XDG_DATA_HOME");
    // Sets the real, effective and saved ids together, so the child cannot return to root
    // afterwards.
    if (::setresuid(unused, unused, unused) != 0) ::_exit(3);
    ::_exit(body());
  }
  int status = 0;
  // A child killed by a signal answers -1, as does a failed wait. Otherwise only the low 8 bits of
  // body's answer come back, so 256 reads as 0.
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::vector<int> run_in_processes(int count, const std::function<int(int)>& body) {
  // Start signal: each child blocks reading this pipe and closes its own write end. The parent
  // closes its ends only after every fork. The last write end then goes away for all children at
  // once, each read answers 0 and they begin together. Nothing is ever written.
  int start[2];
  // Without a pipe, no child is started and every slot answers -1.
  if (::pipe2(start, O_CLOEXEC) != 0) return std::vector<int>(static_cast<std::size_t>(count), -1);
  std::vector<pid_t> children;
  for (int i = 0; i < count; ++i) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(start[1]);
      char byte;
      // The read is retried only when a signal interrupts it.
      while (::read(start[0], &byte, 1) < 0 && errno == EINTR) {
      }  // the end of the pipe is the starting signal
      ::_exit(body(i));
    }
    // A failed fork (-1) keeps its slot, so codes stay in index order; the wait loop answers -1
    // for it.
    children.push_back(child);
  }
  ::close(start[0]);
  ::close(start[1]);
  std::vector<int> codes;
  for (pid_t child : children) {
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) codes.push_back(-1);
    else codes.push_back(WEXITSTATUS(status));
  }
  return codes;
}

namespace {
constexpr const char* kProcessMark = "VLR_TEST_PROCESS_MARK";

// The whole of a /proc file (empty when it cannot be read).
std::string read_proc_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // /proc files are read to end of stream instead of by the size stat reports, which for most of
  // them is 0.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
}  // namespace

ProcessMark::ProcessMark() {
  static std::atomic<int> made{0};
  // The value combines this pid, a count of marks made in this process and the steady clock. Two
  // marks in one process therefore differ, for example "812-1-5000" and "812-2-5007".
  value_ = std::to_string(::getpid()) + "-" + std::to_string(++made) + "-" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  env_.set(kProcessMark, value_);
}

std::vector<std::string> ProcessMark::still_running() const {
  const std::string entry = std::string(kProcessMark) + "=" + value_;
  const std::string self = std::to_string(::getpid());
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = proc.path().filename().string();
    // Entries that are not numbers are not processes. This process carries the mark it set itself,
    // so it is left out.
    if (pid == self || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // NUL-separated NAME=VALUE entries; a process that has ended (a zombie)
    // or that belongs to another account shows none.
    const std::string environ = read_proc_file(proc.path() / "environ");
    bool marked = false;
    // Each entry runs from `at` to the next NUL, or to the end. Only an exact match of NAME=VALUE
    // counts, so a longer value that starts with this one does not match.
    for (std::size_t at = 0; at < environ.size() && !marked;) {
      std::size_t end = environ.find('\0', at);
      if (end == std::string::npos) end = environ.size();
      marked = environ.compare(at, end - at, entry) == 0;
      at = end + 1;
    }
    if (!marked) continue;
    std::string command = read_proc_file(proc.path() / "cmdline");
    // Arguments are NUL-separated. They become spaces, and the trailing space left by the final
    // NUL is dropped.
    std::replace(command.begin(), command.end(), '\0', ' ');
    while (!command.empty() && command.back() == ' ') command.pop_back();
    found.push_back(pid + " " + command);
  }
  return found;
}

std::vector<std::string> unreaped_children() {
  std::vector<std::string> found;
  std::error_code ec;
  // Each thread's children file lists the pids that this thread started, so walking every task
  // covers children forked from any thread. A child stays listed until it is reaped, so ended ones
  // appear too.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::istringstream children(read_proc_file(task.path() / "children"));
    std::string pid;
    while (children >> pid) {
      // "PID (COMMAND) STATE ...": the command and state say what it is.
      const std::string stat = read_proc_file("/proc/" + pid + "/stat");
      // The command lies between the first "(" and the last ")", since it may contain parentheses
      // itself. When the stat file cannot be read, the command shows as "?".
      const std::size_t open = stat.find('(');
      const std::size_t close = stat.rfind(')');
      found.push_back(pid + " " +
                      (open != std::string::npos && close != std::string::npos && close > open
                           ? stat.substr(open + 1, close - open - 1)
                           : std::string("?")));
    }
  }
  return found;
}

StderrPipe::StderrPipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // The order matters. Earlier buffered output goes to the old fd 2 first. The old fd 2 is saved
  // at 3 or above, so it cannot land on a standard descriptor. Closing ends[1] after dup2 leaves
  // fd 2 as this process's only write end.
  std::fflush(stderr);
  saved_ = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  ::dup2(ends[1], 2);
  ::close(ends[1]);
  read_end_ = ends[0];
  // Drains until read answers 0, which happens only when every write end is closed. Draining all
  // the time keeps the pipe from filling, so writers never block. caught_ is read only after join,
  // so no lock is needed.
  reader_ = std::thread([this] {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(read_end_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      caught_.append(buf, static_cast<std::size_t>(n));
    }
  });
}

StderrPipe::~StderrPipe() {
  // Once finish() has joined the reader, joinable() is false, so finish() does not run twice.
  if (reader_.joinable()) finish();
}

std::string StderrPipe::finish() {
  // Flushing here sends buffered stdio bytes into the pipe before fd 2 is swapped back. A forked
  // child that still holds the pipe as its fd 2 keeps the write end open and delays the join.
  std::fflush(stderr);
  ::dup2(saved_, 2);  // closes the pipe's last write end: the reader sees its end
  ::close(saved_);
  reader_.join();
  ::close(read_end_);
  // Moving leaves caught_ empty, and the reader is already joined, so finish() can be called only
  // once.
  return std::move(caught_);
}

namespace {
void use_thread_pool(httplib::Server& server, int threads) {
  // The count is captured by value, because the library calls this later to build the workers that
  // serve requests at once.
  server.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
}

// How many connections wait in the kernel for the server to accept them
// (the kernel caps it at net.core.somaxconn). cpp-httplib listens with a
// queue of 5: a burst of clients connecting at once overflows it, and every
// connection the kernel drops is retried by the client a second or more
// later, then ever later, until some clients give up.
constexpr int kListenBacklog = 1024;

// A TCP socket bound to a port of 127.0.0.1 that the kernel chooses,
// listening when `listen` says so; its port goes to `port`. Throws `failure`
// when it cannot be bound (or made to listen).
int loopback_socket(bool listen, int& port, const char* failure) {
  // Port 0 in the zeroed address lets the kernel choose a free port at bind. getsockname reads the
  // chosen port back. On failure the socket is closed before the throw.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || (listen && ::listen(fd, 64) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error(failure);
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// The socket of this process that listens on 127.0.0.1:`port` (-1: none).
// The server library keeps its socket to itself; the kernel chose the port
// for it alone.
int listening_socket(int port) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int fd = std::stoi(name);
    int listening = 0;
    socklen_t size = sizeof listening;
    sockaddr_in addr{};
    socklen_t addr_size = sizeof addr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addr_size) == 0 && addr.sin_family == AF_INET &&
        addr.sin_addr.s_addr == htonl(INADDR_LOOPBACK) && ntohs(addr.sin_port) == port)
      return fd;
  }
  return -1;
}
}  // namespace

LoopbackServer::LoopbackServer(int threads) : server_(std::make_unique<httplib::Server>()) {
  use_thread_pool(*server_, threads);
}

LoopbackServer::LoopbackServer(const TlsFiles& tls, int threads)
    : server_(std::make_unique<httplib::SSLServer>(tls.cert_pem_path.c_str(), tls.key_pem_path.c_str())),
      tls_(true) {
  // An SSLServer that cannot load its certificate or key reports it through is_valid(), which is
  // checked before anything else uses the server.
  if (!server_->is_valid()) throw std::runtime_error("TLS server could not load its certificate");
  use_thread_pool(*server_, threads);
}

LoopbackServer::~LoopbackServer() { stop(); }

int LoopbackServer::start() {
  // The order matters: binding makes the library create and listen on its socket, the queue is
  // then enlarged on that socket, and only then does the thread run the accept loop. The loop
  // below makes start() answer only once the library reports it is running.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("could not bind 127.0.0.1");
  // Listening again on a listening socket sets its queue anew. The socket is
  // found by its port, so that socket options a caller gives the server
  // library (which take the place of the library's own) change nothing here.
  const int listen_fd = listening_socket(port_);
  if (listen_fd < 0 || ::listen(listen_fd, kListenBacklog) != 0)
    throw std::runtime_error("could not listen on 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port_;
}

void LoopbackServer::stop() {
  // Does nothing when start() was never called or stop() has already run, which lets the
  // destructor call it without a check.
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

RefusingPort::RefusingPort() { fd_ = loopback_socket(/*listen=*/false, port_, "could not bind 127.0.0.1"); }

RefusingPort::~RefusingPort() { ::close(fd_); }

std::string RefusingPort::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// The wake pipe exists before the thread starts, since serve() polls it. If the pipe fails, the
// socket is closed here, because a throwing constructor runs no destructor.
HangUpServer::HangUpServer(How how) : how_(how) {
  fd_ = loopback_socket(/*listen=*/true, port_, "could not listen on 127.0.0.1");
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    ::close(fd_);
    throw std::runtime_error("could not listen on 127.0.0.1");
  }
  thread_ = std::thread([this] { serve(); });
}

HangUpServer::~HangUpServer() {
  const char stop = 's';
  // One byte makes serve() return at its next poll. The thread is joined before the descriptors it
  // polls are closed. A connection being handled finishes first, which may take up to 5 s per read
  // wait.
  [[maybe_unused]] ssize_t written = ::write(wake_[1], &stop, 1);
  thread_.join();
  ::close(fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string HangUpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// Handles connections one at a time on this thread. The wake pipe is checked before accept, so a
// stop byte ends serving even when a connection is waiting. A poll that a signal interrupts simply
// polls again.
void HangUpServer::serve() {
  for (;;) {
    pollfd waits[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) continue;
    if (waits[1].revents) return;
    const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    ++connections_;
    // The request head, so that the client is waiting for the answer.
    std::string head;
    char buf[4096];
    // Reads until the blank line that ends the head, until 5 s pass with nothing to read, or until
    // the client closes. The head's content is never used.
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd in{conn, POLLIN, 0};
      if (::poll(&in, 1, 5000) <= 0) break;
      const ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    if (how_ == How::Reset) {
      // A linger time of zero makes close() send RST and drop unsent data, instead of ending the
      // connection in order.
      const linger abort_on_close{1, 0};
      ::setsockopt(conn, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    } else if (how_ == How::ShortBody) {
      // The body is 10 of the 1000 announced bytes, so the client sees the connection end 990
      // bytes short. MSG_NOSIGNAL keeps a client that already left from raising SIGPIPE here.
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{\"plugins\"";
      [[maybe_unused]] ssize_t sent = ::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
    ::close(conn);
  }
}

std::string LoopbackServer::url(const std::string& path) const {
  // port_ is 0 before start(), so a URL made earlier names port 0.
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace test
