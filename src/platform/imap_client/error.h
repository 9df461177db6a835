// The client's error value: what went wrong, as one readable text.
#pragma once
#include <string>

namespace imap_client {

enum class ErrorKind {
  io,                // reading or writing failed; message carries the system text
  timeout,           // the peer did not answer in time
  closed,            // the server closed the connection
  no,                // the server answered NO
  bad,               // the server answered BAD
  parse,             // a response could not be parsed
  protocol,          // a well-formed but unexpected response
  invalid_argument,  // refused before anything was sent
  unusable,          // an earlier failure left the session unusable
};

struct Error {
  ErrorKind kind = ErrorKind::io;
  std::string message;  // the diagnostic rendering
  std::string code;     // response code of a NO/BAD ("TRYCREATE"), empty otherwise
};

}  // namespace imap_client
