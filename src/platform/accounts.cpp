// The system's account and group databases, and what the folder checks
// read from them.
#include "platform/accounts.hpp"

#include <grp.h>
#include <pwd.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/system.hpp"

namespace platform {

namespace {

// The user whose folders and files these are: the effective user, unless a
// test stands in another (-1: none).
std::atomic<long long> user_stand_in{-1};

class SystemAccounts final : public AccountDatabase {
 public:
  std::optional<std::string> user_name(uid_t uid) const override { return account_name(uid); }

  std::optional<std::string> group_name(gid_t gid) const override {
    struct group entry {};
    std::vector<char> buffer;
    const struct group* found =
        look_up_entry(entry, buffer, [gid](struct group* e, char* b, std::size_t n, struct group** f) {
          return ::getgrgid_r(gid, e, b, n, f);
        });
    if (!found) return std::nullopt;
    return std::string(found->gr_name);
  }

  // The databases are walked with getpwent and getgrent, whose positions are
  // shared by the whole process. A failed walk counts as a match.
  bool primary_group_of_another(gid_t gid, uid_t uid) const override {
    return walk(::setpwent, ::getpwent, ::endpwent,
                [&](const passwd& entry) { return entry.pw_gid == gid && entry.pw_uid != uid; })
        .value_or(true);
  }

  bool member_other_than(gid_t gid, std::string_view name) const override {
    return walk(::setgrent, ::getgrent, ::endgrent, [&](const struct group& entry) {
             if (entry.gr_gid != gid) return false;
             for (char** member = entry.gr_mem; member && *member; ++member)
               if (*member != name) return true;
             return false;
           })
        .value_or(true);
  }

  std::optional<std::vector<Home>> homes() const override {
    std::vector<Home> found;
    const std::optional<bool> walked = walk(::setpwent, ::getpwent, ::endpwent, [&](const passwd& entry) {
      found.push_back({entry.pw_uid, entry.pw_dir ? entry.pw_dir : ""});
      return false;
    });
    if (!walked) return std::nullopt;
    return found;
  }

 private:
  // Whether an entry of the database that `next` walks matches (the walk
  // stops there), or none when the walk fails before its end.
  template <typename Entry, typename Match>
  static std::optional<bool> walk(void (*start)(), Entry* (*next)(), void (*end)(), Match match) {
    std::lock_guard lock(walking_);
    start();
    std::optional<bool> found = false;
    for (;;) {
      errno = 0;
      const Entry* entry = next();
      if (!entry) {
        if (errno != 0 && errno != ENOENT) found = std::nullopt;
        break;
      }
      if (match(*entry)) {
        found = true;
        break;
      }
    }
    end();
    return found;
  }

  inline static std::mutex walking_;
};

}  // namespace

const AccountDatabase& system_accounts() {
  static const SystemAccounts accounts;
  return accounts;
}

bool is_private_group(gid_t gid, uid_t owner, const AccountDatabase& accounts) {
  std::optional<std::string> name = accounts.user_name(owner);
  if (!name || accounts.group_name(gid) != *name) return false;
  return !accounts.member_other_than(gid, *name) && !accounts.primary_group_of_another(gid, owner);
}

uid_t the_user() {
  const long long stand_in = user_stand_in.load();
  return stand_in >= 0 ? static_cast<uid_t>(stand_in) : ::geteuid();
}

bool users_or_roots(uid_t owner) { return owner == 0 || owner == the_user(); }

std::string another_account(uid_t owner) {
  const std::string id = "uid " + std::to_string(owner);
  const std::optional<std::string> name = account_name(owner);
  return "another account, " + (name ? "\"" + *name + "\" (" + id + ")" : id);
}

namespace test_hooks {

std::optional<uid_t> replace_user(std::optional<uid_t> user) {
  const long long previous = user_stand_in.exchange(user ? static_cast<long long>(*user) : -1);
  if (previous < 0) return std::nullopt;
  return static_cast<uid_t>(previous);
}

}  // namespace test_hooks

}  // namespace platform
