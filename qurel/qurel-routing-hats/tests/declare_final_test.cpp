// The interest answers the client and peer strategies share: their errors under each caller's
// own log target.
#include <qurel/log/capture_sink.hpp>

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "broker_fixture.hpp"
#include "common/declare.hpp"

namespace qurel::net::routing::hat {
namespace {

TEST(SharedInterestAnswers, UnknownInterestsAreLoggedUnderEachCallersTarget) {
  auto node = test::broker_node();
  ASSERT_TRUE(node);
  testing::TestNode::Session session = node->session();
  FaceState& face = *session.face->state;
  InterestBook pending;
  log::CaptureSink capture;
  // Each target twice, alternating: a target fixed by the first call would show at once.
  const std::vector<std::string> targets{"qurel::test::first", "qurel::test::second", "qurel::test::first",
                                         "qurel::test::second"};
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const bool known = finalize_local_interest(face, 42);
    EXPECT_FALSE(known);
    if (i % 2 == 0) {
      EXPECT_TRUE(std::holds_alternative<RouteCurrentDeclareResult::Noop>(
          current_token_route(pending, face, 42, targets[i]).value));
    } else {
      bool shared = false;
      EXPECT_FALSE(release_declare_final(pending, face, 42, known, targets[i], [&] { shared = true; }).has_value());
      EXPECT_FALSE(shared);
    }
  }
  std::vector<std::string> logged_under;
  for (const auto& line : capture.lines()) {
    if (line.text.find("Unknown interest") != std::string::npos) logged_under.push_back(line.target);
  }
  EXPECT_EQ(logged_under, targets);
  EXPECT_EQ(declare_final_text(std::nullopt), "None");
}

}  // namespace
}  // namespace qurel::net::routing::hat
