// bench_analysis [messages]: runs the whole per-message analysis that every
// provider applies to a fetched message over a generated corpus and prints
// messages per second and MB/s; then parses the same corpus with GMime
// (headers decoded, every text part decoded) so the ratio reads in one run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "corpus.h"
#include "imap/analysis.h"
#include "imap/analysis/text.h"

#ifdef TANDREL_BENCH_GMIME
#include <gmime/gmime.h>
#endif

namespace {

std::size_t analyse(const std::string& raw) {
  std::string text = imap::text::lossy_utf8(raw);
  std::size_t header_end = raw.find("\r\n\r\n");
  std::string_view header = std::string_view(raw).substr(0, header_end == std::string::npos ? raw.size() : header_end + 4);
  auto decoded = [&](const char* name) { return imap::normalize_header_value(imap::parse_header_raw(raw, name)); };

  std::size_t sum = 0;
  std::string from = decoded("from");
  for (const char* name : {"sender", "to", "cc", "subject", "message-id", "in-reply-to", "references", "list-post"})
    sum += decoded(name).size();
  sum += imap::extract_sender_name(from).size() + imap::extract_sender_email(from).value_or("").size();
  sum += imap::extract_body_text(text).value_or("").size();
  sum += imap::extract_unsubscribe_links(text).size();
  sum += imap::extract_one_click_unsubscribe_url(text).value_or("").size();
  sum += imap::extract_list_id(text).value_or("").size();
  sum += static_cast<std::size_t>(imap::score_subscription(text) + 1000);
  auto flags = imap::detect_auto_flags(header);
  sum += flags.auto_submitted + flags.bulk;
  sum += imap::detect_inbound_authenticated(raw, from, imap::icloud_auth_results_trust()).value_or(false);
  return sum;
}

#ifdef TANDREL_BENCH_GMIME
void add_text_part(GMimeObject*, GMimeObject* part, gpointer data) {
  if (GMIME_IS_TEXT_PART(part)) {
    char* t = g_mime_text_part_get_text(GMIME_TEXT_PART(part));
    if (t) *static_cast<std::size_t*>(data) += std::strlen(t);
    g_free(t);
  }
}

std::size_t gmime_parse(const std::string& raw) {
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
  std::size_t sum = 0;
  if (message) {
    if (const char* s = g_mime_message_get_subject(message)) sum += std::strlen(s);
    if (const char* id = g_mime_message_get_message_id(message)) sum += std::strlen(id);
    for (InternetAddressList* list : {g_mime_message_get_from(message), g_mime_message_get_to(message),
                                      g_mime_message_get_cc(message)}) {
      char* s = internet_address_list_to_string(list, nullptr, FALSE);
      if (s) sum += std::strlen(s);
      g_free(s);
    }
    GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message));
    for (const char* name : {"List-Id", "List-Unsubscribe", "List-Unsubscribe-Post", "Authentication-Results",
                             "Precedence", "Auto-Submitted", "In-Reply-To", "References"})
      if (GMimeHeader* h = g_mime_header_list_get_header(headers, name))
        if (const char* v = g_mime_header_get_value(h)) sum += std::strlen(v);
    g_mime_message_foreach(message, add_text_part, &sum);
    g_object_unref(message);
  }
  g_object_unref(parser);
  g_object_unref(stream);
  return sum;
}
#endif

struct Result {
  double seconds;
  std::size_t checksum;
};

Result best_of(int rounds, const std::vector<std::string>& corpus, const std::function<std::size_t(const std::string&)>& fn) {
  Result best{1e300, 0};
  for (int r = 0; r < rounds; ++r) {
    auto start = std::chrono::steady_clock::now();
    std::size_t sum = 0;
    for (const std::string& m : corpus) sum += fn(m);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (s < best.seconds) best = {s, sum};
  }
  return best;
}

void report(const char* what, const Result& r, std::size_t count, double mb) {
  std::printf("%-34s %9.0f messages/s %8.1f MB/s  (%.3f s, checksum %zu)\n", what, count / r.seconds, mb / r.seconds,
              r.seconds, r.checksum);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 3000;
  std::vector<std::string> corpus = make_corpus(count, 20250603);
  std::size_t bytes = 0;
  for (const auto& m : corpus) bytes += m.size();
  double mb = bytes / 1e6;
  std::printf("corpus: %zu messages, %.1f MB (plain, multipart with base64 HTML, QP HTML, attachments)\n", count, mb);
  std::printf("one thread, best of 3 rounds\n");

  Result ours = best_of(3, corpus, analyse);
  report("tandrel analysis (whole message)", ours, count, mb);
#ifdef TANDREL_BENCH_GMIME
  g_mime_init();
  Result gmime = best_of(3, corpus, gmime_parse);
  report("GMime parse (headers + text parts)", gmime, count, mb);
  std::printf("ratio tandrel / GMime: %.2f\n", gmime.seconds / ours.seconds);
  g_mime_shutdown();
#else
  std::printf("GMime not installed: no comparison\n");
#endif
  return 0;
}
