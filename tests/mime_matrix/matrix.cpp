// The corpus is written by hand, byte by byte, so that what GMime reads from
// it is a second opinion and not our own encoder read back.
#include "mime_matrix/matrix.h"

#include <gmime/gmime.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace mime_matrix {

namespace {

// The strings are held as UTF-8 and converted only when a message is written. A new row's texts
// must fit its own charset, because encode() throws on a character the converter cannot hold.
struct Charset {
  const char* label;  // as the mail names it
  const char* icu;    // the converter that writes it
  const char* subject;
  const char* from_name;
  const char* text;      // the body's own text
  const char* attached;  // the attached message's text
};

// Texts chosen to hold what breaks readers: € and accents, 0x80-0x9F in
// windows-1252, double-byte characters whose second byte is printable ASCII
// (Shift_JIS グ 0x83 0x4F, 表 0x95 0x5C; Big5 許 0xB3 0x5C), four-byte GB18030.
const Charset kCharsets[] = {
    {"utf-8", "UTF-8", "Grüße – 249,00 € · Привет · 日本語", "Jürgen Müller",
     "Grüße aus Köln – 249,00 € · Привет, мир · 日本語のテキスト · 한국어 텍스트", "Schöne Grüße, Ärger über Öl"},
    {"iso-8859-1", "ISO-8859-1", "Présence française à Genève", "François Lefèvre",
     "Voilà la présence française : déjà vu, garçon, Größe über alles. Prix: 249,00 £", "Réunion à côté du théâtre"},
    {"windows-1252", "windows-1252", "Prix: 249,00 € – “offre” spéciale", "Šárka Œuvre",
     "Prix : 249,00 € – « citations » “guillemets” … Œuvre, Šárka, ‰, ™", "Coût total : 12 € • merci"},
    {"iso-8859-15", "ISO-8859-15", "Le coût : 12 € pour l'œuvre", "Žofie Šimková",
     "Le coût : 12 €, une œuvre d'art, Šárka Žižková, Œil", "Œuvre complète pour 30 €"},
    {"koi8-r", "KOI8-R", "Привет, как дела?", "Алексей Смирнов",
     "Съешь же ещё этих мягких французских булок, да выпей чаю.", "Встреча завтра в десять утра."},
    {"windows-1251", "windows-1251", "Україна: зустріч", "Олена Ґонта",
     "Україна, їжак, ґанок, Єва. Съешь же ещё этих мягких булок.", "Зустріч перенесено на п'ятницю."},
    {"iso-2022-jp", "ISO-2022-JP", "グループへの配信に失敗しました", "山田太郎",
     "グループへの配信に失敗しました。会議は明日の午後です。", "添付のメッセージをご確認ください。"},
    {"shift_jis", "Shift_JIS", "配信に失敗しました：表示", "佐藤ソフト",
     "グループへの配信に失敗しました。表示とソフトの予定を確認してください。", "ソフトウェアの表示を更新しました。"},
    {"euc-jp", "EUC-JP", "会議の予定について", "鈴木花子", "日本語のテキストです。会議の予定について連絡します。",
     "明日の会議は中止です。"},
    {"gb2312", "GB2312", "你好，世界", "王小明", "你好，世界！这是一封测试邮件，请查收。", "会议改到明天下午。"},
    {"gbk", "GBK", "繁體與简体：們", "陳們", "你好！這是繁體字與简体字：們、爲、說。", "請確認附件內容。"},
    {"gb18030", "GB18030", "数据：㐀㐁", "李㐂", "你好！扩展字符：㐀㐁㐂，以及普通汉字。", "附件中的数据已更新。"},
    {"big5", "Big5", "許功蓋：繁體中文", "陳大文", "繁體中文測試：許功蓋，這是一封郵件。", "會議改在明天上午。"},
    {"euc-kr", "EUC-KR", "회의 안내", "김철수", "안녕하세요, 테스트 메일입니다. 회의는 내일입니다.", "첨부된 메시지를 확인하세요."},
    {"utf-16", "UTF-16", "Grüße – 日本語", "Ärger Ötzi", "Grüße – 日本語 – 한국어 – Привет, мир", "Ölpreis und 東京"},
    {"utf-7", "UTF-7", "Frösche und Grüße", "Jörg Förster", "Frösche und Grüße – 249 € und 日本語", "Schöne Grüße"},
};

// SevenBit and EightBit write the same bytes and differ only in the header; each_base() picks
// between them by what the charset's bytes need.
enum class Cte { SevenBit, EightBit, Qp, Base64 };
const char* cte_name(Cte c) {
  switch (c) {
    case Cte::SevenBit: return "7bit";
    case Cte::EightBit: return "8bit";
    case Cte::Qp: return "quoted-printable";
    case Cte::Base64: return "base64";
  }
  return "";
}

// Converts by way of UTF-16 and throws when the converter is unknown or the text does not fit.
std::string encode(const std::string& utf8, const char* icu) {
  UErrorCode err = U_ZERO_ERROR;
  UConverter* cnv = ucnv_open(icu, &err);
  if (U_FAILURE(err)) throw std::runtime_error(std::string("no converter ") + icu);
  // ICU would otherwise put a substitute character in place of what the charset lacks, and the
  // intended reading would then claim text the bytes do not hold.
  ucnv_setFromUCallBack(cnv, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(utf8);
  // Six bytes a UTF-16 unit plus 16 leaves room for escape sequences and a byte order mark: 10
  // units get 76 bytes. A result that still did not fit would set an error and throw, not be cut
  // short.
  std::string out(static_cast<std::size_t>(u.length()) * 6 + 16, '\0');
  int32_t n = ucnv_fromUChars(cnv, out.data(), static_cast<int32_t>(out.size()), u.getBuffer(), u.length(), &err);
  // Closed before the error is looked at, so that the throw does not leak the converter.
  ucnv_close(cnv);
  if (U_FAILURE(err)) throw std::runtime_error(std::string(icu) + " cannot hold: " + utf8);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// One pass from left to right; the text put in is not searched again. from must not be empty, or
// the position would not advance.
std::string replace_all(const std::string& s, const std::string& from, const std::string& to) {
  std::string out;
  std::size_t pos = 0;
  for (std::size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) out.append(s, pos, hit - pos).append(to);
  return out.append(s, pos);
}

bool ascii(const std::string& s) {
  // As a signed char a byte of 0x80 or more would be negative and pass the test.
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

std::string base64(const std::string& bytes, std::size_t line = 76) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out, cur;
  // Three bytes become four characters, with = for the bytes missing at the end: "AB" gives v =
  // 0x414200 and so "QUI=".
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    cur += a[(v >> 18) & 63];
    cur += a[(v >> 12) & 63];
    cur += i + 1 < bytes.size() ? a[(v >> 6) & 63] : '=';
    cur += i + 2 < bytes.size() ? a[v & 63] : '=';
    // cur grows by four characters a turn, so with 76 it is written at exactly 76. When the input
    // ends there, cur is empty and no further line end is added below.
    if (line && cur.size() >= line) {
      out += cur + "\r\n";
      cur.clear();
    }
  }
  if (!cur.empty()) out += cur + (line ? "\r\n" : "");
  return out;
}

// Gives "=E9" for 0xE9, in capitals; name_params() swaps the first character for % to get the RFC
// 2231 form.
std::string hex(unsigned char c) {
  char b[4];
  std::snprintf(b, sizeof b, "=%02X", c);
  return b;
}

// Line breaks of the text stay hard breaks; long lines get soft ones.
std::string quoted_printable(const std::string& bytes) {
  // out holds the finished lines and line the open one. Each piece is one character or one whole
  // =XX escape, so a soft break cannot fall inside an escape.
  std::string out, line;
  auto put = [&](const std::string& piece) {
    // A line closed by a soft break holds at most 75 characters, and its own = makes 76.
    if (line.size() + piece.size() > 75) {
      out += line + "=\r\n";
      line.clear();
    }
    line += piece;
  };
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    // Only CR followed by LF counts as a line break; a CR or LF standing alone is written as =0D
    // or =0A.
    if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
      // Decoders drop white space at the end of an encoded line, so a space before a hard break is
      // written as =20.
      if (!line.empty() && (line.back() == ' ' || line.back() == '\t')) {
        unsigned char last = static_cast<unsigned char>(line.back());
        line.pop_back();
        line += hex(last);
      }
      out += line + "\r\n";
      line.clear();
      // The LF was consumed together with its CR.
      ++i;
    } else if ((c >= 33 && c <= 126 && c != '=') || c == ' ') {
      put(std::string(1, static_cast<char>(c)));
    } else {
      put(hex(c));
    }
  }
  if (!line.empty()) out += line;
  // The closing line end is added even when the text has its own. multipart() takes one off again
  // before it writes the next delimiter.
  return out + "\r\n";
}

