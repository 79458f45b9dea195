// A user-interaction time for window requests that have none.
#pragma once

#include <gdk/gdk.h>

namespace shell {

// The X server's current time for a window on X11 (window managers give the
// focus to a request made with it); GDK_CURRENT_TIME elsewhere.
guint32 user_time(GdkWindow* window);

}  // namespace shell
