/*
 * Checks verify_update_signature against the minisign tool itself: signatures the tool makes, then
 * altered line by line or byte by byte, must get the same accept-or-reject answer from both, and
 * the verifier must give its exact error text. Further tests cover a changed package under both
 * algorithms, the version in the trusted comment against the announced one, and bad Base64 or bad
 * text in the outer encodings of key and signature. The verifier takes the public key and the
 * signature as Base64 of their files' text, plus the package bytes and the announced version.
 */
#include "app_update/verify.hpp"

#include <gtest/gtest.h>

#include "app_update/minisign.hpp"
#include "app_update/tools.hpp"
#include "base/base64.hpp"
#include "support/temp_dir.hpp"

namespace {

using app_update::verify_update_signature;
namespace minisign = app_update::minisign;

std::string line(const std::string& text, int n) {
  std::size_t start = 0;
  for (int i = 0; i < n; ++i) start = text.find('\n', start) + 1;
  return text.substr(start, text.find('\n', start) - start);
}

// Everything but line n is kept as it was, including the line break that ends line n.
std::string replace_line(const std::string& text, int n, const std::string& with) {
  std::size_t start = 0;
  for (int i = 0; i < n; ++i) start = text.find('\n', start) + 1;
  std::size_t end = text.find('\n', start);
  return text.substr(0, start) + with + text.substr(end);
}

// The signature line of `sig` with its two algorithm bytes replaced.
std::string with_algorithm(const std::string& sig, const std::string& algorithm) {
  // The first two decoded bytes name the algorithm; the key id and signature after them are kept,
  // so only the algorithm changes.
  std::string bin = *base::base64_decode(line(sig, 1));
  return replace_line(sig, 1, base::base64_encode(algorithm + bin.substr(2)));
}

class Verification : public ::testing::Test {
 protected:
  void SetUp() override {
    key = test::make_minisign_key(dir.path(), "update");
    other = test::make_minisign_key(dir.path(), "other");
    test::write_file(package, "#!/bin/sh\necho release 0.6.0\n");
  }

  test::TempDir dir;
  test::MinisignKey key, other;
  // `package` is declared after `dir`, so `dir` is already constructed when the path is built from
  // it.
  std::filesystem::path package = dir / "Vellmoor_Plugins-0.6.0.AppImage";
};

// Each case: a signature file's text for `package`, what the verifier
// answers, and whether `minisign -V` accepts the same files.
TEST_F(Verification, AgreesWithMinisignOnEveryCase) {
  // This trusted comment's version field matches the "0.6.0" announced for every case below.
  std::string prehashed = test::minisign_sign(key, package, "timestamp:1\tfile:app\tversion:0.6.0");
  // The legacy signature's comment has no version field, which the verifier accepts for any
  // announced version.
  std::string legacy = test::minisign_sign(key, package, "timestamp:1\tfile:app", /*legacy=*/true);
  std::string default_comment = test::minisign_sign(key, package);
  std::string by_other = test::minisign_sign(other, package);

  struct Case {
    std::string name;
    std::string signature;
    std::string expected;  // empty: accepted
    bool minisign_accepts;
  };
  const Case cases[] = {
      {"pre-hashed", prehashed, "", true},
      {"legacy", legacy, "", true},
      {"minisign's own trusted comment", default_comment, "", true},
      {"Windows line breaks", [&] {
         std::string crlf;
         // Every LF becomes CRLF; the verifier must accept this, as minisign does.
         for (char c : prehashed) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
         return crlf;
       }(), "", true},
      {"another key", by_other, std::string(minisign::kUnexpectedKeyId), false},
      {"changed trusted comment",
       replace_line(prehashed, 2, "trusted comment: timestamp:1\tfile:app\tversion:0.6.1"),
       std::string(minisign::kVerificationFailed), false},
      {"changed signature bytes", [&] {
         std::string bin = *base::base64_decode(line(prehashed, 1));
         // Offset 20 lies past the algorithm and key id, inside the signature itself, so only the
         // cryptographic check can catch the flipped bit.
         bin[20] ^= 1;
         return replace_line(prehashed, 1, base::base64_encode(bin));
       }(), std::string(minisign::kVerificationFailed), false},
      {"changed global signature", [&] {
         std::string bin = *base::base64_decode(line(prehashed, 3));
         // The global signature covers the signature and the trusted comment, so one flipped bit
         // in it must fail verification.
         bin[0] ^= 1;
         return replace_line(prehashed, 3, base::base64_encode(bin));
       }(), std::string(minisign::kVerificationFailed), false},
      {"pre-hashed bytes presented as legacy", with_algorithm(prehashed, "Ed"),
       std::string(minisign::kVerificationFailed), false},
      {"unknown algorithm", with_algorithm(prehashed, "EE"), std::string(minisign::kUnsupportedAlgorithm), false},
      {"trusted comment line missing", line(prehashed, 0) + "\n" + line(prehashed, 1) + "\n" + line(prehashed, 3) + "\n",
       std::string(minisign::kInvalidEncoding), false},
      {"no trusted-comment prefix", replace_line(prehashed, 2, "timestamp:1\tfile:app\tversion:0.6.0"),
       std::string(minisign::kInvalidEncoding), false},
      {"no untrusted-comment prefix", replace_line(prehashed, 0, "signature"),
       std::string(minisign::kInvalidEncoding), false},
      {"signature line cut short", replace_line(prehashed, 1, line(prehashed, 1).substr(0, 96)),
       std::string(minisign::kInvalidEncoding), false},
      {"signature line not Base64", replace_line(prehashed, 1, "!" + line(prehashed, 1).substr(1)),
       std::string(minisign::kInvalidEncoding), false},
      {"empty", "", std::string(minisign::kInvalidEncoding), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sig_file = dir / "case.minisig";
    // Every case rewrites the same signature file, which minisign -V then reads.
    ASSERT_TRUE(test::write_file(sig_file, c.signature));
    // The signature goes in as Base64 of its text, the form the feed carries it in.
    auto result = verify_update_signature(key.public_base64(), base::base64_encode(c.signature),
                                          test::read_file(package), "0.6.0");
    if (c.expected.empty()) EXPECT_TRUE(result) << result.error().to_string();
    else EXPECT_EQ(result ? "accepted" : result.error().to_string(), c.expected);
    EXPECT_EQ(test::minisign_accepts(key.public_file, package, sig_file), c.minisign_accepts);
  }
}

TEST_F(Verification, ChangedPackageFailsForBothAlgorithms) {
  for (bool legacy : {false, true}) {
    // Pre-hashed and legacy signatures alike, both with minisign's own trusted comment.
    std::string sig = test::minisign_sign(key, package, std::nullopt, legacy);
    // One appended space is enough to change the signed bytes.
    std::string changed = test::read_file(package) + " ";
    auto result = verify_update_signature(key.public_base64(), base::base64_encode(sig), changed, "0.6.0");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), minisign::kVerificationFailed);
  }
}

