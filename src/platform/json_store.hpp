// One JSON record kept in a file of the application data folder: the
// stores settings.json and install-state.json.
//
// `load` gives the default record when the file's metadata cannot be
// queried (most often: no file yet) or its content is not a valid record,
// and fails only when there is no data folder or the file cannot be read
// ("Failed to read <noun> from <path>"), another account's file included:
// it reads through read_store_file. `save` creates the folder and
// replaces the file atomically with the record's pretty JSON ("Failed to
// create <folder>", "Failed to write <noun> to <path>"), through
// write_locked. `save` and `update` hold the store's lock (a mutex of this
// process, then the file's FileLock), so that changes made through `update`
// are never lost to another writer, in this process or another one. `load`
// takes no lock: the file is only ever replaced whole. The end of the
// program waits for a change under way from its start, the wait for the
// lock included (base::ExitGuard).
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/exit_guard.hpp"
#include "json/json.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "platform/store_file.hpp"

namespace platform {

template <class T>
class JsonStore {
 public:
  // `file_name` in the data folder; `noun` names the record in messages.
  constexpr JsonStore(std::string_view file_name, std::string_view noun) : file_name_(file_name), noun_(noun) {}
  JsonStore(const JsonStore&) = delete;
  JsonStore& operator=(const JsonStore&) = delete;

  // The data folder is checked once and passed on to the read.
  base::Result<T> load() const {
    const DataFolder data = TRY(open_app_data_dir());
    const std::filesystem::path path = data.path / file_name_;
    return parsed(TRY_CTX(read_store_file(data.folder, path), failed("read", "from", path)));
  }

  base::Status save(const T& record) {
    const base::ExitGuard guard;
    std::lock_guard lock(mutex_);
    DataFolder data = TRY(open_app_data_dir());
    const std::filesystem::path path = data.path / file_name_;
    return write_locked(std::move(data.folder), path, failed("write", "to", path),
                        [&](const FileLock&) { return json::to_string_pretty(record); });
  }

  // Loads, lets `change` edit the record and saves it, all under the lock
  // (the data folder is created first, to hold the lock file). A failing
  // `change` saves nothing. Returns the record as saved.
  base::Result<T> update(const std::function<base::Status(T&)>& change) {
    const base::ExitGuard guard;
    std::lock_guard lock(mutex_);
    DataFolder data = TRY(open_app_data_dir());
    const std::filesystem::path path = data.path / file_name_;
    T record;
    TRY(write_locked(std::move(data.folder), path, failed("write", "to", path),
                     [&](const FileLock& file_lock) -> base::Result<std::string> {
      record = parsed(TRY_CTX(read_store_file(path, &file_lock), failed("read", "from", path)));
      TRY(change(record));
      return json::to_string_pretty(record);
    }));
    return record;
  }

 private:
  std::string failed(std::string_view what, std::string_view preposition, const std::filesystem::path& path) const {
    return "Failed to " + std::string(what) + " " + std::string(noun_) + " " + std::string(preposition) + " " +
           display_path(path);
  }

  // The record a file's text holds: the default one for no file or one that
  // is not a valid record.
  static T parsed(const std::optional<std::string>& text) {
    if (!text) return T{};
    return json::from_str<T>(*text).value_or(T{});
  }

  std::string_view file_name_;
  std::string_view noun_;
  std::mutex mutex_;
};

}  // namespace platform
