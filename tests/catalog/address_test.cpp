#include "catalog/address.hpp"

#include <gtest/gtest.h>

namespace {

struct JoinCase {
  const char* base;
  const char* reference;
  const char* expected;
};

TEST(ResolveUrl, JoinsByTextRules) {
  const JoinCase cases[] = {
      // Web bases: everything up to the last "/", nothing normalised.
      {"https://h.test/catalog/index.json", "plugins/a.json", "https://h.test/catalog/plugins/a.json"},
      {"https://h.test/catalog/index.json", "../icons/a.png", "https://h.test/catalog/../icons/a.png"},
      {"https://h.test/catalog/index.json", "./a.json", "https://h.test/catalog/./a.json"},
      {"https://h.test", "a.json", "https://a.json"},
      {"https://h.test/c/", "a.json", "https://h.test/c/a.json"},
      {"http://h.test/c/index.json?x=1/2", "a.json", "http://h.test/c/index.json?x=1/a.json"},
      {"https://h.test/c/index.json", "a.json?v=2#top", "https://h.test/c/a.json?v=2#top"},
      // Local bases: joined to the parent folder, never with "file://".
      {"/srv/c/", "a.json", "/srv/a.json"},
      {"/srv/c/index.json", "a.json", "/srv/c/a.json"},
      {"file:///srv/c/index.json", "a.json", "/srv/c/a.json"},
      {"file://catalog/index.json", "grain/icon.png", "catalog/grain/icon.png"},
      {"cat/index.json", "grain/manifest.json", "cat/grain/manifest.json"},
      {"index.json", "a.json", "a.json"},
      {"", "a.json", "a.json"},
      {"/", "a.json", "a.json"},
      {"file://", "a.json", "a.json"},
      {"/index.json", "a.json", "/a.json"},
      {"./index.json", "a.json", "./a.json"},
      {"a//b//index.json", "c.json", "a//b/c.json"},
      {"a/b/./", "c.json", "a/c.json"},
      {"HTTP://h.test/c/index.json", "a.json", "HTTP://h.test/c/a.json"},  // a local path
      // References that stand on their own.
      {"https://h.test/c/index.json", "/abs/a.json", "/abs/a.json"},
      {"https://h.test/c/index.json", "file:///x/a.json", "file:///x/a.json"},
      {"/srv/index.json", "https://other.test/a.json", "https://other.test/a.json"},
      {"https://h.test/c/index.json", "http://other.test/a.json", "http://other.test/a.json"},
      {"https://h.test/c/index.json", "//other.test/a.json", "//other.test/a.json"},
      // Upper-case schemes are not absolute: joined like any relative text.
      {"https://h.test/c/index.json", "HTTP://other.test/x", "https://h.test/c/HTTP://other.test/x"},
      {"/srv/c/index.json", "HTTP://other.test/x", "/srv/c/HTTP://other.test/x"},
  };
  for (const JoinCase& c : cases) {
    EXPECT_EQ(catalog::resolve_url(c.base, c.reference), c.expected) << c.base << " + " << c.reference;
  }
}

TEST(AddressKind, ExactCaseSensitivePrefixes) {
  EXPECT_TRUE(catalog::is_web_address("http://h/x"));
  EXPECT_TRUE(catalog::is_web_address("https://h/x"));
  EXPECT_FALSE(catalog::is_web_address("HTTPS://h/x"));
  EXPECT_FALSE(catalog::is_web_address(" https://h/x"));
  EXPECT_EQ(catalog::local_path_of("file:///srv/a.json"), "/srv/a.json");
  EXPECT_EQ(catalog::local_path_of("file://rel/a.json"), "rel/a.json");
  EXPECT_EQ(catalog::local_path_of("file://"), "");
  EXPECT_EQ(catalog::local_path_of("FILE:///srv/a.json"), "FILE:///srv/a.json");
}

}  // namespace