TEST_F(Verification, SignedVersionMustMatchTheAnnouncedOne) {
  auto verify = [&](const std::string& trusted, const std::string& announced) {
    std::string sig = test::minisign_sign(key, package, trusted);
    auto r = verify_update_signature(key.public_base64(), base::base64_encode(sig), test::read_file(package),
                                     announced);
    return r ? std::string("accepted") : r.error().to_string();
  };
  EXPECT_EQ(verify("timestamp:1\tversion:0.6.0", "0.6.1"),
            "The update was signed for version 0.6.0 but the update endpoint announced version 0.6.1. "
            "The endpoint response may have been tampered with to force installing a different release.");
  // A leading v in the signed version still matches, and the version field need not come first.
  EXPECT_EQ(verify("version:v0.6.1\tfile:app", "0.6.1"), "accepted");
  EXPECT_EQ(verify("version:0.6.1-beta.1", "0.6.1-beta.1"), "accepted");
  // A signed version that is not a full version, "0.6", is refused with the same mismatch message.
  EXPECT_EQ(verify("file:app\tversion:0.6", "0.6.0"),
            app_update::signed_version_mismatch("0.6", "0.6.0"));
  // Without a version field the announced version is not checked at all.
  EXPECT_EQ(verify("timestamp:1\tfile:app", "9.9.9"), "accepted");
  // Only a field that begins with "version:" counts.
  EXPECT_EQ(verify("note:version:0.1.0\tfile:app", "0.6.1"), "accepted");
}

TEST_F(Verification, OuterEncodingAndKeyProblems) {
  std::string sig = test::minisign_sign(key, package);
  std::string bytes = test::read_file(package);
  auto answer = [&](const std::string& pubkey, const std::string& signature) {
    auto r = verify_update_signature(pubkey, signature, bytes, "0.6.0");
    return r ? std::string("accepted") : r.error().to_string();
  };
  std::string good = base::base64_encode(sig);
  EXPECT_EQ(answer(key.public_base64(), good), "accepted");
  // The outer decoding is strict: a trailing line break, or a dropped first character, makes the
  // whole signature fail as Base64.
  EXPECT_EQ(answer(key.public_base64(), good + "\n"), app_update::kSignatureNotBase64);
  EXPECT_EQ(answer(key.public_base64(), good.substr(1)), app_update::kSignatureNotBase64);
  EXPECT_EQ(answer(key.public_base64(), base::base64_encode("untrusted comment: \xff\xfe\n" + sig.substr(sig.find('\n') + 1))),
            app_update::kSignatureNotText);
  EXPECT_EQ(answer("not base64", good), app_update::kPublicKeyNotBase64);
  // Invalid text inside the public key's Base64 is refused in the same way.
  EXPECT_EQ(answer(base::base64_encode("\xc0\x80"), good), app_update::kPublicKeyNotText);
  // The key line of another algorithm, and one of the wrong length.
  std::string key_line = line(key.public_text(), 1);
  std::string key_bin = *base::base64_decode(key_line);
  // The key's algorithm bytes are replaced with an unknown pair, the rest kept.
  EXPECT_EQ(answer(base::base64_encode("untrusted comment: k\n" + base::base64_encode("EE" + key_bin.substr(2)) + "\n"), good),
            minisign::kUnsupportedAlgorithm);
  // One byte short, the key has the wrong length.
  EXPECT_EQ(answer(base::base64_encode("untrusted comment: k\n" + base::base64_encode(key_bin.substr(1)) + "\n"), good),
            minisign::kInvalidEncoding);
  // A key line with no comment line before it is not a valid key file.
  EXPECT_EQ(answer(base::base64_encode(key_line + "\n"), good), minisign::kInvalidEncoding);
}

TEST(SignedVersion, FindsTheFirstVersionField) {
  // Fields are split at tabs and the first version field wins; an empty value is found as "",
  // while a version joined by a blank is not a separate field.
  EXPECT_EQ(minisign::signed_version("timestamp:1\tversion:1.2.3\tversion:2.0.0"), "1.2.3");
  EXPECT_EQ(minisign::signed_version("version:"), "");
  EXPECT_EQ(minisign::signed_version("timestamp:1 version:1.2.3"), std::nullopt);
  EXPECT_EQ(minisign::signed_version(""), std::nullopt);
}

}  // namespace
