// Minisign public keys and signatures, checked with OpenSSL's Ed25519. Only
// the pre-hashed mode (BLAKE2b-512 of the file, algorithm "ED") is accepted;
// the global signature over the signature and the trusted comment is always
// checked, so the trusted comment is as authentic as the file.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace updater {

struct MinisignKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> public_key{};
};

struct MinisignSignature {
  std::array<unsigned char, 2> algorithm{};
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;
  std::array<unsigned char, 64> global_signature{};
};

// The two-line public-key file (untrusted comment, key line).
std::expected<MinisignKey, std::string> parse_minisign_key(std::string_view file_text);
// The four-line signature file.
std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view file_text);

// BLAKE2b-512, fed in pieces, for files too large to hold.
class Blake2b512 {
 public:
  Blake2b512();
  ~Blake2b512();
  Blake2b512(const Blake2b512&) = delete;
  Blake2b512& operator=(const Blake2b512&) = delete;
  void update(std::string_view bytes);
  std::array<unsigned char, 64> finish();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// Checks a signature over a file whose BLAKE2b-512 digest is given.
std::expected<void, std::string> verify_prehashed(const MinisignKey& key, const MinisignSignature& sig,
                                                  const std::array<unsigned char, 64>& digest);

// The key id as minisign prints it (hex, most significant byte first).
std::string key_id_text(const std::array<unsigned char, 8>& id);

// The signed time of a trusted comment's "timestamp:" field.
std::expected<std::uint64_t, std::string> trusted_comment_timestamp(std::string_view trusted_comment);

// Both inputs as the release store carries them: Base64 of the whole file.
// Answers the signed time of the trusted comment.
std::expected<std::uint64_t, std::string> verify_manifest_signature(std::string_view signed_bytes,
                                                                    std::string_view signature_b64,
                                                                    std::string_view pubkey_b64);

// Decodes one Base64 minisign file and checks that it is UTF-8; `what` names
// it in the error ("pubkey", "signature").
std::expected<std::string, std::string> decode_minisign_file(std::string_view b64, std::string_view what);

}  // namespace updater
