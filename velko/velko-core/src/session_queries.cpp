#include <velko/core/session.hpp>

#include <qurel/api/key_expr.hpp>
#include <qurel/api/liveliness.hpp>
#include <qurel/api/query.hpp>
#include <qurel/api/sample.hpp>
#include <qurel/api/subscriber.hpp>

namespace velko::core {

namespace asio = qurel::asio;

namespace detail::session_queries {

std::string_view without_prefix(std::string_view key, std::string_view prefix) {
  return key.starts_with(prefix) ? key.substr(prefix.size()) : key;
}

// The samples of `replies`, read until the get is final; error replies are dropped.
asio::awaitable<Result<std::vector<qurel::Sample>>> read_samples(qurel::FifoChannelHandler<qurel::Reply> replies) {
  std::vector<qurel::Sample> samples;
  for (;;) {
    auto reply = co_await replies.recv_async();
    if (!reply) {
      if (reply.error().is<qurel::FifoChannelClosed>()) break;
      co_return std::unexpected(Error(reply.error()));
    }
    if (qurel::Sample* sample = std::get_if<qurel::Sample>(&reply->result)) samples.push_back(std::move(*sample));
  }
  co_return samples;
}

asio::awaitable<Result<std::vector<Sample>>> get(Session session, std::string key,
                                                 std::optional<std::chrono::milliseconds> timeout) {
  const qurel::Session& stack = session.stack_session();
  auto replies = stack.get(session.resolve(key))
                     .congestion_control(qurel::CongestionControl::Drop)
                     .timeout(timeout.value_or(stack.queries_default_timeout()))
                     .wait();
  if (!replies) co_return std::unexpected(Error(replies.error()));
  auto received = co_await read_samples(std::move(*replies));
  if (!received) co_return std::unexpected(std::move(received.error()));
  std::vector<Sample> samples;
  samples.reserve(received->size());
  for (const qurel::Sample& sample : *received) {
    auto converted = Sample::from_qurel(sample, session.prefix(), session.e2e());
    if (!converted) co_return std::unexpected(std::move(converted.error()));
    samples.push_back(std::move(*converted));
  }
  co_return samples;
}

asio::awaitable<Result<std::vector<std::string>>> live_tokens(Session session, std::string pattern) {
  auto replies = session.stack_session().liveliness().get(qurel::KeyExpr::try_from(session.prefix() + pattern)).wait();
  if (!replies) co_return std::unexpected(Error(replies.error()));
  auto received = co_await read_samples(std::move(*replies));
  if (!received) co_return std::unexpected(std::move(received.error()));
  std::vector<std::string> keys;
  keys.reserve(received->size());
  for (const qurel::Sample& sample : *received) {
    keys.emplace_back(without_prefix(sample.key_expr.as_str(), session.prefix()));
  }
  co_return keys;
}

}  // namespace detail::session_queries

namespace queries = detail::session_queries;

LivelinessEvent session::liveliness_event(const qurel::Sample& sample, std::string_view prefix) {
  return LivelinessEvent{.key = std::string(queries::without_prefix(sample.key_expr.as_str(), prefix)),
                         .alive = sample.kind == qurel::SampleKind::Put};
}

asio::awaitable<Result<std::vector<Sample>>> Session::get(std::string key,
                                                          std::optional<std::chrono::milliseconds> timeout) const {
  return queries::get(*this, std::move(key), timeout);
}

Result<LivelinessToken> Session::alive(std::string_view token_key) const {
  std::string key;
  key.append(*prefix_).append(token_key).append("/alive");
  auto declared = stack_session_.liveliness().declare_token(qurel::KeyExpr::try_from(std::move(key))).wait();
  if (!declared) return std::unexpected(Error(declared.error()));
  return LivelinessToken(std::make_unique<qurel::LivelinessToken>(std::move(*declared)));
}

asio::awaitable<Result<std::vector<std::string>>> Session::live_tokens(std::string pattern) const {
  return queries::live_tokens(*this, std::move(pattern));
}

Result<qurel::Subscriber> Session::on_liveliness(std::string_view pattern, bool history,
                                                 std::function<void(LivelinessEvent)> callback) const {
  // Holds the prefix, never the session: the reports must not keep it open.
  auto report = [prefix = prefix_, callback = std::move(callback)](qurel::Sample sample) {
    callback(session::liveliness_event(sample, *prefix));
  };
  auto declared = stack_session_.liveliness()
                      .declare_subscriber(qurel::KeyExpr::try_from(*prefix_ + std::string(pattern)))
                      .history(history)
                      .callback(std::move(report))
                      .wait();
  if (!declared) return std::unexpected(Error(declared.error()));
  return std::move(*declared);
}

LivelinessToken::LivelinessToken(std::unique_ptr<qurel::LivelinessToken> token) : token_(std::move(token)) {}
LivelinessToken::LivelinessToken(LivelinessToken&&) noexcept = default;
LivelinessToken& LivelinessToken::operator=(LivelinessToken&&) noexcept = default;
LivelinessToken::~LivelinessToken() = default;

Result<void> LivelinessToken::undeclare() && {
  const auto token = std::move(token_);
  auto done = std::move(*token).undeclare();
  if (!done) return std::unexpected(Error(done.error()));
  return {};
}

}  // namespace velko::core
