// Registration of every command's body, in the table's order. A name the
// table does not hold answers "command <name> not found".
#pragma once
#include "account_list/records.h"
#include "app/dispatcher.h"

#include <vector>

namespace shell {
class Shell;
}

namespace app {

void register_commands(Dispatcher& d, shell::Shell& shell);
void register_account_commands(Dispatcher& d);

// Dropped message files and the Apple Mail selection.
void register_files_commands(Dispatcher& d);

// Unread sweep, Sent lookup, the domain block list and the subscription scan.
void register_sweep_commands(Dispatcher& d);
void register_watchers_commands(Dispatcher& d);
// apply_mail_action.
void register_action_commands(Dispatcher& d);
// send_auto_reply.
void register_reply_commands(Dispatcher& d);

// The 27 briefing commands (schedules, tray status, bodies, records,
// checkpoints); also hands account removal the records' clean-up.
void register_briefing_commands(Dispatcher& d);

// The contact store, queue and sync commands; also hands account removal
// the contact list's clean-up.
void register_contact_commands(Dispatcher& d);
// The action log: record, query, lifetime summary, aliases, clear.
void register_analytics_commands(Dispatcher& d);
// Hands save_accounts the action log's alias recording (start-up).
void install_account_alias_recorder();

// The model configuration check, the OpenAI model list, set_tray_model_status.
void register_model_commands(Dispatcher& d);
// get_available_update, open_update_download_page, install_update.
void register_updater_commands(Dispatcher& d, shell::Shell& shell);
// The tray's "upgrade_app": the download page without an AppImage, else the
// window and an install in the background.
void request_update_install(const spine::AppHandle& app);

// submit_feedback.
void register_feedback_commands(Dispatcher& d);

// auto_unsubscribe, unsubscribe_subscription and the two cancel commands.
void register_unsubscribe_commands(Dispatcher& d);

// inbox_cleaner_saved_scan.
void register_inbox_cleaner_commands(Dispatcher& d);
// page_store: the interface's per-message stores.
void register_page_store_commands(Dispatcher& d);
// Keeps the bodies of an inbox fetch for the next save of the scan, on the
// saved scan's lane (the fetch's answer does not wait for it); a fetch that
// continues a scan adds them to the bodies of the fetch before.
void keep_scan_bodies(const spine::AppHandle& h, std::vector<accounts::InboxMessage> fetched, bool continues = false);

// Commands the end-to-end tests drive; registered only in test builds when
// automation is switched on.
void register_test_commands(Dispatcher& d, shell::Shell& shell);

}  // namespace app
