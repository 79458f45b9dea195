// JSON reading and writing.
//
// The reader is strict and streaming: it reads typed records straight from
// the text, stops at the first fault and names it in a message that ends
// with " at line L column C" (columns count bytes, as the fault's last byte).
// Messages follow one fixed vocabulary:
//
//   missing field `k`                     duplicate field `k`
//   unknown variant `x`, expected one of `a`, `b`, `c`   (two: "`a` or `b`")
//   invalid type: <found>, expected <wanted>             found: null,
//       boolean `true`, integer `5`, floating point `1.5`, string "x",
//       sequence, map; wanted: a string, a boolean, a sequence, a map,
//       u32/i64/..., f64, struct Name
//   invalid value: integer `-1`, expected u32
//   trailing characters, expected value, recursion limit exceeded,
//   EOF while parsing a value, key must be a string, expected `:`, ...
//
// Records are declared once and then read and written by the same
// description. Keys the record does not declare are skipped whatever their
// shape; a declared key given twice is refused (also when its first value
// was null); members are written in declaration order. Containers may nest
// 128 levels deep; deeper input is refused with an error.
//
//   struct Package { std::string name; std::optional<std::string> url;
//                    std::vector<std::string> tags; Kind kind = Kind::Zip; };
//
//   // In the record's own namespace, found by argument-dependent lookup:
//   constexpr auto json_enum(std::type_identity<Kind>) {
//     return json::enumeration<Kind>({{"zip", Kind::Zip}, {"tar.gz", Kind::TarGz}});
//   }
//   constexpr auto json_record(std::type_identity<Package>) {
//     return json::record<Package>("Package",              // "struct Package"
//         json::field("name", &Package::name),              // required
//         json::field("url", &Package::url),                // optional: absent or null = none
//         json::field("tags", &Package::tags, json::default_if_absent),
//         json::field("kind", &Package::kind));
//   }
//
//   base::Result<Package> p = json::from_str<Package>(text);   // whole document
//   std::string compact = json::to_string(*p);                 // {"name":"a",...}
//   std::string pretty  = json::to_string_pretty(*p);          // two-space indent
//
// Field flags: `default_if_absent` keeps the member's default when the key is
// absent; `required` makes even an optional member's key mandatory (null
// still reads as none); `omit_if_none` leaves an empty optional out when
// writing (it is written as null otherwise).
//
// A single value taken out of a parsed document (a command argument, say) is
// read with `from_value<T>(value)`; its messages carry no position, and an
// enumeration there also accepts {"word": null}:
//
//   json::from_value<Theme>(json::Value("Dark")).error().to_string()
//     == "unknown variant `Dark`, expected one of `system`, `light`, `dark`"
//
// `json::Value` is a generic document (null, booleans, numbers, strings,
// arrays, objects with their member order kept; for a key given twice the
// later value wins, in the earlier place). Types with a layout of their own
// provide `base::Status json_read(json::Reader&, T&)` and
// `void json_write(json::Writer&, const T&)` beside them.
//
// Writers never fail: text that is not UTF-8 is written with U+FFFD in place
// of the bad bytes. Strings use the escapes \" \\ \b \f \n \r \t and \u00XX for
// other control characters; everything else is written as UTF-8. The pretty
// form indents by two spaces, puts ": " after keys, writes empty containers
// as [] and {} and ends at the closing bracket, with no line feed.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace json {

// Deepest nesting of arrays and objects the reader accepts.
inline constexpr int MAX_DEPTH = 128;

class Value;

// A number as read: an unsigned integer, a negative integer, or anything
// else as a double.
struct Number {
  enum class Kind { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// Formats a double the way the writer does ("1.0", "0.5", "1e20").
std::string format_double(double value);

// ---------------------------------------------------------------------------
// Low-level reader. Record, enumeration and container readers are built on
// it; custom `json_read` functions use it too.
class Reader {
 public:
  enum class Mode {
    Document,    // text as received: messages carry positions
    Standalone,  // one value of an already parsed document: no positions
  };

  explicit Reader(std::string_view text, Mode mode = Mode::Document);