std::string transfer(const std::string& bytes, Cte cte) {
  switch (cte) {
    case Cte::Qp: return quoted_printable(bytes);
    case Cte::Base64: return base64(bytes);
    // 7bit and 8bit bodies go out as the charset's bytes; each_base() has already kept 8-bit text
    // away from the 7bit label.
    default: return bytes + "\r\n";
  }
}

// Two encoded words, each of one half of the text and each converted alone,
// so that a stateful charset's words each return to ASCII.
std::string encoded_words(const std::string& utf8, const Charset& cs, bool q) {
  // Positions below count UTF-16 units, so a split has to stay clear of the middle of a surrogate
  // pair.
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(utf8);
  // GMime joins the text of adjacent B words before decoding, so a padded
  // first word loses the second: split where the first needs no padding.
  int32_t mid = u.length() / 2;
  // Q words have no padding, so for them the middle is good enough and the search is skipped.
  bool found = q;
  // Tries each position from the middle on and wraps round to the start. Position 0 would leave
  // the first word empty, and a trail unit would cut a character in two.
  for (int32_t k = 0; !q && k < u.length(); ++k) {
    int32_t at = (mid + k) % u.length();
    if (at == 0 || U16_IS_TRAIL(u.charAt(at))) continue;
    std::string first;
    u.tempSubString(0, at).toUTF8String(first);
    // Base64 has no padding when the byte count divides by three. The utf-8 subject has 31 units:
    // the search starts at 15, where the first part is 19 bytes, and stops at 21, where it is 30.
    if (encode(first, cs.icu).size() % 3 == 0) {
      mid = at;
      found = true;
      break;
    }
  }
  // No split fits, so the whole text goes into one word; the second half is empty and is skipped
  // below.
  if (!found) mid = u.length();
  // Only a Q split can land on a trail unit, as the search above passes over them. One step
  // further keeps the pair whole in the first word.
  if (mid < u.length() && U16_IS_TRAIL(u.charAt(mid))) ++mid;
  std::string halves[2];
  u.tempSubString(0, mid).toUTF8String(halves[0]);
  u.tempSubString(mid).toUTF8String(halves[1]);
  std::string out;
  for (const std::string& half : halves) {
    if (half.empty()) continue;
    std::string bytes = encode(half, cs.icu);
    std::string word = std::string("=?") + cs.label + (q ? "?Q?" : "?B?");
    if (q) {
      // Everything but letters and digits is escaped, so a ?, = or _ among the bytes cannot be
      // taken for the word's own syntax. That leaves _ free to stand for a space.
      for (unsigned char c : bytes) {
        if (c == ' ') word += '_';
        else if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) word += static_cast<char>(c);
        else word += hex(c);
      }
    } else {
      word += base64(bytes, 0);
    }
    word += "?=";
    // Readers drop the white space between two adjacent encoded words, so the folded halves join
    // again without a gap.
    if (!out.empty()) out += "\r\n ";
    out += word;
  }
  return out;
}

struct Leaf {
  std::string type;  // "text/plain"
  std::string text;  // UTF-8
};

