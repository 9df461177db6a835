// The choice of one web unsubscribe link among a message's candidates. The
// language model only advises: whatever it answers, the chosen URL is one of
// the candidates byte for byte, and the first web link is the fallback.
#pragma once
#include "model/model_client.h"

#include <asio/awaitable.hpp>

#include <expected>
#include <string>
#include <vector>

namespace unsubscribe {

struct ChosenLink {
  std::string url;
  std::string reason;
};

inline constexpr const char* kNoUsableLinks = "No usable unsubscribe links found";
inline constexpr const char* kFallbackReason = "Fell back to the first unsubscribe link.";

// The prompt the model is asked with, for candidates already reduced to web links.
std::string unsubscribe_link_prompt(const std::string& from, const std::string& subject,
                                    const std::vector<std::string>& web_links);

// Reads the model's reply against the web candidates (never empty). Returns
// the chosen link and the log stage that names how it was reached.
struct LinkVerdict {
  ChosenLink link;
  std::string stage;  // "select_link_ok", "select_link_off_list_fallback" or "select_link_parse_error"
};
LinkVerdict read_unsubscribe_link_answer(const std::string& reply, const std::vector<std::string>& web_links);

// Its only error is kNoUsableLinks.
asio::awaitable<std::expected<ChosenLink, std::string>> select_unsubscribe_link(std::string from, std::string subject,
                                                                                std::vector<std::string> links,
                                                                                model::ModelConfigInput config);

}  // namespace unsubscribe
