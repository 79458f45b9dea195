/*
 * Tests a JSON library through sample types. Each type declares its mapping in json_enum or
 * json_record overloads tagged by std::type_identity, and from_str, from_value, to_string and
 * to_string_pretty work through those overloads. Reader errors name the first fault and a line and
 * column: usually the last character read, or the first of an unexpected value. The generic Value
 * tests cover number kinds, member order, duplicate keys and the nesting limit. Writer tests check
 * field order, escaping, omitted fields and double formatting, and that output reads back equal.
 */
#include "json/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sample {

enum class Kind { Zip, TarGz, BundleDir };
enum class Mode { Stable, Beta };

struct Package {
  std::string name;
  std::optional<std::string> url;
  std::vector<std::string> tags;
  Kind kind = Kind::Zip;
};

struct Doc {
  std::optional<std::string> stamp;
  std::vector<Package> packages;
  Mode mode = Mode::Stable;
  bool flag = false;
  std::optional<std::string> note;  // left out when none
  std::uint32_t version = 0;
};

// Lists the wire names of the enumerators. Their order is the order shown in errors: three names
// read "expected one of `zip`, `tar.gz`, `bundleDir`", and two read "expected `stable` or `beta`".
constexpr auto json_enum(std::type_identity<Kind>) {
  return json::enumeration<Kind>({{"zip", Kind::Zip}, {"tar.gz", Kind::TarGz}, {"bundleDir", Kind::BundleDir}});
}
constexpr auto json_enum(std::type_identity<Mode>) {
  return json::enumeration<Mode>({{"stable", Mode::Stable}, {"beta", Mode::Beta}});
}
// name and kind must be present. An absent url reads as none, and absent tags read as an empty
// list. A present null is still a type error for the non-optional fields.
constexpr auto json_record(std::type_identity<Package>) {
  return json::record<Package>("Package", json::field("name", &Package::name), json::field("url", &Package::url),
                               json::field("tags", &Package::tags, json::default_if_absent),
                               json::field("kind", &Package::kind));
}
// Fields are written in this order. note is left out of the output when none, while the other
// fields are always written, stamp as null when none.
constexpr auto json_record(std::type_identity<Doc>) {
  return json::record<Doc>("Doc", json::field("stamp", &Doc::stamp), json::field("packages", &Doc::packages),
                           json::field("mode", &Doc::mode, json::default_if_absent),
                           json::field("flag", &Doc::flag, json::default_if_absent),
                           json::field("note", &Doc::note, json::omit_if_none),
                           json::field("version", &Doc::version, json::default_if_absent));
}

}  // namespace sample

namespace {

using sample::Doc;
using sample::Kind;
using sample::Mode;
using sample::Package;

// Gives "<no error>" when parsing succeeds, so a failed EXPECT_EQ shows the parse passed instead
// of crashing on error().
template <class T>
std::string error_of(std::string_view text) {
  auto r = json::from_str<T>(text);
  if (r) return "<no error>";
  return r.error().to_string();
}

TEST(JsonReader, ReadsARecordWithDefaultsAndSkipsUndeclaredKeys) {
  // Undeclared keys like "rating" and "extra" are skipped, even when repeated with nested values.
  // Keys match by exact case, so "Flag" is not flag.
  auto doc = json::from_str<Doc>(R"( {"rating": 5, "packages": [
      {"kind": "tar.gz", "extra": {"a": [1, {"b": null}], "c": "x"}, "name": "", "extra": 2}],
      "stamp": null, "Flag": true} )");
  ASSERT_TRUE(doc) << doc.error().to_string();
  EXPECT_EQ(doc->stamp, std::nullopt);
  ASSERT_EQ(doc->packages.size(), 1u);
  EXPECT_EQ(doc->packages[0].name, "");
  EXPECT_EQ(doc->packages[0].url, std::nullopt);
  EXPECT_TRUE(doc->packages[0].tags.empty());
  EXPECT_EQ(doc->packages[0].kind, Kind::TarGz);
  EXPECT_EQ(doc->mode, Mode::Stable);
  EXPECT_FALSE(doc->flag);  // "Flag" is another key
}