// The faults real mailers make, each applied where it fits the message.
enum Fault {
  kEmptyPart,        // a part with headers and no body
  kUtf8UnderLegacy,  // UTF-8 bytes under a legacy label
  kLegacyUnderUtf8,  // Latin-1 bytes under a utf-8 label
  kNoLabel,
  kUnknownLabel,
  kLanguageLabel,    // "utf-8*en", in bodies and encoded words
  kInvalidType,      // "text plain"
  kSpacesEndHeader,  // a part's header block ended by a line of spaces
  kBlankAfterDelimiter,
  kHeaderless,       // a text part without headers
  kLfOnly,
  kRaw8InQp,
  kBomAgainstLabel,
  kUtf16EightBit,    // UTF-16LE sent 8bit, no byte order mark, opening with white space
  kRaw8Headers,      // Subject, From name and file names as raw bytes of the message's charset
  kEncodedNames,     // file names as encoded words
  kRfc2231Names,     // file names in RFC 2231 continuations
  kAttachedLinks,    // an attached message with its own List-Unsubscribe and links
  kCalendarLinks,    // a calendar part with a link
  kCharRefs,         // HTML written in character references
  // Stays last: it sizes Faults::on and kFaultNames and ends the loop over the faults.
  kFaultCount,
};

// Indexed by Fault, so the order must follow the enum. A name left out would still compile: the
// later names would shift and the last entry would be a null pointer.
const char* const kFaultNames[kFaultCount] = {
    "empty-part",      "utf8-under-legacy-label", "legacy-under-utf8", "no-label",          "unknown-label",
    "language-label",  "invalid-content-type",    "spaces-end-header", "blank-after-delimiter", "headerless-part",
    "lf-only",         "raw8-in-qp",              "bom-against-label", "utf16-8bit",        "raw8-headers",
    "encoded-word-names", "rfc2231-names",        "attached-message-links", "calendar-links", "character-references",
};

// All faults start switched off; generate() passes this empty state.
struct Faults {
  bool on[kFaultCount] = {};
  bool operator[](Fault f) const { return on[f]; }
};

// The state of one message while it is written: the choices it is made from, and the reading its
// sender intends. Both places that build it list the values in member order, so a new member must
// be added there too.
struct Gen {
  std::string shape;
  int n;
  const Charset& cs;
  Cte cte;
  Faults f;
  // Filled by the same functions that write the bytes, as a side effect. They must therefore run
  // in the order the parts stand in the message, or the lists will not match what a reader finds.
  Reading intended;
};

// The three excluded charsets cannot stand raw in a header as 8-bit text: utf-16 puts zero bytes
// beside ASCII letters, and the other two write their characters in bytes below 0x80.
bool ascii_compatible(const Charset& cs) {
  std::string l = cs.label;
  return l != "utf-16" && l != "utf-7" && l != "iso-2022-jp";
}

// The iso-8859-15 row is left out on purpose of the tests that use this.
bool single_byte_latin(const Charset& cs) {
  std::string l = cs.label;
  return l == "iso-8859-1" || l == "windows-1252";
}

// The labels mailers wrongly put on UTF-8.
const char* const kLegacyLabels[] = {"iso-8859-1", "us-ascii", "gb2312", "big5", "windows-1251"};

// Later lines override earlier ones, and the language suffix comes last so that it lands on
// whichever label was chosen: windows-1252 with the unknown-label and language-label faults gives
// "x-unknown-charset*en".
std::string label_of(const Gen& g) {
  std::string label = g.cs.label;
  // The message number picks the label, so each run writes the same one. The single 8bit utf-8
  // message is number 3 and is labelled big5.
  if (g.f[kUtf8UnderLegacy]) label = kLegacyLabels[g.n % 5];
  if (g.f[kLegacyUnderUtf8]) label = "utf-8";
  if (g.f[kUnknownLabel]) label = "x-unknown-charset";
  if (g.f[kBomAgainstLabel] && label == "utf-8") label = "windows-1252";
  if (g.f[kBomAgainstLabel] && label == "utf-16") label = "utf-16le";
  if (g.f[kUtf16EightBit]) label = "utf-16le";
  if (g.f[kLanguageLabel]) label += "*en";
  return label;
}

// A prefix whose bytes in the charset open with EF BB BF.
std::string bom_lookalike(const Charset& cs) {
  std::string l = cs.label;
  if (l == "gbk" || l == "gb18030") return "锘俊";
  if (l == "big5") return "嚜縑";
  // The empty answer is how text_part() learns that the charset has no such prefix.
  return "";
}

// Undoes only the escapes of bytes from 0x80 up. "=C3=BC=3D" becomes the raw bytes C3 BC followed
// by "=3D"; soft breaks stay too, since CR is no hex digit.
std::string hex_escape_8bit(const std::string& qp) {
  std::string out;
  for (std::size_t i = 0; i < qp.size(); ++i) {
    if (qp[i] == '=' && i + 2 < qp.size() && std::isxdigit(static_cast<unsigned char>(qp[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(qp[i + 2]))) {
      // Both characters were just checked to be hex digits, so stoi cannot throw here.
      int v = std::stoi(qp.substr(i + 1, 2), nullptr, 16);
      if (v >= 0x80) {
        out += static_cast<char>(v);
        i += 2;
        continue;
      }
    }
    out += qp[i];
  }
  return out;
}

// Leaves ASCII, and with it the markup, as it is and writes the rest as decimal references: €
// becomes "&#8364;".
std::string char_refs(const std::string& utf8) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(utf8);
  std::string out;
  // Steps by whole characters, so one outside the basic plane gives a single reference and not two
  // surrogates.
  for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1)) {
    UChar32 c = u.char32At(i);
    if (c < 0x80) out += static_cast<char>(c);
    else out += "&#" + std::to_string(c) + ";";
  }
  return out;
}

