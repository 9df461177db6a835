/*
 * Builds raw mail messages from a seeded random generator, for benchmarks that need the same input
 * each time. The public functions create one Gen and pass it through a builder for each kind of
 * message. A builder joins common_headers, which ends without the blank line, with its own content
 * headers and bodies encoded as base64 or quoted-printable. The builders share the generator's
 * state, so an extra draw anywhere changes the messages after it. Messages with attachments are
 * also measured after they are built.
 */
#include "corpus.h"

#include <algorithm>
#include <cctype>
#include <random>
#include <string_view>

namespace {

// The words must start with a lower-case ASCII letter, because sentence makes the capital by
// arithmetic.
const char* const kWords[] = {"meeting", "project", "update", "weekly", "notes", "offer", "account", "travel",
                              "schedule", "design", "review", "invoice", "garden", "coffee", "release", "team",
                              "friday", "budget", "photos", "concert", "recipe", "library", "morning", "summary"};
// The mix of ASCII and other names makes address take both of its paths, the quoted name and the
// encoded word.
const char* const kNames[] = {"Anna Berg", "Jürgen Müller", "Zoë Martin", "李雷", "Olga Петрова", "Sam Lee",
                              "Françoise Dupont", "Kenji 山田"};
const char* const kDomains[] = {"example.com", "example.org", "mail.example.net", "news.example.de",
                                "shop.example.fr", "example.co.uk"};

class Gen {
 public:
  explicit Gen(unsigned seed) : rng_(seed) {}
  // Returns 0 to n - 1. n must be at least 1, as n - 1 wraps round at 0.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  // Taking the array by reference lets the compiler deduce its length, so a list can grow without
  // a count to update.
  template <std::size_t N>
  const char* any(const char* const (&list)[N]) {
    return list[pick(N)];
  }
  std::string sentence(std::size_t words) {
    std::string s;
    for (std::size_t i = 0; i < words; ++i) {
      if (i) s += ' ';
      s += any(kWords);
    }
    // Needs at least one word. Subtracting 32 turns an ASCII lower-case letter into its capital: m
    // is 109, M is 77.
    s[0] = static_cast<char>(s[0] - 32);
    return s + ".";
  }
  std::string paragraph(std::size_t sentences) {
    std::string p;
    // Each sentence has 6 to 15 words and is followed by a space, the last one too.
    for (std::size_t i = 0; i < sentences; ++i) p += sentence(6 + pick(10)) + " ";
    return p;
  }
  std::string bytes(std::size_t n) {
    std::string b(n, '\0');
    for (char& c : b) c = static_cast<char>(pick(256));
    return b;
  }