TEST(JsonReader, RecordFaultsNameTheFirstFaultWithItsPosition) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Column examples: the duplicate "packages" is reported at 27, its closing quote. A null kind is
  // reported at 37, the first character of a value that is neither a string nor an object. Missing
  // fields are reported at the record's closing brace. Empty input is at column 0, and columns
  // restart on each line.
  const Case cases[] = {
      {R"({})", "missing field `packages` at line 1 column 2"},
      {R"({"packages": null})", "invalid type: null, expected a sequence at line 1 column 17"},
      {R"({"packages": [], "packages": []})", "duplicate field `packages` at line 1 column 27"},
      {R"({"stamp": null, "stamp": "x", "packages": []})", "duplicate field `stamp` at line 1 column 23"},
      {R"({"packages": [{"name": "a"}]})", "missing field `kind` at line 1 column 27"},
      {R"({"packages": [{"name": 5, "kind": "zip"}]})", "invalid type: integer `5`, expected a string at line 1 column 24"},
      {R"({"packages": [{"name": "a", "kind": "ZIP"}]})",
       "unknown variant `ZIP`, expected one of `zip`, `tar.gz`, `bundleDir` at line 1 column 41"},
      {R"({"packages": [{"name": "a", "kind": "tgz"}]})",
       "unknown variant `tgz`, expected one of `zip`, `tar.gz`, `bundleDir` at line 1 column 41"},
      {R"({"packages": [], "mode": "Beta"})", "unknown variant `Beta`, expected `stable` or `beta` at line 1 column 31"},
      {R"({"packages": [{"name": "a", "kind": null}]})", "expected value at line 1 column 37"},
      {R"({"packages": [{"name": "a", "kind": 1}]})", "expected value at line 1 column 37"},
      {R"({"packages": [{"name": "a", "kind": ["zip"]}]})", "expected value at line 1 column 37"},
      {R"({"packages": [{"name": "a", "kind": "zip", "tags": [1]}]})",
       "invalid type: integer `1`, expected a string at line 1 column 53"},
      {R"({"packages": [{"name": "a", "kind": "zip", "tags": null}]})",
       "invalid type: null, expected a sequence at line 1 column 55"},
      {R"({"packages": ["a"]})", "invalid type: string \"a\", expected struct Package at line 1 column 17"},
      {R"({"packages": [true]})", "invalid type: boolean `true`, expected struct Package at line 1 column 18"},
      {R"({"packages": [[]]})", "invalid type: sequence, expected struct Package at line 1 column 14"},
      {R"({"packages": [], "flag": "true"})", "invalid type: string \"true\", expected a boolean at line 1 column 31"},
      {R"({"packages": [], "version": 1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 31"},
      {R"({"packages": [], "version": -1})", "invalid value: integer `-1`, expected u32 at line 1 column 30"},
      {R"({"packages": [], "version": 4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 38"},
      {R"("doc")", "invalid type: string \"doc\", expected struct Doc at line 1 column 5"},
      {R"(null)", "invalid type: null, expected struct Doc at line 1 column 4"},
      {R"({"packages": []} x)", "trailing characters at line 1 column 18"},
      {R"({"packages": []}{})", "trailing characters at line 1 column 17"},
      {"{\n  \"packages\": [],\n  \"stamp\": 7\n}", "invalid type: integer `7`, expected a string at line 3 column 12"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"packages": [})", "expected value at line 1 column 15"},
      {R"({"packages": [], "x": [1, 2,]})", "trailing comma at line 1 column 29"},
      {R"({"packages": [],})", "trailing comma at line 1 column 17"},
      {R"({"packages": [] "x": 1})", "expected `,` or `}` at line 1 column 17"},
      {R"({"packages" []})", "expected `:` at line 1 column 13"},
      {R"({packages: []})", "key must be a string at line 1 column 2"},
      {R"({"packages": [], "x": tru})", "expected ident at line 1 column 26"},
      {R"({"packages": [], "x": "a)", "EOF while parsing a string at line 1 column 24"},
      {R"({"packages": [], "x": [1 2]})", "expected `,` or `]` at line 1 column 26"},
      {R"({"packages": [], "x": 01})", "invalid number at line 1 column 24"},
      {R"({"packages": [], "x": 1.})", "invalid number at line 1 column 25"},
      {R"({"packages": [], "x": -})", "invalid number at line 1 column 23"},
      {R"({"packages": [], "x": 1e999})", "number out of range at line 1 column 27"},
      {R"({"packages": [], "x": "\q"})", "invalid escape at line 1 column 25"},
      {R"({"packages": [], "x": "\ud800"})", "unexpected end of hex escape at line 1 column 30"},
      {R"({"packages": [], "x": "\udc00"})", "lone leading surrogate in hex escape at line 1 column 29"},
      {"{\"packages\": [], \"x\": \"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 25"},
      {"{\"packages\": [], \"x\": \"\xff\"}", "invalid unicode code point at line 1 column 25"},
      {R"({"packages": [])", "EOF while parsing an object at line 1 column 15"},
      {R"({"packages": [)", "EOF while parsing a list at line 1 column 14"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<Doc>(c.text), c.message) << c.text;
}

