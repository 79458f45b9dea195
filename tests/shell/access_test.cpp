/*
 * Tests the access authority that decides which calls a page may make: the permission manifests it
 * is built from, the grants it resolves for window main, the routing and refusal of calls by name,
 * window and origin, the wildcard matcher, and the check on addresses handed to the opener. Most
 * tests share one authority made by AccessAuthority::build(). Tests that need other grants take
 * their own copy from shell::permission_manifests(), change it, and resolve their own capability
 * with shell::resolve_grants. They then build a separate AccessAuthority from both, so the shared
 * one keeps its grants.
 */
#include "shell/access.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

namespace {

using shell::AccessAuthority;
using shell::CallDecision;
using shell::CallOrigin;
using Route = shell::CallDecision::Route;

// Built on first use and kept for the whole run. A failed build throws with the error text, which
// fails the test that asked. Since the static then stays uninitialized, the next caller tries the
// build again.
const AccessAuthority& authority() {
  static const AccessAuthority a = [] {
    auto built = AccessAuthority::build();
    if (!built) throw std::runtime_error(built.error().to_string());
    return std::move(*built);
  }();
  return a;
}

TEST(PermissionManifests, AreTheTwelveInByteOrderWith345Permissions) {
  const auto& manifests = authority().manifests();
  // Order and counts are exact: the twelve counts sum to 345, and the manifest named core has no
  // permissions of its own, only a default set.
  const std::vector<std::pair<std::string, std::size_t>> expected = {
      {"core", 0},          {"core:app", 32},     {"core:event", 8},   {"core:image", 10},
      {"core:menu", 44},    {"core:path", 16},    {"core:resources", 2}, {"core:tray", 24},
      {"core:webview", 36}, {"core:window", 158}, {"opener", 7},       {"updater", 8},
  };
  ASSERT_EQ(manifests.size(), expected.size());
  std::size_t total = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(manifests[i].identifier, expected[i].first);
    EXPECT_EQ(manifests[i].permissions.size(), expected[i].second) << expected[i].first;
    total += manifests[i].permissions.size();
    ASSERT_TRUE(manifests[i].default_set);
    EXPECT_EQ(manifests[i].default_set->identifier, "default");
    EXPECT_EQ(manifests[i].default_set->description, "");
  }
  EXPECT_EQ(total, 345u);
}

// Apart from allow-default-urls, each permission names exactly one command on its own side and
// none on the other, and carries no scope. It is named after that command with underscores turned
// into hyphens: command set_title gives allow-set-title, whose twin deny-set-title must also
// exist.
TEST(PermissionManifests, EveryCommandHasOneAllowAndOneDenyPermission) {
  for (const auto& manifest : authority().manifests()) {
    for (const auto& [id, permission] : manifest.permissions) {
      EXPECT_EQ(id, permission.identifier);
      // No permission in any manifest has a deny scope, allow-default-urls included.
      EXPECT_FALSE(permission.scope_deny);
      if (id == "allow-default-urls") continue;
      const bool allow = id.starts_with("allow-");
      ASSERT_TRUE(allow || id.starts_with("deny-")) << id;
      const auto& commands = allow ? permission.commands_allow : permission.commands_deny;
      ASSERT_EQ(commands.size(), 1u) << id;
      EXPECT_TRUE((allow ? permission.commands_deny : permission.commands_allow).empty());
      EXPECT_FALSE(permission.scope_allow) << id;
      std::string suffix = commands[0];
      std::replace(suffix.begin(), suffix.end(), '_', '-');
      EXPECT_EQ(id, (allow ? "allow-" : "deny-") + suffix);
      // Its twin exists.
      EXPECT_TRUE(manifest.permissions.contains((allow ? "deny-" : "allow-") + suffix)) << id;
    }
  }
}

