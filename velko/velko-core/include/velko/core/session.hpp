// The core session: the application's session over the protocol stack, and the operator's road
// into the fabric that makes one.
//  - session::connect resolves the organisation's relay endpoints through the cloud API (by
//    API key: the configuration fetch, then the token exchange; by bearer token: the endpoint
//    fetch), mints a client certificate when mutual TLS is asked for, takes the explicit router
//    endpoint or runs router selection, composes the stack's configuration, opens the stack
//    session toward the relay, sets the key prefix "velko/{org}/" and starts and installs the
//    session's fabric time sync. The first failing step ends it with its error; nothing is
//    retried, no other transport is tried, and what earlier steps produced is released (the
//    client certificate's key wiped).
//  - Session: shared handles of the stack session, the connection it was opened with, its key
//    prefix, its time sync (sessions made by connect) and an optional end-to-end cipher that
//    its owner sets before sharing it. Copies share everything but the cipher, which is copied.
//  - Its operations: short keys resolved under the prefix, puts, publishers and subscribers
//    (waiting, polling or by callback), one-shot queries and liveliness. With a cipher every
//    outgoing payload is sealed to the full key it travels on and every incoming put is opened
//    against the key it arrived on. Control keys (control.hpp) carry the sender's fabric time
//    as their timestamp while its time sync is synced, and a receiver whose time sync is synced
//    drops control samples more than a second old, before opening or copying them.
// Operations that the session API completes at once are plain calls; those that wait for data
// are awaitables, which hold what they need (never the caller's object), so that abandoning
// one leaves the subscriber or session usable. Stack failures are Error::Qurel with the stack's
// display text.
// Thread safety: a Session is a value whose members need no lock; connect may run on any
// executor and any number of connects may run at once. Publishers and subscribers may be used
// from any thread; several tasks may receive from one subscriber, each sample going to one.
#pragma once

#include <velko/core/auth.hpp>
#include <velko/core/config.hpp>
#include <velko/core/e2e.hpp>
#include <velko/core/error.hpp>
#include <velko/core/http_client.hpp>
#include <velko/core/time_sync.hpp>

#include <qurel/api/bytes.hpp>
#include <qurel/api/session.hpp>
#include <qurel/asio/fwd.hpp>
#include <qurel/protocol/congestion_control.hpp>
#include <qurel/protocol/priority.hpp>
#include <qurel/protocol/timestamp.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qurel {
struct Sample;
class Publisher;
class Subscriber;
class LivelinessToken;
}  // namespace qurel

namespace velko::core {

// A bearer token, with the organisation it is for when the caller knows it.
struct Token {
  auth::BearerToken token;
  std::optional<auth::OrgId> org_id{};
};

// How the caller proves itself.
using Credentials = std::variant<auth::ApiKey, Token>;

// One received datum. `key` is the sample's key without the session prefix when it starts
// with it, else the whole key; `payload` is opened from its envelope when the receiver holds a
// cipher, empty for a delete; `timestamp_us` is the protocol timestamp in microseconds since
// the Unix epoch (the fraction's nanoseconds rounded up, a full second carried).
struct Sample {
  std::string key;
  std::vector<std::uint8_t> payload;
  bool is_delete = false;
  std::optional<std::uint64_t> timestamp_us{};

  // The conversion of a stack sample for a session of `prefix`. Errors: the cipher's opening
  // errors (Error::Invalid "e2e …", e2e.hpp); a delete is never opened.
  static Result<Sample> from_qurel(const qurel::Sample& sample, std::string_view prefix,
                                   const std::optional<E2eCipher>& cipher);

