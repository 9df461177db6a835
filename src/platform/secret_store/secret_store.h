// Client of the freedesktop Secret Service: one entry per service and user
// name, read, written and deleted. Every call blocks (a keyring may show an
// unlock prompt), so callers keep it off the GUI thread.
#pragma once
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace secret_store {

struct Error {
  bool no_entry = false;  // the entry does not exist; every other failure is false
  std::string message;
};

class Entry {
 public:
  // Connects to the Secret Service; fails when none answers on the session bus.
  static std::expected<Entry, std::string> open(std::string service, std::string user);

  std::expected<std::string, Error> get_password() const;
  std::expected<void, Error> set_password(std::string_view secret) const;
  // A missing entry is an Error with no_entry set.
  std::expected<void, Error> delete_credential() const;

  const std::string& service() const { return service_; }
  const std::string& user() const { return user_; }

 private:
  Entry(std::shared_ptr<void> connection, std::string service, std::string user)
      : connection_(std::move(connection)), service_(std::move(service)), user_(std::move(user)) {}

  std::shared_ptr<void> connection_;  // SecretService*
  std::string service_;
  std::string user_;
};

// Forgets the cached connection, so the next open connects anew (after the
// service on the bus was restarted).
void disconnect();

}  // namespace secret_store