// Duplicate checks apply only to declared fields. Undeclared keys may repeat and hold any shape.
TEST(JsonReader, UndeclaredKeysMayRepeatAndTakeAnyShape) {
  auto doc = json::from_str<Doc>(
      R"({"x": 1, "x": {"deep": [[[{"y": "z"}]]]}, "x": null, "packages": [], "y": [1.5e3, -2, "s", true]})");
  ASSERT_TRUE(doc) << doc.error().to_string();
  EXPECT_TRUE(doc->packages.empty());
}

TEST(JsonReader, AcceptsWhiteSpaceAroundTheDocumentOnly) {
  EXPECT_TRUE(json::from_str<Doc>(" \t\r\n{\"packages\":[]}\n\n \t\r"));
  EXPECT_EQ(error_of<Doc>("{\"packages\":[]}\n\f"), "trailing characters at line 2 column 1");
}

TEST(JsonReader, NestingBeyond128LevelsIsRefusedWithoutCrashing) {
  // Traces: 128 nested arrays parse, and the 129th '[' at column 129 fails. Inside a record the
  // record is level one, so 127 skipped levels pass. With 128, the last '[' sits at 22 + 128 = 150
  // and fails. A million levels fail the same way.
  auto nested = [](int depth) { return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']'); };
  EXPECT_TRUE(json::parse(nested(128)));
  EXPECT_EQ(json::parse(nested(129)).error().to_string(), "recursion limit exceeded at line 1 column 129");
  // The same limit holds for a value that is only skipped, counting the record's own level.
  std::string skipped = R"({"packages": [], "x": )" + nested(127) + "}";
  EXPECT_TRUE(json::from_str<Doc>(skipped));
  skipped = R"({"packages": [], "x": )" + nested(128) + "}";
  EXPECT_EQ(error_of<Doc>(skipped), "recursion limit exceeded at line 1 column 150");
  // Far deeper input fails the same way.
  EXPECT_FALSE(json::parse(std::string(1'000'000, '[')));
  EXPECT_FALSE(json::from_str<Doc>(R"({"packages": [], "x": )" + std::string(1'000'000, '{')));
}

// An enumeration also reads {"name": null}. The member must be null ("unit"), and there must be
// exactly one. The empty object fails at its closing brace.
TEST(JsonReader, EnumerationsAlsoReadTheOneMemberObjectForm) {
  auto doc = json::from_str<Doc>(R"({"packages": [], "mode": {"beta": null}})");
  ASSERT_TRUE(doc) << doc.error().to_string();
  EXPECT_EQ(doc->mode, Mode::Beta);
  EXPECT_EQ(error_of<Doc>(R"({"packages": [], "mode": {"beta": 1}})"),
            "invalid type: integer `1`, expected unit at line 1 column 35");
  EXPECT_EQ(error_of<Doc>(R"({"packages": [], "mode": {"Beta": null}})"),
            "unknown variant `Beta`, expected `stable` or `beta` at line 1 column 32");
  EXPECT_EQ(error_of<Doc>(R"({"packages": [], "mode": {"beta": null, "stable": null}})"),
            "expected value at line 1 column 38");
  EXPECT_EQ(error_of<Doc>(R"({"packages": [], "mode": {}})"), "expected value at line 1 column 27");
}

