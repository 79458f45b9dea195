// The stores in the data folder are the user's own: what another account
// owns, or set up while a file was open to it, is never read as the user's
// data and changes nothing of the user's. Changes the environment and the
// umask: runs in the data folder's own test executable.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "activity/activity.hpp"
#include "catalog/cache.hpp"
#include "platform/platform.hpp"
#include "platform/system.hpp"
#include "settings/settings.hpp"
#include "data_owner_fixtures.hpp"
#include "state/state.hpp"
#include "support/scoped_umask.hpp"
#include "support/temp_dir.hpp"

namespace data_owner_test {
namespace {

using test::mode_of;

const char* const kSource = "http://127.0.0.1:9/index.json";

// One store of the data folder: its file, a content in the user's name and
// one in the other account's, each with a mark that shows which was read,
// and what the program reads from the file (the mark, "(empty)" for a
// default record, or the error).
struct Store {
  const char* name;
  std::string mine;
  std::string theirs;
  std::function<std::string()> read;
};

template <class T, class Show>
std::string shown(const base::Result<T>& result, Show show) {
  return result ? show(*result) : "error: " + result.error().to_string();
}

std::vector<Store> stores() {
  auto settings_text = [](const char* mark, bool developer) {
    return std::string(R"({"catalogUrl": "http://127.0.0.1:9/)") + mark + R"(", "developerMode": )" +
           (developer ? "true" : "false") + "}";
  };
  auto state_text = [](const char* mark) {
    return std::string(R"({"installs": {")") + mark +
           R"(::/p": {"pluginId": "p", "bundlePath": "/p", "installedVersion": "1", "bundleIdentifier": "b", )"
           R"("installedAt": "t"}}})";
  };
  auto log_text = [](const char* mark) {
    return std::string(R"({"entries": [{"at": "t", "pluginId": "p", "action": "install", "outcome": "succeeded", )"
                       R"("summary": ")") +
           mark + R"("}]})";
  };
  auto cache_text = [](const char* mark) {
    return std::string(R"({"version": 1, "source": ")") + kSource + R"(", "cachedAt": ")" + mark +
           R"(", "plugins": []})";
  };
  return {
      {"settings.json", settings_text("mine", false), settings_text("theirs", true),
       [] {
         return shown(settings::load(), [](const settings::Settings& s) {
           return s.catalog_url ? s.catalog_url->substr(s.catalog_url->rfind('/') + 1) : "(empty)";
         });
       }},
      {"install-state.json", state_text("mine"), state_text("theirs"),
       [] {
         return shown(state::load(), [](const state::ManagedInstallState& s) {
           if (s.installs.empty()) return std::string("(empty)");
           const std::string& key = s.installs.begin()->first;
           return key.substr(0, key.find(':'));
         });
       }},
      {"activity-log.json", log_text("mine"), log_text("theirs"),
       [] {
         return shown(activity::recent(), [](const std::vector<models::ActivityEntry>& entries) {
           return entries.empty() ? "(empty)" : entries.front().summary;
         });
       }},
      {"catalog-cache.json", cache_text("mine"), cache_text("theirs"),
       [] {
         const fs::path cache = platform::app_data_dir().value() / platform::CATALOG_CACHE_FILE;
         return shown(catalog::read_cache(cache, kSource, settings::Channel::Stable),
                      [](const std::optional<catalog::CatalogCacheFile>& c) {
                        return c ? c->cached_at : std::string("(empty)");
                      });
       }},
  };
}

// Another account's way into one of the user's files while it was open to
// others: a second name for it in a folder of his, or a descriptor he keeps
// open for writing. Made before the program reads the file; `write` then
// changes the file through it.
struct WayIn {
  const char* what;
  mode_t mode;  // of the user's file meanwhile
  std::function<std::function<void(const std::string&)>(const fs::path& file, const fs::path& elsewhere)> make;
};

void overwrite(int fd, const std::string& content) {
  ASSERT_EQ(::ftruncate(fd, 0), 0);
  ASSERT_EQ(::pwrite(fd, content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));
}

