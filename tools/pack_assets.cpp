// Build-time packer: every file of the interface build output becomes one
// Brotli stream in a static table with a perfect-hash index, with the
// content-policy hashes of its scripts; the window icon is decoded here too.
// Fails the build when a page names a path the table does not hold.
#include "app_context/packaged_data.h"
#include "app_context/path_hash.h"

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <png.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string brotli(const std::string& in) {
  std::size_t out_size = BrotliEncoderMaxCompressedSize(in.size());
  if (out_size == 0) out_size = in.size() + 1024;
  std::string out(out_size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, in.size(),
                             reinterpret_cast<const uint8_t*>(in.data()), &out_size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(out_size);
  return out;
}

std::string sha256_source(const std::string& bytes) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, 32);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

std::vector<unsigned char> decode_icon(const fs::path& p, unsigned& w, unsigned& h) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  std::string bytes = read_all(p);
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size()))
    throw std::runtime_error("icon is not a PNG: " + p.string());
  img.format = PNG_FORMAT_RGBA;
  std::vector<unsigned char> rgba(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, rgba.data(), 0, nullptr))
    throw std::runtime_error(std::string("icon decode failed: ") + img.message);
  w = img.width;
  h = img.height;
  if (w != 32 || h != 32) throw std::runtime_error("window icon must be 32x32");
  for (std::size_t i = 3; i < rgba.size(); i += 4)
    if (rgba[i] != 255) throw std::runtime_error("window icon must be opaque");
  return rgba;
}

using Index = app_context::PathIndex;

Index build_index(const std::vector<std::string>& keys) {
  auto index = app_context::build_path_index(keys);
  if (!index) throw std::runtime_error("no perfect hash seed found: two packaged paths are the same");
  return std::move(*index);
}

void emit_bytes(std::ostream& o, const std::string& name, const unsigned char* p, std::size_t n) {
  o << "alignas(16) const unsigned char " << name << "[] = {";
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 24 == 0) o << "\n";
    o << static_cast<unsigned>(p[i]) << ",";
  }
  if (n == 0) o << "0";
  o << "\n};\n";
}

void emit_index(std::ostream& o, const std::string& name, const Index& idx) {
  o << "const std::int32_t " << name << "_slots[] = {";
  for (auto s : idx.slots) o << s << ",";
  o << "};\n";
}

std::string cstr(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Adds the style-nonce placeholder to every inline <style> that lacks a nonce.
std::string add_style_nonces(std::string html) {
  static const std::regex open(R"(<style(\s[^>]*)?>)", std::regex::icase);
  std::string out;
  auto begin = std::sregex_iterator(html.begin(), html.end(), open);
  std::size_t last = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    out += html.substr(last, it->position() - last);
    std::string tag = it->str();
    if (tag.find("nonce=") == std::string::npos)
      tag = "<style nonce=\"" + std::string(app_context::kStyleNoncePlaceholder) + "\"" + tag.substr(6);
    out += tag;
    last = it->position() + it->length();
  }
  return out + html.substr(last);
}

std::vector<std::string> inline_scripts(const std::string& html) {
  static const std::regex re(R"(<script(\s[^>]*)?>([\s\S]*?)</script>)", std::regex::icase);
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), re); it != std::sregex_iterator(); ++it) {
    std::string attrs = (*it)[1];
    if (attrs.find("src=") == std::string::npos && !(*it)[2].str().empty()) out.push_back((*it)[2]);
  }
  return out;
}

