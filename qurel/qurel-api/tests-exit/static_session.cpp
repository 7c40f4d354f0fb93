// A process whose session lives in a static object, closed by its destructor at exit.
//   static_session one   the static session alone: its destructor runs before the pools stop
//   static_session two   a second session opened (and closed) after it: the second runtime's
//                        transport manager makes the pools stop first at exit, so the static
//                        session's close meets shut-down pools
// Exits 0 when opening worked; the test runs it under a time limit.
#include <qurel/api/session.hpp>
#include <qurel/config/config.hpp>

#include <cstdio>
#include <cstring>

namespace {

qurel::config::Config peer_config() {
  return qurel::config::Config::from_json5(
             "{mode: 'peer', listen: {endpoints: ['tcp/127.0.0.1:0']}, scouting: {multicast: {enabled: false}}, "
             "transport: {shared_memory: {enabled: false}}}")
      .value();
}

qurel::Session& static_session() {
  static qurel::Session session = qurel::open(peer_config()).value();
  return session;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || (std::strcmp(argv[1], "one") != 0 && std::strcmp(argv[1], "two") != 0)) {
    std::fprintf(stderr, "usage: %s one|two\n", argv[0]);
    return 2;
  }
  (void)static_session().qid();
  if (std::strcmp(argv[1], "two") == 0) {
    qurel::QResult<qurel::Session> second = qurel::open(peer_config());
    if (!second) return 3;
  }
  return 0;
}
