// LinkMulticastTrait: one multicast link object (a socket joined to a group).
// Thread safety: one reader and one writer at a time; the accessors from any thread.
#pragma once

#include <qurel/asio/fwd.hpp>
#include <qurel/links/link_auth_id.hpp>
#include <qurel/protocol/locator.hpp>
#include <qurel/result/result.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <span>

namespace qurel::links {

using protocol::Locator;

// What one multicast read gives: the bytes read and the sender.
struct MulticastRead {
  std::size_t size;
  Locator from;
};

class LinkMulticastTrait {
 public:
  virtual ~LinkMulticastTrait() = default;

  virtual std::uint16_t get_mtu() const = 0;
  // The local end and the group; the references live as long as the link object.
  virtual const Locator& get_src() const = 0;
  virtual const Locator& get_dst() const = 0;
  virtual const LinkAuthId& get_auth_id() const = 0;
  virtual bool is_reliable() const = 0;

  // `buffer` must stay valid until the call completes.
  virtual asio::awaitable<QResult<std::size_t>> write(std::span<const std::uint8_t> buffer) = 0;
  virtual asio::awaitable<QResult<void>> write_all(std::span<const std::uint8_t> buffer) = 0;
  virtual asio::awaitable<QResult<MulticastRead>> read(std::span<std::uint8_t> buffer) = 0;
  virtual asio::awaitable<QResult<void>> close() = 0;
};

}  // namespace qurel::links
