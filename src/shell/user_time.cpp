// Kept apart: the X11 headers define macros (Status, None, ...) that clash
// with ordinary names elsewhere.
#include "shell/user_time.hpp"

#include <gdk/gdkx.h>

namespace shell {

guint32 user_time(GdkWindow* window) {
  if (window && GDK_IS_X11_WINDOW(window)) return gdk_x11_get_server_time(window);
  return GDK_CURRENT_TIME;
}

bool is_x11_display(GdkDisplay* display) { return display && GDK_IS_X11_DISPLAY(display); }

}  // namespace shell