  friend bool operator==(const Sample&, const Sample&) = default;
};

// How a put travels: its priority class, express (not held back for batching), and reliable
// (congestion control Block, waiting for room in the transmission queue; Drop otherwise). A put
// is always sent reliably.
struct PutOptions {
  qurel::protocol::Priority priority = qurel::protocol::Priority::Data;
  bool express = false;
  bool reliable = false;
};

// How a publisher's puts travel: priority class, express, reliable (Reliable, else
// BestEffort) and what a full transmission queue does.
struct PublisherOptions {
  qurel::protocol::Priority priority = qurel::protocol::Priority::Data;
  bool express = false;
  bool reliable = false;
  qurel::protocol::CongestionControl congestion_control = qurel::protocol::CongestionControl::Drop;
};

// A liveliness report: the token's key without the session prefix (the whole key when it does
// not start with it) and whether it appeared (true) or went (false).
struct LivelinessEvent {
  std::string key;
  bool alive = false;

  friend bool operator==(const LivelinessEvent&, const LivelinessEvent&) = default;
};

class Session;
class Publisher;
class Subscriber;
class CallbackSubscriber;
class LivelinessToken;

namespace detail {
Session connected_session(qurel::Session stack_session, auth::ConnectionInfo info, TimeSync time_sync);
struct PublisherState;
struct ReceiveState;
}  // namespace detail

class Session {
 public:
  // The session of a stack session opened elsewhere (the robot's control session): prefix
  // "velko/{info.org}/", no time sync, no cipher. Never fails.
  static Session from_existing(qurel::Session stack_session, auth::ConnectionInfo info);

  const qurel::Session& stack_session() const { return stack_session_; }
  const auth::ConnectionInfo& info() const { return *info_; }
  // "velko/{org}/".
  const std::string& prefix() const { return *prefix_; }
  // Present for sessions made by connect.
  const std::optional<TimeSync>& time_sync() const { return time_sync_; }
  const std::optional<E2eCipher>& e2e() const { return e2e_; }
  // Set by the owner when end-to-end encryption is configured, before it shares the session.
  void set_e2e(std::optional<E2eCipher> cipher) { e2e_ = std::move(cipher); }

  // The full key expression of `key`: unchanged when it starts with "velko/", else the prefix
  // followed by it (the empty key gives "velko/{org}/", which no operation accepts). Nothing is
  // validated here.
  std::string resolve(std::string_view key) const;

  // One put on the resolved key (sealed with the cipher, stamped when it is a control key).
  // Errors: the cipher's "e2e topic is longer than 65535 bytes"; Qurel for an invalid key
  // expression or a failed put. Nothing is sent on error.
  Result<void> put(std::string_view key, qurel::QBytes payload, PutOptions options = {}) const;
  // A publisher on the resolved key, with a copy of the cipher and, for a control key, the
  // session's time sync to stamp with. Errors: Qurel (invalid key expression, closed session).
  Result<Publisher> publisher(std::string_view key, PublisherOptions options = {}) const;
  // A subscriber on the resolved key with a FIFO of 256 samples; it keeps a copy of the cipher
  // and the time sync. Errors: Qurel (invalid key expression, closed session).
  Result<Subscriber> subscribe(std::string_view key) const;
  // A subscriber on the resolved key that calls `callback` once per accepted sample, on the
  // stack's delivery threads (possibly several at once): it must return quickly, and must not
  // undeclare its own subscriber. A sample that does not open is dropped with a warning.
  // Errors: as subscribe.
  Result<CallbackSubscriber> subscribe_with(std::string_view key, std::function<void(Sample)> callback) const;

  // The timestamp a put on the full key `key` carries: for a control key, while the time sync
  // is synced, fabric time now with the session's node id; nothing otherwise.
  std::optional<qurel::protocol::Timestamp> control_timestamp(std::string_view key) const;
  // The time sync's fabric time; without one the wall clock (0 before the epoch).
  std::uint64_t fabric_now_us() const;
  // The best sample's round-trip time while the time sync is synced and it is above 0.
  std::optional<std::uint64_t> relay_rtt_us() const;

