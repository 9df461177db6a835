// bench_analysis [messages]: times the production message parsing
// (imap::parse_message: every analysed field of a fetched message) over a
// generated corpus and prints messages per second and MB/s, then parses the
// same corpus with GMime (headers decoded, every text part decoded) so the
// ratio reads in one run; the class of messages with attachments is also
// reported on its own.
#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "corpus.h"
#include "imap/fetch.h"

#ifdef TANDREL_BENCH_GMIME
#include <gmime/gmime.h>
#endif

namespace {

struct Sample {
  const CorpusMessage* message;
  imap_client::Fetch answer;  // as the IMAP client hands it over: header and text items
};

imap_client::Fetch answer_for(const std::string& raw, std::uint32_t uid) {
  imap_client::Fetch f;
  f.seq = uid;
  f.uid = uid;
  f.flags = std::vector<std::string>{};
  f.internal_date = "03-Jun-2025 14:02:11 +0000";
  std::size_t split = raw.find("\r\n\r\n");
  std::size_t cut = split == std::string::npos ? raw.size() : split + 4;
  f.sections.push_back({"BODY[HEADER]", std::nullopt, raw.substr(0, cut)});
  f.sections.push_back({"BODY[TEXT]", std::nullopt, raw.substr(cut)});
  return f;
}

std::size_t analyse(const Sample& s) {
  auto m = imap::parse_message("bench", s.answer);
  if (!m) return 0;
  std::size_t sum = m->from.size() + m->subject.size() + m->to.size() + m->body.size() + m->unsubscribe_links.size();
  sum += m->sender.value_or("").size() + m->cc.value_or("").size() + m->list_id.value_or("").size();
  sum += m->message_id.value_or("").size() + m->one_click_unsubscribe_url.value_or("").size();
  sum += static_cast<std::size_t>(m->subscription_score + 1000) + m->auto_submitted + m->bulk;
  sum += m->inbound_authenticated.value_or(false);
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

std::size_t gmime_parse(const Sample& s) {
  const std::string& raw = s.message->raw;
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

// CPU time of this thread: the machine may be shared, and wall time then
// counts other programs' turns.
double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

Result best_of(int rounds, const std::vector<const Sample*>& corpus, const std::function<std::size_t(const Sample&)>& fn) {
  Result best{1e300, 0};
  for (int r = 0; r < rounds; ++r) {
    double start = thread_seconds();
    std::size_t sum = 0;
    for (const Sample* m : corpus) sum += fn(*m);
    double s = thread_seconds() - start;
    if (s < best.seconds) best = {s, sum};
  }
  return best;
}

void report(const char* what, const Result& r, std::size_t count, double mb) {
  std::printf("  %-28s %9.0f messages/s %8.1f MB/s  (%.3f s, checksum %zu)\n", what, count / r.seconds, mb / r.seconds,
              r.seconds, r.checksum);
}

void run_class(const char* title, const std::vector<const Sample*>& set) {
  std::size_t bytes = 0, attachment = 0;
  for (const Sample* s : set) {
    bytes += s->message->raw.size();
    attachment += s->message->attachment_bytes;
  }
  double mb = bytes / 1e6;
  std::printf("%s: %zu messages, %.1f MB, %.0f%% of it attachment bytes\n", title, set.size(), mb,
              bytes ? 100.0 * attachment / bytes : 0.0);
  Result ours = best_of(3, set, analyse);
  report("tandrel parse_message", ours, set.size(), mb);
#ifdef TANDREL_BENCH_GMIME
  Result gmime = best_of(3, set, gmime_parse);
  report("GMime full parse", gmime, set.size(), mb);
  std::printf("  ratio tandrel / GMime: %.2f\n", gmime.seconds / ours.seconds);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 3000;
  std::vector<CorpusMessage> corpus = make_corpus_messages(count, 20250603);
  std::vector<Sample> samples;
  samples.reserve(corpus.size());
  for (std::size_t i = 0; i < corpus.size(); ++i)
    samples.push_back({&corpus[i], answer_for(corpus[i].raw, static_cast<std::uint32_t>(i + 1))});
  std::vector<const Sample*> all, attached, others;
  for (const Sample& s : samples) {
    all.push_back(&s);
    (s.message->with_attachment ? attached : others).push_back(&s);
  }
  std::printf("generated corpus: personal plain text (QP), newsletters (QP text + base64 HTML), QP HTML promotions,\n"
              "mixed messages with a base64 PDF attachment of 20-200 kB; encoded headers throughout\n");
  std::printf("one thread, CPU time of the thread, best of 3 rounds\n");
#ifdef TANDREL_BENCH_GMIME
  g_mime_init();
#else
  std::printf("GMime not installed: no comparison\n");
#endif
  run_class("whole corpus", all);
  run_class("with attachments", attached);
  run_class("without attachments", others);
#ifdef TANDREL_BENCH_GMIME
  g_mime_shutdown();
#endif
  return 0;
}
