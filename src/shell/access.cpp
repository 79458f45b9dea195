/*
 * Builds the shell's access tables and applies them to page calls. Fixed tables of command names
 * become permission manifests: each command gets an allow- and a deny- permission, and each
 * manifest gets a "default" set. A Resolver then expands a capability's references depth first
 * into ResolvedGrants keyed by full command names of the form "plugin:<feature>|<command>".
 * AccessAuthority::build runs both steps once for window "main". decide routes each call by its
 * name and then looks up its grant entries, with a fitting deny entry overriding any allow entry.
 * check_open_url combines the scope lists named by those entries with the link opener's global
 * scope to accept or refuse an address.
 */
#include "shell/access.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

namespace shell {
namespace {

using Names = std::span<const std::string_view>;

// One feature's manifest in compact form: the commands whose allow-
// permission is in the default set (in the set's order), the commands that
// are not, and further members of the default set that are no command's
// permission (references to other manifests' sets, or scope permissions).
struct ManifestTable {
  std::string_view identifier;
  Names default_commands;
  Names other_commands;
  // Members are copied into the set as written, after the allow- references; one without a colon
  // is resolved in this manifest, as "allow-default-urls" is in "opener".
  Names extra_default_members;
};

// A permission that names no command and only carries a scope.
struct ScopePermissionTable {
  std::string_view manifest;
  std::string_view identifier;
  // Each pattern becomes one entry of the permission's scope_allow list. The permission gets no
  // deny list and no commands, so its scope is resolved into the feature's global scope.
  Names allow_urls;
};

// Each member names another manifest's default set, so resolving "core:default" pulls in the
// default sets of the nine core features.
constexpr std::string_view kCoreDefaults[] = {
    "core:path:default",    "core:event:default", "core:window:default",
    "core:webview:default", "core:app:default",   "core:image:default",
    "core:resources:default", "core:menu:default", "core:tray:default",
};

constexpr std::string_view kAppDefaults[] = {
    "version", "name", kShellVersionCommand, "identifier", "bundle_type",
    "register_listener", "remove_listener", "supports_multiple_windows",
};
constexpr std::string_view kAppOthers[] = {
    "app_hide", "app_show", "default_window_icon", "exit", "fetch_data_store_identifiers",
    "remove_data_store", "set_app_theme", "set_dock_visibility",
};

constexpr std::string_view kEventDefaults[] = {"listen", "unlisten", "emit", "emit_to"};

constexpr std::string_view kImageDefaults[] = {"new", "from_bytes", "from_path", "rgba", "size"};

constexpr std::string_view kMenuDefaults[] = {
    "new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
    "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled",
    "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp",
    "is_checked", "set_checked", "set_icon",
};

constexpr std::string_view kPathDefaults[] = {
    "resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute",
};

constexpr std::string_view kResourcesDefaults[] = {"close"};

constexpr std::string_view kTrayDefaults[] = {
    "new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
    "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
    "set_show_menu_on_left_click",
};

constexpr std::string_view kWebviewDefaults[] = {
    "get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools",
};
constexpr std::string_view kWebviewOthers[] = {
    "clear_all_browsing_data", "create_webview", "create_webview_window", "print", "reparent",
    "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus",
    "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
    "webview_hide", "webview_show",
};

constexpr std::string_view kWindowDefaults[] = {
    "get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size",
    "outer_size", "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated",
    "is_resizable", "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled",
    "title", "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors",
    "cursor_position", "theme", "is_always_on_top", "activity_name", "scene_identifier",
    "internal_toggle_maximize",
};
constexpr std::string_view kWindowOthers[] = {
    "center", "close", "create", "destroy", "hide", "maximize", "minimize",
    "request_user_attention", "set_always_on_bottom", "set_always_on_top", "set_background_color",
    "set_badge_count", "set_badge_label", "set_closable", "set_content_protected",
    "set_cursor_grab", "set_cursor_icon", "set_cursor_position", "set_cursor_visible",
    "set_decorations", "set_effects", "set_enabled", "set_focus", "set_focusable",
    "set_fullscreen", "set_fullscreen_on_monitor", "set_icon", "set_ignore_cursor_events",
    "set_max_size", "set_maximizable", "set_min_size", "set_minimizable", "set_overlay_icon",
    "set_position", "set_progress_bar", "set_resizable", "set_shadow", "set_simple_fullscreen",
    "set_size", "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title",
    "set_title_bar_style", "set_visible_on_all_workspaces", "show", "start_dragging",
    "start_resize_dragging", "toggle_maximize", "unmaximize", "unminimize",
};

constexpr std::string_view kOpenerDefaults[] = {"open_url", "reveal_item_in_dir"};
constexpr std::string_view kOpenerOthers[] = {"open_path"};
constexpr std::string_view kOpenerExtraDefaults[] = {"allow-default-urls"};

constexpr std::string_view kUpdaterDefaults[] = {"check", "download", "install", "download_and_install"};

// The "core" manifest lists no commands, so it gets an empty permission map and a default set made
// only of references.
const ManifestTable kManifests[] = {
    {"core", {}, {}, kCoreDefaults},
    {"core:app", kAppDefaults, kAppOthers, {}},
    {"core:event", kEventDefaults, {}, {}},
    {"core:image", kImageDefaults, {}, {}},
    {"core:menu", kMenuDefaults, {}, {}},
    {"core:path", kPathDefaults, {}, {}},
    {"core:resources", kResourcesDefaults, {}, {}},
    {"core:tray", kTrayDefaults, {}, {}},
    {"core:webview", kWebviewDefaults, kWebviewOthers, {}},
    {"core:window", kWindowDefaults, kWindowOthers, {}},
    {"opener", kOpenerDefaults, kOpenerOthers, kOpenerExtraDefaults},
    {"updater", kUpdaterDefaults, {}, {}},
};

constexpr std::string_view kDefaultUrls[] = {"mailto:*", "tel:*", "http://*", "https://*"};

const ScopePermissionTable kScopePermissions[] = {
    {"opener", "allow-default-urls", kDefaultUrls},
};

constexpr std::string_view kPluginPrefix = "plugin:";

// Maps a command to its permission suffix: "set_icon" becomes "set-icon", which gives
// "allow-set-icon" and "deny-set-icon".
std::string permission_suffix(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// Builds the key used both in ResolvedGrants and in page calls: ("event", "listen") gives
// "plugin:event|listen".
std::string full_command_name(std::string_view feature, std::string_view command) {
  std::string out(kPluginPrefix);
  out += feature;
  out += '|';
  out += command;
  return out;
}

// An entry fits only calls of its own origin kind. A local entry fits any local call, while a
// remote one also needs the page address to match its pattern.
bool entry_fits_origin(const GrantEntry& entry, const CallOrigin& origin) {
  if (entry.origin != origin.kind) return false;
  if (entry.origin == OriginKind::local) return true;
  return wildcard_match(entry.remote_url_pattern, origin.url);
}

bool any_match(const std::vector<std::string>& patterns, std::string_view label) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& p) { return wildcard_match(p, label); });
}

