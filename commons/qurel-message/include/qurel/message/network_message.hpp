// NetworkMessage: a network-layer message (its body, one of Push, Request, Response,
// ResponseFinal, Interest, Declare, Oam, in this order) and the reliability of the channel it
// travels on. NetworkMessageRef borrows a body for writing it without a copy;
// NetworkMessageMut lets interceptors change a message in place. Every body has a QoS byte,
// read and set through the three views alike. Display forms are for log lines.
// Thread safety: NetworkMessage is a value type; Ref and Mut are valid while what they point
// to lives and is not moved.
#pragma once

#include <qurel/message/declare.hpp>
#include <qurel/message/interest.hpp>
#include <qurel/message/oam.hpp>
#include <qurel/message/push.hpp>
#include <qurel/message/qos_type.hpp>
#include <qurel/message/request.hpp>
#include <qurel/message/response.hpp>
#include <qurel/message/response_final.hpp>
#include <qurel/protocol/reliability.hpp>

#include <fmt/format.h>

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace qurel::message {

using NetworkBody = std::variant<Push, Request, Response, ResponseFinal, Interest, Declare, Oam>;
using NetworkBodyRef = std::variant<const Push*, const Request*, const Response*, const ResponseFinal*,
                                    const Interest*, const Declare*, const Oam*>;
using NetworkBodyMut = std::variant<Push*, Request*, Response*, ResponseFinal*, Interest*, Declare*, Oam*>;

class NetworkMessageRef;
class NetworkMessageMut;

struct NetworkMessage {
  // Provided, so that a decoder's default-made message is not zero-filled first (see Put).
  NetworkMessage() {}
  // A body is built in place from what is given (a Push moved in is moved once, not once into
  // a parameter and again into the member): every put and every forwarded message passes here.
  template <class Body>
    requires std::is_constructible_v<NetworkBody, Body&&>
  NetworkMessage(Body&& b,  // NOLINT(google-explicit-constructor)
                 protocol::Reliability reliability = protocol::Reliability::Reliable)
      : body(std::forward<Body>(b)), reliability(reliability) {}

  NetworkBody body;
  protocol::Reliability reliability = protocol::Reliability::Reliable;

  QoSType qos() const;
  void set_qos(QoSType qos);

  NetworkMessageRef as_ref() const;
  NetworkMessageMut as_mut();

  friend bool operator==(const NetworkMessage&, const NetworkMessage&) = default;
};

class NetworkMessageRef {
 public:
  // `body` must outlive this view.
  template <class Body>
  NetworkMessageRef(const Body& body, protocol::Reliability reliability) : body_(&body), reliability_(reliability) {}
  NetworkMessageRef(const NetworkMessage& msg);  // NOLINT(google-explicit-constructor): a view of it

  const NetworkBodyRef& body() const { return body_; }
  protocol::Reliability reliability() const { return reliability_; }
  QoSType qos() const;

  // A copy that owns its body (payload slices are shared, not copied).
  NetworkMessage to_owned() const;

 private:
  NetworkBodyRef body_;
  protocol::Reliability reliability_;
};

class NetworkMessageMut {
 public:
  // `body` and `reliability` must outlive this view.
  template <class Body>
  NetworkMessageMut(Body& body, protocol::Reliability& reliability) : body_(&body), reliability_(&reliability) {}
  NetworkMessageMut(NetworkMessage& msg);  // NOLINT(google-explicit-constructor): a view of it

  const NetworkBodyMut& body() const { return body_; }
  protocol::Reliability reliability() const { return *reliability_; }
  void set_reliability(protocol::Reliability r) { *reliability_ = r; }
  QoSType qos() const;
  void set_qos(QoSType qos);

  NetworkMessageRef as_ref() const;

 private:
  NetworkBodyMut body_;
  protocol::Reliability* reliability_;
};

// One-line descriptions for log lines, e.g. "Push { wire_expr: 0:a/b, qos: 0x05, Put { .. } }".
std::string to_string(const NetworkMessageRef& msg);

}  // namespace qurel::message

template <>
struct fmt::formatter<qurel::message::NetworkMessageRef> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qurel::message::NetworkMessageRef& m, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(qurel::message::to_string(m), ctx);
  }
};

template <>
struct fmt::formatter<qurel::message::NetworkMessage> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qurel::message::NetworkMessage& m, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(qurel::message::to_string(m.as_ref()), ctx);
  }
};

template <>
struct fmt::formatter<qurel::message::NetworkMessageMut> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qurel::message::NetworkMessageMut& m, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(qurel::message::to_string(m.as_ref()), ctx);
  }
};
