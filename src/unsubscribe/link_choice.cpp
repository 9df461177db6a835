/*
 * Narrows an email's links to http and https ones, asks the language model to pick one by index,
 * and maps the reply back onto that list. select_unsubscribe_link drives the steps: filter,
 * prompt, model call, then read_unsubscribe_link_answer, whose stage name also decides which log
 * lines are written. The prompt and the reader must get the same filtered vector, since the index
 * in the reply is a position in it.
 */
#include "unsubscribe/link_choice.h"

#include "spine/log.h"
#include "unsubscribe/url_policy.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace unsubscribe {

namespace {

void log(const std::string& line) { spine::write_log_line("[tandrel:unsubscribe] stage=" + line); }

}  // namespace

std::string unsubscribe_link_prompt(const std::string& from, const std::string& subject,
                                    const std::vector<std::string>& web_links) {
  std::string list;
  // The line break comes before each entry but the first, so two links a and b give "- [0] a" and
  // "- [1] b" with no trailing newline.
  for (std::size_t i = 0; i < web_links.size(); ++i) list += fmt::format("{}- [{}] {}", i ? "\n" : "", i, web_links[i]);
  return "Choose the best unsubscribe URL from this email. Each candidate is prefixed with an index like [0], [1]. "
         "Respond with JSON only in the format {\"selected_index\":0,\"reason\":\"...\"} or "
         "{\"selected_index\":null,\"reason\":\"...\"} if none are suitable. Return only the index number, never the "
         "URL itself.\nPrefer one-click https links and list-unsubscribe URLs. Ignore mailto links.\n\nFrom: " +
         from + "\nSubject: " + subject + "\nCandidates:\n" + list;
}

LinkVerdict read_unsubscribe_link_answer(const std::string& reply, const std::vector<std::string>& web_links) {
  auto first = reply.find('{');
  auto last = reply.rfind('}');
  nlohmann::json answer;
  // Cutting from the first brace to the last drops any prose or code fence around the object. With
  // exceptions off, malformed JSON comes back as a discarded value instead of throwing.
  if (first != std::string::npos && last != std::string::npos && last > first)
    answer = nlohmann::json::parse(reply.substr(first, last - first + 1), nullptr, false);
  // Without a brace pair the parse is skipped and answer stays null, which does not count as
  // discarded, so the brace conditions are tested again here.
  if (first == std::string::npos || last == std::string::npos || last < first || answer.is_discarded())
    return {{web_links.front(), kFallbackReason}, "select_link_parse_error"};
  std::string reason = "Selected unsubscribe URL";
  if (answer.is_object() && answer.contains("reason") && answer["reason"].is_string())
    reason = answer["reason"].get<std::string>();
  if (answer.is_object()) {
    // Integers only: 1.0, -1 and "0" do not choose.
    auto index = answer.find("selected_index");
    if (index != answer.end() && index->is_number_integer()) {
      bool negative = index->is_number_unsigned() ? false : index->get<std::int64_t>() < 0;
      // With three links, index 2 is taken, while 3 falls through to the selected_url test and
      // then to the first link.
      if (!negative && index->get<std::uint64_t>() < web_links.size())
        return {{web_links[index->get<std::size_t>()], reason}, "select_link_ok"};
    }
    // The prompt asks for an index only, but a reply that names a URL still counts if it equals a
    // candidate exactly.
    auto url = answer.find("selected_url");
    if (url != answer.end() && url->is_string())
      for (const auto& candidate : web_links)
        if (candidate == url->get_ref<const std::string&>()) return {{candidate, reason}, "select_link_ok"};
  }
  // A null index lands here too: the first link is returned together with the model's own reason.
  return {{web_links.front(), reason}, "select_link_off_list_fallback"};
}

asio::awaitable<std::expected<ChosenLink, std::string>> select_unsubscribe_link(std::string from, std::string subject,
                                                                                std::vector<std::string> links,
                                                                                model::ModelConfigInput config) {
  std::vector<std::string> web;
  for (auto& link : links)
    if (link.starts_with("http://") || link.starts_with("https://")) web.push_back(link);
  log(fmt::format("select_link_start total={} http_count={}", links.size(), web.size()));
  if (web.empty()) {
    log("select_link_no_http");
    co_return std::unexpected(std::string(kNoUsableLinks));
  }
  auto prompt = unsubscribe_link_prompt(from, subject, web);
  auto reply = co_await model::call_model(std::move(config), std::move(prompt));
  // A failed call is logged but not passed up as an error; the caller can tell it only by the
  // fallback reason.
  if (!reply) {
    log(fmt::format("select_link_model_error err={}", reply.error()));
    log(fmt::format("select_link_fallback reason=model_error url={}", url_for_log(web.front())));
    co_return ChosenLink{web.front(), kFallbackReason};
  }
  auto verdict = read_unsubscribe_link_answer(*reply, web);
  if (verdict.stage == "select_link_parse_error") {
    // The reply may quote a candidate, token and all.
    log(fmt::format("select_link_parse_error raw_chars={} raw={}", reply->size(), fingerprint_for_log(*reply)));
    log(fmt::format("select_link_fallback reason=parse_error url={}", url_for_log(web.front())));
  } else {
    log(fmt::format("{} url={}", verdict.stage, url_for_log(verdict.link.url)));
  }
  co_return verdict.link;
}

}  // namespace unsubscribe