  Mode mode() const { return mode_; }

  // The next byte after white space (which is consumed), or -1 at the end.
  int peek();

  // Consumes a null when one comes next; returns whether it did.
  base::Result<bool> take_null();

  // Typed scalars. Another JSON type gives "invalid type: ..., expected "
  // + `expected`.
  base::Result<std::string> string(std::string_view expected = "a string");
  base::Result<bool> boolean(std::string_view expected = "a boolean");
  base::Result<Number> number(std::string_view expected);

  // Arrays: begin_array, then next_element() before each element; it
  // returns false once it has consumed the closing bracket.
  base::Status begin_array(std::string_view expected = "a sequence");
  base::Result<bool> next_element();

  // Objects: begin_object, then next_key() before each member (nullopt at
  // the closing brace, which end_object() then consumes); colon() before
  // reading or skipping the member's value.
  base::Status begin_object(std::string_view expected = "a map");
  base::Result<std::optional<std::string>> next_key();
  base::Status colon();
  base::Status end_object();

  // Reads any value and drops it / keeps it.
  base::Status skip_value();
  base::Result<Value> value();

  // Only white space may follow.
  base::Status finish();

  // Errors positioned after the last consumed byte, and at the next byte.
  base::Error error_here(std::string message) const;
  base::Error error_next(std::string message) const;
  // Reads the value that comes next to name it: "invalid type: <found>,
  // expected <expected>".
  base::Error invalid_type(std::string_view expected);
  // "invalid value: <found>, expected <expected>" at the current position.
  base::Error invalid_value(std::string_view found, std::string_view expected) const;

 private:
  base::Status enter();
  void leave();
  base::Status ident(std::string_view rest);
  base::Result<Number> number_token();
  base::Result<std::string> string_token();  // after the opening quote
  base::Error at(std::size_t index, std::string message) const;

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  Mode mode_;
  // One flag per open container: no element or member read yet.
  std::vector<bool> first_;
};

// ---------------------------------------------------------------------------
// Generic value.
class Value {
 public:
  using Array = std::vector<Value>;
  using Member = std::pair<std::string, Value>;
  using Object = std::vector<Member>;
  enum class Kind { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  Value(I i) {
    if constexpr (std::is_unsigned_v<I>) data_ = static_cast<std::uint64_t>(i);
    else if (i >= 0) data_ = static_cast<std::uint64_t>(i);
    else data_ = static_cast<std::int64_t>(i);
  }
  Value(double f) : data_(f) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o) : data_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_number() const { return kind() == Kind::Unsigned || kind() == Kind::Signed || kind() == Kind::Float; }

  // Null when the value has another type.
  const bool* as_bool() const { return std::get_if<bool>(&data_); }
  const std::string* as_string() const { return std::get_if<std::string>(&data_); }
  const Array* as_array() const { return std::get_if<Array>(&data_); }
  const Object* as_object() const { return std::get_if<Object>(&data_); }
  Array* as_array() { return std::get_if<Array>(&data_); }
  Object* as_object() { return std::get_if<Object>(&data_); }
  std::optional<std::uint64_t> as_u64() const;
  std::optional<std::int64_t> as_i64() const;
  std::optional<double> as_f64() const;

  // The member `key` of an object, or null when this is no object or has no
  // such member.
  const Value* find(std::string_view key) const;
  // Sets member `key` of an object (replacing its value in place when it
  // exists, appending it otherwise). A null value becomes an empty object first.
  // Looks through every member: the reader does not build objects with it
  // but merges the repeated keys of a whole object at once.
  Value& set(std::string_view key, Value value);

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> data_;
};

// ---------------------------------------------------------------------------
// Writer: compact or pretty.
class Writer {
 public:
  enum class Style { Compact, Pretty };
  explicit Writer(Style style = Style::Compact) : style_(style) {}

  void null();
  void boolean(bool b);
  void integer(std::int64_t i);
  void unsigned_integer(std::uint64_t u);
  void floating(double f);  // non-finite numbers are written as null
  void string(std::string_view s);
  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();
  // Writes a whole generic value.
  void value(const Value& v);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline_indent(std::size_t depth);
  void close(char bracket);

