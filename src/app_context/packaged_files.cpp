/*
 * Serves the packaged web files: a URL becomes a table path, the Brotli stream found there is
 * unpacked, and the answer carries a content type and, for .html files, a Content-Security-Policy.
 * The same hash lookup finds both files and per-page policy hashes. For a page, nonces are first
 * written into the text and then named in the policy, so body and policy of one answer belong
 * together. The tables are only read, and each call unpacks its file again.
 */
#include "app_context/packaged_files.h"

#include "app_context/path_hash.h"
#include "app_context/permissions.h"
#include "platform/util/url.h"
#include "tandrel_config_gen.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cctype>

namespace app_context {

namespace {

// The hash sends an unknown path to some slot too, so the stored path must be compared with the
// wanted one; without that, a missing file could answer with another file's entry. The early
// return for an empty index also avoids a modulo by zero.
std::optional<std::size_t> lookup(const PackedIndex& idx, std::size_t count, std::string_view path,
                                  auto&& path_at) {
  if (idx.slot_count == 0 || count == 0) return std::nullopt;
  std::int32_t slot = idx.slots[path_hash(path, idx.seed) % idx.slot_count];
  if (slot < 0 || static_cast<std::size_t>(slot) >= count) return std::nullopt;
  if (path_at(static_cast<std::size_t>(slot)) != path) return std::nullopt;
  return static_cast<std::size_t>(slot);
}

std::optional<std::string> decompress(const PackedFile& f) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) std::abort();
  std::string out;
  const uint8_t* next_in = f.data;
  std::size_t avail_in = f.size;
  BrotliDecoderResult r;
  // Each pass offers an empty 64 KiB buffer and appends only the part that was filled, so 100000
  // bytes can arrive as 65536 and then 34464.
  do {
    uint8_t buf[65536];
    uint8_t* next_out = buf;
    std::size_t avail_out = sizeof buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  // A truncated or damaged stream fails here, and so does a complete one with bytes left behind
  // it. Callers see either as a file that was not found.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool looks_like_html(std::string_view b) {
  std::size_t i = 0;
  if (b.starts_with("\xEF\xBB\xBF")) i = 3;
  while (i < b.size() && std::isspace(static_cast<unsigned char>(b[i]))) ++i;
  // Sixteen bytes are enough, since the longest tag in the list has 14.
  std::string head = lower(b.substr(i, 16));
  for (std::string_view tag : {"<!doctype html", "<html", "<head", "<body", "<script", "<title"})
    if (head.starts_with(tag)) return true;
  return false;
}

// Replaces each placeholder with a fresh nonce, in order; answers the nonces.
std::vector<std::string> fill_nonces(std::string& page, std::string_view placeholder, const NonceSource& nonce) {
  std::vector<std::string> nonces;
  std::size_t at = 0;
  while ((at = page.find(placeholder, at)) != std::string::npos) {
    std::string n = std::to_string(nonce());
    page.replace(at, placeholder.size(), n);
    // The search goes on behind the inserted number, so text already written is not scanned again.
    at += n.size();
    nonces.push_back(std::move(n));
  }
  return nonces;
}

// Splits the policy at semicolons into directives, extends script-src and style-src, and joins
// them again. With one script nonce 7, script-src 'self' becomes script-src 'self' 'nonce-7'.
// Empty directives and extra spaces drop out on the way.
std::string compose_policy(std::string_view csp, const std::vector<std::string>& script_nonces,
                           const std::vector<std::string>& style_nonces, const std::vector<PolicyHash>& hashes) {
  std::vector<std::pair<std::string, std::vector<std::string>>> directives;
  std::size_t start = 0;
  while (start <= csp.size()) {
    auto semi = csp.find(';', start);
    std::string_view part = csp.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < part.size()) {
      while (i < part.size() && std::isspace(static_cast<unsigned char>(part[i]))) ++i;
      std::size_t j = i;
      while (j < part.size() && !std::isspace(static_cast<unsigned char>(part[j]))) ++j;
      if (j > i) words.emplace_back(part.substr(i, j - i));
      i = j;
    }
    if (!words.empty()) directives.emplace_back(words[0], std::vector<std::string>(words.begin() + 1, words.end()));
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  auto complete = [&](std::string_view name, const std::vector<std::string>& nonces, HashKind kind) {
    std::vector<std::string> sources;
    for (const auto& h : hashes)
      if (h.kind == kind) sources.emplace_back(h.source);
    // With no nonce and no hash of this kind the directive stays as it was written, and none is
    // created.
    if (nonces.empty() && sources.empty()) return;
    auto it = std::find_if(directives.begin(), directives.end(), [&](auto& d) { return d.first == name; });
    if (it == directives.end()) {
      directives.emplace_back(std::string(name), std::vector<std::string>{});
      it = directives.end() - 1;
    }
    auto& src = it->second;
    // Once script-src or style-src exists, browsers no longer fall back to default-src for that
    // kind, so 'self' is added to keep the page's own files loading.
    if (std::find(src.begin(), src.end(), "'self'") == src.end()) src.push_back("'self'");
    for (const auto& n : nonces) src.push_back("'nonce-" + n + "'");
    for (auto& s : sources) src.push_back(std::move(s));
  };
  complete("script-src", script_nonces, HashKind::Script);
  complete("style-src", style_nonces, HashKind::Style);
  std::string out;
  for (const auto& [name, sources] : directives) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& s : sources) out += " " + s;
  }
  return out;
}

}  // namespace

