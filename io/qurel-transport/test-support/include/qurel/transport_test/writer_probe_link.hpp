// WriterProbeLink: a link that passes every operation to the link it wraps and records each
// write: which operation, the thread that made it and that thread's name. Tests use it to see
// who writes on a transport's link and whether a write waited for the socket, and to slow
// its writes down.
// Thread safety: every member may be called from any thread.
#pragma once

#include <qurel/links/link_unicast.hpp>
#include <qurel/links/link_unicast_trait.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qurel::transport_test {

class WriterProbeLink final : public links::LinkUnicastTrait {
 public:
  enum class Kind { Write, WriteAll, WriteAllVectored, TryWrite, TryWriteVectored };
  struct Writer {
    Kind kind;
    std::thread::id id;
    std::string name;
  };

  // `priorities`, when given, is what the probe answers to supports_priorities() instead of
  // the wrapped link.
  explicit WriterProbeLink(links::LinkUnicast inner, std::optional<bool> priorities = std::nullopt);

  std::uint16_t get_mtu() const override;
  const links::Locator& get_src() const override;
  const links::Locator& get_dst() const override;
  bool is_reliable() const override;
  bool is_streamed() const override;
  std::vector<std::string> get_interface_names() const override;
  const links::LinkAuthId& get_auth_id() const override;
  bool supports_priorities() const override;

  asio::awaitable<QResult<std::size_t>> write(std::span<const std::uint8_t> buffer, std::uint8_t priority) override;
  asio::awaitable<QResult<void>> write_all(std::span<const std::uint8_t> buffer, std::uint8_t priority) override;
  asio::awaitable<QResult<void>> write_all_vectored(std::span<const std::span<const std::uint8_t>> buffers,
                                                    std::uint8_t priority) override;
  QResult<std::size_t> try_write(std::span<const std::uint8_t> buffer, std::uint8_t priority) override;
  QResult<std::size_t> try_write_vectored(std::span<const std::span<const std::uint8_t>> buffers,
                                          std::uint8_t priority) override;
  asio::awaitable<QResult<std::size_t>> read(std::span<std::uint8_t> buffer, std::uint8_t priority) override;
  asio::awaitable<QResult<void>> read_exact(std::span<std::uint8_t> buffer, std::uint8_t priority) override;
  asio::awaitable<QResult<void>> close() override;
  std::string to_string() const override;

  // Every write since construction or the last clear(), in the order they were made.
  std::vector<Writer> writers() const;
  // The threads of the writes that did not wait for the socket (try_write and its vectored
  // form), in order.
  std::vector<std::thread::id> try_writers() const;
  // How many writes were awaited (write, write_all and its vectored form).
  int awaited_writes() const;
  void clear();
  // Runs `hook` in every later write after recording it, before the wrapped link writes: a
  // write that takes as long as the test needs. An empty hook ends that; a write that took
  // the previous hook still runs it.
  void on_write(std::function<void()> hook);

 private:
  void record(Kind kind);

  // Constant after construction.
  const links::LinkUnicast inner_;
  const std::optional<bool> priorities_;
  // Guarded by mutex_.
  mutable std::mutex mutex_;
  std::vector<Writer> writers_;
  std::shared_ptr<const std::function<void()>> on_write_;
};

}  // namespace qurel::transport_test
