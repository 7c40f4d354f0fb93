// PriorityMemoryLink: the two ends of an in-memory link that keeps one stream per priority, as
// a link with a stream per priority does (supports_priorities): a write or read with priority
// p (0 to 7) uses stream p, 255 the first stream. Each stream is a streamed MemoryLink pair, so
// each end allows one reader and one writer per stream at a time. Closing an end closes its
// streams. Knobs: the writes of one priority fail; writes counted per priority.
// Thread safety: as MemoryLink's, per stream.
#pragma once

#include <qurel/link_test/memory_link.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace qurel::link_test {

class PriorityMemoryLink final : public links::LinkUnicastTrait {
 public:
  static constexpr std::size_t kStreams = 8;
  using Streams = std::array<std::shared_ptr<MemoryLink>, kStreams>;

  // The two ends: what the first writes on stream p the second reads on stream p, and back.
  static std::pair<std::shared_ptr<PriorityMemoryLink>, std::shared_ptr<PriorityMemoryLink>> pair(
      std::uint16_t mtu = 65535);

  explicit PriorityMemoryLink(Streams streams) : streams_(std::move(streams)) {}

  std::uint16_t get_mtu() const override { return streams_[0]->get_mtu(); }
  const links::Locator& get_src() const override { return streams_[0]->get_src(); }
  const links::Locator& get_dst() const override { return streams_[0]->get_dst(); }
  bool is_reliable() const override { return true; }
  bool is_streamed() const override { return true; }
  std::vector<std::string> get_interface_names() const override { return {}; }
  const links::LinkAuthId& get_auth_id() const override { return streams_[0]->get_auth_id(); }
  bool supports_priorities() const override { return true; }

  // Errors: the stream's; "No stream for priority {} on memory link {}" for a priority that
  // is neither 0 to 7 nor 255.
  asio::awaitable<QResult<std::size_t>> write(std::span<const std::uint8_t> buffer, std::uint8_t priority) override;
  asio::awaitable<QResult<void>> write_all(std::span<const std::uint8_t> buffer, std::uint8_t priority) override;
  asio::awaitable<QResult<std::size_t>> read(std::span<std::uint8_t> buffer, std::uint8_t priority) override;
  asio::awaitable<QResult<void>> read_exact(std::span<std::uint8_t> buffer, std::uint8_t priority) override;
  asio::awaitable<QResult<void>> close() override;
  std::string to_string() const override { return streams_[0]->to_string(); }

  // Writes with `priority` fail from now on (or work again).
  void fail_writes(std::uint8_t priority, bool fail) { streams_[index(priority)]->fail_writes(fail); }
  // Write calls made with `priority` (255 counts with 0), successful or not.
  std::size_t writes(std::uint8_t priority) const { return streams_[index(priority)]->writes(); }

 private:
  static std::size_t index(std::uint8_t priority) { return priority == 255 ? 0 : priority; }
  QResult<MemoryLink*> stream(std::uint8_t priority) const;

  const Streams streams_;
};

}  // namespace qurel::link_test