TEST(JsonReader, ReadsStringsWithEveryEscape) {
  // Escapes decode to UTF-8, and the surrogate pair joins into one four-byte character. Raw UTF-8
  // passes through as it is.
  auto v = json::parse(R"("a\"b\\c\/d\b\f\n\r\t\u00e9\u20ac\ud83d\ude00 ü")");
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_EQ(*v->as_string(), "a\"b\\c/d\b\f\n\r\t\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 \xC3\xBC");
}

TEST(JsonReader, NumbersKeepTheirKind) {
  // Integers that fit u64 read as Unsigned, negatives that fit i64 as signed, and larger ones as
  // Float. -0 is also Float. 1e-400 underflows to 0.0, unlike 1e999, which is out of range. as_u64
  // on -2 is none.
  auto v = json::parse(R"([0, 18446744073709551615, -9223372036854775808, 18446744073709551616, -0, 1.5, 1e-400, -2])");
  ASSERT_TRUE(v) << v.error().to_string();
  const auto& a = *v->as_array();
  EXPECT_EQ(a[0].kind(), json::Value::Kind::Unsigned);
  EXPECT_EQ(a[1].as_u64(), UINT64_MAX);
  EXPECT_EQ(a[2].as_i64(), INT64_MIN);
  EXPECT_EQ(a[3].kind(), json::Value::Kind::Float);
  EXPECT_EQ(a[4].kind(), json::Value::Kind::Float);
  EXPECT_EQ(a[5].as_f64(), 1.5);
  EXPECT_EQ(a[6].as_f64(), 0.0);
  EXPECT_EQ(a[7].as_i64(), -2);
  EXPECT_EQ(a[7].as_u64(), std::nullopt);
}

TEST(JsonValue, KeepsMemberOrderAndLetsTheLaterDuplicateWinInPlace) {
  // The later "b" replaces the value where "b" first appeared, so "a" stays second. find gives
  // nullptr for an absent key.
  auto v = json::parse(R"({"b": 1, "a": 2, "b": 3})");
  ASSERT_TRUE(v);
  const auto& o = *v->as_object();
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o[0].first, "b");
  EXPECT_EQ(o[0].second.as_u64(), 3u);
  EXPECT_EQ(o[1].first, "a");
  EXPECT_EQ(json::to_string(*v), R"({"b":3,"a":2})");
  EXPECT_EQ(v->find("a")->as_u64(), 2u);
  EXPECT_EQ(v->find("c"), nullptr);
}

TEST(JsonValue, ARepeatedKeyTakesTheLastValueInTheFirstPlaceAtAnySize) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"a": 1, "a": 2, "a": 3})", R"({"a":3})"},
      {R"({"a": 1, "b": 2, "a": null, "c": 3, "b": [4]})", R"({"a":null,"b":[4],"c":3})"},
      {R"({"a": {"x": 1, "x": 2}, "a": {"y": 3, "z": 4, "y": 5}})", R"({"a":{"y":5,"z":4}})"},
      {R"({"": 1, "\u0061": 2, "a": 3, "": 4})", R"({"":4,"a":3})"},
      {R"({"a": 1, "A": 2, "a ": 3})", R"({"a":1,"A":2,"a ":3})"},
  };
  for (auto [in, out] : cases) {
    auto v = json::parse(in);
    ASSERT_TRUE(v) << in;
    EXPECT_EQ(json::to_string(*v), out) << in;
  }

  // Larger objects, with keys coming back in a scrambled order, read like
  // members set one after the other.
  for (unsigned members : {20u, 300u, 5000u}) {
    std::string text = "{";
    json::Value expected(json::Value::Object{});
    unsigned x = 12345;
    for (unsigned i = 0; i < members; ++i) {
      x = x * 1103515245u + 12345u;
      const std::string key = "key" + std::to_string((x >> 8) % (members / 4 + 1));
      text += (i ? ", \"" : "\"") + key + "\": " + std::to_string(i);
      expected.set(key, i);
    }
    text += "}";
    auto v = json::parse(text);
    ASSERT_TRUE(v) << members;
    EXPECT_EQ(*v, expected) << members;
  }
}

