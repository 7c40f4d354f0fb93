// A check the stream links share: a transfer the socket can serve at once completes on the
// calling thread, within the turn of the executor that starts it (no other thread runs it or
// is woken for it); one that must wait resumes on the waiting coroutine's own executor once
// the socket is ready. `writer` and `reader` are the two ends of a fresh link.
#pragma once

#include <qurel/link_test/test_runtime.hpp>
#include <qurel/links/link_unicast_trait.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qurel::link_test {

// Starts `task` on `here` (an io_context that only the calling thread runs) and gives it one
// turn; `out` is set when the task ends.
template <class T>
void start_here(asio::io_context& here, asio::awaitable<T> task, std::optional<T>& out) {
  asio::co_spawn(here, [&out, task = std::move(task)]() mutable -> asio::awaitable<void> { out = co_await std::move(task); },
                 [](const std::exception_ptr&) {});
  here.restart();
  here.poll();
}

inline void expect_ready_transfers_complete_inline(links::LinkUnicastTrait& writer, links::LinkUnicastTrait& reader,
                                                   TestRuntime& rt) {
  asio::io_context here(1);
  std::vector<std::uint8_t> batch(1500);
  for (std::size_t i = 0; i < batch.size(); ++i) batch[i] = static_cast<std::uint8_t>(i * 7);

  // Into an empty send buffer.
  std::optional<QResult<void>> written;
  start_here(here, writer.write_all(batch, 0), written);
  ASSERT_TRUE(written.has_value()) << "a write the socket could take waited for another turn";
  ASSERT_TRUE(*written) << written->error();

  // Once its first byte is there, the rest of the batch (one segment) is there too.
  std::vector<std::uint8_t> got(batch.size());
  ASSERT_TRUE(rt.block_on(reader.read_exact(std::span(got).first(1), 0)));
  std::optional<QResult<void>> read;
  start_here(here, reader.read_exact(std::span(got).subspan(1), 0), read);
  ASSERT_TRUE(read.has_value()) << "a read of queued bytes waited for another turn";
  ASSERT_TRUE(*read) << read->error();
  EXPECT_EQ(got, batch);

  // Nothing queued: the read waits, and resumes here once the bytes come.
  std::optional<QResult<void>> waited;
  start_here(here, reader.read_exact(got, 0), waited);
  EXPECT_FALSE(waited.has_value()) << "a read completed with nothing sent";
  ASSERT_TRUE(rt.block_on(writer.write_all(batch, 0)));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!waited && std::chrono::steady_clock::now() < deadline) {
    here.run_one_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(waited.has_value()) << "a waiting read was never resumed";
  ASSERT_TRUE(*waited) << waited->error();
  EXPECT_EQ(got, batch);
}

}  // namespace qurel::link_test
