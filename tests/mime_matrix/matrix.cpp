// The corpus is written by hand, byte by byte, so that what GMime reads from
// it is a second opinion and not our own encoder read back.
#include "mime_matrix/matrix.h"

#include <gmime/gmime.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <cstdio>
#include <stdexcept>

namespace mime_matrix {

namespace {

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

std::string encode(const std::string& utf8, const char* icu) {
  UErrorCode err = U_ZERO_ERROR;
  UConverter* cnv = ucnv_open(icu, &err);
  if (U_FAILURE(err)) throw std::runtime_error(std::string("no converter ") + icu);
  ucnv_setFromUCallBack(cnv, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(utf8);
  std::string out(static_cast<std::size_t>(u.length()) * 6 + 16, '\0');
  int32_t n = ucnv_fromUChars(cnv, out.data(), static_cast<int32_t>(out.size()), u.getBuffer(), u.length(), &err);
  ucnv_close(cnv);
  if (U_FAILURE(err)) throw std::runtime_error(std::string(icu) + " cannot hold: " + utf8);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

bool ascii(const std::string& s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

std::string base64(const std::string& bytes, std::size_t line = 76) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out, cur;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    cur += a[(v >> 18) & 63];
    cur += a[(v >> 12) & 63];
    cur += i + 1 < bytes.size() ? a[(v >> 6) & 63] : '=';
    cur += i + 2 < bytes.size() ? a[v & 63] : '=';
    if (line && cur.size() >= line) {
      out += cur + "\r\n";
      cur.clear();
    }
  }
  if (!cur.empty()) out += cur + (line ? "\r\n" : "");
  return out;
}

std::string hex(unsigned char c) {
  char b[4];
  std::snprintf(b, sizeof b, "=%02X", c);
  return b;
}

// Line breaks of the text stay hard breaks; long lines get soft ones.
std::string quoted_printable(const std::string& bytes) {
  std::string out, line;
  auto put = [&](const std::string& piece) {
    if (line.size() + piece.size() > 75) {
      out += line + "=\r\n";
      line.clear();
    }
    line += piece;
  };
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
      if (!line.empty() && (line.back() == ' ' || line.back() == '\t')) {
        unsigned char last = static_cast<unsigned char>(line.back());
        line.pop_back();
        line += hex(last);
      }
      out += line + "\r\n";
      line.clear();
      ++i;
    } else if ((c >= 33 && c <= 126 && c != '=') || c == ' ') {
      put(std::string(1, static_cast<char>(c)));
    } else {
      put(hex(c));
    }
  }
  if (!line.empty()) out += line;
  return out + "\r\n";
}

std::string transfer(const std::string& bytes, Cte cte) {
  switch (cte) {
    case Cte::Qp: return quoted_printable(bytes);
    case Cte::Base64: return base64(bytes);
    default: return bytes + "\r\n";
  }
}

// Two encoded words, each of one half of the text and each converted alone,
// so that a stateful charset's words each return to ASCII.
std::string encoded_words(const std::string& utf8, const Charset& cs, bool q) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(utf8);
  // GMime joins the text of adjacent B words before decoding, so a padded
  // first word loses the second: split where the first needs no padding.
  int32_t mid = u.length() / 2;
  bool found = q;
  for (int32_t k = 0; !q && k < u.length(); ++k) {
    int32_t at = (mid + k) % u.length();
    if (at == 0 || U16_IS_TRAIL(u.charAt(at))) continue;
    std::string first;
    u.tempSubString(0, at).toUTF8String(first);
    if (encode(first, cs.icu).size() % 3 == 0) {
      mid = at;
      found = true;
      break;
    }
  }
  if (!found) mid = u.length();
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
      for (unsigned char c : bytes) {
        if (c == ' ') word += '_';
        else if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) word += static_cast<char>(c);
        else word += hex(c);
      }
    } else {
      word += base64(bytes, 0);
    }
    word += "?=";
    if (!out.empty()) out += "\r\n ";
    out += word;
  }
  return out;
}

struct Leaf {
  std::string type;  // "text/plain"
  std::string text;  // UTF-8
};

std::string text_part(const Leaf& leaf, const Charset& cs, Cte cte) {
  std::string body = encode(leaf.text + "\r\nSecond line: " + leaf.text, cs.icu);
  std::string h = "Content-Type: " + leaf.type + "; charset=\"" + cs.label + "\"\r\nContent-Transfer-Encoding: " +
                  cte_name(cte) + "\r\n";
  return h + "\r\n" + transfer(body, cte);
}

std::string html_of(const std::string& text) { return "<html><body><p>" + text + "</p></body></html>"; }

std::string attachment(const std::string& type, const std::string& name, bool inline_id) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) bytes += static_cast<char>((i * 37 + 11) & 0xFF);
  std::string h = "Content-Type: " + type + "; name=\"" + name + "\"\r\nContent-Transfer-Encoding: base64\r\n";
  h += inline_id ? "Content-Disposition: inline; filename=\"" + name + "\"\r\nContent-ID: <logo@example.org>\r\n"
                 : "Content-Disposition: attachment; filename=\"" + name + "\"\r\n";
  return h + "\r\n" + base64(bytes);
}

std::string multipart(const std::string& subtype, const std::string& boundary, const std::vector<std::string>& parts) {
  std::string out = "Content-Type: multipart/" + subtype + "; boundary=\"" + boundary + "\"\r\n\r\n";
  out += "This is a multi-part message in MIME format.\r\n";
  for (const std::string& p : parts) out += "\r\n--" + boundary + "\r\n" + p;
  return out + "\r\n--" + boundary + "--\r\n";
}

