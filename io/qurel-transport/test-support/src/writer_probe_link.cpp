#include <qurel/transport_test/writer_probe_link.hpp>

#include <pthread.h>

namespace qurel::transport_test {

WriterProbeLink::WriterProbeLink(links::LinkUnicast inner, std::optional<bool> priorities)
    : inner_(std::move(inner)), priorities_(priorities) {}

std::uint16_t WriterProbeLink::get_mtu() const { return inner_->get_mtu(); }
const links::Locator& WriterProbeLink::get_src() const { return inner_->get_src(); }
const links::Locator& WriterProbeLink::get_dst() const { return inner_->get_dst(); }
bool WriterProbeLink::is_reliable() const { return inner_->is_reliable(); }
bool WriterProbeLink::is_streamed() const { return inner_->is_streamed(); }
std::vector<std::string> WriterProbeLink::get_interface_names() const { return inner_->get_interface_names(); }
const links::LinkAuthId& WriterProbeLink::get_auth_id() const { return inner_->get_auth_id(); }
bool WriterProbeLink::supports_priorities() const { return priorities_.value_or(inner_->supports_priorities()); }

asio::awaitable<QResult<std::size_t>> WriterProbeLink::write(std::span<const std::uint8_t> buffer,
                                                             std::uint8_t priority) {
  record(Kind::Write);
  co_return co_await inner_->write(buffer, priority);
}

asio::awaitable<QResult<void>> WriterProbeLink::write_all(std::span<const std::uint8_t> buffer,
                                                          std::uint8_t priority) {
  record(Kind::WriteAll);
  co_return co_await inner_->write_all(buffer, priority);
}

asio::awaitable<QResult<void>> WriterProbeLink::write_all_vectored(
    std::span<const std::span<const std::uint8_t>> buffers, std::uint8_t priority) {
  record(Kind::WriteAllVectored);
  co_return co_await inner_->write_all_vectored(buffers, priority);
}

QResult<std::size_t> WriterProbeLink::try_write(std::span<const std::uint8_t> buffer, std::uint8_t priority) {
  record(Kind::TryWrite);
  return inner_->try_write(buffer, priority);
}

QResult<std::size_t> WriterProbeLink::try_write_vectored(std::span<const std::span<const std::uint8_t>> buffers,
                                                         std::uint8_t priority) {
  record(Kind::TryWriteVectored);
  return inner_->try_write_vectored(buffers, priority);
}

asio::awaitable<QResult<std::size_t>> WriterProbeLink::read(std::span<std::uint8_t> buffer, std::uint8_t priority) {
  co_return co_await inner_->read(buffer, priority);
}

asio::awaitable<QResult<void>> WriterProbeLink::read_exact(std::span<std::uint8_t> buffer, std::uint8_t priority) {
  co_return co_await inner_->read_exact(buffer, priority);
}

asio::awaitable<QResult<void>> WriterProbeLink::close() { co_return co_await inner_->close(); }

std::string WriterProbeLink::to_string() const { return inner_->to_string(); }

std::vector<WriterProbeLink::Writer> WriterProbeLink::writers() const {
  std::lock_guard lock(mutex_);
  return writers_;
}

std::vector<std::thread::id> WriterProbeLink::try_writers() const {
  std::lock_guard lock(mutex_);
  std::vector<std::thread::id> out;
  for (const Writer& w : writers_) {
    if (w.kind == Kind::TryWrite || w.kind == Kind::TryWriteVectored) out.push_back(w.id);
  }
  return out;
}

int WriterProbeLink::awaited_writes() const {
  std::lock_guard lock(mutex_);
  int n = 0;
  for (const Writer& w : writers_) {
    if (w.kind == Kind::Write || w.kind == Kind::WriteAll || w.kind == Kind::WriteAllVectored) ++n;
  }
  return n;
}

void WriterProbeLink::clear() {
  std::lock_guard lock(mutex_);
  writers_.clear();
}

void WriterProbeLink::on_write(std::function<void()> hook) {
  auto shared = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
  std::lock_guard lock(mutex_);
  on_write_ = std::move(shared);
}

void WriterProbeLink::record(Kind kind) {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  std::shared_ptr<const std::function<void()>> hook;
  {
    std::lock_guard lock(mutex_);
    writers_.push_back({kind, std::this_thread::get_id(), name});
    hook = on_write_;
  }
  if (hook) (*hook)();
}

}  // namespace qurel::transport_test
