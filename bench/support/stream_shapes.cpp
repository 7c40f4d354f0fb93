#include "stream_shapes.hpp"

#include "plain_tcp.hpp"

#include "completions.hpp"
#include "here.hpp"
#include "ratio.hpp"

#include <qurel/runtime/runtime.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace qurel::bench {

namespace {

bool send_all(PlainStream& stream, const std::vector<std::uint8_t>& data) {
  for (std::size_t done = 0; done < data.size();) {
    const long n = stream.send(data.data() + done, data.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool recv_all(PlainStream& stream, std::vector<std::uint8_t>& data) {
  for (std::size_t done = 0; done < data.size();) {
    const long n = stream.recv(data.data() + done, data.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

int messages_per_iteration(Shape shape) { return shape == Shape::LockStep ? 1 : kBurst; }

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

asio::awaitable<void> read_messages(links::LinkUnicast reader, Completions& read, std::uint8_t priority) {
  std::vector<std::uint8_t> in(kMessage);
  for (;;) {
    const QResult<void> got = co_await reader->read_exact(in, priority);
    if (!got) co_return;
    read.add();
  }
}

}  // namespace

FdStream::~FdStream() { ::close(fd_); }

long FdStream::send(const std::uint8_t* data, std::size_t size) { return ::send(fd_, data, size, MSG_NOSIGNAL); }

long FdStream::recv(std::uint8_t* data, std::size_t size) { return ::recv(fd_, data, size, 0); }

void FdStream::finish() { ::shutdown(fd_, SHUT_WR); }

FdPair tcp_pair() {
  const LoopbackPair pair = loopback_pair();
  return FdPair{pair.writer, pair.reader};
}

FdPair unix_pair() {
  int fds[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0, "socketpair");
  return FdPair{fds[0], fds[1]};
}

void add_shaped(const std::string& label, const std::string& project, ShapedBody project_body,
                const std::string& anchor, ShapedBody anchor_body) {
  for (const auto& [shape, name] : {std::pair{Shape::LockStep, "lock-step"}, std::pair{Shape::Streamed, "streamed"}}) {
    const std::string p = project + "/" + name;
    const std::string a = anchor + "/" + name;
    add(p, [project_body, shape](benchmark::State& state) { project_body(state, shape); });
    add(a, [anchor_body, shape](benchmark::State& state) { anchor_body(state, shape); });
    compare(label + ", " + name, p, a, Compare::Rate);
  }
}

void run_plain(benchmark::State& state, Shape shape, PlainStream& writer, PlainStream& reader) {
  Completions read;
  std::thread reader_thread([&] {
    std::vector<std::uint8_t> in(kMessage);
    while (recv_all(reader, in)) read.add();
  });
  const std::vector<std::uint8_t> out(kMessage, 0x5a);
  const int per = messages_per_iteration(shape);
  std::uint32_t expected = 0;
  for (auto _ : state) {
    bool sent = true;
    for (int i = 0; i < per && sent; ++i) sent = send_all(writer, out);
    expected += static_cast<std::uint32_t>(per);
    if (!sent || !read.wait_for(expected)) {
      state.SkipWithError("the plain stream failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * per * static_cast<std::int64_t>(kMessage));
  writer.finish();
  reader_thread.join();
}

ShapedBody plain_sockets(FdPair (*make)()) {
  return [make](benchmark::State& state, Shape shape) {
    const FdPair fds = make();
    FdStream writer(fds.writer);
    FdStream reader(fds.reader);
    run_plain(state, shape, writer, reader);
  };
}

void run_link(benchmark::State& state, Shape shape, const links::LinkUnicast& writer,
              const links::LinkUnicast& reader, std::uint8_t priorities) {
  Completions read;
  std::vector<runtime::TaskHandle<void>> reading;
  for (std::uint8_t priority = 0; priority < priorities; ++priority) {
    reading.push_back(runtime::spawn(runtime::QRuntime::Rx, read_messages(reader, read, priority)));
  }
  Here here;
  const std::vector<std::uint8_t> out(kMessage, 0x5a);
  const int per = messages_per_iteration(shape);
  std::uint32_t expected = 0;
  std::uint32_t next = 0;
  for (auto _ : state) {
    bool sent = true;
    for (int i = 0; i < per && sent; ++i) {
      const auto priority = static_cast<std::uint8_t>(next++ % priorities);
      sent = here.run(writer->write_all(out, priority)).has_value();
    }
    expected += static_cast<std::uint32_t>(per);
    if (!sent || !read.wait_for(expected)) {
      state.SkipWithError("the link failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * per * static_cast<std::int64_t>(kMessage));
  (void)here.run(writer->close());
  for (auto& task : reading) (void)task.wait();
}

}  // namespace qurel::bench