std::string top_headers(int n, const Charset& cs, Cte cte) {
  // UTF-16 words are legal but rare; its messages carry UTF-8 headers.
  const Charset& hc = std::string(cs.label) == "utf-16" ? kCharsets[0] : cs;
  bool q = cte == Cte::Qp;
  char id[64];
  std::snprintf(id, sizeof id, "<matrix-%04d@example.org>", n);
  return "From: " + encoded_words(hc.from_name, hc, q) + " <sender@example.org>\r\nTo: reader@example.net\r\nSubject: " +
         encoded_words(hc.subject, hc, q) + "\r\nDate: Tue, 01 Dec 2026 10:00:00 +0000\r\nMessage-ID: " + id +
         "\r\nMIME-Version: 1.0\r\n";
}

std::string body_of(const std::string& shape, int n, const Charset& cs, Cte cte) {
  Leaf plain{"text/plain", cs.text};
  Leaf html{"text/html", html_of(cs.text)};
  std::string b = "=_" + shape + "_" + std::to_string(n);
  if (shape == "single") return text_part(plain, cs, cte);
  if (shape == "alternative")
    return multipart("alternative", b, {text_part(plain, cs, cte), text_part(html, cs, cte)});
  if (shape == "mixed")
    return multipart("mixed", b,
                     {text_part(plain, cs, cte), attachment("application/pdf", "invoice.pdf", false),
                      attachment("image/png", "chart.png", false)});
  if (shape == "nested") {
    std::string related = multipart("related", b + "_rel", {text_part(html, cs, cte), attachment("image/png", "logo.png", true)});
    std::string alt = multipart("alternative", b + "_alt", {text_part(plain, cs, cte), related});
    return multipart("mixed", b, {alt, attachment("application/pdf", "report.pdf", false)});
  }
  // message/rfc822: the attached message's text is no part of this message's own body.
  const Charset& hc = std::string(cs.label) == "utf-16" ? kCharsets[0] : cs;
  std::string inner = "From: " + encoded_words(hc.from_name, hc, false) +
                      " <other@example.com>\r\nSubject: " + encoded_words(hc.subject, hc, false) +
                      "\r\nMIME-Version: 1.0\r\n" + text_part(Leaf{"text/plain", cs.attached}, cs, cte);
  return multipart("mixed", b,
                   {text_part(plain, cs, cte),
                    "Content-Type: message/rfc822\r\nContent-Disposition: attachment; filename=\"forwarded.eml\"\r\n\r\n" + inner});
}

}  // namespace

std::vector<Case> generate() {
  std::vector<Case> out;
  int n = 0;
  for (const char* shape : {"single", "alternative", "mixed", "nested", "rfc822"})
    for (Cte cte : {Cte::SevenBit, Cte::EightBit, Cte::Qp, Cte::Base64})
      for (const Charset& cs : kCharsets) {
        bool seven = ascii(encode(cs.text, cs.icu));
        std::string label = cs.label;
        if (label == "utf-16" && cte != Cte::Base64) continue;
        if (cte == Cte::SevenBit && !seven) continue;
        if (cte == Cte::EightBit && seven) continue;
        ++n;
        out.push_back({std::string(shape) + "-" + (cte == Cte::Qp ? "qp" : cte_name(cte)) + "-" + label,
                       top_headers(n, cs, cte) + body_of(shape, n, cs, cte)});
      }
  return out;
}

namespace {

void collect(GMimeObject* obj, Reference& ref, int depth) {
  if (!obj || depth > 16) return;
  if (GMIME_IS_MULTIPART(obj)) {
    GMimeMultipart* mp = GMIME_MULTIPART(obj);
    for (int i = 0; i < g_mime_multipart_get_count(mp); ++i) collect(g_mime_multipart_get_part(mp, i), ref, depth + 1);
    return;
  }
  if (!GMIME_IS_TEXT_PART(obj)) return;  // attached messages and other leaves
  const char* disposition = g_mime_object_get_disposition(obj);
  if (disposition && g_ascii_strcasecmp(disposition, "attachment") == 0) return;
  GMimeContentType* ct = g_mime_object_get_content_type(obj);
  bool is_plain = g_mime_content_type_is_type(ct, "text", "plain");
  bool is_html = g_mime_content_type_is_type(ct, "text", "html");
  if (!is_plain && !is_html) return;
  char* t = g_mime_text_part_get_text(GMIME_TEXT_PART(obj));
  std::string text = t ? t : "";
  g_free(t);
  if (text.find("\xEF\xBF\xBD") != std::string::npos) ref.clean = false;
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
    InternetAddressList* from = g_mime_message_get_from(message);
    if (from && internet_address_list_length(from) > 0) {
      InternetAddress* a = internet_address_list_get_address(from, 0);
      const char* name = internet_address_get_name(a);
      const char* addr = INTERNET_ADDRESS_IS_MAILBOX(a) ? internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a)) : "";
      ref.from = name && *name ? std::string(name) + " <" + addr + ">" : std::string(addr);
    }
    if (ref.subject.find("\xEF\xBF\xBD") != std::string::npos || ref.from.find("\xEF\xBF\xBD") != std::string::npos)
      ref.clean = false;
    collect(g_mime_message_get_mime_part(message), ref, 0);
    g_object_unref(message);
  } else {
    ref.clean = false;
  }
  g_object_unref(parser);
  g_object_unref(stream);
  return ref;
}

std::string normalise(const std::string& text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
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