// Writes one text part and records its text in g.intended. first marks the part that carries the
// header faults; attached sends the text to the attached list instead of the message's own.
std::string text_part(Gen& g, const Leaf& leaf, bool first, bool attached = false) {
  const bool html = leaf.type == "text/html";
  // Two lines, so that the body has a hard line break inside it.
  std::string text = leaf.text + "\r\nSecond line: " + leaf.text;
  std::string label = label_of(g);
  std::string body;
  Cte cte = g.cte;
  if (g.f[kCharRefs] && html && !attached) {
    // The intended text changes too, because a reading holds the HTML source and not what it
    // renders to. The body is then pure ASCII.
    text = char_refs(text);
    body = text;
  } else if (g.f[kUtf16EightBit]) {
    // This converter writes no byte order mark, so the bytes open with 20 00 and only the label
    // tells what they are.
    text = " " + text;
    body = encode(text, "UTF-16LE");
    // The base message is base64; the local cte changes both the header and the transfer below.
    cte = Cte::EightBit;
  } else if (g.f[kBomAgainstLabel] && !bom_lookalike(g.cs).empty()) {
    text = bom_lookalike(g.cs) + text;
    body = encode(text, g.cs.icu);
    // The fault rests on these three bytes. If the converter mapped the prefix otherwise, the
    // message would no longer show the fault its name claims, so it stops here.
    if (!body.starts_with("\xEF\xBB\xBF")) throw std::runtime_error("no byte order mark look-alike in " + label);
  } else if (g.f[kBomAgainstLabel] && std::string(g.cs.label) == "utf-8") {
    // The mark goes into the bytes but not into the intended text. same_body() drops a leading
    // mark before it compares, so a reader may keep it or not.
    body = "\xEF\xBB\xBF" + encode(text, g.cs.icu);
  } else {
    body = encode(text, g.cs.icu);
  }
  std::string type = g.f[kInvalidType] ? "text plain" : leaf.type;
  std::string h = "Content-Type: " + type;
  if (!g.f[kNoLabel]) h += "; charset=\"" + label + "\"";
  h += "\r\nContent-Transfer-Encoding: " + std::string(cte_name(cte)) + "\r\n";
  // The escapes are undone after the lines were broken, so the soft breaks stay where the escaped
  // form had them.
  std::string encoded = cte == Cte::Qp && g.f[kRaw8InQp] ? hex_escape_8bit(transfer(body, cte)) : transfer(body, cte);
  if (attached) {
    g.intended.attached.push_back(text);
  } else {
    g.intended.texts.push_back(text);
    // The first text of each kind is the one kept, the rule collect() follows when it reads the
    // message.
    if (html && !g.intended.html) g.intended.html = text;
    if (!html && !g.intended.plain) g.intended.plain = text;
  }
  // Not even an empty line is written, so the text follows the delimiter line directly. Its
  // intended text has been recorded above all the same.
  if (first && g.f[kHeaderless]) return encoded;
  return h + (first && g.f[kSpacesEndHeader] ? "  \r\n" : "\r\n") + encoded;
}

std::string html_of(const std::string& text) { return "<html><body><p>" + text + "</p></body></html>"; }

// A file name as the fault says it is written, the name itself in the intended reading.
std::string name_params(Gen& g, const std::string& plain_name, bool& named) {
  // When named comes back true, the result already holds the transfer encoding and the
  // disposition, and the name is recorded. When false, the caller must do both.
  named = false;
  // A charset that cannot stand raw in a header hands over to the utf-8 row, for its name as well
  // as its label.
  const Charset& hc = ascii_compatible(g.cs) ? g.cs : kCharsets[0];
  std::string name = std::string(hc.from_name) + ".pdf";
  if (g.f[kRaw8Headers]) {
    named = true;
    g.intended.attachments.push_back(name);
    std::string raw = encode(name, hc.icu);
    return "; name=\"" + raw + "\"\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"" + raw + "\"";
  }
  if (g.f[kEncodedNames]) {
    named = true;
    g.intended.attachments.push_back(name);
    std::string word = std::string("=?") + hc.label + "?B?" + base64(encode(name, hc.icu), 0) + "?=";
    return "; name=\"" + word + "\"\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"" + word + "\"";
  }
  if (g.f[kRfc2231Names]) {
    named = true;
    g.intended.attachments.push_back(name);
    // The bytes are halved first and escaped after: é.pdf in utf-8 is six bytes and gives
    // "%C3%A9." and "pdf". Only the first segment names the charset.
    std::string bytes = encode(name, hc.icu), pct[2];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(bytes[i]);
      std::string piece = (std::isalnum(c) || c == '.' || c == '-') ? std::string(1, static_cast<char>(c)) : hex(c).replace(0, 1, "%");
      pct[i < bytes.size() / 2 ? 0 : 1] += piece;
    }
    // A piece never splits a %XX escape, and the byte halves stay whole bytes.
    return "\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment;\r\n filename*0*=" + std::string(hc.label) +
           "''" + pct[0] + ";\r\n filename*1*=" + pct[1];
  }
  return "; name=\"" + plain_name + "\"";
}

// fault_name lets a fault rewrite this attachment's name; callers set it for the PDF and leave the
// images plain.
std::string attachment(Gen& g, const std::string& type, const std::string& name, bool inline_id, bool fault_name = false) {
  std::string bytes;
  // A fixed pattern starting 11, 48, 85. As 37 is odd, the first 256 steps give each byte value
  // once, so the content is plainly binary.
  for (int i = 0; i < 300; ++i) bytes += static_cast<char>((i * 37 + 11) & 0xFF);
  bool named = false;
  std::string params = fault_name ? name_params(g, name, named) : "; name=\"" + name + "\"";
  // Returns before the line below, which would record a second name for the same attachment.
  if (named) return "Content-Type: " + type + params + "\r\n\r\n" + base64(bytes);
  g.intended.attachments.push_back(name);
  std::string h = "Content-Type: " + type + params + "\r\nContent-Transfer-Encoding: base64\r\n";
  // The inline image counts among the attachments too, since collect() takes the name of whatever
  // is not a text to show.
  h += inline_id ? "Content-Disposition: inline; filename=\"" + name + "\"\r\nContent-ID: <logo@example.org>\r\n"
                 : "Content-Disposition: attachment; filename=\"" + name + "\"\r\n";
  return h + "\r\n" + base64(bytes);
}