// Resolution of one capability: walks the references depth first and adds
// every permission reached to the grants.
class Resolver {
 public:
  // Keeps references to the manifests and the capability, so both must outlive run();
  // resolve_grants uses the Resolver only as a temporary.
  Resolver(std::span<const PermissionManifest> manifests, const Capability& capability)
      : manifests_(manifests), capability_(capability) {}

  base::Result<ResolvedGrants> run() {
    // Top-level references resolve with no current manifest, so one without a colon is looked up
    // under the empty identifier. The first failing reference stops the whole run.
    for (const std::string& reference : capability_.permissions) {
      TRY_CTX(resolve_reference(reference, {}),
              "Failed to resolve the permission reference \"" + reference + "\"");
    }
    return std::move(grants_);
  }

 private:
  const PermissionManifest* find_manifest(std::string_view identifier) const {
    for (const PermissionManifest& m : manifests_)
      if (m.identifier == identifier) return &m;
    return nullptr;
  }

  // `reference` is "<manifest>:<name>" or, inside a manifest's own set, "<name>".
  base::Status resolve_reference(std::string_view reference, std::string_view current_manifest) {
    std::string_view manifest_id = current_manifest;
    std::string_view name = reference;
    // Splits at the last colon so that manifest identifiers may contain colons:
    // "core:path:default" gives manifest "core:path" and name "default".
    if (auto colon = reference.rfind(':'); colon != std::string_view::npos) {
      manifest_id = reference.substr(0, colon);
      name = reference.substr(colon + 1);
    }
    const PermissionManifest* manifest = find_manifest(manifest_id);
    if (!manifest) return base::fail("No permission manifest is named \"" + std::string(manifest_id) + "\"");

    // A name equal to the default set's identifier is taken as the set, ahead of any permission of
    // the same name.
    if (manifest->default_set && manifest->default_set->identifier == name) {
      std::string key = std::string(manifest_id) + ":" + std::string(name);
      // The key is recorded before the members are walked, so a set that reaches itself again
      // stops there instead of recursing forever, and a second reference to the same set adds
      // nothing.
      if (!visiting_.insert(key).second) return {};  // already resolved, or a cycle
      for (const std::string& member : manifest->default_set->permissions)
        TRY(resolve_reference(member, manifest_id));
      return {};
    }
    auto it = manifest->permissions.find(std::string(name));
    if (it == manifest->permissions.end())
      return base::fail("The manifest \"" + std::string(manifest_id) + "\" has no permission or set \"" +
                        std::string(name) + "\"");
    add_permission(*manifest, it->second);
    return {};
  }