  // The samples answering a get on the resolved key (text after "?" is the query's
  // parameters), with congestion control Drop and `timeout` (the session's
  // queries_default_timeout() when none): error replies are dropped, one sample per key (the
  // session API's consolidation), an empty list when nobody answers. Errors: Qurel when the get
  // cannot be issued; the opening error of a reply that does not open, the other replies then
  // lost. Cancellation: throws operation_aborted; the get runs to its end unread.
  qurel::asio::awaitable<Result<std::vector<Sample>>> get(
      std::string key, std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;
  // A liveliness token on "{prefix}{token_key}/alive" (the prefix always in front). Errors:
  // Qurel (invalid key expression, closed session).
  Result<LivelinessToken> alive(std::string_view token_key) const;
  // The keys of the tokens alive on "{prefix}{pattern}" now, each without the prefix, in the
  // order their replies came (the session's default query timeout bounds the wait). Errors:
  // Qurel when the get cannot be issued. Cancellation: as get.
  qurel::asio::awaitable<Result<std::vector<std::string>>> live_tokens(std::string pattern) const;
  // A liveliness subscriber on "{prefix}{pattern}" that calls `callback` with each token that
  // comes or goes (with `history`, first with those alive, which may then be reported twice),
  // on the stack's delivery threads. Dropping the returned subscriber ends the reports; the
  // callback holds the prefix, never the session. Errors: Qurel.
  Result<qurel::Subscriber> on_liveliness(std::string_view pattern, bool history,
                                          std::function<void(LivelinessEvent)> callback) const;

 private:
  friend Session detail::connected_session(qurel::Session, auth::ConnectionInfo, TimeSync);
  Session(qurel::Session stack_session, auth::ConnectionInfo info, std::optional<TimeSync> time_sync);

  qurel::Session stack_session_;
  std::shared_ptr<const auth::ConnectionInfo> info_;
  std::shared_ptr<const std::string> prefix_;
  std::optional<TimeSync> time_sync_;
  std::optional<E2eCipher> e2e_;
};

// A declared publisher (Session::publisher). Dropping it undeclares it.
class Publisher {
 public:
  Publisher(Publisher&&) noexcept;
  Publisher& operator=(Publisher&&) noexcept;
  ~Publisher();

  // One put with the publisher's key and QoS, sealed and stamped as declared. Errors: the
  // cipher's sealing errors; Qurel for a failed put (after undeclare: the stack's "the
  // publisher was moved from").
  Result<void> put(qurel::QBytes payload) const;
  // Undeclares the stack publisher now. Errors: Qurel.
  Result<void> undeclare();

 private:
  friend class Session;
  explicit Publisher(std::unique_ptr<detail::PublisherState> state);
  std::unique_ptr<detail::PublisherState> state_;
};

// A declared FIFO subscriber (Session::subscribe). Its FIFO holds at most 256 samples, and
// while it is full the stack's delivery waits: a subscriber nobody reads holds back its
// publishers. A stale control sample or one that does not open keeps its slot until a receive
// takes it. Dropping it undeclares it; after undeclare() the samples already queued are still
// received, then the receives report the channel closed.
class Subscriber {
 public:
  Subscriber(Subscriber&&) noexcept;
  Subscriber& operator=(Subscriber&&) noexcept;
  ~Subscriber();

  // The next accepted sample, waiting without limit; stale control samples are dropped on the
  // way. Errors: an opening error (that sample is consumed; the next receive goes on); Qurel
  // "qurel: receiving on a closed channel …" once the FIFO is empty and closed. Cancellation:
  // throws operation_aborted and takes no sample to be lost.
  qurel::asio::awaitable<Result<Sample>> recv() const;
  // As recv, giving Error::Timeout when nothing was accepted within `limit`; a sample whose
  // receive completed as the limit passed is returned, never dropped.
  qurel::asio::awaitable<Result<Sample>> recv_for(std::chrono::steady_clock::duration limit) const;
  // The next accepted sample without waiting, nothing when none is ready (stale ones queued are
  // dropped on the way). Errors: as recv, the closed one "qurel: channel is empty and closed …".
  Result<std::optional<Sample>> try_recv() const;
  // Whether `sample` is a stale control sample by this subscriber's time sync: never without
  // one, nor while it is not synced.
  bool is_stale_control(const qurel::Sample& sample) const;
  // Undeclares the stack subscriber now. Errors: Qurel.
  Result<void> undeclare();