// The core default set refers to other manifests' default sets by their full prefixed names, while
// the other sets list bare permission names. Each list must keep the manifest's order, not a
// sorted one.
TEST(PermissionManifests, DefaultSetsKeepTheirOrder) {
  std::map<std::string, std::vector<std::string>> sets;
  for (const auto& m : authority().manifests()) sets[m.identifier] = m.default_set->permissions;
  EXPECT_EQ(sets["core"], (std::vector<std::string>{
                              "core:path:default", "core:event:default", "core:window:default",
                              "core:webview:default", "core:app:default", "core:image:default",
                              "core:resources:default", "core:menu:default", "core:tray:default"}));
  EXPECT_EQ(sets["core:app"], (std::vector<std::string>{
                                  "allow-version", "allow-name", "allow-shell-version", "allow-identifier",
                                  "allow-bundle-type", "allow-register-listener", "allow-remove-listener",
                                  "allow-supports-multiple-windows"}));
  EXPECT_EQ(sets["opener"],
            (std::vector<std::string>{"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}));
  EXPECT_EQ(sets["core:window"].size(), 28u);
  EXPECT_EQ(sets["core:window"].front(), "allow-get-all-windows");
  EXPECT_EQ(sets["core:window"].back(), "allow-internal-toggle-maximize");
}

TEST(PermissionManifests, DefaultUrlsCarryTheFourAddressPatterns) {
  const auto& manifests = authority().manifests();
  // Index 10 relies on the order checked in the first test; the identifier check catches a shift.
  const auto& opener = manifests[10];
  ASSERT_EQ(opener.identifier, "opener");
  // This permission grants no command, only an allow scope of four patterns. allow-open-path
  // exists in the manifest but is absent from the opener's default set.
  const auto& p = opener.permissions.at("allow-default-urls");
  EXPECT_TRUE(p.commands_allow.empty());
  EXPECT_TRUE(p.commands_deny.empty());
  ASSERT_TRUE(p.scope_allow);
  EXPECT_EQ(*p.scope_allow, (std::vector<shell::ScopeEntry>{{"mailto:*"}, {"tel:*"}, {"http://*"}, {"https://*"}}));
  EXPECT_TRUE(opener.permissions.contains("allow-open-path"));
}

// Resolving the application's capability grants window main 94 calls, each keyed by its full name
// plugin:<feature>|<command>.
TEST(ResolvedGrants, GrantWindowMainThe94DefaultOperations) {
  const auto& grants = authority().grants();
  EXPECT_EQ(grants.allowed.size(), 94u);
  std::map<std::string, int> per_feature;
  for (const auto& [name, entries] : grants.allowed) {
    ASSERT_TRUE(name.starts_with("plugin:")) << name;
    // The feature is the text between the seven-character prefix plugin: and the first bar: for
    // plugin:app|version the bar is at 10, so substr(7, 3) gives app.
    per_feature[name.substr(7, name.find('|') - 7)]++;
    ASSERT_EQ(entries.size(), 1u) << name;
    EXPECT_EQ(entries[0].origin, shell::OriginKind::local);
    // Each call has one entry for local pages in window main, with no webview pattern and no scope
    // of its own.
    EXPECT_EQ(entries[0].window_patterns, std::vector<std::string>{"main"});
    EXPECT_TRUE(entries[0].webview_patterns.empty());
    EXPECT_FALSE(entries[0].scope_ref);
  }
  // The counts sum to 94. Opener has only 2 because allow-default-urls adds a scope, not a
  // command.
  EXPECT_EQ(per_feature, (std::map<std::string, int>{{"app", 8}, {"event", 4}, {"image", 5}, {"menu", 22},
                                                      {"opener", 2}, {"path", 8}, {"resources", 1},
                                                      {"tray", 12}, {"webview", 4}, {"window", 28}}));
  for (const char* name : {"plugin:app|shell_version", "plugin:app|bundle_type", "plugin:event|emit_to",
                           "plugin:image|from_bytes", "plugin:menu|set_as_help_menu_for_nsapp",
                           "plugin:opener|open_url", "plugin:opener|reveal_item_in_dir",
                           "plugin:path|resolve_directory", "plugin:resources|close",
                           "plugin:tray|set_show_menu_on_left_click", "plugin:webview|internal_toggle_devtools",
                           "plugin:window|internal_toggle_maximize", "plugin:window|scene_identifier"})
    EXPECT_TRUE(grants.allowed.contains(name)) << name;

  EXPECT_TRUE(grants.denied.empty());
  EXPECT_TRUE(grants.command_scopes.empty());
  // The opener's URL patterns are resolved as one global scope, not per command, and nothing is
  // denied.
  ASSERT_EQ(grants.global_scopes.size(), 1u);
  const auto& opener = grants.global_scopes.at("opener");
  EXPECT_EQ(opener.allow, (std::vector<shell::ScopeEntry>{{"mailto:*"}, {"tel:*"}, {"http://*"}, {"https://*"}}));
  EXPECT_TRUE(opener.deny.empty());
  EXPECT_FALSE(grants.has_app_manifest);
}

// Each reference is unknown in a different way: a manifest that does not exist, a permission
// absent from a known manifest, and a set name that is neither. Resolution fails as a whole, and
// the error text names the reference.
TEST(ResolvedGrants, UnknownReferencesFail) {
  const auto manifests = shell::permission_manifests();
  for (const char* reference : {"clipboard:default", "core:window:allow-fly", "core:window:extras"}) {
    auto r = shell::resolve_grants(manifests, {"main", {"core:default", reference}});
    ASSERT_FALSE(r) << reference;
    EXPECT_NE(r.error().to_string().find(reference), std::string::npos) << r.error().to_string();
  }
}

TEST(ResolvedGrants, DenyPermissionsAndCommandScopesResolveToTheirTables) {
  // A capability the application does not use: it shows that deny
  // permissions refuse and that scoped commands carry their scope.
  auto manifests = shell::permission_manifests();
  // Only this local copy is changed, so the shared authority keeps its grants.
  auto& opener = manifests[10];
  auto& open_url = opener.permissions.at("allow-open-url");
  // The allow pattern covers the whole test host and the deny pattern a prefix inside it, so one
  // address below matches both.
  open_url.scope_allow = std::vector<shell::ScopeEntry>{{"https://example.test/*"}};
  open_url.scope_deny = std::vector<shell::ScopeEntry>{{"https://example.test/private*"}};
  // Both deny-title and allow-title are granted, the allow after the deny; the refusal below shows
  // that deny wins here.
  auto grants = shell::resolve_grants(
      manifests, {"main", {"opener:allow-open-url", "core:window:deny-title", "core:window:allow-title"}});
  ASSERT_TRUE(grants) << grants.error().to_string();
  AccessAuthority a(manifests, *grants);

  // resolve_access answers the entries that let the call through; empty means refused.
  EXPECT_TRUE(a.resolve_access("plugin:window|title", "main", "main", CallOrigin::local()).empty());
  auto entries = a.resolve_access("plugin:opener|open_url", "main", "main", CallOrigin::local());
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_TRUE(entries[0].scope_ref);
  EXPECT_TRUE(a.check_open_url(entries, "https://example.test/page", std::nullopt));
  // This address matches both the allow and the deny pattern and is refused: the deny scope takes
  // precedence.
  EXPECT_FALSE(a.check_open_url(entries, "https://example.test/private/x", std::nullopt));
  EXPECT_FALSE(a.check_open_url(entries, "https://other.test/", std::nullopt));
}

TEST(Wildcard, MatchesWholeTextWithStarAsAnyRun) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"main", "main", true},      {"main", "Main", false},       {"main", "main2", false},
      {"main", "", false},         {"https://*", "https://", true}, {"https://*", "https://a/b?c#d", true},
      {"https://*", "http://a", false}, {"*", "", true},           {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},  {"*.html", "/x/index.html", true}, {"a**", "a", true},
      {"*b", "aaab", true},        {"*b", "aaba", false},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::wildcard_match(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
}

// decide gets the command, the window label in both label positions, and the origin. A refusal
// comes with the text Command <name> not allowed by ACL and no grants. A shell operation carries
// its one grant, an application command carries none, and the channel fetch is checked only for
// its route.
TEST(CallDecision, FollowsGrantsOriginAndWindow) {
  struct Case {
    std::string command;
    std::string window;
    CallOrigin origin;
    Route route;
    std::string feature;
    std::string name;  // command for routed calls, refusal text for refused ones
  };
  const CallOrigin local = CallOrigin::local();
  const CallOrigin remote = CallOrigin::remote("http://127.0.0.1:8080/index.html");
  const std::vector<Case> cases = {
      {"plugin:event|listen", "main", local, Route::shell_operation, "event", "listen"},
      {"plugin:event|unlisten", "main", local, Route::shell_operation, "event", "unlisten"},
      {"plugin:opener|open_url", "main", local, Route::shell_operation, "opener", "open_url"},
      {"plugin:app|version", "main", local, Route::shell_operation, "app", "version"},
      {"plugin:menu|new", "main", local, Route::shell_operation, "menu", "new"},
      // A page at any other address gets no grant.
      {"plugin:event|listen", "main", remote, Route::refused, "", "Command plugin:event|listen not allowed by ACL"},
      // Present in the manifests but not granted.
      {"plugin:updater|check", "main", local, Route::refused, "", "Command plugin:updater|check not allowed by ACL"},
      {"plugin:opener|open_path", "main", local, Route::refused, "", "Command plugin:opener|open_path not allowed by ACL"},
      {"plugin:window|set_title", "main", local, Route::refused, "", "Command plugin:window|set_title not allowed by ACL"},
      // No manifest for the feature, no "|", or a trailing part after the command.
      {"plugin:clipboard|read_text", "main", local, Route::refused, "", "Command plugin:clipboard|read_text not allowed by ACL"},
      {"plugin:event", "main", local, Route::refused, "", "Command plugin:event not allowed by ACL"},
      {"plugin:event|listen|x", "main", local, Route::refused, "", "Command plugin:event|listen|x not allowed by ACL"},
      {"plugin:Event|listen", "main", local, Route::refused, "", "Command plugin:Event|listen not allowed by ACL"},
      // Another window gets nothing.
      {"plugin:event|listen", "main2", local, Route::refused, "", "Command plugin:event|listen not allowed by ACL"},
      {"plugin:event|listen", "other", local, Route::refused, "", "Command plugin:event|listen not allowed by ACL"},
      // The application's own commands pass unchecked from the own page, and
      // reach the dispatcher even when it does not know them.
      {"dashboard_state", "main", local, Route::app_command, "", "dashboard_state"},
      {"apply_plugin_action", "other", local, Route::app_command, "", "apply_plugin_action"},
      {"no_such_command", "main", local, Route::app_command, "", "no_such_command"},
      // From any other page every call is refused.
      {"dashboard_state", "main", remote, Route::refused, "", "Command dashboard_state not allowed by ACL"},
      {"set_theme", "main", remote, Route::refused, "", "Command set_theme not allowed by ACL"},
      // The internal channel-data fetch always passes.
      {std::string(shell::kChannelFetchCommand), "main", local, Route::channel_fetch, "", ""},
      {std::string(shell::kChannelFetchCommand), "other", remote, Route::channel_fetch, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " in " + c.window + (c.origin.kind == shell::OriginKind::local ? " (local)" : " (remote)"));
    CallDecision d = authority().decide({c.command, c.window, c.window, c.origin});
    EXPECT_EQ(d.route, c.route);
    if (c.route == Route::refused) {
      EXPECT_EQ(d.refusal, c.name);
      EXPECT_TRUE(d.grants.empty());
    } else if (c.route != Route::channel_fetch) {
      EXPECT_EQ(d.feature, c.feature);
      EXPECT_EQ(d.command, c.name);
      EXPECT_EQ(d.grants.size(), c.route == Route::shell_operation ? 1u : 0u);
    }
  }
}

// route_call looks at the name alone. A case-sensitive plugin: prefix makes a shell operation
// whose feature runs to the first bar and whose command runs to the next one. So
// plugin:event|listen|x routes as event and listen, and a name without a bar has an empty command.
// Any other name, even an empty one, is an application command carrying the whole name. Refusal is
// left to decide, which refuses several of these.
TEST(CallDecision, RoutingByNameAloneNeverRefuses) {
  struct Case {
    std::string name;
    Route route;
    std::string feature, command;
  };
  const Case cases[] = {
      {"plugin:event|listen", Route::shell_operation, "event", "listen"},
      {"plugin:event|listen|x", Route::shell_operation, "event", "listen"},
      {"plugin:window|set_title", Route::shell_operation, "window", "set_title"},
      {"plugin:event", Route::shell_operation, "event", ""},
      {"plugin:", Route::shell_operation, "", ""},
      {"Plugin:event|listen", Route::app_command, "", "Plugin:event|listen"},
      {"set_theme", Route::app_command, "", "set_theme"},
      {"", Route::app_command, "", ""},
      {std::string(shell::kChannelFetchCommand), Route::channel_fetch, "", std::string(shell::kChannelFetchCommand)},
  };
  for (const auto& c : cases) {
    CallDecision d = shell::route_call(c.name);
    EXPECT_EQ(d.route, c.route) << c.name;
    EXPECT_EQ(d.feature, c.feature) << c.name;
    EXPECT_EQ(d.command, c.command) << c.name;
    EXPECT_TRUE(d.grants.empty()) << c.name;
  }
}

// Every name in the allowed table routes as a shell operation from window main, so the table and
// decide agree on the form of each key.
TEST(CallDecision, EveryGrantedNamePassesFromWindowMain) {
  for (const auto& [name, entries] : authority().grants().allowed) {
    CallDecision d = authority().decide({name, "main", "main", CallOrigin::local()});
    EXPECT_EQ(d.route, Route::shell_operation) << name;
  }
}

TEST(OpenUrlCheck, AcceptsTheFourSchemesOnly) {
  // These grants have no scope of their own; the accepted addresses are exactly those matching the
  // four global opener patterns.
  const auto grants = authority().resolve_access("plugin:opener|open_url", "main", "main", CallOrigin::local());
  ASSERT_EQ(grants.size(), 1u);
  struct Case {
    const char* url;
    std::optional<std::string_view> with;
    const char* refusal;  // nullptr when allowed
  };
  const Case cases[] = {
      // The addresses the page opens.
      {"https://vellmoor-fx.com/license-agreement", std::nullopt, nullptr},
      {"https://vellmoor-fx.com/privacy-policy", std::nullopt, nullptr},
      {"mailto:support@vellmoor-fx.com", std::nullopt, nullptr},
      {"https://a.example/path/with/slashes?q=1&r=2#frag", std::nullopt, nullptr},
      {"https://", std::nullopt, nullptr},
      {"http://a.example/", std::nullopt, nullptr},
      {"mailto:support@vellmoor.example", std::nullopt, nullptr},
      {"tel:+491234567", std::nullopt, nullptr},
      {"file:///etc/passwd", std::nullopt, "Not allowed to open url file:///etc/passwd"},
      {"ftp://a.example/", std::nullopt, "Not allowed to open url ftp://a.example/"},
      {"HTTPS://a.example/", std::nullopt, "Not allowed to open url HTTPS://a.example/"},
      {"http:a.example", std::nullopt, "Not allowed to open url http:a.example"},
      {"javascript:alert(1)", std::nullopt, "Not allowed to open url javascript:alert(1)"},
      {"", std::nullopt, "Not allowed to open url "},
      {"https://a.example/", "firefox", "Not allowed to open url https://a.example/ with firefox"},
      {"file:///tmp/x", "sh", "Not allowed to open url file:///tmp/x with sh"},
  };
  for (const auto& c : cases) {
    auto r = authority().check_open_url(grants, c.url, c.with);
    if (!c.refusal) {
      EXPECT_TRUE(r) << c.url;
    } else {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error().to_string(), c.refusal);
    }
  }
}

}  // namespace