  struct Level {
    std::size_t count = 0;
  };
  std::vector<Level> stack_;
  std::string out_;
  Style style_;
  bool after_key_ = false;
};

// Appends `s` as a JSON string literal (quotes included).
void append_quoted(std::string& out, std::string_view s);

// ---------------------------------------------------------------------------
// Declarations of records and enumerations.

struct FieldFlags {
  unsigned bits = 0;
  constexpr FieldFlags operator|(FieldFlags o) const { return {bits | o.bits}; }
  constexpr bool has(FieldFlags o) const { return (bits & o.bits) != 0; }
};
inline constexpr FieldFlags default_if_absent{1};
inline constexpr FieldFlags omit_if_none{2};
inline constexpr FieldFlags required{4};

template <class T, class M>
struct Field {
  std::string_view key;
  M T::*member;
  FieldFlags flags;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member, FieldFlags flags = {}) {
  return {key, member, flags};
}

template <class T, class... Fs>
struct RecordDesc {
  std::string_view name;
  std::tuple<Fs...> fields;
};

template <class T, class... Fs>
constexpr RecordDesc<T, Fs...> record(std::string_view name, Fs... fields) {
  return {name, std::tuple<Fs...>(fields...)};
}

template <class E, std::size_t N>
struct EnumDesc {
  std::array<std::pair<std::string_view, E>, N> variants;
};

template <class E, std::size_t N>
constexpr EnumDesc<E, N> enumeration(const std::pair<std::string_view, E> (&variants)[N]) {
  EnumDesc<E, N> d{};
  for (std::size_t i = 0; i < N; ++i) d.variants[i] = variants[i];
  return d;
}

// "unknown variant `x`, expected one of `a`, `b`, `c`" (or "`a` or `b`",
// or "`a`" for one word).
std::string unknown_variant_message(std::string_view found, const std::vector<std::string_view>& words);

namespace detail {

template <class T>
concept HasRecord = requires { json_record(std::type_identity<T>{}); };
template <class T>
concept HasEnum = requires { json_enum(std::type_identity<T>{}); };
template <class T>
concept HasCustomRead = requires(Reader& r, T& v) {
  { json_read(r, v) } -> std::same_as<base::Status>;
};
template <class T>
concept HasCustomWrite = requires(Writer& w, const T& v) { json_write(w, v); };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class I>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

std::string describe_number(const Number& n);

}  // namespace detail

// The word of an enumeration value (empty for a value it does not list).
template <class E>
  requires detail::HasEnum<E>
constexpr std::string_view enum_name(E value) {
  for (const auto& [word, v] : json_enum(std::type_identity<E>{}).variants)
    if (v == value) return word;
  return {};
}

// What an "invalid type" message says was wanted for T.
template <class T>
std::string expected_name() {
  if constexpr (detail::IsOptional<T>::value) return expected_name<typename T::value_type>();
  else if constexpr (std::is_same_v<T, std::string>) return "a string";
  else if constexpr (std::is_same_v<T, bool>) return "a boolean";
  else if constexpr (std::is_integral_v<T>) return std::string(detail::integer_name<T>());
  else if constexpr (std::is_same_v<T, float>) return "f32";
  else if constexpr (std::is_floating_point_v<T>) return "f64";
  else if constexpr (detail::IsVector<T>::value) return "a sequence";
  else if constexpr (detail::IsStringMap<T>::value) return "a map";
  else if constexpr (std::is_same_v<T, Value>) return "any valid JSON value";
  else if constexpr (detail::HasRecord<T>) return "struct " + std::string(json_record(std::type_identity<T>{}).name);
  else if constexpr (detail::HasEnum<T>) return "enum";
  else return "a value";
}

// ---------------------------------------------------------------------------
// Typed reading.

template <class T>
base::Status read(Reader& r, T& out);

namespace detail {

template <class T, class Desc>
base::Status read_record(Reader& r, T& out, const Desc& desc) {
  constexpr std::size_t N = std::tuple_size_v<decltype(desc.fields)>;
  TRY(r.begin_object("struct " + std::string(desc.name)));
  std::array<bool, N> seen{};
  while (true) {
    auto key = TRY(r.next_key());
    if (!key) break;
    std::size_t index = N;
    base::Status status;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((std::get<I>(desc.fields).key == *key ? (index = I, true) : false) || ...);
    }(std::make_index_sequence<N>{});
    if (index == N) {
      TRY(r.colon());
      TRY(r.skip_value());
      continue;
    }
    if (seen[index]) {
      r.peek();
      return std::unexpected(r.error_here("duplicate field `" + *key + "`"));
    }
    seen[index] = true;
    TRY(r.colon());
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((I == index ? (status = read(r, out.*(std::get<I>(desc.fields).member)), true) : false) || ...);
    }(std::make_index_sequence<N>{});
    if (!status) return status;
  }
  TRY(r.end_object());
  std::optional<std::string_view> missing;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    auto check = [&](const auto& f, bool was_seen) {
      if (was_seen || missing) return;
      using M = std::remove_cvref_t<decltype(out.*(f.member))>;
      bool needed = f.flags.has(required) || (!f.flags.has(default_if_absent) && !IsOptional<M>::value);
      if (needed) missing = f.key;
    };
    (check(std::get<I>(desc.fields), seen[I]), ...);
  }(std::make_index_sequence<N>{});
  if (missing) return std::unexpected(r.error_here("missing field `" + std::string(*missing) + "`"));
  return {};
}