 private:
  friend class Session;
  Subscriber(std::unique_ptr<qurel::Subscriber> subscriber, std::shared_ptr<const detail::ReceiveState> state);
  std::unique_ptr<qurel::Subscriber> subscriber_;
  std::shared_ptr<const detail::ReceiveState> state_;
};

// A declared callback subscriber (Session::subscribe_with). Dropping it undeclares it. A
// delivery that selected the callback before the undeclaration may still run it once after
// (the session API's rule).
class CallbackSubscriber {
 public:
  CallbackSubscriber(CallbackSubscriber&&) noexcept;
  CallbackSubscriber& operator=(CallbackSubscriber&&) noexcept;
  ~CallbackSubscriber();

  // Undeclares the stack subscriber now. Errors: Qurel.
  Result<void> undeclare();

 private:
  friend class Session;
  explicit CallbackSubscriber(std::unique_ptr<qurel::Subscriber> subscriber);
  std::unique_ptr<qurel::Subscriber> subscriber_;
};

// A declared liveliness token (Session::alive). Dropping it withdraws the token.
class LivelinessToken {
 public:
  LivelinessToken(LivelinessToken&&) noexcept;
  LivelinessToken& operator=(LivelinessToken&&) noexcept;
  ~LivelinessToken();

  // Withdraws the token now; the token is consumed either way. Errors: Qurel.
  Result<void> undeclare() &&;

 private:
  friend class Session;
  explicit LivelinessToken(std::unique_ptr<qurel::LivelinessToken> token);
  std::unique_ptr<qurel::LivelinessToken> token_;
};

// What connect resolved: the connection as used (the relay endpoint it connected to), the
// client certificate when mutual TLS was asked for, and the session.
struct ConnectedSession {
  auth::ConnectionInfo info;
  std::optional<auth::ClientCert> cert;
  Session session;
};

struct ConnectOptions {
  // How the stack opens (client or peer, listen endpoints, the selection's time limit).
  QurelOpenOptions open;
  auth::ApiBase base;
  // The relay to connect to; none runs router selection.
  std::optional<std::string> router_endpoint{};
  bool mtls = false;
  Protocol protocol = Protocol::Quic;
  Credentials credentials;
  // Passed to every cloud request (the console named in the credential hint).
  auth::ClientOptions client{};
  // Where the hint of a failed UDP or QUIC open sends the user.
  std::string common_issues_page = "the documentation page on common issues";
};

namespace session {

// Connects as the header says, on the caller's executor (the open itself runs on the App pool;
// the time sync's task on a strand of the caller's executor). Errors: those of the cloud
// requests (auth::*), Auth "router selection failed: {selection's text}", those of the
// configuration builder, and Qurel "could not connect to the relay over {udp|quic|tcp}: {the
// stack's text}" followed, for Udp and Quic, by the hint to let outbound UDP 443 through,
// ending in `common_issues_page`. Cancellation: throws operation_aborted; a cloud request or an
// open already started runs to its end and its result is dropped (a session opened then is
// closed).
qurel::asio::awaitable<Result<ConnectedSession>> connect(ConnectOptions options);

// Puts `endpoint`, unchanged and unchecked, where `protocol` connects: the TLS endpoint for
// Tcp, the QUIC endpoint for Udp and Quic.
void override_router_endpoint(auth::ConnectionInfo& info, Protocol protocol, std::string endpoint);

// The payload to send on the full key `key`: `payload` itself without a cipher, else its
// envelope for `key`. Errors: the cipher's "e2e topic is longer than 65535 bytes".
Result<qurel::QBytes> outbound_payload(const std::optional<E2eCipher>& cipher, std::string_view key,
                                       qurel::QBytes payload);

// The report of one liveliness sample for a session of `prefix`.
LivelinessEvent liveliness_event(const qurel::Sample& sample, std::string_view prefix);

}  // namespace session
}  // namespace velko::core
