// The arguments of one page call, decoded by key before the command's body
// runs. A key that cannot be decoded ends the call with a plain text for the
// page (not an error record):
//
//   invalid args `<key>` for command `<command>`: <reason>
//
// where the reason is "command <command> missing required key <key>" for an
// absent required key, "command <command> expected a value for key <key> but
// the IPC call used a bytes payload" for a raw byte body, and otherwise the
// JSON reader's description of the mismatch ("invalid type: null, expected a
// string", "unknown variant `Dark`, expected one of `system`, `light`,
// `dark`"). The texts are the shell's (shell::invalid_args and the reasons
// beside it), shared with its own operations.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "settings/enums.hpp"

namespace app {

// A decoded value, or the text the call is rejected with.
template <class T>
using Decoded = std::expected<T, std::string>;

class CommandArgs {
 public:
  // The argument object as the page sent it, as JSON text. Keys are matched
  // exactly; keys nobody asks for are ignored. A document that is not an
  // object holds no keys.
  static CommandArgs from_json(std::string command, std::string_view args_json);
  // A raw byte body instead of an object (shell::Invocation::raw_body):
  // every key is refused, so a command without page arguments still runs.
  static CommandArgs from_bytes(std::string command);

  // A required JSON string, exactly as sent.
  Decoded<std::string> text(std::string_view key) const;
  // An optional JSON string: absent or null is none.
  Decoded<std::optional<std::string>> optional_text(std::string_view key) const;
  // A required JSON boolean.
  Decoded<bool> boolean(std::string_view key) const;
  // A required theme or channel word (or its one-key object form).
  Decoded<settings::Theme> theme(std::string_view key) const;
  Decoded<settings::Channel> channel(std::string_view key) const;

  const std::string& command() const { return command_; }

 private:
  CommandArgs(std::string command, json::Value args, bool bytes)
      : command_(std::move(command)), args_(std::move(args)), bytes_(bytes) {}

  // The value under `key`, or the refusal for a byte body or an absent key.
  Decoded<const json::Value*> required(std::string_view key) const;
  // The required value under `key` read by `read` (which answers a
  // base::Result), or the refusal naming the reader's reason.
  template <class T, class Read>
  Decoded<T> decode(std::string_view key, Read read) const;
  std::string refusal(std::string_view key, std::string_view reason) const;

  std::string command_;
  json::Value args_;
  bool bytes_ = false;
};

}  // namespace app