std::string multipart(Gen& g, const std::string& subtype, const std::string& boundary, std::vector<std::string> parts,
                      bool outer) {
  // Only the outermost multipart takes these faults, so a nested message gets each of them once.
  // The part is added after the others were written, which keeps its name last in the intended
  // list.
  if (outer && g.f[kEmptyPart]) {
    parts.push_back("Content-Type: image/gif; name=\"blank.gif\"\r\nContent-Disposition: attachment; filename=\"blank.gif\"");
    g.intended.attachments.push_back("blank.gif");
  }
  // Nothing is recorded for the calendar part: it has no file name, and collect() takes text only
  // from plain and HTML parts.
  if (outer && g.f[kCalendarLinks])
    parts.push_back("Content-Type: text/calendar; method=REQUEST; charset=utf-8\r\n\r\nBEGIN:VCALENDAR\r\n"
                    "DESCRIPTION:To unsubscribe from these invitations https://cal.example.org/unsubscribe\r\nEND:VCALENDAR");
  std::string out = "Content-Type: multipart/" + subtype + "; boundary=\"" + boundary + "\"\r\n\r\n";
  out += "This is a multi-part message in MIME format.\r\n";
  bool first = true;
  for (std::string& p : parts) {
    // An empty part's header block runs to the next delimiter.
    if (p.ends_with("\r\n")) p.resize(p.size() - 2);
    // The line break before a delimiter belongs to the delimiter, which is why one was cut from
    // the part above. The extra empty line of the fault ends the header block before it begins, so
    // the headers fall into the body.
    out += "\r\n--" + boundary + "\r\n" + (outer && first && g.f[kBlankAfterDelimiter] ? "\r\n" : "") + p;
    first = false;
  }
  return out + "\r\n--" + boundary + "--\r\n";
}

std::string header_words(const Gen& g, const std::string& text, const Charset& hc, bool q) {
  // Raw headers hold no encoded words, so with this fault the language suffix shows only in the
  // body's label.
  if (g.f[kRaw8Headers]) return encode(text, hc.icu);
  std::string words = encoded_words(text, hc, q);
  // The label is matched with its =? and ? around it, so "=?utf-8?" becomes "=?utf-8*en?" and the
  // encoded text is left alone.
  if (g.f[kLanguageLabel]) words = replace_all(words, std::string("=?") + hc.label + "?", std::string("=?") + hc.label + "*en?");
  return words;
}

const Charset& header_charset(const Charset& cs) {
  // UTF-16 words are legal but rare; its messages carry UTF-8 headers.
  return std::string(cs.label) == "utf-16" ? kCharsets[0] : cs;
}

std::string top_headers(Gen& g) {
  // A row whose charset cannot stand raw in a header takes the utf-8 row's names instead.
  const Charset& hc = g.f[kRaw8Headers] && !ascii_compatible(g.cs) ? kCharsets[0] : header_charset(g.cs);
  // Header words follow the body's encoding: Q with quoted-printable, B with the rest.
  bool q = g.cte == Cte::Qp;
  char id[64];
  // generate_malformed() looks for this text up to the @ to make the ID unique, so the two formats
  // must change together.
  std::snprintf(id, sizeof id, "<matrix-%04d@example.org>", g.n);
  // Taken from the UTF-8 source and not from the bytes written below, so a mistake in encoding
  // shows up as a difference.
  g.intended.subject = hc.subject;
  g.intended.from = std::string(hc.from_name) + " <sender@example.org>";
  return "From: " + header_words(g, hc.from_name, hc, q) + " <sender@example.org>\r\nTo: reader@example.net\r\nSubject: " +
         header_words(g, hc.subject, hc, q) + "\r\nDate: Tue, 01 Dec 2026 10:00:00 +0000\r\nMessage-ID: " + id +
         "\r\nMIME-Version: 1.0\r\n";
}

std::string body_of(Gen& g) {
  const Charset& cs = g.cs;
  Leaf plain{"text/plain", cs.text};
  Leaf html{"text/html", html_of(cs.text)};
  // "=_" cannot occur in quoted-printable or base64 text, so a body in those encodings cannot hold
  // a line that looks like the delimiter.
  std::string b = "=_" + g.shape + "_" + std::to_string(g.n);
  if (g.shape == "single") return text_part(g, plain, true);
  if (g.shape == "alternative") {
    // Built before the call and not inside it, because the plain text must be recorded ahead of
    // the HTML.
    std::string p = text_part(g, plain, true);
    return multipart(g, "alternative", b, {p, text_part(g, html, false)}, true);
  }
  if (g.shape == "mixed") {
    std::string p = text_part(g, plain, true);
    std::string a = attachment(g, "application/pdf", "invoice.pdf", false, true);
    return multipart(g, "mixed", b, {p, a, attachment(g, "image/png", "chart.png", false)}, true);
  }
  if (g.shape == "nested") {
    std::string p = text_part(g, plain, true);
    std::string h = text_part(g, html, false);
    // Built from the inside out: related holds the HTML and its logo, alternative the plain text
    // and that, and mixed puts the report behind them. The names are thus recorded logo first, as
    // a walk of the finished message meets them.
    std::string related = multipart(g, "related", b + "_rel", {h, attachment(g, "image/png", "logo.png", true)}, false);
    std::string alt = multipart(g, "alternative", b + "_alt", {p, related}, false);
    std::string report = attachment(g, "application/pdf", "report.pdf", false, true);
    return multipart(g, "mixed", b, {alt, report}, true);
  }
  // message/rfc822: the attached message's text is no part of this message's own body.
  const Charset& hc = header_charset(cs);
  std::string p = text_part(g, plain, true);
  Leaf inner_text{"text/plain", cs.attached};
  std::string list;
  // Neither link goes into intended.links: they belong to the attached message and not to the one
  // that carries it.
  if (g.f[kAttachedLinks]) {
    list = "List-Unsubscribe: <https://list.example.com/u/header>\r\n";
    inner_text.text += " To unsubscribe: https://list.example.com/u/body";
  }
  // The inner message gets a Gen of its own and only the faults that concern a body's label or
  // bytes. Faults of structure and of file names stay with the outer message.
  Gen inner_gen{g.shape, g.n, cs, g.cte, Faults{}, {}};
  for (Fault f : {kUtf8UnderLegacy, kLegacyUnderUtf8, kNoLabel, kUnknownLabel, kLanguageLabel, kRaw8InQp, kUtf16EightBit})
    inner_gen.f.on[f] = g.f[f];
  std::string inner = "From: " + encoded_words(hc.from_name, hc, false) + " <other@example.com>\r\nSubject: " +
                      encoded_words(hc.subject, hc, false) + "\r\n" + list + "MIME-Version: 1.0\r\n" +
                      text_part(inner_gen, inner_text, false, true);
  // With attached set, text_part() filled only this list, so nothing else of the inner reading is
  // lost.
  g.intended.attached = inner_gen.intended.attached;
  return multipart(g, "mixed", b,
                   {p, "Content-Type: message/rfc822\r\nContent-Disposition: attachment; filename=\"forwarded.eml\"\r\n\r\n" + inner},
                   true);
}