TEST(JsonValue, RoundTripsThroughBothWriters) {
  const char* text = R"({"s":"x\n\u0001","n":[1,-2,2.5,true,false,null],"o":{},"a":[],"e":{"k":[{}]}})";
  auto v = json::parse(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(json::to_string(*v), text);
  EXPECT_EQ(json::parse(json::to_string_pretty(*v)), v);
}

TEST(JsonFromValue, DescribesTheProblemWithoutAPosition) {
  struct Case {
    json::Value value;
    const char* message;
  };
  // Without source text there is no position. A Mode value must be a string or a map with a single
  // key, whose value is null.
  const Case cases[] = {
      {json::Value("Beta"), "unknown variant `Beta`, expected `stable` or `beta`"},
      {json::Value(5), "invalid type: integer `5`, expected string or map"},
      {json::Value(nullptr), "invalid type: null, expected string or map"},
      {json::Value(json::Value::Object{}), "invalid value: map, expected map with a single key"},
      {json::Value(json::Value::Object{{"beta", nullptr}, {"stable", nullptr}}),
       "invalid value: map, expected map with a single key"},
      {json::Value(json::Value::Object{{"beta", true}}), "invalid type: boolean `true`, expected unit"},
      {json::Value(json::Value::Object{{"other", nullptr}}), "unknown variant `other`, expected `stable` or `beta`"},
  };
  for (const auto& c : cases) {
    auto r = json::from_value<Mode>(c.value);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().to_string(), c.message);
  }
  EXPECT_EQ(json::from_value<Mode>(json::Value(json::Value::Object{{"beta", nullptr}})).value(), Mode::Beta);
  EXPECT_EQ(json::from_value<Mode>(json::Value("stable")).value(), Mode::Stable);

  EXPECT_EQ(json::from_value<std::string>(json::Value(nullptr)).error().to_string(),
            "invalid type: null, expected a string");
  EXPECT_EQ(json::from_value<bool>(json::Value("true")).error().to_string(),
            "invalid type: string \"true\", expected a boolean");
  EXPECT_EQ(json::from_value<std::optional<std::string>>(json::Value(nullptr)).value(), std::nullopt);
  EXPECT_EQ(json::from_value<std::optional<std::string>>(json::Value(" x ")).value(), " x ");
  EXPECT_EQ(json::from_value<Package>(json::Value(json::Value::Object{{"name", "n"}})).error().to_string(),
            "missing field `kind`");
}

