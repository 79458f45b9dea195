// Argument decoding for what the page's script interface cannot send on its
// own: raw byte bodies and argument documents that are not objects.
#include <gtest/gtest.h>

#include "app/command_args.hpp"

namespace {

// A bytes body carries no keys, so every accessor fails. The refusal names the key and the
// command, and the command appears twice: once in the `invalid args` prefix and once in the
// reason.
TEST(CommandArgs, AByteBodyRefusesEveryKey) {
  const auto args = app::CommandArgs::from_bytes("set_theme");
  const std::string expected =
      "invalid args `theme` for command `set_theme`: command set_theme expected a value for key theme but the IPC "
      "call used a bytes payload";
  EXPECT_EQ(args.theme("theme").error(), expected);
  EXPECT_EQ(app::CommandArgs::from_bytes("set_catalog_url").optional_text("url").error(),
            "invalid args `url` for command `set_catalog_url`: command set_catalog_url expected a value for key url "
            "but the IPC call used a bytes payload");
  // For these accessors only the absence of a value is checked, not the wording of the error.
  EXPECT_FALSE(app::CommandArgs::from_bytes("x").text("pluginId").has_value());
  EXPECT_FALSE(app::CommandArgs::from_bytes("x").boolean("enabled").has_value());
  EXPECT_FALSE(app::CommandArgs::from_bytes("x").channel("channel").has_value());
}

TEST(CommandArgs, ADocumentThatIsNoObjectHoldsNoKeys) {
  // Arrays, bare strings, null, numbers, an empty document and unparsable text all behave like an
  // object without the key. A required key reports it missing, and an optional one reads as a
  // present result holding nullopt rather than an error.
  for (const char* doc : {"[\"a\"]", "\"pluginId\"", "null", "7", "", "{broken"}) {
    const auto args = app::CommandArgs::from_json("plugin_versions", doc);
    EXPECT_EQ(args.text("pluginId").error(),
              "invalid args `pluginId` for command `plugin_versions`: command plugin_versions missing required key "
              "pluginId")
        << doc;
    EXPECT_EQ(args.optional_text("version").value(), std::nullopt) << doc;
  }
}

TEST(CommandArgs, TextsAreTakenExactlyAsSent) {
  const auto args = app::CommandArgs::from_json("apply_plugin_action",
                                                R"({"pluginId": " a\u00e9\n", "version": "", "action": "x"})");
  EXPECT_EQ(args.text("pluginId").value(), " a\xC3\xA9\n");
  // An empty string stays a present, empty value and is not folded into absence.
  EXPECT_EQ(args.optional_text("version").value(), std::optional<std::string>(""));
}

}  // namespace
