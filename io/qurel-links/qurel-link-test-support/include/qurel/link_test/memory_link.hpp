// MemoryLink: the two ends of an in-memory duplex link, for tests of the code above the links.
// A streamed pair carries bytes without boundaries (reads take what is there, at least one
// byte); a datagram pair carries each write as one message (a read takes one message, a
// message longer than the read's buffer is cut). Closing an end, or dropping it, ends the
// other end's reads once the bytes written before are read (a read of 0 on a streamed pair,
// an error on a datagram pair). Knobs let a test make writes fail and count writes and reads.
// Thread safety: one reader and one writer per end at a time, on any threads.
#pragma once

#include <qurel/asio/asio.hpp>
#include <qurel/links/link_auth_id.hpp>
#include <qurel/links/link_unicast_trait.hpp>
#include <qurel/protocol/locator.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace qurel::link_test {

struct MemoryLinkOptions {
  bool streamed = true;
  std::uint16_t mtu = 65535;
};

class MemoryLink final : public links::LinkUnicastTrait {
 public:
  struct Pipe;

  // The two ends: what the first writes the second reads, and back.
  static std::pair<std::shared_ptr<MemoryLink>, std::shared_ptr<MemoryLink>> pair(MemoryLinkOptions options = {});

  MemoryLink(MemoryLinkOptions options, std::string name, std::string peer, std::shared_ptr<Pipe> in,
             std::shared_ptr<Pipe> out);
  ~MemoryLink() override;

  std::uint16_t get_mtu() const override { return options_.mtu; }
  const links::Locator& get_src() const override { return src_; }
  const links::Locator& get_dst() const override { return dst_; }
  bool is_reliable() const override { return true; }
  bool is_streamed() const override { return options_.streamed; }
  std::vector<std::string> get_interface_names() const override { return {}; }
  const links::LinkAuthId& get_auth_id() const override { return auth_id_; }
  bool supports_priorities() const override { return false; }

  // Errors: "Write error on memory link {}" while writes fail or after close.
  asio::awaitable<QResult<std::size_t>> write(std::span<const std::uint8_t> buffer, std::uint8_t priority) override;
  asio::awaitable<QResult<void>> write_all(std::span<const std::uint8_t> buffer, std::uint8_t priority) override;
  asio::awaitable<QResult<std::size_t>> read(std::span<std::uint8_t> buffer, std::uint8_t priority) override;
  asio::awaitable<QResult<void>> read_exact(std::span<std::uint8_t> buffer, std::uint8_t priority) override;
  asio::awaitable<QResult<void>> close() override;
  std::string to_string() const override;

  // Writes fail from now on (or work again).
  void fail_writes(bool fail) { fail_writes_.store(fail); }
  // Write calls made on this end, successful or not.
  std::size_t writes() const { return writes_.load(); }
  // Reads started on this end (read_exact's parts each count), finished or not.
  std::size_t reads() const { return reads_.load(); }
  bool is_closed() const { return closed_.load(); }

 private:
  QResult<void> put(std::span<const std::uint8_t> bytes);

  const MemoryLinkOptions options_;
  const links::Locator src_;
  const links::Locator dst_;
  const links::LinkAuthId auth_id_ = links::LinkAuthId::tcp();
  const std::shared_ptr<Pipe> in_;
  const std::shared_ptr<Pipe> out_;
  std::atomic<bool> fail_writes_{false};
  std::atomic<bool> closed_{false};
  std::atomic<std::size_t> writes_{0};
  std::atomic<std::size_t> reads_{0};
};

}  // namespace qurel::link_test
