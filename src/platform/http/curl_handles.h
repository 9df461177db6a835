// libcurl's process-wide start-up and owning handles, shared by the HTTP
// layer and SMTP submission.
#pragma once
#include <curl/curl.h>

namespace curl_handles {

// curl_global_init once per process; its result on every later call.
inline CURLcode global_init() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  return code;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace curl_handles
