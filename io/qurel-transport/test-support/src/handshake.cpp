#include <qurel/transport_test/handshake.hpp>

#include <qurel/buffers/qslice_reader.hpp>
#include <qurel/buffers/vec_writer.hpp>
#include <qurel/codec/transport_codec.hpp>
#include <qurel/protocol/endpoint.hpp>

#include <array>
#include <variant>

#include "unicast/establishment/negotiation.hpp"

namespace qurel::transport_test {

namespace {

// Encodes `body` as its sender would and decodes it as its receiver would.
template <class Body>
QResult<Body> over_the_wire(Body body) {
  std::vector<std::uint8_t> bytes;
  buffers::VecWriter w(bytes);
  if (!codec::write_transport_message(w, message::TransportMessage{std::move(body)})) {
    return std::unexpected(QError("the message cannot be encoded"));
  }
  auto slice = buffers::QSlice::from_vec(std::move(bytes));
  buffers::QSliceReader r(slice);
  auto decoded = codec::read_transport_message(r);
  if (!decoded || !std::holds_alternative<Body>(decoded->body)) {
    return std::unexpected(QError("the message cannot be decoded"));
  }
  return std::get<Body>(std::move(decoded->body));
}

template <class Body>
QResult<Body> deliver(Body body, const std::function<void(Body&)>& hook) {
  auto received = QTRY(over_the_wire(std::move(body)));
  if (hook) hook(received);
  return received;
}

// What a side's manager would bring to its handshakes.
establishment::HandshakeSettings settings_of(const HandshakeSide& side) {
  return establishment::HandshakeSettings{.qid = side.qid,
                                          .whatami = side.whatami,
                                          .resolution = side.resolution,
                                          .batch_size = side.batch_size,
                                          .lease = side.lease,
                                          .is_qos = side.is_qos,
                                          .is_lowlatency = side.is_lowlatency,
                                          .is_compression = side.is_compression,
                                          .max_links = side.max_links,
                                          .region_name = side.region_name,
                                          .multilink = &side.multilink,
                                          .auth = &side.auth,
                                          .shm = side.shm.get(),
                                          .cipher = &side.cipher};
}

SideOutcome outcome_of(const transport::TransportConfigUnicast& config, const establishment::Negotiated& n,
                       std::uint32_t rx_initial_sn) {
  return SideOutcome{.peer_qid = config.qid,
                     .peer_whatami = config.whatami,
                     .resolution = n.resolution,
                     .batch_size = n.batch_size,
                     .tx_initial_sn = config.tx_initial_sn,
                     .rx_initial_sn = rx_initial_sn,
                     .is_qos = n.qos.is_qos(),
                     .priorities = n.qos.priorities(),
                     .reliability = n.qos.reliability(),
                     .multilink = config.multilink,
                     .is_lowlatency = n.lowlatency,
                     .is_compression = n.compression,
                     .patch = n.patch,
                     .peer_region_name = config.region_name,
                     .auth_id = config.auth_id,
                     .shm = config.shm};
}

constexpr std::string_view kLink = "harness";

// Both sides' negotiations, the messages passed through the codec between their steps.
class Run {
 public:
  Run(HandshakeSide& opener, HandshakeSide& acceptor, const HandshakeHooks& hooks)
      : opener_(opener),
        acceptor_(acceptor),
        hooks_(hooks),
        open_settings_(settings_of(opener)),
        accept_settings_(settings_of(acceptor)) {}

  HandshakeResult run() {
    if (auto failed = exchange(); !failed) result_.opener_error = failed.error();
    return std::move(result_);
  }

 private:
  // An error of the acceptor's steps ends the exchange as the acceptor's.
  template <class T>
  bool acceptor_failed(const establishment::StepResult<T>& step) {
    if (step) return false;
    result_.acceptor_error = step.error().error;
    return true;
  }

  static std::unexpected<QError> opener_failed(establishment::StepError e) { return std::unexpected(std::move(e.error)); }

  QResult<void> exchange() {
    const auto endpoint = QTRY(protocol::EndPoint::from_str(opener_.endpoint));
    auto open = QTRY(establishment::OpenNegotiation::create(open_settings_, endpoint, opener_.link_mtu, opener_.prng));
    const auto local = QTRY(protocol::EndPoint::from_str(acceptor_.endpoint));
    auto made = establishment::AcceptNegotiation::create(accept_settings_, local, acceptor_.link_mtu, acceptor_.prng);
    if (!made) {
      result_.acceptor_error = made.error();
      return {};
    }
    establishment::AcceptNegotiation& accept = *made;

    auto syn = open.make_init_syn();
    if (!syn) return opener_failed(std::move(syn.error()));
    result_.init_syn = QTRY(deliver(std::move(*syn), hooks_.init_syn));
    if (acceptor_failed(accept.take_init_syn(*result_.init_syn, kLink, acceptor_.prng))) return {};
    auto ack = accept.make_init_ack(acceptor_.prng);
    if (acceptor_failed(ack)) return {};
    result_.init_ack = QTRY(deliver(std::move(*ack), hooks_.init_ack));

    if (auto taken = open.take_init_ack(*result_.init_ack, kLink); !taken) return opener_failed(std::move(taken.error()));
    auto open_syn = open.make_open_syn({});
    if (!open_syn) return opener_failed(std::move(open_syn.error()));
    result_.open_syn = QTRY(deliver(std::move(*open_syn), hooks_.open_syn));

    if (acceptor_failed(accept.take_open_syn(*result_.open_syn, kLink))) return {};
    auto open_ack = accept.make_open_ack({});
    if (acceptor_failed(open_ack)) return {};
    result_.acceptor = outcome_of(accept.transport_config(), accept.negotiated(), accept.peer_initial_sn());
    result_.open_ack = QTRY(deliver(std::move(*open_ack), hooks_.open_ack));

    if (auto taken = open.take_open_ack(*result_.open_ack); !taken) return opener_failed(std::move(taken.error()));
    result_.opener = outcome_of(open.transport_config(), open.negotiated(), open.peer_initial_sn());
    return {};
  }

  HandshakeSide& opener_;
  HandshakeSide& acceptor_;
  const HandshakeHooks& hooks_;
  const establishment::HandshakeSettings open_settings_;
  const establishment::HandshakeSettings accept_settings_;
  HandshakeResult result_;
};

}  // namespace

HandshakeSide make_side(std::uint8_t seed) {
  std::array<std::uint8_t, crypto::ChaCha20Generator::seed_size> seed_bytes{};
  seed_bytes.fill(seed);
  auto prng = crypto::ChaCha20Generator::from_seed(seed_bytes);
  std::array<std::uint8_t, crypto::BlockCipher::key_size> key{};
  prng.fill(key);
  auto cipher = crypto::BlockCipher::create(key);
  return HandshakeSide{.qid = protocol::QurelIdProto::rand(), .prng = std::move(prng), .cipher = std::move(cipher)};
}

std::string HandshakeResult::error() const {
  if (acceptor_error) return acceptor_error->message();
  if (opener_error) return opener_error->message();
  return "";
}

HandshakeResult run_handshake(HandshakeSide& opener, HandshakeSide& acceptor, const HandshakeHooks& hooks) {
  return Run(opener, acceptor, hooks).run();
}

}  // namespace qurel::transport_test
