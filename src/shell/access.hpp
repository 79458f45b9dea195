// Access grants of the page: which shell operations a page may call, and
// which addresses the link opener accepts from it.
//
// Shell operations are named "plugin:<feature>|<command>" ("plugin:event|listen").
// Every feature that can be granted has a permission manifest: an `allow-` and
// a `deny-` permission per command and a default set. Window "main" is granted
// the default sets of the nine core features and of the link opener; the
// resolved grants that follow from that are what every call is checked against.
//
// Everything here is pure data and pure functions: no GTK, no locking (the
// tables never change once built, so any thread may read them).
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace shell {

// ---- Permission manifests --------------------------------------------------

// One entry of a scope list. The only scopes in use are the link opener's
// address patterns, JSON objects with the single key "url".
struct ScopeEntry {
  std::string url;
  friend bool operator==(const ScopeEntry&, const ScopeEntry&) = default;
};

struct ScopeLists {
  std::vector<ScopeEntry> allow;
  std::vector<ScopeEntry> deny;
  friend bool operator==(const ScopeLists&, const ScopeLists&) = default;
};

struct Permission {
  std::string identifier;                   // "allow-set-icon", "deny-set-icon"
  std::vector<std::string> commands_allow;  // the one command of an allow- permission
  std::vector<std::string> commands_deny;   // the one command of a deny- permission
  std::optional<std::vector<ScopeEntry>> scope_allow;
  std::optional<std::vector<ScopeEntry>> scope_deny;
};

struct PermissionSet {
  std::string identifier;  // "default"
  std::string description;
  // Member references, in order: "allow-version" (same manifest) or
  // "<manifest>:<identifier>" ("core:app:default").
  std::vector<std::string> permissions;
};

struct PermissionManifest {
  std::string identifier;  // "core:window", "opener", "core"
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;  // byte order of identifiers
};

// The twelve manifests, in byte order of their identifiers.
std::vector<PermissionManifest> permission_manifests();

// The feature name of a manifest: the identifier without "core:".
std::string feature_of_manifest(std::string_view manifest_identifier);

// ---- Resolved grants -------------------------------------------------------

enum class OriginKind { local, remote };

// Where a call comes from: local when the calling page was loaded from the
// application's own page-file scheme; remote (with the page's address) otherwise.
struct CallOrigin {
  OriginKind kind = OriginKind::local;
  std::string url;  // address of the calling page when remote

  static CallOrigin local() { return {OriginKind::local, {}}; }
  static CallOrigin remote(std::string page_url) { return {OriginKind::remote, std::move(page_url)}; }
};

struct GrantEntry {
  OriginKind origin = OriginKind::local;
  std::string remote_url_pattern;             // for remote entries
  std::vector<std::string> window_patterns;   // matched against the window label
  std::vector<std::string> webview_patterns;  // matched against the web-view label
  std::optional<std::string> scope_ref;       // key into the command scope table
  friend bool operator==(const GrantEntry&, const GrantEntry&) = default;
};

struct ResolvedGrants {
  std::map<std::string, std::vector<GrantEntry>> allowed;  // full command name -> entries
  std::map<std::string, std::vector<GrantEntry>> denied;   // full command name -> entries
  std::map<std::string, ScopeLists> command_scopes;        // scope reference -> lists
  std::map<std::string, ScopeLists> global_scopes;         // feature name -> lists
  bool has_app_manifest = false;  // whether the application's own commands are checked
};

// A grant of permission references to the windows matching `window_pattern`.
struct Capability {
  std::string window_pattern;
  std::vector<std::string> permissions;  // "core:default", "opener:default"
};

// What window "main" is granted.
Capability main_window_capability();

// Resolves the capability's references (sets recursively) against the
// manifests. Fails on a reference that names no manifest, set or permission.
base::Result<ResolvedGrants> resolve_grants(std::span<const PermissionManifest> manifests,
                                            const Capability& capability);

// ---- Checks ----------------------------------------------------------------

// "*" matches any run of characters, the empty run and "/" included; every
// other character matches itself, case-sensitively; the whole text must match.
bool wildcard_match(std::string_view pattern, std::string_view text);

// The command name the page's own channel-data fetches use; no grant names
// it and the call decision never refuses it.
inline constexpr std::string_view kChannelFetchCommand = "plugin:channel|fetch";
// The app feature's command that reports the shell's own version.
inline constexpr std::string_view kShellVersionCommand = "shell_version";

struct CallRequest {
  std::string_view command;        // the full name exactly as called
  std::string_view window_label;   // label of the calling window
  std::string_view webview_label;  // label of the calling web view
  CallOrigin origin;
};

struct CallDecision {
  enum class Route {
    refused,          // fail the call with `refusal`; read nothing else
    shell_operation,  // hand to the shell feature `feature` as command `command`
    app_command,      // hand to the application's dispatcher as `command`
    channel_fetch,    // the shell's internal channel-data fetch
  };
  Route route = Route::refused;
  std::string feature;              // shell operations only
  std::string command;              // the command after "|", or the whole application command name
  std::vector<GrantEntry> grants;   // the matching grant entries, when checked
  std::string refusal;              // "Command <name> not allowed by ACL"
};

// Where a call goes by its name alone, before any access check: the
// channel-data fetch; a shell operation "plugin:<feature>|<command>" (only
// the part up to a further "|" names the command; none without a "|");
// else an application command of that name.
CallDecision route_call(std::string_view name);

// The text a shell feature or the application dispatcher answers for a
// command it does not know: "Command <name> not found".
std::string command_not_found(std::string_view name);

// The texts a call is refused with when one of its arguments cannot be read,
// for shell operations and application commands alike:
//
//   invalid_args(command, key, reason)
//       "invalid args `<key>` for command `<command>`: <reason>"
//   missing_key_reason(command, key)
//       "command <command> missing required key <key>"
//   bytes_body_reason(command, key)
//       "command <command> expected a value for key <key> but the IPC call
//       used a bytes payload" (the page sent a raw byte body instead of an
//       argument object)
std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason);
std::string missing_key_reason(std::string_view command, std::string_view key);
std::string bytes_body_reason(std::string_view command, std::string_view key);

// The shell's access authority: the manifests and the grants resolved from
// them, applied to every call from the page.
class AccessAuthority {
 public:
  AccessAuthority(std::vector<PermissionManifest> manifests, ResolvedGrants grants);

  // The authority of this application: the twelve manifests and the grants
  // of window "main".
  static base::Result<AccessAuthority> build();

  const std::vector<PermissionManifest>& manifests() const { return manifests_; }
  const ResolvedGrants& grants() const { return grants_; }

  // The grant entries that let this call through; empty when none does.
  std::vector<GrantEntry> resolve_access(std::string_view command, std::string_view window_label,
                                         std::string_view webview_label,
                                         const CallOrigin& origin) const;

  // The decision on one call from a page, taken before its arguments are read.
  CallDecision decide(const CallRequest& call) const;

  // The link opener's address check for "plugin:opener|open_url" called by a
  // page: fails with "Not allowed to open url <url>[ with <program>]".
  base::Status check_open_url(std::span<const GrantEntry> grants, std::string_view url,
                              std::optional<std::string_view> with) const;

 private:
  std::vector<PermissionManifest> manifests_;
  ResolvedGrants grants_;
};

}  // namespace shell
