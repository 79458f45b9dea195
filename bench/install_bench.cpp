// Installs a 256 MiB tar.gz plugin package from a loopback HTTP server
// through the whole pipeline (download, checksum, extraction, bundle checks,
// placement through a stand-in authorisation agent) and compares its wall
// time with `curl -o`, `sha256sum` and `tar -xzf` run one after another on
// the same package. Then it tries to install a package of a few hundred
// bytes whose one file lies 3,000 folders deep, which must be refused, and
// prints how long that took and how far the peak of the program's resident
// memory rose meanwhile, beside the same figures for the ordinary install.
//
//   install_benchmark [--size-mib N] [--rounds N] [--max-ratio R] [--check]
//
// Prints each round and the medians; exits with status 1 when the median
// ratio is above the allowed one (1.3 by default), and with status 2 when a
// step fails (the deep package installed included). With --check (as the
// test suite runs it, on a machine that may be busy) the ratio is printed
// but not judged. Everything happens under a temporary folder and on
// 127.0.0.1.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "check_flag.hpp"
#include "installer/installer.hpp"
#include "installer/package.hpp"
#include "json/json.hpp"
#include "models/catalog.hpp"
#include "package_builders.hpp"
#include "settings/settings.hpp"
#include "support/loopback_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kBundle = "Bench.ofx.bundle";
constexpr const char* kDeepBundle = "Deep.ofx.bundle";

// A gzip tar package of about `size` bytes holding one bundle: a plist and
// a few large plugin binaries of pseudo-random bytes (which gzip cannot
// shrink, so the package is as large as its content).
void write_package(const fs::path& path, std::uint64_t size) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(2);
  }
  auto add = [&](const std::string& name, mode_t type, std::uint64_t bytes, const std::string& content,
                 std::mt19937_64* random) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_filetype(entry, type);
    archive_entry_set_perm(entry, type == AE_IFDIR ? 0755 : 0644);
    archive_entry_set_mtime(entry, 1'700'000'000, 0);
    if (type == AE_IFREG) archive_entry_set_size(entry, static_cast<la_int64_t>(random ? bytes : content.size()));
    archive_write_header(a, entry);
    if (random) {
      std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
      for (std::uint64_t done = 0; done < bytes;) {
        for (auto& word : block) word = (*random)();
        std::uint64_t n = std::min<std::uint64_t>(bytes - done, block.size() * sizeof(std::uint64_t));
        archive_write_data(a, block.data(), n);
        done += n;
      }
    } else if (!content.empty()) {
      archive_write_data(a, content.data(), content.size());
    }
    archive_entry_free(entry);
  };
  std::mt19937_64 random(42);
  const std::string root = std::string(kBundle) + "/";
  add(root, AE_IFDIR, 0, "", nullptr);
  add(root + "Contents/", AE_IFDIR, 0, "", nullptr);
  add(root + "Contents/Info.plist", AE_IFREG, 0,
      test::make_plist({{"CFBundleIdentifier", "com.vellmoor.bench"}, {"CFBundleShortVersionString", "1.0.0"}}),
      nullptr);
  add(root + "Contents/Linux-x86-64/", AE_IFDIR, 0, "", nullptr);
  constexpr int kFiles = 4;
  for (int i = 0; i < kFiles; ++i)
    add(root + "Contents/Linux-x86-64/part" + std::to_string(i) + ".bin", AE_IFREG, size / kFiles, "", &random);
  archive_write_close(a);
  archive_write_free(a);
}

double run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // Output goes nowhere: only the time counts.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  auto begin = Clock::now();
  pid_t pid = -1;
  int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    std::fprintf(stderr, "cannot run %s\n", argv[0]);
    std::exit(2);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", argv[0]);
    std::exit(2);
  }
  return std::chrono::duration<double>(Clock::now() - begin).count();
}

// A figure of this process's /proc/self/status ("VmHWM", "VmRSS") in bytes.
double status_bytes(const std::string& key) {
  std::FILE* file = std::fopen("/proc/self/status", "r");
  if (!file) return 0;
  char line[256];
  double kib = 0;
  while (std::fgets(line, sizeof line, file)) {
    std::string text(line);
    if (text.starts_with(key + ":")) kib = std::strtod(text.c_str() + key.size() + 1, nullptr);
  }
  std::fclose(file);
  return kib * 1024;
}

