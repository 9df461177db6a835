// bench_analysis [messages] [large messages]: times the production message
// parsing (imap::parse_message: every analysed field of a fetched message)
// over a generated corpus, plus the page's decoding of the text parts of the
// body it is handed (in Node, bench/analysis/page_decode.mjs), beside GMime
// (headers decoded, every text part decoded), so both sides decode the text
// parts; for the whole corpus, its messages with attachments, and messages
// with 5 MB attachments. The last line holds the ratios (GMime's time / ours).
// First, a 50 MB message file of 8-bit Latin-1 text dropped on the window:
// the size of the text the core answers, the time and its peak memory.
#include <algorithm>
#include <cmath>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <optional>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "corpus.h"
#include "imap/fetch.h"
#include "mail/message_file.h"

#ifdef TANDREL_BENCH_GMIME
#include <gmime/gmime.h>
#endif

namespace {

// The pointer refers into the vectors main builds, so those must neither grow nor go away while a
// sample is in use. The answer holds its own copy of the message's bytes: analyse reads the
// answer, gmime_parse the raw message.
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
  // The blank line stays with the header item. With the separator found at offset 500, the header
  // is bytes 0 to 503 and the text starts at 504. A message without a blank line becomes all
  // header, with an empty text item.
  std::size_t cut = split == std::string::npos ? raw.size() : split + 4;
  f.sections.push_back({"BODY[HEADER]", std::nullopt, raw.substr(0, cut)});
  f.sections.push_back({"BODY[TEXT]", std::nullopt, raw.substr(cut)});
  return f;
}

// Adds up the sizes of the parsed fields so that the work has a result the compiler must keep;
// best_of carries the sum on as the checksum. A message that fails to parse adds 0.
std::size_t analyse(const Sample& s) {
  auto m = imap::parse_message("bench", s.answer);
  if (!m) return 0;
  std::size_t sum = m->from.size() + m->subject.size() + m->to.size() + m->body.size() + m->unsubscribe_links.size();
  sum += m->sender.value_or("").size() + m->cc.value_or("").size() + m->list_id.value_or("").size();
  sum += m->message_id.value_or("").size() + m->one_click_unsubscribe_url.value_or("").size();
  // The offset keeps the value non-negative before the cast to an unsigned type, for scores down
  // to -1000: a score of -20 adds 980.
  sum += static_cast<std::size_t>(m->subscription_score + 1000) + m->auto_submitted + m->bulk;
  sum += m->inbound_authenticated.value_or(false);
  return sum;
}

#ifdef TANDREL_BENCH_GMIME
// Called by g_mime_message_foreach for each part; data points to the sum in gmime_parse. The
// decoded text belongs to the caller, so it is freed here, and g_free accepts null.
void add_text_part(GMimeObject*, GMimeObject* part, gpointer data) {
  if (GMIME_IS_TEXT_PART(part)) {
    char* t = g_mime_text_part_get_text(GMIME_TEXT_PART(part));
    if (t) *static_cast<std::size_t*>(data) += std::strlen(t);
    g_free(t);
  }
}

// The counterpart of analyse: it asks GMime for similar fields and adds up their lengths. The two
// sums cover different strings, so a checksum is comparable only between runs of the same parser.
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
      // This string is newly allocated and must be freed, unlike the subject and the message id
      // above, which stay owned by the message.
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

// Keeps the fastest round, the one least disturbed by the rest of the machine. The start value of
// 1e300 lets the first round replace it, so rounds must be at least 1 for a usable time.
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

// Both rates use the same seconds: 3,000 messages of 90 MB in 0.5 s print as 6,000 messages/s and
// 180 MB/s. The megabytes are those of the raw messages, attachments included.
void report(const char* what, const Result& r, std::size_t count, double mb) {
  std::printf("  %-34s %9.0f messages/s %8.1f MB/s  (%.3f s, checksum %zu)\n", what, count / r.seconds, mb / r.seconds,
              r.seconds, r.checksum);
}