// A std::map is written in key byte order, so "B" comes before "b". Empty arrays and maps print as
// [] or {} even in pretty form.
TEST(JsonWriter, PrettyAndCompactForms) {
  Doc doc;
  doc.packages.push_back({"Grain", std::nullopt, {}, Kind::TarGz});
  doc.packages.push_back({"B", "u", {"t1", "t2"}, Kind::BundleDir});
  EXPECT_EQ(json::to_string(doc),
            R"({"stamp":null,"packages":[{"name":"Grain","url":null,"tags":[],"kind":"tar.gz"},)"
            R"({"name":"B","url":"u","tags":["t1","t2"],"kind":"bundleDir"}],"mode":"stable","flag":false,"version":0})");
  EXPECT_EQ(json::to_string_pretty(doc),
            "{\n"
            "  \"stamp\": null,\n"
            "  \"packages\": [\n"
            "    {\n"
            "      \"name\": \"Grain\",\n"
            "      \"url\": null,\n"
            "      \"tags\": [],\n"
            "      \"kind\": \"tar.gz\"\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"B\",\n"
            "      \"url\": \"u\",\n"
            "      \"tags\": [\n"
            "        \"t1\",\n"
            "        \"t2\"\n"
            "      ],\n"
            "      \"kind\": \"bundleDir\"\n"
            "    }\n"
            "  ],\n"
            "  \"mode\": \"stable\",\n"
            "  \"flag\": false,\n"
            "  \"version\": 0\n"
            "}");
  doc.note = "n";
  doc.packages.clear();
  EXPECT_EQ(json::to_string(doc), R"({"stamp":null,"packages":[],"mode":"stable","flag":false,"note":"n","version":0})");
  EXPECT_EQ(json::to_string_pretty(std::map<std::string, int>{}), "{}");
  EXPECT_EQ(json::to_string_pretty(std::map<std::string, int>{{"b", 1}, {"B", 2}}), "{\n  \"B\": 2,\n  \"b\": 1\n}");
}

TEST(JsonWriter, EscapesOnlyWhatJsonRequires) {
  EXPECT_EQ(json::to_string(std::string("q\" b\\ \b\f\n\r\t \x01\x1f\x7f / é €")),
            "\"q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f\x7f / é €\"");
  // Bytes that are not UTF-8 are replaced, so the output stays valid.
  EXPECT_EQ(json::to_string(std::string("a\xff" "b")), "\"a\xEF\xBF\xBD" "b\"");
}

TEST(JsonWriter, RecordsRoundTrip) {
  // Empty strings, a quote inside a name and the u32 maximum read back to the same compact text
  // from both writers.
  Doc doc;
  doc.stamp = "";
  doc.packages.push_back({"é\"", "", {"", "x"}, Kind::Zip});
  doc.mode = Mode::Beta;
  doc.flag = true;
  doc.version = 4294967295u;
  for (const auto& text : {json::to_string(doc), json::to_string_pretty(doc)}) {
    auto back = json::from_str<Doc>(text);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(json::to_string(*back), json::to_string(doc));
  }
}

TEST(JsonWriter, FormatsDoubles) {
  // Whole numbers keep ".0". 1e15 is written in full, while 1e16 and 1e20 take exponent form.
  // 0.0001 is plain, while 1e-7 is exponential. Infinity is written as null.
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"},       {0.5, "0.5"},       {-2.25, "-2.25"}, {1e20, "1e20"}, {1e16, "1e16"},
      {1e15, "1000000000000000.0"}, {0.0001, "0.0001"}, {1e-7, "1e-7"}, {1.5e300, "1.5e300"}, {0.0, "0.0"},
  };
  for (auto [d, text] : cases) EXPECT_EQ(json::format_double(d), text) << text;
  EXPECT_EQ(json::to_string(json::Value(std::numeric_limits<double>::infinity())), "null");
}

struct Strict {
  std::optional<std::string> url;
};
// json::required makes the optional key mandatory while still allowing null. The missing key is
// reported at the closing brace, column 12.
constexpr auto json_record(std::type_identity<Strict>) {
  return json::record<Strict>("Strict", json::field("url", &Strict::url, json::required));
}

TEST(JsonReader, ARequiredOptionalKeyMustBePresentButMayBeNull) {
  EXPECT_EQ(json::from_str<Strict>(R"({"url": null})").value().url, std::nullopt);
  EXPECT_EQ(json::from_str<Strict>(R"({"url": "u"})").value().url, "u");
  EXPECT_EQ(error_of<Strict>(R"({"other": 1})"), "missing field `url` at line 1 column 12");
}

TEST(JsonEnum, NamesItsValues) {
  EXPECT_EQ(json::enum_name(Kind::TarGz), "tar.gz");
  // With a single name, the message reads "expected `a`", without "one of".
  EXPECT_EQ(json::unknown_variant_message("x", {"a"}), "unknown variant `x`, expected `a`");
}

}  // namespace
