// submit_feedback: the submission record and its idempotency key are read
// like every argument; any later failure answers the FeedbackApiError record.
// feedback_configured lets the form say before anything is written that this
// build names no usable feedback service.
#include "app/commands.h"
#include "feedback/feedback.h"

namespace app {

namespace {

asio::awaitable<CommandResult> submit_feedback(spine::AppHandle, json a) {
  constexpr const char* command = "submit_feedback";
  auto record = args::object(a, "submission", command);
  if (!record) co_return std::unexpected(record.error());
  auto submission = feedback::submission_from_json(*record);
  if (!submission) co_return std::unexpected(args::invalid_value(command, "submission", submission.error()));
  auto key = args::text(a, "idempotencyKey", command);
  if (!key) co_return std::unexpected(key.error());
  auto sent = co_await feedback::submit_feedback(std::move(*submission), std::move(*key));
  if (!sent) co_return std::unexpected(OrderedJson(sent.error()));
  co_return OrderedJson(*sent);
}

}  // namespace

void register_feedback_commands(Dispatcher& d) {
  d.register_task("submit_feedback", submit_feedback);
  d.register_sync("feedback_configured", [](const spine::AppHandle&, const json&) -> CommandResult {
    return json(feedback::validated_feedback_api_url().has_value());
  });
}

}  // namespace app
