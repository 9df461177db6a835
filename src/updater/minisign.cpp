/*
 * Parses minisign key and signature files and checks data against them. verify_manifest_signature
 * is the whole path: it removes the outer Base64 from both texts, parses them, hashes the data
 * with BLAKE2b-512, has verify_prehashed check the digest and the trusted comment, and then reads
 * the signing time from that comment. Blake2b512 takes its data in pieces, so data need not be in
 * memory at once to be hashed for verify_prehashed. Failures come back as texts.
 * trusted_comment_timestamp checks no signature itself, so its answer counts only after
 * verification.
 */
#include "updater/minisign.h"

#include "platform/util/url.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <charconv>
#include <cstring>
#include <vector>

namespace updater {

namespace {

// The space at the end is part of the match: a line that stops at the colon is refused.
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Splits on newlines and drops one carriage return per line. "a\r\nb\n" gives "a" and "b": a final
// newline adds no empty line, though blank lines in between are kept. The results are views into
// text, which must outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Reads exactly N bytes without looking at the view's length, so the parsers compare the decoded
// size with 42, 74 or 64 first.
template <std::size_t N>
void copy_to(std::array<unsigned char, N>& out, std::string_view bytes) {
  std::memcpy(out.data(), bytes.data(), N);
}

// sig must point to 64 bytes. A failure inside the library counts as a mismatch, so true means the
// signature was checked and holds.
bool ed25519_verify(const std::array<unsigned char, 32>& pk, const unsigned char* sig, std::string_view message) {
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pk.data(), pk.size());
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 does its own hashing, so the digest type is null and the message goes in with one
  // call. The comparison with 1 matters because OpenSSL can report errors as negative values,
  // which would otherwise count as true.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, sig, 64, reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  // Both free calls accept null, so a failed allocation needs no path of its own.
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// Writes the text as a JSON string, so control characters appear escaped in an error. Invalid
// UTF-8 is replaced, where the default handler would throw.
std::string quoted(std::string_view s) { return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace

// The key line decodes to 2 bytes of algorithm, 8 of key id and 32 of public key, 42 in all.
// Further lines are accepted only if blank.
std::expected<MinisignKey, std::string> parse_minisign_key(std::string_view file_text) {
  auto lines = lines_of(file_text);
  if (lines.size() < 2) return std::unexpected("a public key file has two lines");
  if (!lines[0].starts_with(kUntrusted)) return std::unexpected("the first line is not an untrusted comment");
  auto raw = util::base64_decode(trim(lines[1]));
  if (!raw) return std::unexpected("key line is not Base64: " + raw.error());
  if (raw->size() != 42) return std::unexpected(fmt::format("key line holds {} bytes, not 42", raw->size()));
  if (raw->substr(0, 2) != "Ed") return std::unexpected("unsupported key algorithm");
  for (std::size_t i = 2; i < lines.size(); ++i)
    if (!trim(lines[i]).empty()) return std::unexpected("unexpected text after the key line");
  MinisignKey key;
  copy_to(key.key_id, std::string_view(*raw).substr(2, 8));
  copy_to(key.public_key, std::string_view(*raw).substr(10, 32));
  return key;
}

// The second line decodes to 2 bytes of algorithm, 8 of key id and 64 of signature, 74 in all; the
// fourth holds a second signature of 64 bytes. The algorithm is only stored here, and
// verify_prehashed judges it.
std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view file_text) {
  auto lines = lines_of(file_text);
  if (lines.size() < 4) return std::unexpected("a signature file has four lines");
  if (!lines[0].starts_with(kUntrusted)) return std::unexpected("the first line is not an untrusted comment");
  auto raw = util::base64_decode(trim(lines[1]));
  if (!raw) return std::unexpected("signature line is not Base64: " + raw.error());
  if (raw->size() != 74) return std::unexpected(fmt::format("signature line holds {} bytes, not 74", raw->size()));
  if (!lines[2].starts_with(kTrusted)) return std::unexpected("the third line is not a trusted comment");
  auto global = util::base64_decode(trim(lines[3]));
  if (!global) return std::unexpected("global signature is not Base64: " + global.error());
  if (global->size() != 64) return std::unexpected(fmt::format("global signature holds {} bytes, not 64", global->size()));
  for (std::size_t i = 4; i < lines.size(); ++i)
    if (!trim(lines[i]).empty()) return std::unexpected("unexpected text after the global signature");
  MinisignSignature sig;
  copy_to(sig.algorithm, std::string_view(*raw).substr(0, 2));
  copy_to(sig.key_id, std::string_view(*raw).substr(2, 8));
  copy_to(sig.signature, std::string_view(*raw).substr(10, 64));
  // Not trimmed: the global signature covers these exact bytes, so a lost space would make it
  // fail.
  sig.trusted_comment = lines[2].substr(kTrusted.size());
  copy_to(sig.global_signature, *global);
  return sig;
}

struct Blake2b512::Ctx {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Ctx() { EVP_MD_CTX_free(md); }
};

Blake2b512::Blake2b512() : ctx_(std::make_unique<Ctx>()) { EVP_DigestInit_ex(ctx_->md, EVP_blake2b512(), nullptr); }
// Defined here because Ctx is a complete type only in this file, and deleting it needs that.
Blake2b512::~Blake2b512() = default;

void Blake2b512::update(std::string_view bytes) { EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size()); }

// Ends the computation, so call it once, after the last update. BLAKE2b-512 fills the 64 bytes
// exactly.
std::array<unsigned char, 64> Blake2b512::finish() {
  std::array<unsigned char, 64> out{};
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx_->md, out.data(), &len);
  return out;
}

