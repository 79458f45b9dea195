/*
 * Builds one call's argument view and turns each requested key into a decoded value or a refusal
 * text. from_json and from_bytes fix where the keys come from; every typed getter passes through
 * required, which gives the byte-body and missing-key refusals, and then through decode, which
 * wraps a reader's error into the shell's invalid-args text. optional_text is the one getter that
 * bypasses required for present keys, so an absent or null key gives none instead of a refusal.
 */
#include "app/command_args.hpp"

#include <utility>

#include "settings/settings.hpp"
#include "shell/access.hpp"

namespace app {

CommandArgs CommandArgs::from_json(std::string command, std::string_view args_json) {
  auto parsed = json::parse(args_json);
  json::Value args;
  // A parse failure or a document that is not an object leaves `args` default-constructed, so
  // every later lookup misses and each required key is refused as missing.
  if (parsed && parsed->as_object()) args = std::move(*parsed);
  return CommandArgs(std::move(command), std::move(args), false);
}

CommandArgs CommandArgs::from_bytes(std::string command) { return CommandArgs(std::move(command), {}, true); }

std::string CommandArgs::refusal(std::string_view key, std::string_view reason) const {
  return shell::invalid_args(command_, key, reason);
}

Decoded<const json::Value*> CommandArgs::required(std::string_view key) const {
  // The byte-body check comes first, so with a byte body every key gets the bytes reason, never
  // the missing-key one.
  if (bytes_) return std::unexpected(refusal(key, shell::bytes_body_reason(command_, key)));
  const json::Value* value = args_.find(key);
  if (!value) return std::unexpected(refusal(key, shell::missing_key_reason(command_, key)));
  return value;
}

template <class T, class Read>
Decoded<T> CommandArgs::decode(std::string_view key, Read read) const {
  auto value = required(key);
  if (!value) return std::unexpected(std::move(value).error());
  auto decoded = read(**value);
  // The reader's description becomes the reason: a null under "pluginId" is refused as "invalid
  // args `pluginId` for command `...`: invalid type: null, expected a string".
  if (!decoded) return std::unexpected(refusal(key, decoded.error().to_string()));
  return std::move(*decoded);
}

Decoded<std::string> CommandArgs::text(std::string_view key) const {
  return decode<std::string>(key, [](const json::Value& v) { return json::from_value<std::string>(v); });
}

Decoded<std::optional<std::string>> CommandArgs::optional_text(std::string_view key) const {
  // With `bytes_` set, required always fails on its first branch, so calling error() here is valid
  // and gives the same bytes refusal as the other getters.
  if (bytes_) return std::unexpected(required(key).error());
  const json::Value* value = args_.find(key);
  // Null is treated like an absent key here, whereas text would hand null to the reader and refuse
  // it.
  if (!value || value->is_null()) return std::optional<std::string>();
  auto read = json::from_value<std::string>(*value);
  if (!read) return std::unexpected(refusal(key, read.error().to_string()));
  return std::optional<std::string>(std::move(*read));
}

Decoded<bool> CommandArgs::boolean(std::string_view key) const {
  return decode<bool>(key, [](const json::Value& v) { return json::from_value<bool>(v); });
}

Decoded<settings::Theme> CommandArgs::theme(std::string_view key) const {
  return decode<settings::Theme>(key, [](const json::Value& v) { return settings::theme_from_arg(v); });
}

Decoded<settings::Channel> CommandArgs::channel(std::string_view key) const {
  return decode<settings::Channel>(key, [](const json::Value& v) { return settings::channel_from_arg(v); });
}

}  // namespace app
