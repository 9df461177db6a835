// A-record look-ups through the C library's resolver, as any program on the
// machine would make them: the servers and options of the system's resolver
// configuration, or one server that the caller names instead (tests point it
// at a local stand-in). Blocking: call it from the blocking pool.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dns {

struct Server {
  std::string ipv4;  // dotted quad
  std::uint16_t port = 53;
};

// "a.b.c.d" or "a.b.c.d:port"; none for anything else.
std::optional<Server> parse_server(std::string_view text);

struct Resolver {
  std::optional<Server> server;  // none: the system's configured servers
  std::chrono::seconds timeout{1};  // per server; the resolver counts in seconds
};

struct AAnswer {
  enum class Kind { Addresses, NoSuchName, NoRecords } kind = Kind::NoSuchName;
  // Dotted quads, in answer order: the A records of the name asked and of
  // the aliases it leads to, none of another name the server added.
  std::vector<std::string> addresses;
};

// One A query for the name as given (no search domains). The error says why
// no answer came: a failure answer of the server, none in time, no servers.
std::expected<AAnswer, std::string> query_a(const std::string& name, const Resolver& resolver);

}  // namespace dns