// Prints the bytes last to first, as a little-endian number: 01 02 03 04 05 06 07 08 gives
// "0807060504030201".
std::string key_id_text(const std::array<unsigned char, 8>& id) {
  std::string s;
  for (auto it = id.rbegin(); it != id.rend(); ++it) s += fmt::format("{:02X}", *it);
  return s;
}

// digest must be the BLAKE2b-512 of the data. The two letters of the algorithm differ only in
// case: "Ed" signs the data itself and is refused, "ED" signs the digest.
std::expected<void, std::string> verify_prehashed(const MinisignKey& key, const MinisignSignature& sig,
                                                  const std::array<unsigned char, 64>& digest) {
  if (sig.algorithm[0] == 'E' && sig.algorithm[1] == 'd')
    return std::unexpected("legacy (not pre-hashed) signatures are not accepted");
  if (sig.algorithm[0] != 'E' || sig.algorithm[1] != 'D') return std::unexpected("unsupported signature algorithm");
  // The id only tells a wrong key apart from damaged data in the error text; the proof is in the
  // signature checks below.
  if (sig.key_id != key.key_id)
    return std::unexpected(fmt::format("signed by key {}, expected key {}", key_id_text(sig.key_id), key_id_text(key.key_id)));
  std::string_view d(reinterpret_cast<const char*>(digest.data()), digest.size());
  if (!ed25519_verify(key.public_key, sig.signature.data(), d)) return std::unexpected("the signature does not match the data");
  // The global signature covers the 64 signature bytes followed by the comment. This ties the
  // comment, and the time in it, to this one signature, so neither can be swapped for another.
  std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  global += sig.trusted_comment;
  if (!ed25519_verify(key.public_key, sig.global_signature.data(), global))
    return std::unexpected("the global signature does not match the trusted comment");
  return {};
}

// Walks the tab-separated fields: "timestamp:1700000000\tfile:app" gives 1700000000. The first
// field with the name decides, so a bad value there is an error even if a good one follows.
std::expected<std::uint64_t, std::string> trusted_comment_timestamp(std::string_view comment) {
  constexpr std::string_view kField = "timestamp:";
  std::string_view rest_all = comment;
  while (true) {
    auto tab = rest_all.find('\t');
    std::string_view piece = rest_all.substr(0, tab);
    if (piece.size() >= kField.size() && piece.starts_with(kField)) {
      std::string_view digits = piece.substr(kField.size());
      std::string_view value = digits;
      // One plus sign is accepted, but the error text quotes the digits with it.
      if (value.starts_with('+')) value.remove_prefix(1);
      auto fail = [&](const char* reason) {
        return std::unexpected(fmt::format("trusted comment timestamp {} is not a valid unix timestamp: {}",
                                           quoted(digits), reason));
      };
      if (value.empty()) return fail("cannot parse integer from empty string");
      std::uint64_t v = 0;
      // Checked before the conversion because from_chars stops quietly at the first other
      // character. It also means that an overlong number with a stray letter is reported as a bad
      // digit, not as too large.
      for (char c : value) {
        if (c < '0' || c > '9') return fail("invalid digit found in string");
      }
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      if (ec == std::errc::result_out_of_range) return fail("number too large to fit in target type");
      if (ec != std::errc() || p != value.data() + value.size()) return fail("invalid digit found in string");
      return v;
    }
    if (tab == std::string_view::npos) break;
    rest_all.remove_prefix(tab + 1);
  }
  return std::unexpected(fmt::format("trusted comment has no timestamp field: {}", quoted(comment)));
}

// Undoes the Base64 around a whole minisign file; the lines inside carry Base64 of their own,
// which the parsers decode. what only names the text in errors.
std::expected<std::string, std::string> decode_minisign_file(std::string_view b64, std::string_view what) {
  auto raw = util::base64_decode(trim(b64));
  if (!raw) return std::unexpected(fmt::format("{} base64 decode failed: {}", what, raw.error()));
  if (util::to_valid_utf8(*raw) != *raw) return std::unexpected(fmt::format("{} is not valid utf8: invalid utf-8 sequence", what));
  return std::move(*raw);
}

std::expected<std::uint64_t, std::string> verify_manifest_signature(std::string_view signed_bytes,
                                                                    std::string_view signature_b64,
                                                                    std::string_view pubkey_b64) {
  auto key_text = decode_minisign_file(pubkey_b64, "pubkey");
  if (!key_text) return std::unexpected(key_text.error());
  auto key = parse_minisign_key(*key_text);
  if (!key) return std::unexpected("pubkey decode failed: " + key.error());
  auto sig_text = decode_minisign_file(signature_b64, "signature");
  if (!sig_text) return std::unexpected(sig_text.error());
  auto sig = parse_minisign_signature(*sig_text);
  if (!sig) return std::unexpected("signature decode failed: " + sig.error());
  Blake2b512 h;
  h.update(signed_bytes);
  if (auto ok = verify_prehashed(*key, *sig, h.finish()); !ok)
    return std::unexpected("signature verification failed: " + ok.error());
  // Reached only after verify_prehashed has accepted the global signature, so the time returned is
  // one the key's holder signed.
  return trusted_comment_timestamp(sig->trusted_comment);
}

}  // namespace updater