template <class E, class Desc>
base::Status read_enum(Reader& r, E& out, const Desc& desc) {
  std::vector<std::string_view> words;
  for (const auto& v : desc.variants) words.push_back(v.first);
  auto match = [&](const std::string& word) -> base::Status {
    for (const auto& [w, v] : desc.variants)
      if (w == word) {
        out = v;
        return {};
      }
    return std::unexpected(r.error_here(unknown_variant_message(word, words)));
  };
  int c = r.peek();
  if (c == '"') return match(TRY(r.string()));
  if (c == '{') {
    // The one-member form {"word": null}.
    bool standalone = r.mode() == Reader::Mode::Standalone;
    TRY(r.begin_object());
    auto key = TRY(r.next_key());
    if (!key) {
      if (standalone) return std::unexpected(r.invalid_value("map", "map with a single key"));
      return std::unexpected(r.error_next("expected value"));
    }
    TRY(match(*key));
    TRY(r.colon());
    if (!TRY(r.take_null())) return std::unexpected(r.invalid_type("unit"));
    if (int next = r.peek(); next != '}') {
      if (standalone) return std::unexpected(r.invalid_value("map", "map with a single key"));
      return std::unexpected(r.error_here(next < 0 ? "EOF while parsing an object" : "expected value"));
    }
    return r.end_object();
  }
  if (r.mode() == Reader::Mode::Standalone) return std::unexpected(r.invalid_type("string or map"));
  if (c < 0) return std::unexpected(r.error_next("EOF while parsing a value"));
  return std::unexpected(r.error_next("expected value"));
}

}  // namespace detail