  // Every entry made here is local and limited to windows matching the capability's pattern.
  // webview_patterns stays empty, so in resolve_access only the window label can match.
  GrantEntry entry(std::optional<std::string> scope_ref) const {
    GrantEntry e;
    e.origin = OriginKind::local;
    e.window_patterns = {capability_.window_pattern};
    e.scope_ref = std::move(scope_ref);
    return e;
  }

  void add_permission(const PermissionManifest& manifest, const Permission& permission) {
    std::string key = manifest.identifier + ":" + permission.identifier;
    // A permission reached through several sets is added only once, so its entries are not
    // duplicated.
    if (!added_.insert(key).second) return;
    const std::string feature = feature_of_manifest(manifest.identifier);
    // A scope counts as present when either optional is engaged, even if its list is empty.
    const bool has_scope = permission.scope_allow || permission.scope_deny;
    const bool has_commands = !permission.commands_allow.empty() || !permission.commands_deny.empty();

    std::optional<std::string> scope_ref;
    if (has_scope) {
      ScopeLists lists;
      if (permission.scope_allow) lists.allow = *permission.scope_allow;
      if (permission.scope_deny) lists.deny = *permission.scope_deny;
      // A scope on a permission with commands is stored under the key "<manifest>:<permission>"
      // and referenced from each of its entries. A scope-only permission instead merges into the
      // feature's global lists, as "opener:allow-default-urls" does into global_scopes["opener"].
      if (has_commands) {
        scope_ref = key;
        grants_.command_scopes[key] = std::move(lists);
      } else {
        ScopeLists& global = grants_.global_scopes[feature];
        global.allow.insert(global.allow.end(), lists.allow.begin(), lists.allow.end());
        global.deny.insert(global.deny.end(), lists.deny.begin(), lists.deny.end());
      }
    }
    // Deny entries carry the same window pattern and scope reference as allow entries;
    // resolve_access checks them before any allow entry.
    for (const std::string& command : permission.commands_allow)
      grants_.allowed[full_command_name(feature, command)].push_back(entry(scope_ref));
    for (const std::string& command : permission.commands_deny)
      grants_.denied[full_command_name(feature, command)].push_back(entry(scope_ref));
  }

  std::span<const PermissionManifest> manifests_;
  const Capability& capability_;
  ResolvedGrants grants_;
  // Keys of sets already entered, shared by every reference that run() resolves.
  std::set<std::string> visiting_;
  std::set<std::string> added_;
};

}  // namespace

// Only a leading "core:" is removed: "core:window" gives "window", while "opener" stays "opener".
std::string feature_of_manifest(std::string_view manifest_identifier) {
  constexpr std::string_view core_prefix = "core:";
  if (manifest_identifier.starts_with(core_prefix)) manifest_identifier.remove_prefix(core_prefix.size());
  return std::string(manifest_identifier);
}

