#include "base/base64.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Base64, EncodesRfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, encoded] : cases) {
    EXPECT_EQ(base::base64_encode(plain), encoded) << plain;
    EXPECT_EQ(base::base64_decode(encoded), std::optional<std::string>(plain)) << encoded;
  }
}

TEST(Base64, RoundTripsEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += char(i);
  EXPECT_EQ(base::base64_decode(base::base64_encode(all)), all);
}

TEST(Base64, DecoderRefusesWhatIsNotStrictBase64) {
  const char* bad[] = {
      "Zg=",       // length not a multiple of four
      "Zm9v\n",    // line break
      "Zm 9v",     // blank
      "Zm9v====",  // padding group
      "Z===",      // too much padding
      "Zg==Zg==",  // padding before the end
      "Zh==",      // non-zero unused bits
      "Zm9=",      // non-zero unused bits
      "Zm-v",      // URL-safe alphabet
      "Zm_v",
  };
  for (auto text : bad) EXPECT_EQ(base::base64_decode(text), std::nullopt) << text;
}

}  // namespace