// Sets the peak of the resident memory back to what is resident now, so
// that VmHWM afterwards is the peak of what follows.
void reset_peak_memory() {
  if (std::FILE* file = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", file);
    std::fclose(file);
  }
}

struct Measured {
  double seconds;
  double peak_growth;  // bytes the resident peak rose above the resident size at the start
};

template <typename F>
Measured measure(F&& step) {
  // What an earlier step freed is given back first, so that it does not
  // count as resident at the start.
  ::malloc_trim(0);
  reset_peak_memory();
  const double before = status_bytes("VmRSS");
  auto begin = Clock::now();
  step();
  return {std::chrono::duration<double>(Clock::now() - begin).count(), status_bytes("VmHWM") - before};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

class NullSink final : public installer::ProgressSink {
 public:
  void send_progress(const models::InstallProgress&) override {}
};

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t size_mib = 256;
  int rounds = 3;
  double max_ratio = 1.3;
  const bool check = bench::take_check_flag(argc, argv);
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (i + 1 < argc && flag == "--size-mib") size_mib = std::stoull(argv[++i]);
    else if (i + 1 < argc && flag == "--rounds") rounds = std::max(1, std::stoi(argv[++i]));
    else if (i + 1 < argc && flag == "--max-ratio") max_ratio = std::stod(argv[++i]);
    else {
      std::fprintf(stderr, "usage: %s [--size-mib N] [--rounds N] [--max-ratio R] [--check]\n", argv[0]);
      return 2;
    }
  }

  test::TempDir dir;
  test::ScopedEnv env;
  fs::create_directories(dir / "site" / "catalog");
  fs::create_directories(dir / "tmp");
  fs::create_directories(dir / "bin");
  fs::copy_file(VLR_FAKE_PKEXEC, dir / "bin" / "pkexec");
  fs::permissions(dir / "bin" / "pkexec", fs::perms(0755));
  env.set("PATH", (dir / "bin").string() + ":" + std::getenv("PATH"));
  env.set("XDG_DATA_HOME", (dir / "data").string());
  env.set("TMPDIR", (dir / "tmp").string());
  env.unset("VLR_PROGRESS_PACE_MS");
  for (const char* name : {"FAKE_PKEXEC_LOG", "FAKE_PKEXEC_MODE", "FAKE_PKEXEC_DELAY", "FAKE_PKEXEC_BEFORE"})
    env.unset(name);
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) env.unset(name);

  std::printf("Writing a %llu MiB package...\n", static_cast<unsigned long long>(size_mib));
  fs::path package = dir / "site" / "bench.tar.gz";
  write_package(package, size_mib << 20);
  std::string digest = installer::sha256_file(package).value();
  std::printf("Package: %.1f MiB\n", static_cast<double>(fs::file_size(package)) / (1 << 20));

  // The package is served from memory in large slices, so that the server is
  // not what the two sides wait for.
  const std::string package_bytes = test::read_file(package);
  // One file under the bundle, 3,000 folders further down: a name of about
  // 6,000 characters.
  std::string deep_path = std::string(kDeepBundle) + "/";
  for (int i = 0; i < 3000; ++i) deep_path += "a/";
  const std::string deep_bytes = test::make_tar({{.path = deep_path + "f", .data = "deep"}});
  std::printf("Deep package: %zu bytes, one file %zu characters deep\n", deep_bytes.size(), deep_path.size() + 1);
  test::LoopbackServer server(4);
  server.http().Get("/deep.tar.gz", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(deep_bytes, "application/gzip");
  });
  server.http().set_mount_point("/catalog", (dir / "site" / "catalog").string());
  server.http().Get("/bench.tar.gz", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(package_bytes.size(), "application/gzip",
                             [&](size_t offset, size_t length, httplib::DataSink& sink) {
                               return sink.write(package_bytes.data() + offset, std::min<size_t>(length, 1 << 20));
                             });
  });
  server.start();

  models::PluginManifest manifest;
  manifest.plugin_id = "com.vellmoor.bench";
  manifest.display_name = "Bench";
  manifest.version = "1.0.0";
  models::PlatformPackage p;
  p.platform = "linux";
  p.arch = "x86_64";
  p.download_url = server.url("/bench.tar.gz");
  p.sha256 = digest;
  p.package_type = models::PackageType::TarGz;
  p.bundle_name = kBundle;
  p.bundle_identifier = "com.vellmoor.bench";
  p.install_path = (dir / "plugins").string();
  manifest.platforms = {p};
  models::PluginManifest deep = manifest;
  deep.plugin_id = "com.vellmoor.bench.deep";
  deep.display_name = "Deep";
  deep.platforms.front().download_url = server.url("/deep.tar.gz");
  deep.platforms.front().sha256 = test::sha256_hex(deep_bytes);
  deep.platforms.front().bundle_name = kDeepBundle;
  deep.platforms.front().bundle_identifier = deep.plugin_id;
  models::PluginCatalogIndex index;
  index.plugins.push_back({manifest.plugin_id, manifest.display_name, "bench.json", std::nullopt, std::nullopt,
                           std::nullopt});
  index.plugins.push_back({deep.plugin_id, deep.display_name, "deep.json", std::nullopt, std::nullopt, std::nullopt});
  test::write_file(dir / "site" / "catalog" / "index.json", json::to_string_pretty(index));
  test::write_file(dir / "site" / "catalog" / "bench.json", json::to_string_pretty(manifest));
  test::write_file(dir / "site" / "catalog" / "deep.json", json::to_string_pretty(deep));
  settings::Settings s;
  s.developer_mode = true;
  s.catalog_url = server.url("/catalog/index.json");
  if (!settings::save(s)) return 2;

  std::vector<double> baseline, ours, ours_peak;
  for (int round = 1; round <= rounds; ++round) {
    fs::path work = dir / "baseline";
    fs::remove_all(work);
    fs::create_directories(work / "x");
    double curl = run({"curl", "-s", "-f", "-o", (work / "pkg").string(), server.url("/bench.tar.gz")});
    double sum = run({"sha256sum", (work / "pkg").string()});
    double tar = run({"tar", "-xzf", (work / "pkg").string(), "-C", (work / "x").string()});
    fs::remove_all(work);

    fs::remove_all(dir / "plugins");
    NullSink sink;
    std::optional<base::Result<models::PluginOperationResult>> installed;
    const Measured install = measure(
        [&] { installed = installer::apply_plugin_action(sink, manifest.plugin_id, "install", std::nullopt); });
    const double took = install.seconds;
    const auto& result = *installed;
    if (!result) {
      std::fprintf(stderr, "install failed: %s\n", result.error().to_string().c_str());
      return 2;
    }
    std::uintmax_t placed = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir / "plugins" / kBundle))
      if (entry.is_regular_file()) placed += entry.file_size();
    if (placed < (size_mib << 20)) {
      std::fprintf(stderr, "the installed bundle holds only %ju bytes\n", placed);
      return 2;
    }
    baseline.push_back(curl + sum + tar);
    ours.push_back(took);
    ours_peak.push_back(install.peak_growth);
    std::printf("round %d: install %.3f s | curl %.3f s + sha256sum %.3f s + tar -xzf %.3f s = %.3f s | ratio %.2f"
                " | resident peak +%.1f MiB\n",
                round, took, curl, sum, tar, curl + sum + tar, took / (curl + sum + tar),
                install.peak_growth / (1 << 20));
  }
  double ratio = median(ours) / median(baseline);
  std::printf("median: install %.3f s, curl + sha256sum + tar %.3f s, ratio %.2f (allowed %.2f%s)\n", median(ours),
              median(baseline), ratio, max_ratio, check ? ", not judged: --check" : "");

  // The deep package is refused; what it costs to find that out.
  std::vector<double> deep_times, deep_peaks;
  for (int round = 1; round <= rounds; ++round) {
    NullSink sink;
    std::optional<base::Result<models::PluginOperationResult>> refused;
    const Measured attempt =
        measure([&] { refused = installer::apply_plugin_action(sink, deep.plugin_id, "install", std::nullopt); });
    if (*refused) {
      std::fprintf(stderr, "the deep package was installed\n");
      return 2;
    }
    deep_times.push_back(attempt.seconds);
    deep_peaks.push_back(attempt.peak_growth);
    std::printf("deep round %d: refused after %.3f s | resident peak +%.1f MiB | %s\n", round, attempt.seconds,
                attempt.peak_growth / (1 << 20), refused->error().to_string().c_str());
  }
  std::printf("median: deep package refused after %.3f s, resident peak +%.1f MiB (ordinary install +%.1f MiB)\n",
              median(deep_times), median(deep_peaks) / (1 << 20), median(ours_peak) / (1 << 20));
  return ratio <= max_ratio || check ? 0 : 1;
}
