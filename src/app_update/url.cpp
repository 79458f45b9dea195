/*
 * Parses text with GLib's URI parser and returns the scheme lower-cased, or the parser's error
 * message when the text is not an absolute URI.
 */
#include "app_update/url.hpp"

#include <glib.h>

#include <cctype>

#include "base/owned.hpp"

namespace app_update {

base::Result<std::string> url_scheme(std::string_view text) {
  // The view need not end in a NUL, so it is copied to give g_uri_parse a terminated string.
  std::string copy(text);
  GError* failure = nullptr;
  const base::Owned<GUri, g_uri_unref> uri(g_uri_parse(copy.c_str(), G_URI_FLAGS_NONE, &failure));
  const base::Owned<GError, g_error_free> error(failure);
  if (!uri) return base::fail(error && error->message ? error->message : "invalid URL");
  std::string scheme = g_uri_get_scheme(uri.get());
  for (char& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
  return scheme;
}

}  // namespace app_update
