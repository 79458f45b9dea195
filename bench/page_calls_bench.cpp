// Cost of page calls through the window's command bridge: the shell's window
// with a page that, once loaded, times in the page `calls` calls made one at
// a time and answered on the main thread, as many answered from a worker
// thread, and `bursts` bursts of `burst` calls made at once (as the page
// fans out when it mounts), each burst timed until its last answer. The
// page then hands its figures over with one more call, and they are
// printed: the mean, the 99th percentile and the longest of the single
// calls, and the median and longest burst (the page's clock counts whole
// milliseconds). A call that is not answered as it should
// be makes the exit status 1.
//
//   xvfb-run -a dbus-run-session -- build/bench/page_calls_bench [calls] [burst] [bursts]
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "json/json.hpp"
#include "shell/shell.hpp"
#include "support/temp_dir.hpp"

namespace {

// The page: the figures of each kind of call, handed over as text.
constexpr const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8"><title>page calls</title></head><body><script>
(async () => {
  const params = new URLSearchParams(location.search);
  const calls = Number(params.get('calls')), burst = Number(params.get('burst')), bursts = Number(params.get('bursts'));
  const I = window.__VLR_INTERNALS__;
  const report = {};
  let failed = 0;
  const check = (value, expected) => { if (JSON.stringify(value) !== expected) failed++; };
  // The page's clock counts whole milliseconds: single calls are timed
  // together, and their mean is the figure; the 99th percentile and the
  // longest show the stalls.
  const single = async (cmd, expected) => {
    for (let i = 0; i < 100; i++) check(await I.invoke(cmd, {i}), expected);  // warm-up
    const took = [];
    const first = performance.now();
    for (let i = 0; i < calls; i++) {
      const start = performance.now();
      check(await I.invoke(cmd, {i}), expected);
      took.push(performance.now() - start);
    }
    const total = performance.now() - first;
    took.sort((a, b) => a - b);
    const p99 = took[Math.min(took.length - 1, Math.floor(0.99 * took.length))];
    return 'mean ' + (total / calls).toFixed(3) + ' ms (' + total.toFixed(0) + ' ms in all), p99 ' + p99.toFixed(0) +
        ' ms, max ' + took[took.length - 1].toFixed(0) + ' ms';
  };
  try {
    report.main = await single('main', 'null');
    report.worker = await single('worker', '{"answered":"worker"}');
    const took = [];
    for (let b = 0; b < bursts; b++) {
      const start = performance.now();
      const answers = await Promise.all(Array.from({length: burst}, (_, i) => I.invoke(i % 2 ? 'worker' : 'main', {i})));
      took.push(performance.now() - start);
      answers.forEach((a, i) => check(a, i % 2 ? '{"answered":"worker"}' : 'null'));
    }
    took.sort((a, b) => a - b);
    report.burst = 'median ' + took[Math.floor(took.length / 2)].toFixed(0) + ' ms, max ' + took[took.length - 1].toFixed(0) + ' ms';
  } catch (error) {
    report.error = String(error);
  }
  report.failed = String(failed);
  await I.invoke('report', report);
})();
</script></body></html>)";

// One thread that answers the calls given to it in turn.
class Worker {
 public:
  Worker() : thread_([this] { run(); }) {}
  ~Worker() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    changed_.notify_all();
  }

 private:
  void run() {
    for (;;) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return done_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
    }
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int burst = argc > 2 ? std::atoi(argv[2]) : 40;
  const int bursts = argc > 3 ? std::atoi(argv[3]) : 50;
  if (calls <= 0 || burst <= 0 || bursts <= 0 || argc > 4) {
    std::fprintf(stderr, "usage: %s [calls] [burst] [bursts]\n", argv[0]);
    return 2;
  }
  test::TempDir dir;
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);

  shell::ShellConfig config;
  config.identifier = "com.vellmoor.pagecallsbench";
  config.name = "Page calls";
  config.version = "0.5.0";
  shell::WindowConfig window;
  window.url = "index.html?calls=" + std::to_string(calls) + "&burst=" + std::to_string(burst) +
               "&bursts=" + std::to_string(bursts);
  window.title = "Page calls";
  config.windows.push_back(window);
  config.web_data_directory = dir / "web";
  config.serve_page = [](std::string_view) {
    shell::PageResponse response;
    response.content_type = "text/html";
    response.headers = {{"Content-Type", "text/html"}};
    const std::string_view page(kPage);
    response.body.assign(page.begin(), page.end());
    return response;
  };

  Worker worker;
  int status = 1;
  auto handler = [&](const shell::AppHandle& app, shell::Invocation call, shell::Reply reply) {
    if (call.command == "main") return reply.resolve("null");
    if (call.command == "worker") {
      return worker.post([reply = std::move(reply)] { reply.resolve(R"({"answered":"worker"})"); });
    }
    if (call.command == "report") {
      reply.resolve("null");
      auto report = json::from_str<std::map<std::string, std::string>>(call.args_json);
      if (!report) {
        std::fprintf(stderr, "unreadable report: %s\n", call.args_json.c_str());
      } else if (auto error = report->find("error"); error != report->end()) {
        std::fprintf(stderr, "a call failed: %s\n", error->second.c_str());
      } else {
        const auto& r = *report;
        std::printf("%d page calls one at a time, answered on the main thread: %s\n", calls, r.at("main").c_str());
        std::printf("%d page calls one at a time, answered from a worker:      %s\n", calls, r.at("worker").c_str());
        std::printf("%d bursts of %d calls at once, to the last answer:         %s\n", bursts, burst,
                    r.at("burst").c_str());
        std::printf("%s answers not as expected\n", r.at("failed").c_str());
        if (r.at("failed") == "0") status = 0;
      }
      return app.exit(status);
    }
    reply.reject("Command " + call.command + " not found");
  };
  auto built = shell::Builder().command_handler(handler).build(std::move(config));
  if (!built || !*built) {
    std::fprintf(stderr, "the window could not be made: %s\n",
                 built ? "no window" : built.error().to_string().c_str());
    return 2;
  }
  (*built)->run();
  return status;
}
