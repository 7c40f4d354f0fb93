// What a partner of shared memory supports, as the transports ask it:
//  TransportShmConfig — a unicast partner: the protocol ids it listed in its auth segment,
//                       made once the handshake has proved shared memory both ways;
//  MulticastTransportShmConfig — a multicast group: supports nothing. A reference written to
//                       a group would stand for one handle while every receiver on the host
//                       gives one back, and receivers on other hosts could not read it, so
//                       payloads go to groups as bytes.
// Thread safety: immutable after creation.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace qurel::transport {

class AuthSegment;

class PartnerShmConfig {
 public:
  virtual ~PartnerShmConfig() = default;
  virtual bool supports_protocol(std::uint32_t protocol) const = 0;

 protected:
  PartnerShmConfig() = default;
  PartnerShmConfig(const PartnerShmConfig&) = default;
  PartnerShmConfig& operator=(const PartnerShmConfig&) = default;
};

class TransportShmConfig final : public PartnerShmConfig {
 public:
  // The ids the partner's auth segment lists, each once; the segment is released. Nothing
  // (shared memory stays off for that partner, logged at trace level) when its count exceeds
  // what the segment's mapped length holds.
  static std::optional<TransportShmConfig> create(AuthSegment segment);

  explicit TransportShmConfig(std::vector<std::uint32_t> partner_protocols)
      : partner_protocols_(std::move(partner_protocols)) {}

  bool supports_protocol(std::uint32_t protocol) const override;
  const std::vector<std::uint32_t>& partner_protocols() const { return partner_protocols_; }

 private:
  std::vector<std::uint32_t> partner_protocols_;
};

class MulticastTransportShmConfig final : public PartnerShmConfig {
 public:
  bool supports_protocol(std::uint32_t) const override { return false; }
};

}  // namespace qurel::transport