// Tells whether a fault can show in this kind of message. compatible() then judges pairs, so this
// looks at one fault alone.
bool applies(Fault f, const std::string& shape, Cte cte, const Charset& cs) {
  const std::string l = cs.label;
  const bool multi = shape != "single";
  switch (f) {
    case kEmptyPart: return multi;
    case kUtf8UnderLegacy: return l == "utf-8" && cte == Cte::EightBit;
    case kLegacyUnderUtf8: return single_byte_latin(cs) && cte == Cte::EightBit;
    case kNoLabel:
    // Kept to utf-8 and the two Latin charsets, which a reader has some chance to recognise from
    // the bytes alone.
    case kUnknownLabel: return (l == "utf-8" || single_byte_latin(cs)) && cte != Cte::SevenBit;
    case kLanguageLabel: return l != "utf-16" && l != "utf-7";
    case kInvalidType: return shape == "single";
    case kSpacesEndHeader: return multi;
    case kBlankAfterDelimiter: return multi;
    // Without headers the part states neither charset nor transfer encoding, so only unencoded
    // text fits. In a nested message the first text lies inside an inner multipart.
    case kHeaderless: return multi && shape != "nested" && cte == Cte::EightBit && (l == "utf-8" || single_byte_latin(cs));
    case kLfOnly: return l != "utf-16";
    // Only escapes of bytes from 0x80 up are undone, and the excluded charsets have none in their
    // bodies.
    case kRaw8InQp: return cte == Cte::Qp && ascii_compatible(cs);
    case kBomAgainstLabel:
      // The three Chinese charsets are those with a look-alike prefix. utf-16 is tested with
      // base64, the only encoding each_base() gives it.
      return (cte == Cte::EightBit && (l == "gbk" || l == "gb18030" || l == "big5" || l == "utf-8")) ||
             (l == "utf-16" && cte == Cte::Base64);
    case kUtf16EightBit: return l == "utf-16" && (shape == "single" || shape == "mixed");
    case kRaw8Headers: return ascii_compatible(cs) || l == "utf-16";
    case kEncodedNames:
    case kRfc2231Names: return shape == "mixed" || shape == "nested";
    case kAttachedLinks: return shape == "rfc822";
    case kCalendarLinks: return shape == "alternative" || shape == "mixed";
    case kCharRefs: return (shape == "alternative" || shape == "nested") && l != "utf-16" && l != "utf-7";
    default: return false;
  }
}

// Faults that say opposite things about one label or one name.
bool compatible(Fault a, Fault b) {
  // Matches the two in either order, so a caller need not sort them.
  auto pair = [&](Fault x, Fault y) { return (a == x && b == y) || (a == y && b == x); };
  // Each of these settles the label by itself, so of two the later would hide the earlier. The
  // language label is not among them, as it only adds a suffix; it is barred below just where
  // there is no label to add to.
  const Fault labels[] = {kUtf8UnderLegacy, kLegacyUnderUtf8, kNoLabel, kUnknownLabel, kBomAgainstLabel, kUtf16EightBit};
  for (Fault x : labels)
    for (Fault y : labels)
      if (x != y && pair(x, y)) return false;
  if (pair(kNoLabel, kLanguageLabel)) return false;
  // name_params() writes the first of these it finds, so a pair would list a fault the message
  // does not have.
  const Fault names[] = {kRaw8Headers, kEncodedNames, kRfc2231Names};
  for (Fault x : names)
    for (Fault y : names)
      if (x != y && pair(x, y)) return false;
  // The part without headers has no header block to end with spaces, nor a type to be wrong.
  if (pair(kHeaderless, kSpacesEndHeader) || pair(kHeaderless, kBlankAfterDelimiter)) return false;
  // A line break in UTF-16LE is 0D 00 0A 00, which the search for CR LF in make() would not find.
  if (pair(kLfOnly, kUtf16EightBit) || pair(kLfOnly, kSpacesEndHeader)) return false;
  // Both references then read the part's escapes as its text, and the core
  // writes the raw bytes as escapes: no reading is left to compare.
  if (pair(kBlankAfterDelimiter, kRaw8InQp)) return false;
  return true;
}

// Writes one message together with its intended reading, under a name such as "mixed-qp-utf-8".
// base and faults stay empty here; generate_malformed() fills them.
Case make(const std::string& shape, int n, const Charset& cs, Cte cte, const Faults& faults) {
  Gen g{shape, n, cs, cte, faults, {}};
  std::string raw = top_headers(g);
  raw += body_of(g);
  // Done on the finished message, so headers, delimiters and bodies all change. The intended texts
  // keep CRLF, and normalise() levels the difference when they are compared.
  if (faults[kLfOnly]) raw = replace_all(raw, "\r\n", "\n");
  Case c{std::string(shape) + "-" + (cte == Cte::Qp ? "qp" : cte_name(cte)) + "-" + cs.label, std::move(raw), "", {},
         std::move(g.intended)};
  return c;
}

