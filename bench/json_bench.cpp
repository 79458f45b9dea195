// Reading large JSON objects: one object of `keys` members (default one
// million; every hundredth key repeats an earlier one) read as a generic
// value (json::parse), as a string map (std::map, as install records are
// kept) and as a record that skips every key it does not declare. Prints
// the time of each reading and exits with status 1 when one takes a second
// or more, or reads a wrong result. With --check (as the test suite runs it,
// on a machine that may be busy) the times are printed but not judged.
//
//   build/bench/json_bench [--check] [keys]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>

#include "check_flag.hpp"
#include "json/json.hpp"
#include "settings/settings.hpp"

namespace {

// {"k0": 0, "k1": 1, ...}; member i is "k<i - 50>" again when i % 100 == 99.
// Answers the text and the number of distinct keys.
std::pair<std::string, std::size_t> object_text(std::size_t keys) {
  std::string text = "{";
  std::size_t distinct = 0;
  for (std::size_t i = 0; i < keys; ++i) {
    if (i > 0) text += ",";
    const bool again = i % 100 == 99;
    if (!again) ++distinct;
    text += "\"k" + std::to_string(again ? i - 50 : i) + "\":" + std::to_string(i);
  }
  text += "}";
  return {std::move(text), distinct};
}

// Whether a reading that takes a second or more fails the run.
bool judge_times = true;

// Runs `read` once and prints how long it took; false when it failed or
// took a second or more.
bool timed(const char* what, const std::function<bool()>& read) {
  const auto start = std::chrono::steady_clock::now();
  const bool ok = read();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%-44s %8.3f s%s\n", what, seconds, ok ? "" : "  (wrong result)");
  return ok && (seconds < 1.0 || !judge_times);
}

}  // namespace

int main(int argc, char** argv) {
  judge_times = !bench::take_check_flag(argc, argv);
  const long keys = argc > 1 ? std::atol(argv[1]) : 1000000;
  if (keys <= 0 || argc > 2) {
    std::fprintf(stderr, "usage: %s [--check] [keys]\n", argv[0]);
    return 2;
  }
  const auto [text, distinct] = object_text(static_cast<std::size_t>(keys));
  std::printf("one object of %ld members (%zu distinct keys), %.1f MB\n", keys, distinct, text.size() / 1e6);

  bool fast = true;
  fast &= timed("json::parse", [&] {
    auto value = json::parse(text);
    return value && value->as_object()->size() == distinct;
  });
  fast &= timed("json::from_str<std::map<std::string, u64>>", [&] {
    auto map = json::from_str<std::map<std::string, std::uint64_t>>(text);
    return map && map->size() == distinct;
  });
  const std::string record = text.substr(0, text.size() - 1) + ",\"theme\":\"dark\"}";
  fast &= timed("json::from_str<settings::Settings>", [&] {
    auto settings = json::from_str<settings::Settings>(record);
    return settings && settings->theme == settings::Theme::Dark;
  });
  return fast ? 0 : 1;
}
