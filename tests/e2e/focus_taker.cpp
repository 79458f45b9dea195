// A plain window that takes the keyboard focus when it appears, and keeps
// running until it is ended: the end-to-end suite uses it to move the focus
// away from the application's window. Prints "ready" once it has the focus.
//
//   vlr_focus_taker [program [argument...]]
//
// Given a program, it also starts that program each time it reads a line on
// its standard input, as a desktop's launcher does: through GIO's launch
// with GDK's launch context, so that the program gets the startup id or
// activation token of this window's display in its environment
// (DESKTOP_STARTUP_ID, XDG_ACTIVATION_TOKEN). It prints "launched" when the
// program has started and "exited <status>" when it has ended, or
// "failed <message>" when it could not be started.
#include <gio/gdesktopappinfo.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

namespace {

void say(const std::string& line) {
  std::puts(line.c_str());
  std::fflush(stdout);
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer) {
  static bool announced = false;
  if (!announced) {
    announced = true;
    say("ready");
  }
  return FALSE;
}

// The command line of GIO's launch for `argv`: each word quoted for the
// shell, and "%" doubled so that no word is read as a field code.
std::string command_line(char** argv) {
  std::string line;
  for (char** word = argv; *word; ++word) {
    gchar* quoted = g_shell_quote(*word);
    if (!line.empty()) line += ' ';
    for (const char* c = quoted; *c; ++c) line += *c == '%' ? std::string("%%") : std::string(1, *c);
    g_free(quoted);
  }
  return line;
}

void on_exit(GPid pid, gint status, gpointer) {
  GError* error = nullptr;
  const bool ok = g_spawn_check_wait_status(status, &error);
  say("exited " + std::to_string(ok ? 0 : (error->domain == G_SPAWN_EXIT_ERROR ? error->code : -1)));
  if (error) g_error_free(error);
  g_spawn_close_pid(pid);
}

void on_started(GDesktopAppInfo*, GPid pid, gpointer) {
  g_child_watch_add(pid, on_exit, nullptr);
  say("launched");
}

void launch(char** argv) {
  GError* error = nullptr;
  GAppInfo* info = g_app_info_create_from_commandline(command_line(argv).c_str(), "launched program",
                                                      G_APP_INFO_CREATE_SUPPORTS_STARTUP_NOTIFICATION, &error);
  if (!info) {
    say(std::string("failed ") + error->message);
    g_error_free(error);
    return;
  }
  GdkAppLaunchContext* context = gdk_display_get_app_launch_context(gdk_display_get_default());
  if (!g_desktop_app_info_launch_uris_as_manager(G_DESKTOP_APP_INFO(info), nullptr, G_APP_LAUNCH_CONTEXT(context),
                                                 G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, on_started, nullptr,
                                                 &error)) {
    say(std::string("failed ") + error->message);
    g_error_free(error);
  }
  g_object_unref(context);
  g_object_unref(info);
}

gboolean on_input(GIOChannel* channel, GIOCondition, gpointer argv) {
  gchar* line = nullptr;
  if (g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) return G_SOURCE_REMOVE;
  g_free(line);
  launch(static_cast<char**>(argv));
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  // No toolkit options: every argument belongs to the program to launch.
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Focus taker");
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 100);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_window_present_with_time(GTK_WINDOW(window), GDK_CURRENT_TIME);
  gdk_window_focus(gtk_widget_get_window(window), GDK_CURRENT_TIME);
  GIOChannel* input = nullptr;
  if (argc > 1) {
    input = g_io_channel_unix_new(0);
    g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_input, argv + 1);
  }
  gtk_main();
  if (input) g_io_channel_unref(input);
  return 0;
}