std::vector<PermissionManifest> permission_manifests() {
  std::vector<PermissionManifest> out;
  out.reserve(std::size(kManifests));
  for (const ManifestTable& table : kManifests) {
    PermissionManifest manifest;
    manifest.identifier = std::string(table.identifier);
    // Every manifest gets a "default" set, even one whose table lists no default commands.
    PermissionSet set{"default", "", {}};

    // Each command yields an allow- and a deny- permission holding just that command; emplace
    // keeps the first permission if an identifier repeats.
    auto add_command = [&](std::string_view command) {
      const std::string suffix = permission_suffix(command);
      Permission allow{"allow-" + suffix, {std::string(command)}, {}, std::nullopt, std::nullopt};
      Permission deny{"deny-" + suffix, {}, {std::string(command)}, std::nullopt, std::nullopt};
      manifest.permissions.emplace(allow.identifier, std::move(allow));
      manifest.permissions.emplace(deny.identifier, std::move(deny));
    };
    // Set members keep table order: the allow- references of the default commands come first, then
    // the extra members.
    for (std::string_view command : table.default_commands) {
      add_command(command);
      set.permissions.push_back("allow-" + permission_suffix(command));
    }
    for (std::string_view command : table.other_commands) add_command(command);
    for (std::string_view member : table.extra_default_members) set.permissions.emplace_back(member);

    // Each scope permission is attached only to the manifest whose identifier it names.
    for (const ScopePermissionTable& scoped : kScopePermissions) {
      if (scoped.manifest != table.identifier) continue;
      // scope_allow is engaged with an empty list before the patterns are added, so the permission
      // counts as scoped even if it has no patterns.
      Permission p{std::string(scoped.identifier), {}, {}, std::vector<ScopeEntry>{}, std::nullopt};
      for (std::string_view url : scoped.allow_urls) p.scope_allow->push_back({std::string(url)});
      manifest.permissions.emplace(p.identifier, std::move(p));
    }
    manifest.default_set = std::move(set);
    out.push_back(std::move(manifest));
  }
  // Sorts by byte order of identifiers, whatever the order of kManifests; std::sort does not keep
  // the relative order of equal identifiers.
  std::sort(out.begin(), out.end(),
            [](const PermissionManifest& a, const PermissionManifest& b) { return a.identifier < b.identifier; });
  return out;
}

Capability main_window_capability() { return {"main", {"core:default", "opener:default"}}; }

base::Result<ResolvedGrants> resolve_grants(std::span<const PermissionManifest> manifests,
                                            const Capability& capability) {
  return Resolver(manifests, capability).run();
}

