/*
 * Takes the process from its first step to the running shell. The core dump limit and the
 * allocator bound are set first, then a helper thread with a large stack builds the application
 * context, and the calling thread waits for it before handing the context to run_shell. The job
 * record on the caller's stack carries the builder in and the context or error text out.
 */
#include "app/startup.h"

#include "app/shell_main.h"
#include "platform/process/allocator.h"
#include "platform/process/core_dumps.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

namespace app {

namespace {

constexpr std::size_t kStartupStack = 8 * 1024 * 1024;

struct StartupJob {
  const ContextBuilder* builder;
  std::optional<app_context::ApplicationContext> context;
  std::string error;
  bool threw = false;
};

// Catches everything, since an exception that leaves a thread's start function would terminate the
// process before the error text could be printed.
void* startup_thread_main(void* arg) {
  auto* job = static_cast<StartupJob*>(arg);
  try {
    auto ctx = (*job->builder)();
    if (ctx) job->context.emplace(std::move(*ctx));
    else job->error = ctx.error();
  } catch (const std::exception& e) {
    job->error = e.what();
    job->threw = true;
  } catch (...) {
    job->error = "unknown error";
    job->threw = true;
  }
  return nullptr;
}

}  // namespace

app_context::ApplicationContext build_context_on_startup_thread(const ContextBuilder& builder) {
  StartupJob job{&builder, std::nullopt, {}, false};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStartupStack);
  pthread_t thread;
  // The thread may point into this stack frame because the join below comes before any return. The
  // pthread calls return their error code, hence strerror(rc) and not errno.
  int rc = pthread_create(&thread, &attr, startup_thread_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::exit(101);
  }
  pthread_setname_np(thread, "gen-context");
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "the generated application context failed during creation: %s\n", job.error.c_str());
    std::fflush(stderr);
    std::_Exit(101);
  }
  return std::move(*job.context);
}

void run() {
  // First of all: the web processes and every other child inherit the limit.
  bool keep_core_dumps = false;
#ifdef TANDREL_TEST_BUILD
  // For debugging a crash in a test build.
  const char* keep = std::getenv("TANDREL_KEEP_CORE_DUMPS");
  keep_core_dumps = keep && *keep && std::string_view(keep) != "0";
#endif
  if (!keep_core_dumps)
    if (auto forbidden = proc::forbid_core_dumps(); !forbidden)
      std::fprintf(stderr, "[tandrel:startup] stage=core_dumps status=error err=%s\n", forbidden.error().c_str());
  proc::bound_allocator_growth();
  auto ctx = build_context_on_startup_thread([] { return app_context::build_application_context(); });
  // run_shell returns just for a failed lock (1) or an instance already running (0); after the GUI
  // loop it ends the process itself.
  std::exit(run_shell(std::move(ctx)));
}

}  // namespace app
