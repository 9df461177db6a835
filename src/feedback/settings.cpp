/*
 * Hands out and replaces one process-wide settings object under a single mutex, so a reader gets
 * its own copy and never a half-written one.
 */
#include "feedback/feedback.h"

#include <mutex>

namespace feedback {

namespace {

std::mutex settings_mutex;

FeedbackSettings& current() {
  static FeedbackSettings s{TANDREL_FEEDBACK_URL};
  return s;
}

}  // namespace

FeedbackSettings feedback_settings() {
  std::lock_guard lock(settings_mutex);
  return current();
}

void set_feedback_settings(FeedbackSettings settings) {
  std::lock_guard lock(settings_mutex);
  current() = std::move(settings);
}

}  // namespace feedback