std::optional<std::string> find_packaged_file(const PackedTable& t, std::string_view path) {
  auto i = lookup(t.index, t.file_count, path, [&](std::size_t k) { return t.files[k].path; });
  if (!i) return std::nullopt;
  return decompress(t.files[*i]);
}

std::optional<std::string> find_packaged_file(std::string_view path) { return find_packaged_file(packaged_table(), path); }

std::vector<PolicyHash> page_policy_hashes(const PackedTable& t, std::string_view page) {
  // The global hashes go to every page; those listed for this page follow, and a page without an
  // entry gets the global ones alone.
  std::vector<PolicyHash> out(t.global_hashes, t.global_hashes + t.global_hash_count);
  if (auto i = lookup(t.page_index, t.page_count, page, [&](std::size_t k) { return t.pages[k].path; }))
    out.insert(out.end(), t.pages[*i].items, t.pages[*i].items + t.pages[*i].count);
  return out;
}

// The order decides: .svg goes by name first, then content signatures and HTML-looking text win
// over the extension. A .txt file that begins with <html is therefore text/html.
std::string content_type_for(std::string_view path, std::string_view bytes) {
  if (path.ends_with(".svg")) return "image/svg+xml";
  if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") return "image/webp";
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (looks_like_html(bytes)) return "text/html";
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  // A dot before the last slash belongs to a directory, so /a.b/c has no extension and falls
  // through to text/html.
  std::string ext = dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)
                        ? std::string()
                        : lower(path.substr(dot + 1));
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "html" || ext == "htm") return "text/html";
  if (ext == "json") return "application/json";
  if (ext == "png") return "image/png";
  if (ext == "webp") return "image/webp";
  if (ext == "ico") return "image/x-icon";
  if (ext == "woff2") return "font/woff2";
  if (ext == "txt") return "text/plain";
  return "text/html";
}

ServedFile serve_packaged_file(std::string_view url, const PackedTable& table, std::string_view csp,
                               const NonceSource& nonce) {
  url = url.substr(0, url.find_first_of("?#"));
  std::string_view raw;
  if (url.starts_with(kPackagedOrigin)) {
    raw = url.substr(kPackagedOrigin.size());
    // The origin must be followed by a slash or by nothing. Otherwise it is only the start of a
    // longer name, and the path is emptied, which leads to index.html as for a URL of another
    // origin.
    if (!raw.empty() && raw[0] != '/') raw = {};
  }
  if (raw.ends_with('/')) raw.remove_suffix(1);
  // Decoding comes after the query and fragment are cut off, so an encoded %3F stays part of the
  // path.
  std::string path = util::percent_decode_lossy(raw);
  if (path.empty()) path = "index.html";
  else if (path[0] == '/') path.erase(0, 1);

  std::string found;
  std::optional<std::string> bytes;
  // For about this tries /about, /about.html, /about/index.html and then /index.html, so an
  // unknown path gets the start page. The 500 answer is left for when none of the four can be
  // unpacked.
  for (const std::string& candidate : {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                       std::string("/index.html")}) {
    if ((bytes = find_packaged_file(table, candidate))) {
      found = candidate;
      break;
    }
  }
  if (!bytes) return ServedFile{500, "text/plain", std::nullopt, "asset not found: " + path};

  ServedFile out;
  out.content_type = content_type_for(found, *bytes);
  // The name that matched decides, not the URL: about found as /about.html gets nonces and a
  // policy, while other files go out unchanged and without one.
  if (found.ends_with(".html")) {
    std::string page = std::move(*bytes);
    auto script_nonces = fill_nonces(page, kScriptNoncePlaceholder, nonce);
    auto style_nonces = fill_nonces(page, kStyleNoncePlaceholder, nonce);
    out.csp = compose_policy(csp, script_nonces, style_nonces, page_policy_hashes(table, found));
    out.body = std::move(page);
  } else {
    out.body = std::move(*bytes);
  }
  return out;
}

ServedFile serve_packaged_file(std::string_view url) {
  return serve_packaged_file(url, packaged_table(), tandrel_gen::csp, util::random_u64);
}

}  // namespace app_context
