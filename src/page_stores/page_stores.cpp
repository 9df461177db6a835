#include "page_stores/page_stores.h"

#include "briefings/jsonl_file.h"
#include "platform/kv_store/file_io.h"
#include "platform/kv_store/stored_json.h"
#include "spine/stored_file.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>

#include <array>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <unordered_map>

namespace page_stores {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::array<std::string_view, 7> kStores{"processed", "activity", "metrics", "backlog",
                                                   "usage",     "settled",  "undecided"};

// What this run knows of one journal: its live entries in the order they
// last changed, and how many lines the file holds. Found by key through an
// index: a json object looks a key up one entry at a time, which made the
// read of a journal of thousands of entries take seconds.
struct Journal {
  std::list<std::pair<std::string, Json>> entries;
  std::unordered_map<std::string, std::list<std::pair<std::string, Json>>::iterator> at;
  std::size_t lines = 0;

  Journal() = default;
  Journal(Journal&&) = default;
  Journal& operator=(Journal&&) = default;
  Journal(const Journal& other) : entries(other.entries), lines(other.lines) {
    for (auto it = entries.begin(); it != entries.end(); ++it) at.emplace(it->first, it);
  }
  Journal& operator=(const Journal&) = delete;
};

std::mutex g_lock;
std::map<std::string, Journal> g_journals;  // by path, under g_lock

spine::StoredFileSpec spec_of(std::string_view name) {
  static const std::map<std::string_view, std::string_view> what{{"processed", "The processed marks"},
                                                                 {"activity", "The activity list"},
                                                                 {"metrics", "The account counters"},
                                                                 {"backlog", "The replay backlog"},
                                                                 {"usage", "The model usage totals"},
                                                                 {"settled", "The settled messages"},
                                                                 {"undecided", "The messages waiting for a decision"}};
  return {.tag = "page_store", .what = what.at(name)};
}

// A change is ["key", value] or ["key"].
bool is_change(const Json& c) { return c.is_array() && (c.size() == 1 || c.size() == 2) && c[0].is_string(); }

void apply_change(Journal& j, const Json& change) {
  const auto& key = change[0].get_ref<const std::string&>();
  if (auto it = j.at.find(key); it != j.at.end()) {
    j.entries.erase(it->second);
    j.at.erase(it);
  }
  if (change.size() == 2) j.at.emplace(key, j.entries.insert(j.entries.end(), {key, change[1]}));
}

std::string line_of(const Json& change) { return change.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string whole_text(const Journal& j) {
  std::string text;
  for (const auto& [key, value] : j.entries) text += line_of(Json::array({key, value})) + "\n";
  return text;
}

std::expected<spine::ParsedFile<Journal>, std::string> parse(std::string_view text) {
  spine::ParsedFile<Journal> out;
  std::size_t at = 0;
  std::size_t number = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    auto line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? text.size() : end + 1;
    ++number;
    if (line.empty()) continue;
    auto change = kv::parse_stored_json(line);
    if (!change || !is_change(*change)) {
      out.dropped.push_back(fmt::format("line {}: {}", number, change ? "not a change" : change.error()));
      continue;
    }
    apply_change(out.value, *change);
    out.rewritten.append(line).push_back('\n');
    ++out.value.lines;
  }
  // Not one change in it: not a journal at all.
  if (out.value.lines == 0 && !out.dropped.empty()) return std::unexpected(out.dropped.front());
  return out;
}

std::expected<Journal*, std::string> journal(const spine::AppHandle& app, std::string_view name, StoreRead* read) {
  const auto path = app.path(store_file_name(name));
  if (auto it = g_journals.find(path); it != g_journals.end() && !read) return &it->second;
  const bool present = ::access(path.c_str(), F_OK) == 0;
  auto r = spine::read_stored_file<Journal>(path, spec_of(name), parse);
  if (!r) {
    // Unread, the file may hold anything: nothing is written from a guess.
    g_journals.erase(path);
    return std::unexpected(r.error());
  }
  if (read) {
    read->present = present;
    read->problem = r->problem;
    for (const auto& [key, value] : r->value.entries) read->entries.push_back(Json::array({key, value}));
  }
  return &(g_journals[path] = std::move(r->value));
}

std::string too_large(std::string_view name) {
  return fmt::format("{} would pass {} MB; the change was not kept", spec_of(name).what, kv::kStoredJsonMaxBytes >> 20);
}

}  // namespace