// Paths a page or script names inside the packaged origin.
std::vector<std::string> named_paths(const std::string& text, bool is_page) {
  std::vector<std::string> out;
  static const std::regex attr(R"re((?:src|href)\s*=\s*"([^"]*)")re", std::regex::icase);
  static const std::regex asset(R"re("(/assets/[^"?#]+)")re");
  const std::regex& re = is_page ? attr : asset;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
    std::string v = (*it)[1];
    if (v.empty() || v.find(':') != std::string::npos || v.rfind("//", 0) == 0 || v[0] == '#') continue;
    if (v[0] != '/') v = "/" + v;
    out.push_back(v.substr(0, v.find_first_of("?#")));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: pack_assets <dist-dir> <icon-32x32.png> <out.cpp>\n";
    return 2;
  }
  try {
    fs::path dist = argv[1];
    if (!fs::is_directory(dist)) throw std::runtime_error("interface build output missing: " + dist.string());
    std::vector<std::string> paths;
    for (const auto& e : fs::recursive_directory_iterator(dist))
      if (e.is_regular_file()) paths.push_back("/" + fs::relative(e.path(), dist).generic_string());
    std::sort(paths.begin(), paths.end());
    std::set<std::string> known(paths.begin(), paths.end());

    std::ostringstream o;
    o << "// Generated by tools/pack_assets from the interface build. Do not edit.\n"
      << "#include \"app_context/packaged_data.h\"\n#include <cstdint>\n\nnamespace app_context {\nnamespace {\n";

    std::vector<std::string> globals;
    std::vector<std::pair<std::string, std::vector<std::string>>> pages;
    std::vector<std::string> problems;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      const std::string& p = paths[i];
      std::string bytes = read_all(dist / p.substr(1));
      bool page = p.ends_with(".html");
      if (page) {
        bytes = add_style_nonces(bytes);
        std::vector<std::string> hashes;
        for (const auto& s : inline_scripts(bytes)) hashes.push_back(sha256_source(s));
        pages.emplace_back(p, hashes);
      }
      if (p.ends_with(".js")) globals.push_back(sha256_source(bytes));
      if (page || p.ends_with(".js") || p.ends_with(".css"))
        for (const auto& named : named_paths(bytes, page))
          if (!known.count(named)) problems.push_back(p + " names " + named + ", which is not packaged");
      std::string packed = brotli(bytes);
      emit_bytes(o, "file_" + std::to_string(i), reinterpret_cast<const unsigned char*>(packed.data()), packed.size());
    }
    if (!problems.empty()) {
      for (const auto& pr : problems) std::cerr << "pack_assets: " << pr << "\n";
      return 1;
    }
    if (!known.count("/index.html")) std::cerr << "pack_assets: warning: no /index.html in " << dist << "\n";

    o << "const PackedFile files[] = {\n";
    for (std::size_t i = 0; i < paths.size(); ++i)
      o << "  {" << cstr(paths[i]) << ", file_" << i << ", sizeof file_" << i << "},\n";
    if (paths.empty()) o << "  {\"\", nullptr, 0},\n";
    o << "};\n";
    auto files_idx = build_index(paths);
    emit_index(o, "files_index", files_idx);

    o << "const PolicyHash global_hashes[] = {\n";
    for (const auto& g : globals) o << "  {HashKind::Script, " << cstr(g) << "},\n";
    if (globals.empty()) o << "  {HashKind::Script, \"\"},\n";
    o << "};\n";
    std::vector<std::string> page_paths;
    for (std::size_t i = 0; i < pages.size(); ++i) {
      page_paths.push_back(pages[i].first);
      o << "const PolicyHash page_" << i << "[] = {";
      for (const auto& h : pages[i].second) o << "{HashKind::Script, " << cstr(h) << "},";
      if (pages[i].second.empty()) o << "{HashKind::Script, \"\"}";
      o << "};\n";
    }
    o << "const PackedPageHashes pages[] = {\n";
    for (std::size_t i = 0; i < pages.size(); ++i)
      o << "  {" << cstr(pages[i].first) << ", page_" << i << ", " << pages[i].second.size() << "},\n";
    if (pages.empty()) o << "  {\"\", nullptr, 0},\n";
    o << "};\n";
    auto pages_idx = build_index(page_paths);
    emit_index(o, "pages_index", pages_idx);

    unsigned w = 0, h = 0;
    auto rgba = decode_icon(argv[2], w, h);
    emit_bytes(o, "icon_rgba", rgba.data(), rgba.size());

    o << "}  // namespace\n\n"
      << "const PackedTable& packaged_table() {\n  static const PackedTable table{files, " << paths.size()
      << ", {" << files_idx.seed << "ULL, files_index_slots, " << files_idx.slots.size() << "}, global_hashes, "
      << globals.size() << ", pages, " << pages.size() << ", {" << pages_idx.seed << "ULL, pages_index_slots, "
      << pages_idx.slots.size() << "}};\n  return table;\n}\n\n"
      << "const WindowIcon& packaged_window_icon() {\n  static const WindowIcon icon{" << w << ", " << h
      << ", icon_rgba, sizeof icon_rgba};\n  return icon;\n}\n\n}  // namespace app_context\n";

    std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
    out << o.str();
    if (!out) throw std::runtime_error(std::string("cannot write ") + argv[3]);
  } catch (const std::exception& e) {
    std::cerr << "pack_assets: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
