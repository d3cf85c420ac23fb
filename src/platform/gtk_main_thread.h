#pragma once
// Runs a piece of GTK work on the GTK main thread and waits for its answer: GTK is touched only there.

#include <glib.h>

#include <exception>
#include <functional>
#include <future>
#include <memory>

namespace tessary::platform {

template <class T>
T run_on_gtk_main(std::function<T()> work) {
  if (g_main_context_is_owner(g_main_context_default())) return work();
  struct Job {
    std::function<T()> work;
    std::promise<T> done;
  };
  auto job = std::make_shared<Job>(Job{std::move(work), {}});
  auto answer = job->done.get_future();
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      +[](gpointer data) -> gboolean {
        auto& j = *static_cast<std::shared_ptr<Job>*>(data);
        try {
          j->done.set_value(j->work());
        } catch (...) {
          j->done.set_exception(std::current_exception());
        }
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Job>(job), +[](gpointer data) { delete static_cast<std::shared_ptr<Job>*>(data); });
  return answer.get();
}

}  // namespace tessary::platform
