// The label table is the web's (kept beside the tests as
// tests/fixtures/charset_labels.json, which the page reads too), so that the
// core and the page read every header and body alike.
#include "imap/analysis/charsets.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <vector>
#include <utility>

#include "imap/analysis/text.h"

namespace imap {

namespace {

using Pair = std::pair<std::string_view, std::string_view>;

// Sorted by label.
constexpr Pair kLabels[] = {
    {"866", "ibm866"}, {"ansi_x3.4-1968", "windows-1252"}, {"arabic", "iso-8859-6"}, {"ascii", "windows-1252"},
    {"asmo-708", "iso-8859-6"}, {"big5", "big5"}, {"big5-hkscs", "big5"}, {"chinese", "gbk"}, {"cn-big5", "big5"},
    {"cp1250", "windows-1250"}, {"cp1251", "windows-1251"}, {"cp1252", "windows-1252"}, {"cp1253", "windows-1253"},
    {"cp1254", "windows-1254"}, {"cp1255", "windows-1255"}, {"cp1256", "windows-1256"}, {"cp1257", "windows-1257"},
    {"cp1258", "windows-1258"}, {"cp819", "windows-1252"}, {"cp866", "ibm866"}, {"csbig5", "big5"},
    {"cseuckr", "euc-kr"}, {"cseucpkdfmtjapanese", "euc-jp"}, {"csgb2312", "gbk"}, {"csibm866", "ibm866"},
    {"csiso2022jp", "iso-2022-jp"}, {"csiso2022kr", "replacement"}, {"csiso58gb231280", "gbk"},
    {"csiso88596e", "iso-8859-6"}, {"csiso88596i", "iso-8859-6"}, {"csiso88598e", "iso-8859-8"},
    {"csiso88598i", "iso-8859-8-i"}, {"csisolatin1", "windows-1252"}, {"csisolatin2", "iso-8859-2"},
    {"csisolatin3", "iso-8859-3"}, {"csisolatin4", "iso-8859-4"}, {"csisolatin5", "windows-1254"},
    {"csisolatin6", "iso-8859-10"}, {"csisolatin9", "iso-8859-15"}, {"csisolatinarabic", "iso-8859-6"},
    {"csisolatincyrillic", "iso-8859-5"}, {"csisolatingreek", "iso-8859-7"}, {"csisolatinhebrew", "iso-8859-8"},
    {"cskoi8r", "koi8-r"}, {"csksc56011987", "euc-kr"}, {"csmacintosh", "macintosh"}, {"csshiftjis", "shift_jis"},
    {"csunicode", "utf-16le"}, {"csunicode11utf7", "utf-7"}, {"cyrillic", "iso-8859-5"},
    {"dos-874", "windows-874"}, {"ecma-114", "iso-8859-6"}, {"ecma-118", "iso-8859-7"}, {"elot_928", "iso-8859-7"},
    {"euc-jp", "euc-jp"}, {"euc-kr", "euc-kr"}, {"eucgb2312_cn", "gbk"}, {"gb18030", "gb18030"}, {"gb2312", "gbk"}, {"gb_2312", "gbk"},
    {"gb_2312-80", "gbk"}, {"gbk", "gbk"}, {"greek", "iso-8859-7"}, {"greek8", "iso-8859-7"},
    {"hebrew", "iso-8859-8"}, {"hz-gb-2312", "replacement"}, {"ibm819", "windows-1252"}, {"ibm866", "ibm866"},
    {"iso-10646-ucs-2", "utf-16le"}, {"iso-2022-cn", "replacement"}, {"iso-2022-cn-ext", "replacement"},
    {"iso-2022-jp", "iso-2022-jp"}, {"iso-2022-kr", "replacement"}, {"iso-8859-1", "windows-1252"},
    {"iso-8859-10", "iso-8859-10"}, {"iso-8859-11", "windows-874"}, {"iso-8859-13", "iso-8859-13"},
    {"iso-8859-14", "iso-8859-14"}, {"iso-8859-15", "iso-8859-15"}, {"iso-8859-16", "iso-8859-16"},
    {"iso-8859-2", "iso-8859-2"}, {"iso-8859-3", "iso-8859-3"}, {"iso-8859-4", "iso-8859-4"},
    {"iso-8859-5", "iso-8859-5"}, {"iso-8859-6", "iso-8859-6"}, {"iso-8859-6-e", "iso-8859-6"},
    {"iso-8859-6-i", "iso-8859-6"}, {"iso-8859-7", "iso-8859-7"}, {"iso-8859-8", "iso-8859-8"},
    {"iso-8859-8-e", "iso-8859-8"}, {"iso-8859-8-i", "iso-8859-8-i"}, {"iso-8859-9", "windows-1254"},
    {"iso-ir-100", "windows-1252"}, {"iso-ir-101", "iso-8859-2"}, {"iso-ir-109", "iso-8859-3"},
    {"iso-ir-110", "iso-8859-4"}, {"iso-ir-126", "iso-8859-7"}, {"iso-ir-127", "iso-8859-6"},
    {"iso-ir-138", "iso-8859-8"}, {"iso-ir-144", "iso-8859-5"}, {"iso-ir-148", "windows-1254"},
    {"iso-ir-149", "euc-kr"}, {"iso-ir-157", "iso-8859-10"}, {"iso-ir-58", "gbk"}, {"iso8859-1", "windows-1252"},
    {"iso8859-10", "iso-8859-10"}, {"iso8859-11", "windows-874"}, {"iso8859-13", "iso-8859-13"},
    {"iso8859-14", "iso-8859-14"}, {"iso8859-15", "iso-8859-15"}, {"iso8859-2", "iso-8859-2"},
    {"iso8859-3", "iso-8859-3"}, {"iso8859-4", "iso-8859-4"}, {"iso8859-5", "iso-8859-5"},
    {"iso8859-6", "iso-8859-6"}, {"iso8859-7", "iso-8859-7"}, {"iso8859-8", "iso-8859-8"},
    {"iso8859-9", "windows-1254"}, {"iso88591", "windows-1252"}, {"iso885910", "iso-8859-10"},
    {"iso885911", "windows-874"}, {"iso885913", "iso-8859-13"}, {"iso885914", "iso-8859-14"},
    {"iso885915", "iso-8859-15"}, {"iso88592", "iso-8859-2"}, {"iso88593", "iso-8859-3"},
    {"iso88594", "iso-8859-4"}, {"iso88595", "iso-8859-5"}, {"iso88596", "iso-8859-6"}, {"iso88597", "iso-8859-7"},
    {"iso88598", "iso-8859-8"}, {"iso88599", "windows-1254"}, {"iso_8859-1", "windows-1252"},
    {"iso_8859-15", "iso-8859-15"}, {"iso_8859-1:1987", "windows-1252"}, {"iso_8859-2", "iso-8859-2"},
    {"iso_8859-2:1987", "iso-8859-2"}, {"iso_8859-3", "iso-8859-3"}, {"iso_8859-3:1988", "iso-8859-3"},
    {"iso_8859-4", "iso-8859-4"}, {"iso_8859-4:1988", "iso-8859-4"}, {"iso_8859-5", "iso-8859-5"},
    {"iso_8859-5:1988", "iso-8859-5"}, {"iso_8859-6", "iso-8859-6"}, {"iso_8859-6:1987", "iso-8859-6"},
    {"iso_8859-7", "iso-8859-7"}, {"iso_8859-7:1987", "iso-8859-7"}, {"iso_8859-8", "iso-8859-8"},
    {"iso_8859-8:1988", "iso-8859-8"}, {"iso_8859-9", "windows-1254"}, {"iso_8859-9:1989", "windows-1254"},
    {"koi", "koi8-r"}, {"koi8", "koi8-r"}, {"koi8-r", "koi8-r"}, {"koi8-ru", "koi8-u"}, {"koi8-u", "koi8-u"},
    {"koi8_r", "koi8-r"}, {"korean", "euc-kr"}, {"ks_c_5601-1987", "euc-kr"}, {"ks_c_5601-1989", "euc-kr"},
    {"ksc5601", "euc-kr"}, {"ksc_5601", "euc-kr"}, {"l1", "windows-1252"}, {"l2", "iso-8859-2"},
    {"l3", "iso-8859-3"}, {"l4", "iso-8859-4"}, {"l5", "windows-1254"}, {"l6", "iso-8859-10"},
    {"l9", "iso-8859-15"}, {"latin1", "windows-1252"}, {"latin2", "iso-8859-2"}, {"latin3", "iso-8859-3"},
    {"latin4", "iso-8859-4"}, {"latin5", "windows-1254"}, {"latin6", "iso-8859-10"}, {"logical", "iso-8859-8-i"},
    {"mac", "macintosh"}, {"macintosh", "macintosh"}, {"ms932", "shift_jis"}, {"ms_kanji", "shift_jis"},
    {"replacement", "replacement"}, {"shift-jis", "shift_jis"}, {"shift_jis", "shift_jis"}, {"sjis", "shift_jis"},
    {"sun_eu_greek", "iso-8859-7"}, {"tis-620", "windows-874"}, {"ucs-2", "utf-16le"}, {"unicode", "utf-16le"},
    {"unicode-1-1-utf-7", "utf-7"}, {"unicode-1-1-utf-8", "utf-8"}, {"unicode11utf8", "utf-8"},
    {"unicode20utf8", "utf-8"}, {"unicodefeff", "utf-16le"}, {"unicodefffe", "utf-16be"},
    {"us-ascii", "windows-1252"}, {"utf-16", "utf-16le"}, {"utf-16be", "utf-16be"}, {"utf-16le", "utf-16le"},
    {"utf-7", "utf-7"}, {"utf-8", "utf-8"}, {"utf8", "utf-8"}, {"visual", "iso-8859-8"},
    {"windows-1250", "windows-1250"}, {"windows-1251", "windows-1251"}, {"windows-1252", "windows-1252"},
    {"windows-1253", "windows-1253"}, {"windows-1254", "windows-1254"}, {"windows-1255", "windows-1255"},
    {"windows-1256", "windows-1256"}, {"windows-1257", "windows-1257"}, {"windows-1258", "windows-1258"},
    {"windows-31j", "shift_jis"}, {"windows-874", "windows-874"}, {"windows-949", "euc-kr"},
    {"x-cp1250", "windows-1250"}, {"x-cp1251", "windows-1251"}, {"x-cp1252", "windows-1252"},
    {"x-cp1253", "windows-1253"}, {"x-cp1254", "windows-1254"}, {"x-cp1255", "windows-1255"},
    {"x-cp1256", "windows-1256"}, {"x-cp1257", "windows-1257"}, {"x-cp1258", "windows-1258"},
    {"x-euc-jp", "euc-jp"}, {"x-gbk", "gbk"}, {"x-mac-cyrillic", "x-mac-cyrillic"}, {"x-mac-roman", "macintosh"},
    {"x-mac-ukrainian", "x-mac-cyrillic"}, {"x-sjis", "shift_jis"}, {"x-unicode20utf7", "utf-7"},
    {"x-unicode20utf8", "utf-8"}, {"x-user-defined", "x-user-defined"}, {"x-x-big5", "big5"},
};

// The ICU converter for each encoding the table names, where its name in ICU
// differs or the web's encoding is another ICU table: the web reads gbk with
// the gb18030 decoder, big5 as Big5-HKSCS, shift_jis as Windows-31J and
// euc-kr as Windows-949.
constexpr Pair kConverters[] = {
    {"big5", "ibm-1375_P100-2008"}, {"euc-kr", "windows-949-2000"}, {"gbk", "gb18030"},
    {"iso-8859-8-i", "ISO-8859-8"}, {"shift_jis", "ibm-943_P15A-2003"}, {"windows-1250", "ibm-5346_P100-1998"},
    {"windows-1251", "ibm-5347_P100-1998"}, {"windows-1252", "ibm-5348_P100-1997"}, {"windows-1253", "ibm-5349_P100-1998"},
    {"windows-1254", "ibm-5350_P100-1998"}, {"windows-1255", "ibm-9447_P100-2002"}, {"windows-1256", "ibm-9448_X100-2005"},
    {"windows-1257", "ibm-9449_P100-2002"}, {"windows-1258", "ibm-5354_P100-1998"}, {"iso-2022-jp", "ISO_2022,locale=ja,version=0"},
    {"iso-2022-kr", "ISO_2022,locale=ko,version=0"}, {"iso-2022-cn", "ISO_2022,locale=zh,version=0"},
    {"iso-2022-cn-ext", "ISO_2022,locale=zh,version=1"}, {"hz-gb-2312", "HZ"},
};

// Maps a table name to the name ICU opens: "gbk" gives "gb18030", while "koi8-r" is not listed and
// passes through unchanged. The match is exact, so callers pass the lower-case names from kLabels.
// In the pass-through case the result is a view of the caller's own bytes and may lack a
// terminating NUL.
std::string_view converter_name(std::string_view encoding) {
  for (const auto& [name, icu] : kConverters)
    if (name == encoding) return icu;
  return encoding;
}

// ICU reports unmappable input with U+001A for some code pages; the analysis
// promises U+FFFD for every byte it cannot read.
void replacement_callback(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                          UConverterCallbackReason reason, UErrorCode* err) {
  // The reasons above UCNV_IRREGULAR are notices that the converter is being reset, closed or
  // cloned. There is no input to replace then, so nothing may be written.
  if (reason > UCNV_IRREGULAR) return;
  // ICU calls this with the error already set. Clearing it tells the converter that the bad input
  // has been dealt with; otherwise the conversion would stop here and the rest of the text would
  // be lost.
  static const UChar replacement = 0xFFFD;
  *err = U_ZERO_ERROR;
  ucnv_cbToUWriteUChars(args, &replacement, 1, 0, err);
}

// A few dozen encodings at most: a list is all the look-up needs.
struct ConverterCache {
  // Owns the open converters, which the destructor closes. The key is the encoding's name, not
  // ICU's, so "gbk" and "gb18030" each get a converter of their own although both open the same
  // ICU table.
  std::vector<std::pair<std::string, UConverter*>> by_name;  // nullptr: ICU lacks the table
  ~ConverterCache() {
    for (auto& [name, cnv] : by_name)
      if (cnv) ucnv_close(cnv);
  }
  // Returns the converter for an encoding, opening it on first use. The pointer stays the cache's
  // property and callers must not close it; growth of the vector moves only the pointers, not the
  // converters. Its state is whatever the last conversion left, so callers reset it before use.
  UConverter* get(std::string_view encoding) {
    for (auto& [name, cnv] : by_name)
      if (name == encoding) return cnv;
    UErrorCode err = U_ZERO_ERROR;
    // ucnv_open takes a C string, and a string_view need not end in a NUL, hence the copy.
    std::string name(converter_name(encoding));
    UConverter* cnv = ucnv_open(name.c_str(), &err);
    if (U_FAILURE(err)) {
      if (cnv) ucnv_close(cnv);
      cnv = nullptr;
    } else {
      // Replaces ICU's default handling of bad input for as long as the converter lives; the
      // conversion itself then need not look for unreadable bytes.
      ucnv_setToUCallBack(cnv, replacement_callback, nullptr, nullptr, nullptr, &err);
    }
    // A failed open is stored as nullptr too, so an encoding ICU lacks is tried once per cache and
    // not again for each header or body.
    by_name.emplace_back(std::string(encoding), cnv);
    return cnv;
  }
};

// ASCII bytes stand as they are; 0x80 to 0xFF map to the private-use characters U+F780 to U+F7FF,
// so the original byte can still be told from the text.
std::string x_user_defined(std::string_view bytes) {
  std::string out;
  // The worst case is three UTF-8 bytes for each input byte.
  out.reserve(bytes.size() * 3);
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Every code point here lies between U+0800 and U+FFFF, so the three-byte UTF-8 form always
      // fits. Byte 0x80 gives U+F780, written EF 9E 80; byte 0xFF gives U+F7FF, written EF 9F BF.
      char32_t cp = 0xF780 + (c - 0x80);
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

}  // namespace

// The key is cut at "*", trimmed and lowered before the search, so " UTF8*en " finds "utf8" and
// gives "utf-8". The returned view points at a literal in the table and stays valid after the
// label is gone.
std::optional<std::string_view> charset_encoding(std::string_view label) {
  // RFC 2231 allows a language after the charset: "utf-8*en".
  std::string key = text::ascii_lower(text::trim(label.substr(0, label.find('*'))));
  // The binary search needs kLabels in plain byte order, where "-" sorts before digits and digits
  // before ":" and "_". A label added out of place could go unfound, or hide others.
  auto it = std::lower_bound(std::begin(kLabels), std::end(kLabels), std::string_view(key),
                             [](const Pair& p, std::string_view k) { return p.first < k; });
  // lower_bound gives the first label not less than the key, which may be a different one, so
  // equality must still be tested.
  if (it == std::end(kLabels) || it->first != key) return std::nullopt;
  return it->second;
}

// Looks the label up as usual and changes the answer only when it is "replacement".
std::optional<std::string_view> readable_encoding(std::string_view label) {
  auto encoding = charset_encoding(label);
  // An absent encoding also differs from "replacement", so unknown labels leave here as absent.
  if (encoding != "replacement") return encoding;
  // The web reads these as nothing, lest they smuggle script; mail still
  // carries them and ICU reads them, and the page gets their text as UTF-8.
  std::string key = text::ascii_lower(text::trim(label.substr(0, label.find('*'))));
  // Korean is the only one of these with a second label in the table; both must be listed, because
  // the key is the label as written and not a canonical name.
  if (key == "iso-2022-kr" || key == "csiso2022kr") return "iso-2022-kr";
  if (key == "hz-gb-2312") return "hz-gb-2312";
  if (key == "iso-2022-cn") return "iso-2022-cn";
  if (key == "iso-2022-cn-ext") return "iso-2022-cn-ext";
  // Only the label "replacement" itself gets this far, and it keeps its meaning.
  return encoding;
}

// normalize_header_value asks this before joining adjacent encoded words: those in a stateful
// charset are decoded one by one. An encoding of this kind added to the tables must be listed here
// too, or its words would be joined.
bool stateful_encoding(std::string_view encoding) {
  return encoding == "iso-2022-jp" || encoding == "utf-7" || encoding == "iso-2022-kr" || encoding == "hz-gb-2312" ||
         encoding == "iso-2022-cn" || encoding == "iso-2022-cn-ext";
}

// The prefix test covers both byte orders of UTF-16, where an ASCII letter takes two bytes.
// "replacement" is excluded because it gives no text back at all.
bool ascii_compatible_encoding(std::string_view encoding) {
  return !stateful_encoding(encoding) && !encoding.starts_with("utf-16") && encoding != "replacement";
}

// Works through mixed input piece by piece: in "caf", E9, " ", C3 A9, the valid run "caf" is
// copied, the lone E9 is read as "é", and the rest is copied as the UTF-8 it already is. Reading
// the whole input as windows-1252 would spoil the C3 A9 pair.
std::string utf8_or_windows_1252(std::string_view bytes) {
  if (text::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  // Only an estimate: a windows-1252 byte above 0x7F grows to two or three bytes, and the string
  // can still grow if many of them occur.
  out.reserve(bytes.size() + bytes.size() / 2);
  std::size_t i = 0;
  while (i < bytes.size()) {
    // The run may be empty, when two bad bytes follow each other; the single byte taken below
    // still moves i forward.
    std::size_t run = text::valid_utf8_prefix(bytes.substr(i));
    out.append(bytes.substr(i, run));
    i += run;
    if (i >= bytes.size()) break;
    out += decode_in_encoding(bytes.substr(i, 1), "windows-1252");
    ++i;
  }
  return out;
}

// Judges the bytes as a whole, unlike utf8_or_windows_1252: a single invalid sequence makes all of
// them windows-1252.
std::string_view fallback_encoding(std::string_view bytes) {
  return text::is_valid_utf8(bytes) ? "utf-8" : "windows-1252";
}

// A byte order mark is looked at first and overrides the given encoding; then come the encodings
// handled without ICU, and last the cached converter.
std::string decode_in_encoding(std::string_view bytes, std::string_view encoding, bool bom) {
  if (bom) {
    // Three bytes of mark are dropped here. The UTF-16 marks only choose the byte order and stay
    // in the input, to be removed after conversion.
    if (bytes.starts_with("\xEF\xBB\xBF")) return text::lossy_utf8(bytes.substr(3));
    if (bytes.starts_with("\xFF\xFE")) encoding = "utf-16le";
    else if (bytes.starts_with("\xFE\xFF")) encoding = "utf-16be";
  }
  if (encoding == "utf-8") return text::lossy_utf8(bytes);
  // One U+FFFD stands for the whole input, however long, and empty input stays empty.
  if (encoding == "replacement") return bytes.empty() ? std::string() : std::string("\xEF\xBF\xBD");
  if (encoding == "x-user-defined") return x_user_defined(bytes);
  // A converter carries state during a conversion and must not be shared between threads at work;
  // one cache per thread avoids a lock and still reuses open converters.
  thread_local ConverterCache cache;
  UConverter* cnv = cache.get(encoding);
  // An encoding this ICU lacks reads as if unlabelled.
  if (!cnv) return decode_in_encoding(bytes, fallback_encoding(bytes));
  // Drops shift state left by an earlier text. Without a fresh start, an ISO-2022 text that ended
  // in a double-byte mode could colour the reading of the next one.
  ucnv_reset(cnv);
  UErrorCode err = U_ZERO_ERROR;
  icu::UnicodeString u(bytes.data(), static_cast<int32_t>(bytes.size()), cnv, err);
  // Unreadable bytes do not lead here, since the callback clears their error; this catches a
  // failure of the conversion as a whole.
  if (U_FAILURE(err)) return text::lossy_utf8(bytes);
  std::string out;
  u.toUTF8String(out);
  // A UTF-16 byte order mark is no part of the text.
  if ((encoding == "utf-16le" || encoding == "utf-16be") && std::string_view(out).starts_with("\xEF\xBB\xBF"))
    out.erase(0, 3);
  return out;
}

}  // namespace imap