 private:
  std::mt19937 rng_;
};

// Packs three bytes into 24 bits and writes them as four 6-bit digits, with = in place of digits
// that have no input byte. The two bytes of Hi give 0x486900, so the digits 18, 6 and 36, written
// SGk=.
std::string base64(std::string_view in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t line = 0;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    out += i + 1 < in.size() ? t[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? t[v & 63] : '=';
    // A line is full after 19 groups of four, which is 57 input bytes.
    if ((line += 4) >= 76) {
      out += "\r\n";
      line = 0;
    }
  }
  return out + "\r\n";
}

// Expects lines that end in a bare LF and writes them with CRLF. Other bytes outside the printable
// range, and = itself, become = and two hex digits: ü, the bytes C3 BC, becomes =C3=BC.
std::string quoted_printable(std::string_view in) {
  std::string out;
  std::size_t col = 0;
  for (unsigned char c : in) {
    std::string piece;
    if (c == '\n') {
      out += "\r\n";
      col = 0;
      continue;
    }
    if ((c >= 33 && c <= 126 && c != '=') || c == ' ') {
      piece = static_cast<char>(c);
    } else {
      static const char* hex = "0123456789ABCDEF";
      piece = {'=', hex[c >> 4], hex[c & 15]};
    }
    // The soft break comes before the piece, so an escape is never split, and its = brings a line
    // to 76 characters at most. At column 74 an escape would reach 77, so it moves to the next
    // line.
    if (col + piece.size() > 75) {
      out += "=\r\n";
      col = 0;
    }
    out += piece;
    col += piece.size();
  }
  return out + "\r\n";
}

// With b set the text is written in base64, otherwise in the Q form, where a space becomes an
// underscore and only ASCII letters and digits stay as they are: Zoë becomes Zo=C3=AB.
std::string encoded_word(std::string_view text, bool b) {
  if (b) {
    std::string enc = base64(text);
    // base64 ends its result with CRLF; those two characters are cut off before the closing mark.
    enc.resize(enc.size() - 2);
    return "=?UTF-8?B?" + enc + "?=";
  }
  std::string q = "=?utf-8?Q?";
  for (unsigned char c : text) {
    static const char* hex = "0123456789ABCDEF";
    if (c == ' ')
      q += '_';
    else if (c < 128 && std::isalnum(c))
      q += static_cast<char>(c);
    else
      q += {'=', hex[c >> 4], hex[c & 15]};
  }
  return q + "?=";
}

std::string address(Gen& g, const std::string& local) {
  std::string name = g.any(kNames);
  // In UTF-8, every byte of a non-ASCII character has its top bit set, so testing single bytes is
  // enough.
  bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string shown = ascii ? "\"" + name + "\"" : encoded_word(name, g.pick(2) == 0);
  return shown + " <" + local + "@" + g.any(kDomains) + ">";
}

// Returns the header lines up to MIME-Version; the caller must add the content headers and the
// blank line. n goes into the ids, so messages of one corpus differ in them.
std::string common_headers(Gen& g, std::size_t n, const std::string& from_local, bool list) {
  std::string domain = g.any(kDomains);
  std::string h;
  h += "Return-Path: <" + std::string(list ? "bounce-" : "") + from_local + "@" + domain + ">\r\n";
  h += "Received: from mx" + std::to_string(g.pick(90)) + "." + domain + " (mx." + domain +
       " [192.0.2." + std::to_string(g.pick(250)) + "])\r\n\tby mx.example.org with ESMTPS id " +
       std::to_string(100000 + n) + "\r\n\tfor <me@example.org>; Tue, 03 Jun 2025 14:02:11 +0000\r\n";
  h += "Authentication-Results: mx01.mail.icloud.com; dkim=pass (2048-bit key)\r\n header.d=" + domain +
       " header.i=@" + domain + " header.b=Ab" + std::to_string(n) + ";\r\n spf=pass smtp.mailfrom=" + from_local +
       "@" + domain + "; dmarc=pass header.from=" + domain + "\r\n";
  // 32 bytes encode to exactly 44 characters and 96 bytes to 128, of which the first line of 76 is
  // kept; the cuts also keep base64's line ends out of the header.
  h += "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=" + domain +
       "; s=s1;\r\n\th=from:to:subject:date:message-id; bh=" + base64(g.bytes(32)).substr(0, 44) +
       ";\r\n\tb=" + base64(g.bytes(96)).substr(0, 76) + "\r\n";
  h += "From: " + address(g, from_local) + "\r\n";
  h += "To: " + address(g, "me") + "\r\n";
  if (g.pick(3) == 0) h += "Cc: " + address(g, "friend") + ", " + address(g, "colleague") + "\r\n";
  std::string subject = g.sentence(3 + g.pick(6));
  // One subject in three gets a dash and a name appended and is sent as an encoded word, since the
  // dash is not ASCII.
  h += "Subject: " + (g.pick(3) == 0 ? encoded_word(subject + " – " + g.any(kNames), g.pick(2) == 0) : subject) +
       "\r\n";
  h += "Date: Tue, 03 Jun 2025 14:02:10 +0000\r\n";
  h += "Message-ID: <" + std::to_string(n) + "." + std::to_string(g.pick(1000000)) + "@" + domain + ">\r\n";
  if (list) {
    h += "List-Id: " + std::string(g.any(kWords)) + " <" + std::string(g.any(kWords)) + ".list." + domain + ">\r\n";
    h += "List-Unsubscribe: <mailto:unsubscribe@" + domain + "?subject=unsub>,\r\n <https://" + domain +
         "/unsubscribe?u=" + std::to_string(n) + "&id=3f9>\r\n";
    // About half of the list messages offer one-click unsubscribing, so a parser meets both cases.
    if (g.pick(2)) h += "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n";
    h += "Precedence: bulk\r\nFeedback-ID: " + std::to_string(n) + ":campaign:esp\r\nX-Mailer: Mailchimp Mailer\r\n";
  }
  h += "MIME-Version: 1.0\r\n";
  return h;
}

std::string html_body(Gen& g, std::size_t n, bool with_unsubscribe) {
  std::string html = "<!DOCTYPE html><html><head><style>p{margin:0 0 1em} .f{font-size:11px}</style></head><body>";
  // The number of paragraphs, 3 to 14, is drawn once in the loop's initialiser; drawing it in the
  // condition would change the limit on each turn.
  for (std::size_t i = 0, paras = 3 + g.pick(12); i < paras; ++i) {
    html += "<p>" + g.paragraph(2 + g.pick(4)) + "</p>\n";
    if (g.pick(3) == 0)
      html += "<p><a href=\"https://www.example.com/article/" + std::to_string(n * 10 + i) +
              "?utm_source=newsletter&amp;utm_medium=email\" style=\"color:#0645ad\">Read more</a></p>\n";
  }
  if (with_unsubscribe)
    html += "<p class=\"f\">You receive this mail because you subscribed. <a href=\"https://links.example.com/u/" +
            std::to_string(n) + "?e=me%40example.org\">Unsubscribe</a> or <a href=\"https://links.example.com/p/" +
            std::to_string(n) + "\">manage preferences</a>.</p>";
  return html + "</body></html>\n";
}

std::string personal(Gen& g, std::size_t n) {
  std::string body = "Hi,\n\n" + g.paragraph(3 + g.pick(8)) + "\n\n" + g.paragraph(2 + g.pick(5)) +
                     "\nGrüße,\n" + g.any(kNames) + "\n";
  return common_headers(g, n, "friend", false) +
         "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
         quoted_printable(body);
}

// Sends a plain text and an HTML part as alternatives. Each part begins after two dashes and the
// boundary; the two dashes after the last one close the message.
std::string newsletter(Gen& g, std::size_t n) {
  std::string text = g.paragraph(6 + g.pick(10)) + "\n\nTo stop receiving these emails, unsubscribe: https://links.example.com/u/" +
                     std::to_string(n) + "\n";
  return common_headers(g, n, "news", true) +
         "Content-Type: multipart/alternative; boundary=\"b1_" + std::to_string(n) +
         "\"\r\n\r\nThis is a multi-part message in MIME format.\r\n\r\n--b1_" + std::to_string(n) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
         quoted_printable(text) + "\r\n--b1_" + std::to_string(n) +
         "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         base64(html_body(g, n, true)) + "\r\n--b1_" + std::to_string(n) + "--\r\n";
}

std::string promotion(Gen& g, std::size_t n) {
  return common_headers(g, n, "deals", true) +
         "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
         quoted_printable(html_body(g, n, true));
}

// An attachment_size of 0 means a drawn size of 20,000 to 199,999 bytes. Delimiters directly after
// a base64 body need no line break of their own, because base64 ends with one.
std::string with_attachment(Gen& g, std::size_t n, std::size_t attachment_size = 0) {
  std::string b = "mix_" + std::to_string(n);
  return common_headers(g, n, "colleague", false) + "Content-Type: multipart/mixed; boundary=\"" + b +
         "\"\r\n\r\n--" + b + "\r\nContent-Type: multipart/alternative; boundary=\"alt_" + b + "\"\r\n\r\n--alt_" + b +
         "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + g.paragraph(4) + "\r\n\r\n--alt_" + b +
         "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         base64(html_body(g, n, false)) + "--alt_" + b + "--\r\n\r\n--" + b +
         "\r\nContent-Type: application/pdf; name=\"report.pdf\"\r\nContent-Disposition: attachment; "
         "filename=\"report.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         base64(g.bytes(attachment_size ? attachment_size : 20000 + g.pick(180000))) + "--" + b + "--\r\n";
}

// The bytes of the encoded attachment body: from the blank line after the
// attachment's headers to the closing delimiter.
std::size_t attachment_bytes(const std::string& raw) {
  std::size_t part = raw.find("Content-Type: application/pdf");
  if (part == std::string::npos) return 0;
  std::size_t start = raw.find("\r\n\r\n", part);
  // The last match is the closing delimiter, and the base64 alphabet has no dash that could
  // imitate it. The count includes line ends: 5,000,000 bytes become 6,666,668 characters and
  // 87,720 line ends, 6,842,108 bytes in all.
  std::size_t end = raw.rfind("--mix_");
  return start == std::string::npos || end < start ? 0 : end - (start + 4);
}

}  // namespace

