// The injected scripts and the texts the bridge builds for the page.
#include <gtest/gtest.h>

#include "shell/page_scripts.hpp"

namespace {

TEST(PageScripts, TheBridgeScriptPostsToTheShellsMessageHandler) {
  const std::string script = shell::bridge_script();
  EXPECT_NE(script.find("var HANDLER = '" + std::string(shell::kMessageHandler) + "';"), std::string::npos);
  EXPECT_NE(script.find("__VLR_INTERNALS__"), std::string::npos);
  EXPECT_NE(script.find("__VLR_EVENT_INTERNALS__"), std::string::npos);
  EXPECT_NE(shell::link_click_script().find("plugin:opener|open_url"), std::string::npos);
}

TEST(PageScripts, JsonQuotingKeepsEveryTextALiteral) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"quote \" and \\ back", R"("quote \" and \\ back")"},
      {"line\nfeed\r\ttab", R"("line\nfeed\r\ttab")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"</script>", R"("</script>")"},
      {"ü€", "\"ü€\""},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"\xE2\x80\xA8\xE2\x80", "\"\\u2028\xEF\xBF\xBD\""},  // a cut-off sequence at the end
      {"bad \xFF byte", "\"bad \xEF\xBF\xBD byte\""},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::json_quote(c.in), c.out);
}

TEST(PageScripts, AnEventIsDeliveredToTheNamedListenersWithItsPayload) {
  EXPECT_EQ(shell::event_dispatch_script("plugin-progress", "[[1,77]]", R"({"phase":"downloading"})"),
            R"(window.__VLR_EVENT_INTERNALS__.dispatch("plugin-progress",[[1,77]],{"phase":"downloading"});)");
  // An event name cannot break out of its string.
  EXPECT_EQ(shell::event_dispatch_script("x\");alert(1);//", "[]", "null"),
            R"(window.__VLR_EVENT_INTERNALS__.dispatch("x\");alert(1);//",[],null);)");
}

TEST(PageScripts, AnAnswerIsHandedToThePageAsTheTextOfItsEnvelope) {
  EXPECT_EQ(shell::answer_script("0123456789abcdef0123456789abcdef", 9007199254740991, R"({"ok":true,"value":null})"),
            R"(window.__VLR_INTERNALS__.settle("0123456789abcdef0123456789abcdef",9007199254740991,)"
            R"("{\"ok\":true,\"value\":null}");)");
  // Neither the token nor the envelope can break out of its string; the
  // page parses the envelope's text as it is.
  EXPECT_EQ(shell::answer_script("t\");alert(1);//", 1, "{\"ok\":false,\"error\":\"a\xE2\x80\xA8</script>\"}"),
            R"(window.__VLR_INTERNALS__.settle("t\");alert(1);//",1,"{\"ok\":false,\"error\":\"a\u2028</script>\"}");)");
}

}  // namespace
