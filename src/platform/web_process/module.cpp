// Loaded by the web view into its web process, once, before any page.
//
// The engine's allocator hands memory back to the system once it has been
// free for 300 ms, and taking it again faults every page in anew (about
// 15 us a page on the virtual machines the program was measured on). A scan
// that builds, logs and sends a 30 KB prompt for thousands of messages freed
// and re-faulted the same memory all the time: a fifth of the page's thread
// went to page faults. Keeping free memory a few seconds longer leaves an
// idle page's memory as it was, a few seconds later.
#include "platform/web_process/web_process.h"

#include <webkit2/webkit-web-extension.h>

#include <dlfcn.h>
#include <malloc.h>

#include <cstdint>

namespace {

// Painting, fonts and images take the C library's allocator, which keeps
// what went free inside its heap for good: after the first start's page had
// drawn its blurred dialog, 2-3 MB of it sat free there. Once a page's
// start-up is over, that memory goes back to the system.
constexpr unsigned kSettledSeconds = 3;

void on_document_loaded(WebKitWebPage*, gpointer) {
  g_timeout_add_seconds(kSettledSeconds, +[](gpointer) -> gboolean {
    malloc_trim(0);
    return G_SOURCE_REMOVE;
  }, nullptr);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "document-loaded", G_CALLBACK(on_document_loaded), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* data) {
  if (extension) g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  if (!data || !g_variant_is_of_type(const_cast<GVariant*>(data), G_VARIANT_TYPE_INT64)) return;
  const std::int64_t keep = g_variant_get_int64(const_cast<GVariant*>(data));
  // Not part of the engine's interface: changed only where the variable is
  // there and still holds the engine's own value, so another engine's
  // allocator is left as it is. The allocator's thread reads it with plain
  // loads; an aligned 64-bit store is seen whole.
  auto* delay = static_cast<std::int64_t*>(dlsym(RTLD_DEFAULT, "pas_scavenger_max_epoch_delta"));
  if (!delay || keep <= 0) return;
  std::int64_t expected = web_process::kEngineKeepFreeMemoryNs;
  __atomic_compare_exchange_n(delay, &expected, keep, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
}
