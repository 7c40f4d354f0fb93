#include "adminspace/replies.hpp"

#include <qurel/log/log.hpp>

#include "adminspace/adminspace.hpp"

namespace qurel::adminspace {

void send_reply(const Query& query, QResult<KeyExpr> key, QBytes payload, Encoding encoding) {
  QResult<void> sent = query.reply(std::move(key), std::move(payload)).encoding(std::move(encoding)).wait();
  if (!sent) QLOG(error, kAdminSpaceLog, "Error sending AdminSpace reply: {}", sent.error());
}

}  // namespace qurel::adminspace