// The page's decoding time per class: CPU seconds of the best of 3 rounds,
// or nothing when Node or the interface's packages are missing.
std::map<std::string, double> page_decode_seconds(const std::map<std::string, std::vector<const Sample*>>& classes) {
  namespace fs = std::filesystem;
  // A class without an entry was not measured; main turns that into an empty optional for
  // run_class.
  std::map<std::string, double> out;
  fs::path dir = fs::temp_directory_path() / ("tandrel-bench-analysis-" + std::to_string(::getpid()));
  for (const auto& [name, set] : classes) {
    fs::create_directories(dir / name);
    std::size_t i = 0;
    for (const Sample* s : set) {
      char file[32];
      // Zero padding makes the names sort in the order of the samples: the eighth file is 000007.
      std::snprintf(file, sizeof file, "%06zu", i++);
      // This parse lies outside every timed span. A message that fails to parse still gets an
      // empty file, so the directory holds one body per sample.
      auto m = imap::parse_message("bench", s->answer);
      std::ofstream(dir / name / file, std::ios::binary) << (m ? m->body : std::string());
      // The page reads a body with the content fields the event carries beside it.
      if (m && m->content_headers)
        std::ofstream(dir / name / (std::string(file) + ".headers"), std::ios::binary) << *m->content_headers;
    }
  }
  // TANDREL_SOURCE_DIR has to be a string literal, as it is joined with its neighbours at compile
  // time. The quotes around the directory let a temporary path with spaces reach the script as one
  // argument.
  std::string command = "node " TANDREL_SOURCE_DIR "/bench/analysis/page_decode.mjs '" + dir.string() + "' 3";
  std::string answer;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) answer.append(buf, n);
    // pclose waits for the command and returns its status. On a failure the partial output is
    // dropped, so no class gets a time from a run that broke off.
    if (::pclose(p) != 0) answer.clear();
  }
  fs::remove_all(dir);
  // {"all":0.123,"attachments":0.01,...}
  for (const auto& [name, set] : classes) {
    // The key is searched with its quotes and colon, so a name cannot match inside a longer one.
    // For all, the key takes 3 + 3 = 6 characters, which puts strtod on the first digit; it stops
    // at the comma or brace.
    auto at = answer.find("\"" + name + "\":");
    if (at != std::string::npos) out[name] = std::strtod(answer.c_str() + at + name.size() + 3, nullptr);
  }
  return out;
}

// GMime's time over ours, or NaN without GMime.
double run_class(const char* title, const std::vector<const Sample*>& set, std::optional<double> page_seconds) {
  std::size_t bytes = 0, attachment = 0;
  for (const Sample* s : set) {
    bytes += s->message->raw.size();
    attachment += s->message->attachment_bytes;
  }
  double mb = bytes / 1e6;
  std::printf("%s: %zu messages, %.1f MB, %.0f%% of it attachment bytes\n", title, set.size(), mb,
              bytes ? 100.0 * attachment / bytes : 0.0);
  Result core = best_of(3, set, analyse);
  report("tandrel parse_message", core, set.size(), mb);
  // The page's CPU seconds are added to the core's best time; the checksum stays that of the core
  // alone. Without a page time, the ratio below compares GMime with the core only.
  Result ours = core;
  if (page_seconds) {
    ours.seconds += *page_seconds;
    report("tandrel + page text decoding", ours, set.size(), mb);
  } else {
    std::printf("  page text decoding not measured (node or ui/node_modules missing)\n");
  }
  double ratio = std::nan("");
#ifdef TANDREL_BENCH_GMIME
  Result gmime = best_of(3, set, gmime_parse);
  report("GMime full parse", gmime, set.size(), mb);
  // Above 1 means GMime took longer: 0.6 s against 0.3 s gives 2.00.
  ratio = gmime.seconds / ours.seconds;
  std::printf("  ratio GMime time / ours: %.2f\n", ratio);
#endif
  return ratio;
}