template <class Each>
void each_base(Each&& each) {
  // Both layers walk the same combinations in the same order, so a number means the same message
  // in each. Putting a row into kCharsets renumbers what follows.
  int n = 0;
  for (const char* shape : {"single", "alternative", "mixed", "nested", "rfc822"})
    for (Cte cte : {Cte::SevenBit, Cte::EightBit, Cte::Qp, Cte::Base64})
      for (const Charset& cs : kCharsets) {
        // Judged by the converted bytes and not by the label: iso-2022-jp and utf-7 come out as
        // pure ASCII.
        bool seven = ascii(encode(cs.text, cs.icu));
        std::string label = cs.label;
        if (label == "utf-16" && cte != Cte::Base64) continue;
        if (cte == Cte::SevenBit && !seven) continue;
        // Text that is ASCII already went out as 7bit; 8bit would repeat it under another label.
        if (cte == Cte::EightBit && seven) continue;
        // The number counts only the combinations kept. Each shape has 46: 2 in 7bit, 13 in 8bit,
        // 15 in quoted-printable and 16 in base64, so the five shapes end at 230.
        each(std::string(shape), ++n, cs, cte);
      }
}

}  // namespace

std::vector<Case> generate() {
  std::vector<Case> out;
  each_base([&](const std::string& shape, int n, const Charset& cs, Cte cte) { out.push_back(make(shape, n, cs, cte, {})); });
  return out;
}

// Makes one message for each fault that fits a base message and, on some of them, one for each
// pair that can go together.
std::vector<Case> generate_malformed() {
  std::vector<Case> out;
  each_base([&](const std::string& shape, int n, const Charset& cs, Cte cte) {
    // Filled in enum order, so a pair's name lists the lower fault first.
    std::vector<Fault> fit;
    for (int f = 0; f < kFaultCount; ++f)
      if (applies(static_cast<Fault>(f), shape, cte, cs)) fit.push_back(static_cast<Fault>(f));
    auto add = [&](std::initializer_list<Fault> fs) {
      Faults faults;
      for (Fault f : fs) faults.on[f] = true;
      Case c = make(shape, n, cs, cte, faults);
      // Taken before the faults are added to the name, so it equals the name generate() gives the
      // same combination.
      c.base = c.name;
      // Each message its own Message-ID, as a mailbox holding them all needs.
      char id[32], unique[40];
      std::snprintf(id, sizeof id, "<matrix-%04d@", n);
      // The counter is the message's place in this layer, so the first one changes from
      // "<matrix-0001@" to "<matrix-0001.1@".
      std::snprintf(unique, sizeof unique, "<matrix-%04d.%zu@", n, out.size() + 1);
      c.raw = replace_all(c.raw, id, unique);
      for (Fault f : fs) {
        c.faults.push_back(kFaultNames[f]);
        c.name += std::string("+") + kFaultNames[f];
      }
      out.push_back(std::move(c));
    };
    for (Fault f : fit) add({f});
    // Pairs on every tenth message keep the layer near two thousand messages.
    if (n % 10 != 0) return;
    // j starts behind i, so each pair is made once and no fault is paired with itself.
    for (std::size_t i = 0; i < fit.size(); ++i)
      for (std::size_t j = i + 1; j < fit.size(); ++j)
        if (compatible(fit[i], fit[j])) add({fit[i], fit[j]});
  });
  return out;
}

namespace {

// Given an explicit length, GLib also rejects a NUL byte inside the text; an empty string passes.
bool valid_utf8(const std::string& s) { return g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr); }

// Walks the parts depth first, so the lists keep the order of the message. attached turns true
// below a message part and stays so for all beneath it; the depth limit bounds the recursion.
void collect(GMimeObject* obj, Reference& ref, int depth, bool attached) {
  if (!obj || depth > 16) return;
  if (GMIME_IS_MULTIPART(obj)) {
    GMimeMultipart* mp = GMIME_MULTIPART(obj);
    for (int i = 0; i < g_mime_multipart_get_count(mp); ++i) collect(g_mime_multipart_get_part(mp, i), ref, depth + 1, attached);
    return;
  }
  if (GMIME_IS_MESSAGE_PART(obj)) {
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(obj));
    if (inner) collect(g_mime_message_get_mime_part(inner), ref, depth + 1, true);
    return;
  }
  const char* disposition = g_mime_object_get_disposition(obj);
  GMimeContentType* ct = g_mime_object_get_content_type(obj);
  bool is_plain = g_mime_content_type_is_type(ct, "text", "plain");
  bool is_html = g_mime_content_type_is_type(ct, "text", "html");
  bool is_attachment = disposition && g_ascii_strcasecmp(disposition, "attachment") == 0;
  // A text sent as an attachment gives its name and not its content, as does a text that is
  // neither plain nor HTML. Names inside an attached message are left out.
  if (!GMIME_IS_TEXT_PART(obj) || is_attachment || (!is_plain && !is_html)) {
    const char* name = GMIME_IS_PART(obj) ? g_mime_part_get_filename(GMIME_PART(obj)) : nullptr;
    if (name && !attached) ref.attachments.emplace_back(name);
    return;
  }
  // The string belongs to the caller, hence the g_free, which accepts null. A part without text
  // still counts, as an empty string.
  char* t = g_mime_text_part_get_text(GMIME_TEXT_PART(obj));
  std::string text = t ? t : "";
  g_free(t);
  // U+FFFD is what a decoder leaves for bytes it could not read, so its presence marks the whole
  // reading as not clean.
  if (text.find("\xEF\xBF\xBD") != std::string::npos || !valid_utf8(text)) ref.clean = false;
  if (attached) {
    ref.attached.push_back(std::move(text));
    return;
  }
  // Both copies must be taken before text is moved into the list below.
  if (is_plain && !ref.plain) ref.plain = text;
  if (is_html && !ref.html) ref.html = text;
  ref.texts.push_back(std::move(text));
}

}  // namespace

