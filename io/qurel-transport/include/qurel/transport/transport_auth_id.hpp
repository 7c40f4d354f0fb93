// TransportAuthId: the identities of a transport's peer that access control reads: the user
// name it proved (if any), the identity each of its links reports, in link order, and its id;
// and UsrPwdId, what the handshake's user/password proof authenticated.
// Thread safety: a plain value type.
#pragma once

#include <qurel/links/link_auth_id.hpp>
#include <qurel/protocol/qurel_id.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qurel::transport {

namespace establishment::ext::auth {

// The user name a user/password proof authenticated, none without user/password.
struct UsrPwdId {
  std::optional<std::vector<std::uint8_t>> user{};
  friend bool operator==(const UsrPwdId&, const UsrPwdId&) = default;
};

}  // namespace establishment::ext::auth

class TransportAuthId {
 public:
  explicit TransportAuthId(protocol::QurelIdProto qid) : qid_(qid) {}

  // Replaces the user name: none for no bytes; the text for valid UTF-8; none, with the error
  // line "Error in extracting username {}", for bytes that are not UTF-8.
  void set_username(const std::optional<std::vector<std::uint8_t>>& user);
  void push_link_auth_id(links::LinkAuthId id) { link_auth_ids_.push_back(std::move(id)); }

  const std::optional<std::string>& username() const { return username_; }
  const std::vector<links::LinkAuthId>& link_auth_ids() const { return link_auth_ids_; }
  const protocol::QurelIdProto& qid() const { return qid_; }

  friend bool operator==(const TransportAuthId&, const TransportAuthId&) = default;

 private:
  std::optional<std::string> username_;
  std::vector<links::LinkAuthId> link_auth_ids_;
  protocol::QurelIdProto qid_;
};

}  // namespace qurel::transport