// Wall time, unlike thread_seconds, also counts the wait for the disk, which is part of what
// someone dropping a file sees. The monotonic clock does not jump when the system time is set.
double wall_seconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Read in a child of its own, so that its peak resident memory is the read's.
void dropped_file_line() {
  namespace fs = std::filesystem;
  fs::path file = fs::temp_directory_path() / ("tandrel-bench-drop-" + std::to_string(::getpid()) + ".eml");
  {
    // The header declares Latin-1 sent as plain 8-bit bytes, so each byte above 0x7F is one
    // character. Lines are then added as long as the next one still fits under
    // kMessageFileSizeCap, which keeps the file within the cap.
    std::string text = "From: Fran\xE7ois <f@example.org>\r\nSubject: Re\xE7u\r\nMIME-Version: 1.0\r\n"
                       "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
    const std::string line = "Voil\xE0 la pr\xE9sence fran\xE7aise : d\xE9j\xE0 vu, gar\xE7on, Gr\xF6\xDF" "e \xFC" "ber alles.\r\n";
    while (text.size() + line.size() <= mail::kMessageFileSizeCap) text += line;
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // child opens it. The text is freed at the end of the block, before the fork, and does not
    // count towards the child's memory.
    std::ofstream(file, std::ios::binary) << text;
  }
  int out[2];
  if (::pipe(out) != 0) return;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    // The clock starts inside the child, so the cost of the fork and of the exit stays out of the
    // figure.
    double start = wall_seconds();
    auto answer = mail::read_message_file(file.string());
    double seconds = wall_seconds() - start;
    char line[128];
    int n = std::snprintf(line, sizeof line, "%zu %.3f", answer ? answer->size() : 0, seconds);
    // The child reports its size and seconds as one short line through the pipe. It leaves with
    // _exit, which runs no exit handlers and does not flush output buffers inherited from the
    // parent.
    if (::write(out[1], line, static_cast<std::size_t>(n)) < 0) ::_exit(1);
    ::_exit(answer ? 0 : 1);
  }
  ::close(out[1]);
  char buf[128] = {};
  // Having closed its own write end, the parent gets 0 bytes instead of blocking if the child dies
  // without a report. The zeroed buffer and the spare byte keep the text terminated for sscanf.
  ssize_t got = ::read(out[0], buf, sizeof buf - 1);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // RUSAGE_CHILDREN covers only children already waited for, so this must follow waitpid. The peak
  // is the largest among them, in kilobytes on Linux, hence the division by 1024 for megabytes.
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  fs::remove(file);
  std::size_t size = 0;
  double seconds = 0;
  if (got <= 0 || std::sscanf(buf, "%zu %lf", &size, &seconds) != 2 || status != 0) {
    std::printf("dropped 50 MB 8-bit file: the read failed\n");
    return;
  }
  std::printf("dropped 50 MB 8-bit file: answer %.1f MB in %.3f s, peak %.0f MB (goal: at most 5 MB, under 1 s, under 300 MB)\n",
              size / 1e6, seconds, usage.ru_maxrss / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  // Runs before anything else: the child is forked while this process is still small, and no Node
  // child has been waited for whose peak memory could hide that of the read.
  dropped_file_line();
  std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 3000;
  std::size_t large_count = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 20;
  // Fixed seeds give the same messages on each run with the same counts, so times and checksums
  // can be compared between runs of one build.
  std::vector<CorpusMessage> corpus = make_corpus_messages(count, 20250603);
  std::vector<CorpusMessage> large = make_large_messages(large_count, 20250604);
  std::vector<Sample> samples;
  // Reserving the full size avoids moving the samples, with their message copies, while the vector
  // fills.
  samples.reserve(corpus.size() + large.size());
  for (std::size_t i = 0; i < corpus.size(); ++i)
    samples.push_back({&corpus[i], answer_for(corpus[i].raw, static_cast<std::uint32_t>(i + 1))});
  for (std::size_t i = 0; i < large.size(); ++i)
    samples.push_back({&large[i], answer_for(large[i].raw, static_cast<std::uint32_t>(corpus.size() + i + 1))});
  // The classes hold pointers into samples and are filled only after its last push_back; adding a
  // sample later could leave them dangling.
  std::map<std::string, std::vector<const Sample*>> classes;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const Sample& s = samples[i];
    // The large messages follow the corpus in samples, so the index tells them apart. They stay
    // out of the whole-corpus class, where their bytes would outweigh the others. Of 3,000 corpus
    // messages, 600 land in attachments and 2,400 in without.
    if (i >= corpus.size()) {
      classes["large"].push_back(&s);
      continue;
    }
    classes["all"].push_back(&s);
    classes[s.message->with_attachment ? "attachments" : "without"].push_back(&s);
  }
  std::printf("generated corpus: personal plain text (QP), newsletters (QP text + base64 HTML), QP HTML promotions,\n"
              "mixed messages with a base64 PDF attachment of 20-200 kB; encoded headers throughout; and mixed\n"
              "messages with a 5 MB attachment\n");
  std::printf("one thread, CPU time, best of 3 rounds; ours: the core's analysis and the page's text decoding\n");
#ifdef TANDREL_BENCH_GMIME
  // GMime must be initialised before the first gmime_parse and shut down after the last one.
  g_mime_init();
#else
  std::printf("GMime not installed: no comparison\n");
#endif
  // One Node process decodes all the classes before the first is reported, so its start-up is paid
  // once.
  auto page = page_decode_seconds(classes);
  auto page_for = [&](const std::string& name) -> std::optional<double> {
    auto it = page.find(name);
    return it == page.end() ? std::nullopt : std::optional<double>(it->second);
  };
  // Indexing the map creates an empty set for a class that received no message, as happens to
  // large when its count is 0.
  double all = run_class("whole corpus", classes["all"], page_for("all"));
  double attached = run_class("with attachments", classes["attachments"], page_for("attachments"));
  run_class("without attachments", classes["without"], page_for("without"));
  double big = run_class("with 5 MB attachments", classes["large"], page_for("large"));
#ifdef TANDREL_BENCH_GMIME
  g_mime_shutdown();
#endif
  std::printf("analysis vs GMime: all %.2f, attachments %.2f, large %.2f\n", all, attached, big);
  return 0;
}