Reference reference(const std::string& raw) {
  Reference ref;
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
  if (message) {
    if (const char* s = g_mime_message_get_subject(message)) ref.subject = s;
    // The list, name and address belong to the message, so they are copied into ref before the
    // message is released.
    InternetAddressList* from = g_mime_message_get_from(message);
    if (from && internet_address_list_length(from) > 0) {
      InternetAddress* a = internet_address_list_get_address(from, 0);
      const char* name = internet_address_get_name(a);
      const char* addr = INTERNET_ADDRESS_IS_MAILBOX(a) ? internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a)) : "";
      // The same "Name <address>" form that top_headers() writes into the intended reading;
      // without a name, the address alone.
      ref.from = name && *name ? std::string(name) + " <" + addr + ">" : std::string(addr);
    }
    for (const std::string* s : {&ref.subject, &ref.from})
      if (s->find("\xEF\xBF\xBD") != std::string::npos || !valid_utf8(*s)) ref.clean = false;
    collect(g_mime_message_get_mime_part(message), ref, 0, false);
    g_object_unref(message);
  } else {
    // The reading stays empty, and the flag keeps it from passing for a message that was read well
    // and had no text.
    ref.clean = false;
  }
  g_object_unref(parser);
  g_object_unref(stream);
  return ref;
}

// Runs the script once for the whole list and takes back one JSON line for each path, in the same
// order. The paths must hold no line break, since the list is split by lines.
std::vector<Reading> python_readings(const std::vector<std::string>& paths) {
  const std::string python = "/usr/bin/python3";
  const std::string script = std::string(TANDREL_SOURCE_DIR) + "/tests/mime_matrix/python_reference.py";
  // Checked before the empty list returns, so a missing reference is reported even when there is
  // nothing to read.
  if (::access(python.c_str(), X_OK) != 0) throw std::runtime_error("the second reference needs " + python);
  if (::access(script.c_str(), R_OK) != 0) throw std::runtime_error("the second reference's script is missing: " + script);
  if (paths.empty()) return {};
  // mkdtemp writes the folder's name over the X's, so this must be a writable array; dir points
  // into it.
  char dir_template[] = "/tmp/tandrel-python-reference-XXXXXX";
  const char* dir = ::mkdtemp(dir_template);
  if (!dir) throw std::runtime_error("cannot make a folder for the second reference");
  const std::string list = std::string(dir) + "/paths", answer = std::string(dir) + "/readings.jsonl";
  {
    // The inner block closes the file, so that the list is written out before the script starts to
    // read it.
    std::ofstream out(list, std::ios::binary);
    for (const std::string& p : paths) out << p << "\n";
  }
  const std::string command = python + " '" + script + "' < '" + list + "' > '" + answer + "'";
  const int status = std::system(command.c_str());
  std::ifstream in(answer, std::ios::binary);
  std::vector<Reading> out;
  std::string line;
  while (std::getline(in, line)) {
    // A line that is not JSON, or that lacks one of the fields below, throws and ends the run
    // instead of giving a half-filled reading.
    auto j = nlohmann::json::parse(line);
    Reading r;
    r.subject = j.at("subject").get<std::string>();
    r.from = j.at("from").get<std::string>();
    r.texts = j.at("texts").get<std::vector<std::string>>();
    // null leaves the optional empty, which keeps "no such part" apart from an empty one.
    if (!j.at("plain").is_null()) r.plain = j.at("plain").get<std::string>();
    if (!j.at("html").is_null()) r.html = j.at("html").get<std::string>();
    r.attached = j.at("attached").get<std::vector<std::string>>();
    r.attachments = j.at("attachments").get<std::vector<std::string>>();
    r.clean = j.at("clean").get<bool>();
    out.push_back(std::move(r));
  }
  // Removed before the check below, so a failed run leaves no folder behind either.
  std::filesystem::remove_all(dir);
  // The caller matches readings to messages by position, so one answer too few would pair the rest
  // with the wrong messages.
  if (status != 0 || out.size() != paths.size())
    throw std::runtime_error("the second reference read " + std::to_string(out.size()) + " of " +
                             std::to_string(paths.size()) + " messages (status " + std::to_string(status) + ")");
  return out;
}

// Subjects must match exactly and the sender apart from its blanks. The plain, html, attachments
// and links fields are not compared, here or in same_body().
bool same_texts(const Reading& got, const Reading& want) {
  // Readers differ in the spaces they put between a name's encoded words.
  auto squeezed = [](const std::string& t) {
    std::string out;
    for (char c : t)
      if (c != ' ' && c != '\t') out += c;
    return out;
  };
  return got.subject == want.subject && squeezed(got.from) == squeezed(want.from) && same_body(got, want);
}

bool same_body(const Reading& got, const Reading& want) {
  auto norm = [](std::string t) {
    // Dropped on both sides, as some readers hand on a byte order mark and others remove it.
    if (t.starts_with("\xEF\xBB\xBF")) t.erase(0, 3);
    return normalise(t);
  };
  auto same = [&](const std::vector<std::string>& a, const std::vector<std::string>& b) {
    // Number and order of the texts count: the same texts split over more parts do not match.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (norm(a[i]) != norm(b[i])) return false;
    return true;
  };
  return same(got.texts, want.texts) && same(got.attached, want.attached);
}

// Turns each run of ASCII white space into one space and trims both ends: " a\r\n b " gives "a b".
// A no-break space is left as it is, since its bytes are above 0x7F.
std::string normalise(const std::string& text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
      // The space is only noted here and written before the next character, so one at the end is
      // dropped; while out is empty none is noted, which trims the start.
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

}  // namespace mime_matrix