std::vector<CorpusMessage> make_corpus_messages(std::size_t count, unsigned seed) {
  Gen g(seed);
  std::vector<CorpusMessage> corpus;
  corpus.reserve(count);
  for (std::size_t n = 0; n < count; ++n) {
    // Every ten messages hold three personal ones, three newsletters, two promotions and two with
    // attachments.
    switch (n % 10) {
      case 0: case 1: case 2: corpus.push_back({personal(g, n)}); break;
      case 3: case 4: case 5: corpus.push_back({newsletter(g, n)}); break;
      case 6: case 7: corpus.push_back({promotion(g, n)}); break;
      default: {
        std::string raw = with_attachment(g, n);
        // Must be measured before the next line moves raw away.
        std::size_t attached = attachment_bytes(raw);
        corpus.push_back({std::move(raw), true, attached});
        break;
      }
    }
  }
  return corpus;
}

std::vector<CorpusMessage> make_large_messages(std::size_t count, unsigned seed) {
  Gen g(seed);
  std::vector<CorpusMessage> corpus;
  for (std::size_t n = 0; n < count; ++n) {
    // Attachments have 5,000,000 to 5,199,999 bytes before encoding.
    std::string raw = with_attachment(g, n, 5'000'000 + g.pick(200'000));
    std::size_t attached = attachment_bytes(raw);
    corpus.push_back({std::move(raw), true, attached});
  }
  return corpus;
}

std::vector<std::string> make_corpus(std::size_t count, unsigned seed) {
  std::vector<std::string> raw;
  for (CorpusMessage& m : make_corpus_messages(count, seed)) raw.push_back(std::move(m.raw));
  return raw;
}
