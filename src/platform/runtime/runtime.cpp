/*
 * Runs the program's coroutines, blocking work and GUI jobs on their own threads. Runtime owns the
 * io_context threads and two pools, while a mutex-guarded queue carries jobs to the default GLib
 * main context. Each BlockingLane adds a detached thread with a queue of its own. Exceptions that
 * escape a job end as one line on standard error, so the loop that ran it carries on.
 */
#include "platform/runtime/runtime.h"

#include <glib.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>

namespace rt {

// Zero threads means one per hardware thread but at least two, so 8 cores give 8 and an unknown
// count (0) gives 2.
Runtime::Runtime(unsigned threads, unsigned blocking_threads)
    : work_(asio::make_work_guard(io_)), blocking_(blocking_threads ? blocking_threads : 4), local_(4) {
  if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < threads; ++i)
    threads_.emplace_back([this] {
      for (;;) {
        // An exception from a handler leaves run(); the loop enters run() again, so the thread is
        // not lost. A normal return means the context was stopped.
        try {
          io_.run();
          return;
        } catch (...) {
          report_panic("runtime", std::current_exception());
        }
      }
    });
}

Runtime::~Runtime() { stop(); }

// Handlers still queued in the io_context are not run. It joins the runtime's threads, so it must
// not be called from one of them.
void Runtime::stop() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  blocking_.stop();
  blocking_.join();
  local_.stop();
  local_.join();
}

Runtime& runtime() {
  // Never destroyed: background tasks are not awaited at exit.
  static Runtime* r = new Runtime();
  return *r;
}

namespace {

std::mutex gui_mutex;
std::deque<Job> gui_jobs;
bool gui_drain_scheduled = false;
std::atomic<std::thread::id> gui_thread_id{};

gboolean drain_gui_queue(gpointer) {
  for (;;) {
    Job job;
    {
      std::lock_guard lock(gui_mutex);
      if (gui_jobs.empty()) {
        // Cleared under the lock that saw the queue empty, so a job pushed afterwards schedules a
        // new drain.
        gui_drain_scheduled = false;
        return G_SOURCE_REMOVE;
      }
      job = std::move(gui_jobs.front());
      gui_jobs.pop_front();
    }
    // The job runs without the lock, so it may itself call post_to_gui().
    guard("gui", [&] { job(); });
  }
}

}  // namespace

void set_gui_thread() { gui_thread_id = std::this_thread::get_id(); }
bool on_gui_thread() { return gui_thread_id.load() == std::this_thread::get_id(); }

void post_to_gui(Job job) {
  bool schedule = false;
  {
    std::lock_guard lock(gui_mutex);
    gui_jobs.push_back(std::move(job));
    if (!gui_drain_scheduled) schedule = gui_drain_scheduled = true;
  }
  if (schedule) {
    GSource* src = g_idle_source_new();
    // Idle sources default to a lower priority, which would let other main-loop work hold these
    // jobs back.
    g_source_set_priority(src, G_PRIORITY_DEFAULT);
    g_source_set_callback(src, drain_gui_queue, nullptr, nullptr);
    g_source_attach(src, g_main_context_default());
    g_source_unref(src);
  }
}

void report_panic(std::string_view where, std::string_view what) {
  std::string line = "[tandrel:panic] " + std::string(where) + ": " + std::string(what) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void report_panic(std::string_view where, std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    report_panic(where, ex.what());
  } catch (...) {
    report_panic(where, "unknown exception");
  }
}

void spawn(asio::awaitable<void> task, std::string name) {
  spawn_on(runtime().executor(), std::move(task), std::move(name));
}

// Shared by the lane and its detached thread, so it outlives whichever goes first.
struct BlockingLane::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Job> jobs;
  bool closed = false;
};

BlockingLane::BlockingLane() : s_(std::make_shared<State>()) {
  std::thread([s = s_] {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(s->mutex);
        s->wake.wait(lock, [&] { return s->closed || !s->jobs.empty(); });
        // Reached with no jobs only when closed, so queued jobs run before the thread ends.
        if (s->jobs.empty()) return;
        job = std::move(s->jobs.front());
        s->jobs.pop_front();
      }
      guard("lane", [&] { job(); });
    }
  }).detach();
}

BlockingLane::~BlockingLane() {
  {
    std::lock_guard lock(s_->mutex);
    s_->closed = true;
  }
  s_->wake.notify_all();
}

void BlockingLane::post(Job job) {
  {
    std::lock_guard lock(s_->mutex);
    s_->jobs.push_back(std::move(job));
  }
  s_->wake.notify_one();
}

}  // namespace rt
