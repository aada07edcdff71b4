#include "shell/gtk/main_queue.hpp"

#include <glib.h>

namespace tessoray::shell {

void queue_on_main(std::function<void()> fn) {
  // An idle source, not g_main_context_invoke: that one runs the work at once on the thread
  // that owns the context (or that can take it), ahead of work other threads queued earlier.
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace tessoray::shell
