/*
 * Stores, looks up and deletes passwords through libsecret's blocking calls. Entry::open() obtains
 * the service connection, and the other methods use it with a fresh attribute table built from the
 * entry's service and user name. Failures come back as text, with a missing entry marked apart
 * from a failing service.
 */
#include "platform/secret_store/secret_store.h"

#include <libsecret/secret.h>

namespace secret_store {

namespace {

// Entries are found by service and user name whatever schema wrote them.
const SecretSchema kSchema = {
    "org.freedesktop.Secret.Generic",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The table borrows the strings' character data and frees none of it, so both strings must outlive
// this object. Entry's methods pass their own members, which do.
struct Attributes {
  GHashTable* table;
  Attributes(const std::string& service, const std::string& user)
      : table(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(table, const_cast<char*>("username"), const_cast<char*>(user.c_str()));
  }
  ~Attributes() { g_hash_table_unref(table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
};

// Takes ownership of the error and frees it after copying the text; the caller must not use it
// again. The fallback covers a null error or one without a message.
std::string take_message(GError* error, std::string_view fallback) {
  if (!error) return std::string(fallback);
  std::string message = error->message ? error->message : std::string(fallback);
  g_error_free(error);
  return message;
}

// Undoes the type erasure of open(), which lets the header do without libsecret. The pointer is
// borrowed.
SecretService* service_of(const std::shared_ptr<void>& connection) {
  return static_cast<SecretService*>(connection.get());
}

constexpr std::string_view kNoEntry = "No matching entry found in secure storage";

}  // namespace

std::expected<Entry, std::string> Entry::open(std::string service, std::string user) {
  GError* error = nullptr;
  SecretService* connection = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (!connection) return std::unexpected(take_message(error, "the Secret Service is not available"));
  // The deleter gives back the reference from secret_service_get_sync, so copies of an Entry share
  // one reference and the last one drops it.
  return Entry(std::shared_ptr<void>(connection, [](void* p) { g_object_unref(p); }), std::move(service),
               std::move(user));
}

std::expected<std::string, Error> Entry::get_password() const {
  Attributes attrs(service_, user_);
  GError* error = nullptr;
  SecretValue* value = secret_service_lookup_sync(service_of(connection_), &kSchema, attrs.table, nullptr, &error);
  // The error is tested first because a null value alone is ambiguous: with an error the lookup
  // failed, without one nothing matched.
  if (error) return std::unexpected(Error{false, take_message(error, "lookup failed")});
  if (!value) return std::unexpected(Error{true, std::string(kNoEntry)});
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  // Copied by length, so a secret may contain zero bytes; it must happen before the unref, which
  // can free the bytes.
  std::string secret(bytes ? bytes : "", bytes ? length : 0);
  secret_value_unref(value);
  return secret;
}

std::expected<void, Error> Entry::set_password(std::string_view secret) const {
  Attributes attrs(service_, user_);
  // The explicit length matters, as a string_view need not end in a zero byte.
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  // The label is only for display: user "ann" and service "mail" give "ann @ mail". Lookups go by
  // the attributes.
  std::string label = user_ + " @ " + service_;
  GError* error = nullptr;
  gboolean ok = secret_service_store_sync(service_of(connection_), &kSchema, attrs.table, SECRET_COLLECTION_DEFAULT,
                                          label.c_str(), value, nullptr, &error);
  secret_value_unref(value);
  if (!ok) return std::unexpected(Error{false, take_message(error, "store failed")});
  return {};
}

std::expected<void, Error> Entry::delete_credential() const {
  Attributes attrs(service_, user_);
  GError* error = nullptr;
  gboolean removed = secret_service_clear_sync(service_of(connection_), &kSchema, attrs.table, nullptr, &error);
  if (error) return std::unexpected(Error{false, take_message(error, "delete failed")});
  // False without an error means that nothing matched.
  if (!removed) return std::unexpected(Error{true, std::string(kNoEntry)});
  return {};
}

// Entries already open keep their own reference to the old connection.
void disconnect() { secret_service_disconnect(); }

}  // namespace secret_store
