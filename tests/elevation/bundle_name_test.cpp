// The names of a bundle location: refused before the agent runs.
#include "elevation/elevation.hpp"
#include "elevation/location.hpp"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "placement.hpp"

namespace elevation_test {
namespace {

using ::testing::StartsWith;

// Each unsafe pair must be refused twice over: by bundle_location_problem and by uninstall, whose
// error names the refusal. The last three checks show what still passes: a trailing slash, a
// doubled slash and spaces.
TEST_F(Placement, UnsafeLocationsAreRefusedBeforeTheAgentRuns) {
  struct Case {
    std::string root;
    std::string name;
  };
  // The cases cover the root folder, relative, empty and "."/".." paths, names with a slash or a
  // leading "-", and a name holding a NUL; the length 15 keeps the NUL and what follows it.
  const Case cases[] = {
      {"/", "Foo.ofx.bundle"},           {"relative/dir", "Foo.ofx.bundle"}, {"/opt/../etc", "Foo.ofx.bundle"},
      {"/opt/./x", "Foo.ofx.bundle"},    {"", "Foo.ofx.bundle"},             {"/opt/x", "home"},
      {"/opt/x", "."},                   {"/opt/x", ".."},                   {"/opt/x", "a/Foo.ofx.bundle"},
      {"/opt/x", "-rf.ofx.bundle"},      {"/opt/x", ""},
      {"/opt/x", std::string("Foo\0.ofx.bundle", 15)},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(elevation::bundle_location_problem(c.root, c.name)) << c.root << " " << c.name;
    auto r = elevation::linux::uninstall(c.root, c.name, on_started);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().to_string(), StartsWith("The plugin could not be removed: Refusing an unsafe bundle"));
  }
  // After every case, the agent must not have been called once.
  EXPECT_TRUE(agent.calls().empty());
  EXPECT_EQ(elevation::bundle_location_problem("/usr/OFX/Plugins", "Foo.ofx.bundle"), std::nullopt);
  EXPECT_EQ(elevation::bundle_location_problem("/usr/OFX/Plugins/", "Foo.ofx.bundle"), std::nullopt);
  EXPECT_EQ(elevation::bundle_location_problem("/opt//My Plugins", "A b.ofx.bundle"), std::nullopt);
}

}  // namespace
}  // namespace elevation_test
