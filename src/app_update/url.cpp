#include "app_update/url.hpp"

#include <glib.h>

#include <cctype>

namespace app_update {

base::Result<std::string> url_scheme(std::string_view text) {
  std::string copy(text);
  GError* error = nullptr;
  GUri* uri = g_uri_parse(copy.c_str(), G_URI_FLAGS_NONE, &error);
  if (!uri) {
    std::string message = error && error->message ? error->message : "invalid URL";
    g_clear_error(&error);
    return base::fail(std::move(message));
  }
  std::string scheme = g_uri_get_scheme(uri);
  g_uri_unref(uri);
  for (char& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
  return scheme;
}

}  // namespace app_update
