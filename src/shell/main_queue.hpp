// One first-in-first-out queue of work for the GTK main loop.
//
// Everything that reaches the window from another thread (command replies,
// events, window requests) goes through this queue, so work posted earlier
// always runs earlier: an answer never overtakes an event that was emitted
// before it. Posting is safe from any thread, the main thread included (the
// work then runs on a later turn of the loop, never re-entrantly).
#pragma once

#include <functional>

namespace shell {

using MainTask = std::function<void()>;

// Queues `task` to run on the main loop. Before open_main_queue() or after
// close_main_queue(), the task is dropped without running.
void post_to_main(MainTask task);

// Called on the main thread by the shell when it starts and when it is torn
// down; closing drops every task still queued.
void open_main_queue();
void close_main_queue();

// True on the thread that opened the queue.
bool on_main_thread();

}  // namespace shell