// Only the most recent "*" is retried: on a mismatch, the text position after it moves one further
// and matching restarts there. For "a*c" against "abcd", the star absorbs ever longer runs until
// the text ends with "c" still unmatched, so the result is false. An empty pattern matches only
// empty text.
bool wildcard_match(std::string_view pattern, std::string_view text) {
  // Greedy matching with one backtrack point: the last "*" seen.
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, star_text = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_text = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string command_not_found(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string bytes_body_reason(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " expected a value for key " + std::string(key) +
         " but the IPC call used a bytes payload";
}

AccessAuthority::AccessAuthority(std::vector<PermissionManifest> manifests, ResolvedGrants grants)
    : manifests_(std::move(manifests)), grants_(std::move(grants)) {}

// The grants hold copies of every string they need, so moving the manifests into the authority
// after resolution leaves the grants intact. Grants from resolve_grants leave has_app_manifest
// false.
base::Result<AccessAuthority> AccessAuthority::build() {
  std::vector<PermissionManifest> manifests = permission_manifests();
  ResolvedGrants grants = TRY_CTX(resolve_grants(manifests, main_window_capability()),
                                  "Failed to resolve the page's access grants");
  return AccessAuthority(std::move(manifests), std::move(grants));
}

std::vector<GrantEntry> AccessAuthority::resolve_access(std::string_view command, std::string_view window_label,
                                                        std::string_view webview_label,
                                                        const CallOrigin& origin) const {
  const std::string key(command);
  // Any deny entry that fits the origin refuses the call outright, whatever the window or web-view
  // label.
  if (auto denied = grants_.denied.find(key); denied != grants_.denied.end()) {
    for (const GrantEntry& e : denied->second)
      if (entry_fits_origin(e, origin)) return {};
  }
  auto allowed = grants_.allowed.find(key);
  if (allowed == grants_.allowed.end()) return {};
  std::vector<GrantEntry> out;
  for (const GrantEntry& e : allowed->second) {
    // Entries from resolve_grants are all local, so a remote call finds no fitting entry and gets
    // an empty result.
    if (!entry_fits_origin(e, origin)) continue;
    if (any_match(e.webview_patterns, webview_label) || any_match(e.window_patterns, window_label))
      out.push_back(e);
  }
  return out;
}

CallDecision route_call(std::string_view name) {
  CallDecision decision;
  decision.command = std::string(name);
  // Checked before the prefix test, because the fetch command also begins with "plugin:".
  if (name == kChannelFetchCommand) {
    decision.route = CallDecision::Route::channel_fetch;
  } else if (name.starts_with(kPluginPrefix)) {
    std::string_view rest = name.substr(kPluginPrefix.size());
    const std::size_t bar = rest.find('|');
    decision.route = CallDecision::Route::shell_operation;
    // With no "|", the whole rest is the feature and the command stays empty: "plugin:window"
    // gives feature "window" and command "".
    decision.feature = std::string(rest.substr(0, bar));
    decision.command.clear();
    if (bar != std::string_view::npos) {
      std::string_view command = rest.substr(bar + 1);
      // Only the part before any further "|" is kept: "plugin:window|set_title|x" gives command
      // "set_title".
      decision.command = std::string(command.substr(0, command.find('|')));
    }
  } else {
    decision.route = CallDecision::Route::app_command;
  }
  return decision;
}

CallDecision AccessAuthority::decide(const CallRequest& call) const {
  CallDecision decision = route_call(call.command);
  if (decision.route == CallDecision::Route::channel_fetch) return decision;

  const bool is_shell_operation = decision.route == CallDecision::Route::shell_operation;
  // Local application commands pass unchecked unless has_app_manifest is set; shell operations and
  // every remote call are checked. Grants are looked up by the full name as called, the form that
  // full_command_name builds.
  const bool checked = is_shell_operation || call.origin.kind == OriginKind::remote || grants_.has_app_manifest;
  if (checked) {
    decision.grants = resolve_access(call.command, call.window_label, call.webview_label, call.origin);
    if (decision.grants.empty()) {
      CallDecision refused;
      // A fresh decision is returned so that its route is the default, refused, and no feature,
      // command or grant is carried along.
      refused.refusal = "Command " + std::string(call.command) + " not allowed by ACL";
      return refused;
    }
  }
  return decision;
}

base::Status AccessAuthority::check_open_url(std::span<const GrantEntry> grants, std::string_view url,
                                             std::optional<std::string_view> with) const {
  std::vector<const ScopeEntry*> allow, deny;
  for (const GrantEntry& grant : grants) {
    // Entries without a scope reference, or whose reference has no lists, add nothing.
    if (!grant.scope_ref) continue;
    auto it = grants_.command_scopes.find(*grant.scope_ref);
    if (it == grants_.command_scopes.end()) continue;
    for (const ScopeEntry& e : it->second.allow) allow.push_back(&e);
    for (const ScopeEntry& e : it->second.deny) deny.push_back(&e);
  }
  if (auto it = grants_.global_scopes.find("opener"); it != grants_.global_scopes.end()) {
    for (const ScopeEntry& e : it->second.allow) allow.push_back(&e);
    for (const ScopeEntry& e : it->second.deny) deny.push_back(&e);
  }

  // No entry names a program, so an entry matches only a call without one.
  auto matches = [&](const ScopeEntry* e) { return !with && wildcard_match(e->url, url); };
  // The call is refused when a deny entry matches or no allow entry does, so empty allow lists
  // refuse every address. The pointers stay valid because grants_ is not changed during the call.
  const bool refused = std::any_of(deny.begin(), deny.end(), matches) ||
                       std::none_of(allow.begin(), allow.end(), matches);
  if (!refused) return {};
  std::string text = "Not allowed to open url " + std::string(url);
  if (with) text += " with " + std::string(*with);
  return base::fail(std::move(text));
}

}  // namespace shell
