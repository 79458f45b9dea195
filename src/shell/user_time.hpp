// What the shell asks of the display server itself: a user-interaction time
// for window requests that have none, and which kind of display it is.
#pragma once

#include <gdk/gdk.h>

namespace shell {

// The X server's current time for a window on X11 (window managers give the
// focus to a request made with it); GDK_CURRENT_TIME elsewhere.
guint32 user_time(GdkWindow* window);

// Whether `display` is an X11 display (false for none).
bool is_x11_display(GdkDisplay* display);

}  // namespace shell