bool known_store(std::string_view name) {
  for (auto s : kStores)
    if (s == name) return true;
  return false;
}

std::string store_file_name(std::string_view name) { return fmt::format("page_{}.jsonl", name); }

std::expected<StoreRead, std::string> read_store(const spine::AppHandle& app, std::string_view name) {
  if (!known_store(name)) return std::unexpected(fmt::format("no page store named {}", name));
  std::lock_guard lock(g_lock);
  StoreRead out;
  auto j = journal(app, name, &out);
  if (!j) return std::unexpected(j.error());
  return out;
}

std::expected<void, std::string> write_store(const spine::AppHandle& app, std::string_view name, const Json& changes,
                                             bool replace) {
  if (!known_store(name)) return std::unexpected(fmt::format("no page store named {}", name));
  if (!changes.is_array()) return std::unexpected(std::string("the changes must be a list"));
  for (const auto& c : changes)
    if (!is_change(c)) return std::unexpected(std::string("a change must be [key, value] or [key]"));
  std::lock_guard lock(g_lock);
  const auto path = app.path(store_file_name(name));
  if (replace) {
    Journal next;
    for (const auto& c : changes) apply_change(next, c);
    next.lines = next.entries.size();
    auto text = whole_text(next);
    if (text.size() > kv::kStoredJsonMaxBytes) return std::unexpected(too_large(name));
    if (auto ok = kv::replace_file(path, text, 0600); !ok) return std::unexpected(ok.error());
    g_journals[path] = std::move(next);
    return {};
  }
  if (changes.empty()) return {};
  auto j = journal(app, name, nullptr);
  if (!j) return std::unexpected(j.error());
  Journal& live = **j;
  std::string lines;
  for (const auto& c : changes) {
    if (!lines.empty()) lines.push_back('\n');
    lines += line_of(c);
  }
  // A journal past the size a read accepts would be set aside at the next
  // start: the change is refused (and the page says so) instead.
  // No file yet is an empty one: the first write is checked too.
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) size = 0;
  if (size + lines.size() + 1 > kv::kStoredJsonMaxBytes) {
    Journal next = live;
    for (const auto& c : changes) apply_change(next, c);
    auto text = whole_text(next);
    if (text.size() > kv::kStoredJsonMaxBytes) return std::unexpected(too_large(name));
    if (auto ok = kv::replace_file(path, text, 0600); !ok) return std::unexpected(ok.error());
    next.lines = next.entries.size();
    live = std::move(next);
    return {};
  }
  if (auto ok = briefings::jsonl::append_line(path, lines); !ok) return std::unexpected(ok.error());
  for (const auto& c : changes) apply_change(live, c);
  live.lines += changes.size();
  // The rewrite costs the live size; it comes once per that many changes.
  if (live.lines > 2 * live.entries.size() + kSlackLines) {
    // The changes are in the file already: a failed rewrite is tried again
    // at the next change.
    if (auto ok = kv::replace_file(path, whole_text(live), 0600); ok) live.lines = live.entries.size();
    else std::fprintf(stderr, "[tandrel:page_store] store=%.*s status=rewrite_failed err=%s\n", int(name.size()), name.data(), ok.error().c_str());
  }
  return {};
}

void forget_for_tests() {
  std::lock_guard lock(g_lock);
  g_journals.clear();
}

}  // namespace page_stores