// Reads one value of type T at the reader's position.
template <class T>
base::Status read(Reader& r, T& out) {
  if constexpr (detail::HasCustomRead<T>) {
    return json_read(r, out);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (TRY(r.take_null())) {
      out.reset();
      return {};
    }
    typename T::value_type v{};
    TRY(read(r, v));
    out = std::move(v);
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    out = TRY(r.string());
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    out = TRY(r.boolean());
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    constexpr std::string_view name = detail::integer_name<T>();
    Number n = TRY(r.number(name));
    if (n.kind == Number::Kind::Float)
      return std::unexpected(r.error_here("invalid type: " + detail::describe_number(n) + ", expected " + std::string(name)));
    bool fits = n.kind == Number::Kind::Unsigned
                    ? n.u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())
                    : std::is_signed_v<T> && n.i >= static_cast<std::int64_t>(std::numeric_limits<T>::min());
    if (!fits) return std::unexpected(r.invalid_value(detail::describe_number(n), name));
    out = n.kind == Number::Kind::Unsigned ? static_cast<T>(n.u) : static_cast<T>(n.i);
    return {};
  } else if constexpr (std::is_floating_point_v<T>) {
    Number n = TRY(r.number(expected_name<T>()));
    out = static_cast<T>(n.kind == Number::Kind::Float ? n.f
                         : n.kind == Number::Kind::Unsigned ? static_cast<double>(n.u)
                                                            : static_cast<double>(n.i));
    return {};
  } else if constexpr (detail::IsVector<T>::value) {
    TRY(r.begin_array());
    out.clear();
    while (TRY(r.next_element())) {
      typename T::value_type v{};
      TRY(read(r, v));
      out.push_back(std::move(v));
    }
    return {};
  } else if constexpr (detail::IsStringMap<T>::value) {
    TRY(r.begin_object());
    out.clear();
    while (auto key = TRY(r.next_key())) {
      TRY(r.colon());
      typename T::mapped_type v{};
      TRY(read(r, v));
      out.insert_or_assign(std::move(*key), std::move(v));
    }
    return r.end_object();
  } else if constexpr (std::is_same_v<T, Value>) {
    out = TRY(r.value());
    return {};
  } else if constexpr (detail::HasRecord<T>) {
    return detail::read_record(r, out, json_record(std::type_identity<T>{}));
  } else if constexpr (detail::HasEnum<T>) {
    return detail::read_enum(r, out, json_enum(std::type_identity<T>{}));
  } else {
    static_assert(sizeof(T) == 0, "json::read: type without a JSON description");
  }
}

// Reads a whole document: one value, white space around it allowed.
template <class T>
base::Result<T> from_str(std::string_view text) {
  Reader r(text);
  T out{};
  TRY(read(r, out));
  TRY(r.finish());
  return out;
}

// Parses a whole document into a generic value.
base::Result<Value> parse(std::string_view text);

// ---------------------------------------------------------------------------
// Typed writing.

template <class T>
void write(Writer& w, const T& v) {
  if constexpr (detail::HasCustomWrite<T>) {
    json_write(w, v);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v) write(w, *v);
    else w.null();
  } else if constexpr (std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, Value>) {
    w.string(std::string_view(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) w.integer(v);
    else w.unsigned_integer(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.floating(static_cast<double>(v));
  } else if constexpr (detail::IsVector<T>::value) {
    w.begin_array();
    for (const auto& e : v) write(w, e);
    w.end_array();
  } else if constexpr (detail::IsStringMap<T>::value) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      write(w, e);
    }
    w.end_object();
  } else if constexpr (std::is_same_v<T, Value>) {
    w.value(v);
  } else if constexpr (detail::HasRecord<T>) {
    w.begin_object();
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& fd) {
            const auto& m = v.*(fd.member);
            if constexpr (detail::IsOptional<std::remove_cvref_t<decltype(m)>>::value)
              if (fd.flags.has(omit_if_none) && !m) return;
            w.key(fd.key);
            write(w, m);
          };
          (one(f), ...);
        },
        json_record(std::type_identity<T>{}).fields);
    w.end_object();
  } else if constexpr (detail::HasEnum<T>) {
    w.string(enum_name(v));
  } else {
    static_assert(sizeof(T) == 0, "json::write: type without a JSON description");
  }
}

// Compact text: no white space between tokens.
template <class T>
std::string to_string(const T& v) {
  Writer w(Writer::Style::Compact);
  write(w, v);
  return w.take();
}

// Pretty text: two-space indent, no final line feed.
template <class T>
std::string to_string_pretty(const T& v) {
  Writer w(Writer::Style::Pretty);
  write(w, v);
  return w.take();
}

// Reads a T from one value of a parsed document (for instance a command
// argument). Messages carry no position.
template <class T>
base::Result<T> from_value(const Value& value) {
  std::string text = to_string(value);
  Reader r(text, Reader::Mode::Standalone);
  T out{};
  TRY(read(r, out));
  return out;
}

}  // namespace json
