// Shapes of the tables that tools/pack_assets writes at build time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace app_context {

struct PackedFile {
  std::string_view path;
  const unsigned char* data;  // one Brotli stream
  std::size_t size;
};

enum class HashKind { Script, Style };

struct PolicyHash {
  HashKind kind;
  std::string_view source;  // 'sha256-<base64>'
};

struct PackedPageHashes {
  std::string_view path;
  const PolicyHash* items;
  std::size_t count;
};

// A perfect-hash index: slots[path_hash(p, seed) % slot_count] names the one
// entry that may hold p, or -1.
struct PackedIndex {
  std::uint64_t seed;
  const std::int32_t* slots;
  std::size_t slot_count;
};

struct PackedTable {
  const PackedFile* files;
  std::size_t file_count;
  PackedIndex index;
  const PolicyHash* global_hashes;
  std::size_t global_hash_count;
  const PackedPageHashes* pages;
  std::size_t page_count;
  PackedIndex page_index;
};

struct WindowIcon {
  unsigned width;
  unsigned height;
  const unsigned char* rgba;
  std::size_t size;
};

// Defined by the generated packaged_files_gen.cpp.
const PackedTable& packaged_table();
const WindowIcon& packaged_window_icon();

inline constexpr std::string_view kScriptNoncePlaceholder = "__TANDREL_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__TANDREL_STYLE_NONCE__";

}  // namespace app_context
