// The Outlook reply transport: Graph creates a reply draft in the received
// message's conversation; the draft's subject, one recipient and whole body
// are then replaced, it is marked as an automatic reply, the logo is
// attached inline and the draft is sent. A draft that a later step could
// not finish is deleted again, so no half-built reply stays in Drafts.
#pragma once
#include "provider/provider.h"

#include <asio/awaitable.hpp>

#include <expected>
#include <string>

// In outlook, not send: a namespace "send" cannot sit beside the socket
// function of that name, which asio brings in.
namespace outlook {

// The Graph id of the draft that was sent, or the failure text; the received
// message is found by its Message-ID header. reply_html is the reply's whole
// body; its image is `logo`, attached inline.
asio::awaitable<std::expected<std::string, std::string>> send_outlook(std::string access_token,
                                                                     std::string internet_message_id,
                                                                     std::string reply_html, provider::InlineImage logo,
                                                                     std::string recipient);

// The same, to the received message named by its Graph id (the id the
// watcher announced and the mail actions use): no look-up.
asio::awaitable<std::expected<std::string, std::string>> send_outlook_reply_to(std::string access_token,
                                                                              std::string graph_id,
                                                                              std::string reply_html,
                                                                              provider::InlineImage logo,
                                                                              std::string recipient);

}  // namespace outlook