// A second name for `file` in `elsewhere`; what it gives writes through it.
std::function<void(const std::string&)> write_through_second_name(const fs::path& file, const fs::path& elsewhere) {
  const fs::path link = elsewhere / file.filename();
  EXPECT_EQ(::link(file.c_str(), link.c_str()), 0);
  return [link](const std::string& content) {
    const platform::UniqueFd fd(::open(link.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0);
    overwrite(fd.get(), content);
  };
}

const WayIn kWaysIn[] = {
    {"a hard link in another folder", 0664, write_through_second_name},
    {"a hard link while the file is 0600", 0600, write_through_second_name},
    {"a descriptor kept open for writing", 0666,
     [](const fs::path& file, const fs::path&) -> std::function<void(const std::string&)> {
       auto fd = std::make_shared<platform::UniqueFd>(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
       EXPECT_GE(fd->get(), 0);
       return [fd](const std::string& content) { overwrite(fd->get(), content); };
     }},
    {"no way in, but readable by everyone", 0644,
     [](const fs::path&, const fs::path&) -> std::function<void(const std::string&)> {
       return [](const std::string&) {};
     }},
};

// Each store's file that others could reach (its mode, a second link) is
// replaced by a copy of the user's alone, with the same bytes, before it is
// read; what another account set up meanwhile then changes nothing the user
// reads.
TEST(DataStores, FilesOthersCouldReachAreReplacedByPrivateCopiesBeforeTheyAreRead) {
  test::ScopedUmask umask(0002);
  for (const Store& store : stores())
    for (const WayIn& way : kWaysIn) {
      SCOPED_TRACE(std::string(store.name) + ", " + way.what);
      OlderDataFolder folder;
      const fs::path elsewhere = folder.tmp / "theirs";
      fs::create_directory(elsewhere);
      const fs::path file = folder.put(store.name, store.mine, way.mode);
      const auto write = way.make(file, elsewhere);

      EXPECT_EQ(store.read(), "mine");
      EXPECT_EQ(mode_of(folder.data), 0700u);
      EXPECT_EQ(mode_of(file), 0600u);
      EXPECT_EQ(status_of(file).st_nlink, 1u);
      EXPECT_EQ(test::read_file(file), store.mine) << "the user's data is kept as it was";

      write(store.theirs);
      EXPECT_EQ(store.read(), "mine");
      EXPECT_EQ(test::read_file(file), store.mine);
    }
}

// Bytes that are no valid text are kept as they are: the file reads as
// unreadable, as before, and nothing of it is lost.
TEST(DataStores, APrivateCopyKeepsEveryByte) {
  test::ScopedUmask umask(0002);
  OlderDataFolder folder;
  const std::string bytes = "{\"theme\": \"dark\xFF\"}";
  const fs::path file = folder.put("settings.json", bytes, 0664);
  auto loaded = settings::load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().to_string(),
            "Failed to read settings from " + file.string() + ": stream did not contain valid UTF-8");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(test::read_file(file), bytes);
}

// A store file another account put in the folder while it was open, or a
// link of his in its place, is never read: it counts as a file that cannot
// be read, with a cause that names its owner and how to remove it, and each
// store answers as it does for such a file. Nothing carries the other
// account's settings into the user's own files.
TEST(DataStores, AnotherAccountsFileOrLinkIsNeverReadAsTheUsers) {
  if (!can_give_files_away()) GTEST_SKIP() << "giving a file to another account needs root";
  test::ScopedUmask umask(0002);
  const std::string owner = account_text(kStranger);
  for (const Store& store : stores())
    for (const bool as_link : {false, true}) {
      SCOPED_TRACE(std::string(store.name) + (as_link ? ", a link of another account" : ", a file of another account"));
      OlderDataFolder folder;
      const fs::path file = folder.data / store.name;
      const fs::path theirs = folder.tmp / "theirs" / store.name;
      if (as_link) {
        ASSERT_TRUE(test::write_file(theirs, store.theirs));
        give_away(theirs);
        fs::create_symlink(theirs, file);
      } else {
        ASSERT_TRUE(test::write_file(file, store.theirs));
      }
      ASSERT_EQ(::chmod(as_link ? theirs.c_str() : file.c_str(), 0666), 0);
      give_away(file);

      const std::string cause = std::string(as_link ? "The file is a symbolic link of another account, "
                                                    : "The file belongs to another account, ") +
                                owner + "; remove it with: rm -f '" + file.string() + "'";
      const std::string name = store.name;
      if (name == "settings.json") {
        const std::string error = "Failed to read settings from " + file.string() + ": " + cause;
        EXPECT_EQ(store.read(), "error: " + error);
        auto updated = settings::update([](settings::Settings& s) -> base::Status {
          s.theme = settings::Theme::Dark;
          return {};
        });
        ASSERT_FALSE(updated);
        EXPECT_EQ(updated.error().to_string(), error);
      } else if (name == "install-state.json") {
        const std::string error = "Failed to read install state from " + file.string() + ": " + cause;
        EXPECT_EQ(store.read(), "error: " + error);
        EXPECT_FALSE(state::update([](state::ManagedInstallState&) -> base::Status { return {}; }));
      } else if (name == "activity-log.json") {
        EXPECT_EQ(store.read(), "(empty)");
        activity::record_plugin_action("p", "install", models::PluginOperationResult{"p", "install", "2", "own"});
        EXPECT_EQ(store.read(), "own");
        EXPECT_EQ(status_of(file).st_uid, ::geteuid()) << "replaced by the user's own log";
        EXPECT_EQ(mode_of(file), 0600u);
      } else {
        EXPECT_EQ(store.read(), "error: Failed to read the catalog cache from " + file.string() + ": " + cause);
      }
      if (name != "activity-log.json") {
        EXPECT_EQ(status_of(file).st_uid, kStranger) << "left for the user to remove";
        EXPECT_EQ(test::read_file(as_link ? theirs : file), store.theirs);
      }
    }
}

// What `read` answers in a child process, where an abort ends only the
// child: its text, or how the child ended.
std::string answer_in_child(const std::function<std::string()>& read) {
  const platform::UniqueFd out(::memfd_create("answer", MFD_CLOEXEC));
  const pid_t child = ::fork();
  if (child < 0) return "(no child process)";
  if (child == 0) {
    // As in the program, an exception that leaves `read` ends the process
    // (std::terminate); the test framework must not catch it in the child.
    [&]() noexcept {
      const std::string text = read();
      ::_exit(::pwrite(out.get(), text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }();
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return "(lost the child process)";
  if (WIFSIGNALED(status)) return "(ended by signal " + std::to_string(WTERMSIG(status)) + ")";
  if (WEXITSTATUS(status) != 0) return "(exit status " + std::to_string(WEXITSTATUS(status)) + ")";
  struct stat st {};
  ::fstat(out.get(), &st);
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  if (::pread(out.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) return "(unread)";
  return text;
}

// A store far larger than any the program writes (a sparse file of 64 GiB:
// another account grew it through a hard link he made while the file was
// open to him, or it is the user's alone) counts as a file that cannot be
// read, with a cause that gives its size and the limit, found before
// anything is reserved, read or copied; each store then answers as it does
// for such a file. The program never aborts for a store's size.
TEST(DataStores, AStoreTooLargeToReadCountsAsUnreadable) {
  constexpr off_t kSize = off_t{64} << 30;
  for (const Store& store : stores())
    for (const bool linked : {true, false}) {
      if (linked && !can_give_files_away()) continue;  // acting as another account needs root
      SCOPED_TRACE(std::string(store.name) + (linked ? ", linked by another account" : ", the user's alone"));
      OlderDataFolder folder;
      const fs::path file = folder.put(store.name, store.mine, linked ? 0666 : 0600);
      const fs::path theirs = folder.tmp / "theirs" / store.name;
      if (linked) {
        fs::create_directory(theirs.parent_path());
        give_away(theirs.parent_path());
        ASSERT_EQ(run_as(kStranger,
                         [&] {
                           if (::link(file.c_str(), theirs.c_str()) != 0) return 1;
                           return ::truncate(theirs.c_str(), kSize) == 0 ? 0 : 2;
                         }),
                  0);
      } else {
        ASSERT_EQ(::truncate(file.c_str(), kSize), 0);
      }

      const std::string name = store.name;
      const std::string cause = "The file holds 64 GiB, more than the 64 MiB a store may hold";
      if (name == "activity-log.json") {
        // An unreadable log reads as empty, and the next entry starts a new one.
        EXPECT_EQ(answer_in_child([&] {
                    const std::string before = store.read();
                    activity::record_plugin_action("p", "install",
                                                   models::PluginOperationResult{"p", "install", "2", "own"});
                    return before + ", then " + store.read();
                  }),
                  "(empty), then own");
        EXPECT_EQ(status_of(file).st_nlink, 1u);
        EXPECT_EQ(mode_of(file), 0600u);
        if (linked) {
          EXPECT_EQ(status_of(theirs).st_size, kSize) << "his link is his own file now";
        }
        continue;
      }
      const std::string read_failed = name == "settings.json"        ? "Failed to read settings from "
                                      : name == "install-state.json" ? "Failed to read install state from "
                                                                     : "Failed to read the catalog cache from ";
      EXPECT_EQ(answer_in_child(store.read), "error: " + read_failed + file.string() + ": " + cause);
      EXPECT_EQ(status_of(file).st_size, kSize) << "left as it is";
    }
}

}  // namespace
}  // namespace data_owner_test
