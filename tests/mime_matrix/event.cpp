/*
 * Splits one raw message into the two sections of a fetch, parses them and returns the new-mail
 * event, or JSON null when parsing gives nothing.
 */
#include "mime_matrix/event.h"

#include "imap/fetch.h"

namespace mime_matrix {

accounts::Json core_event(const std::string& raw, std::uint32_t uid) {
  // Where the server ends the header section: the first empty line.
  std::size_t crlf = raw.find("\r\n\r\n"), lf = raw.find("\n\n");
  // npos is the largest value, so a lone LF match wins; with neither, all is header.
  std::size_t cut = lf < crlf ? lf + 2 : crlf == std::string::npos ? raw.size() : crlf + 4;
  imap_client::Fetch fetch;
  fetch.seq = uid;
  fetch.uid = uid;
  fetch.flags = std::vector<std::string>{};
  fetch.sections.push_back({"BODY[HEADER]", std::nullopt, raw.substr(0, cut)});
  fetch.sections.push_back({"BODY[TEXT]", std::nullopt, raw.substr(cut)});
  auto m = imap::parse_message("matrix", fetch);
  if (!m) return nullptr;
  return imap::to_new_mail_event(*m, std::nullopt);
}

}  // namespace mime_matrix
