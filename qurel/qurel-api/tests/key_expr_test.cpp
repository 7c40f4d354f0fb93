#include <qurel/api/key_expr.hpp>
#include <qurel/buffers/qslice.hpp>
#include <qurel/message/wire_expr.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "resource.hpp"

namespace {

using qurel::KeyExpr;
using qurel::message::Mapping;
using qurel::message::WireExpr;

// A wire expression whose suffix views a received batch, as the decoder makes them.
WireExpr received(const qurel::buffers::QSlice& batch, std::size_t from, std::size_t to) {
  WireExpr wire;
  wire.set_mapping(Mapping::Sender);
  wire.set_suffix_view(*qurel::buffers::QSlice::make(batch.buffer(), from, to));
  return wire;
}

qurel::buffers::QSlice batch_of(std::string_view text) {
  return qurel::buffers::QSlice::copy_of({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

TEST(KeyExpr, ConversionsValidateAndShareTheText) {
  auto ke = KeyExpr::try_from("a/b/*");
  ASSERT_TRUE(ke.has_value());
  EXPECT_EQ(fmt::format("{}", *ke), "a/b/*");
  const KeyExpr copy = *ke;
  EXPECT_EQ(copy.as_str().data(), ke->as_str().data());  // a copy shares the text
  EXPECT_TRUE(copy.intersects(qurel::keyexpr::from_str_unchecked("a/b/c")));
  EXPECT_EQ(copy.declaration(), nullptr);
  EXPECT_EQ(std::string(KeyExpr::try_from(std::string("x/y"))->to_string()), "x/y");

  for (const char* refused : {"", "a//b", "a/", "a#b", "a?b", "**/*"}) {
    auto bad = KeyExpr::try_from(refused);
    ASSERT_FALSE(bad.has_value()) << refused;
    EXPECT_TRUE(bad.error().is<qurel::InvalidKeyExpr>()) << refused;
  }
}

// A peer's scope-0 text is checked before it becomes a key expression: a text that breaks the
// rules must not reach the subscriber and queryable tables.
TEST(KeyExpr, AReceivedWholeTextIsValidatedAndViewedInPlace) {
  const auto batch = batch_of("xxa/b/cyy");
  auto ke = KeyExpr::from_wire_suffix(received(batch, 2, 7));
  ASSERT_TRUE(ke.has_value()) << ke.error();
  EXPECT_EQ(ke->as_str(), "a/b/c");
  EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(ke->as_str().data()), batch.data() + 2);  // no copy

  const auto owned = ke->into_owned();
  EXPECT_EQ(owned.as_str(), "a/b/c");
  EXPECT_NE(reinterpret_cast<const std::uint8_t*>(owned.as_str().data()), batch.data() + 2);

  struct Case {
    const char* text;
    qurel::KeyExprRefusal reason;
  };
  const Case refused[] = {
      {"a//b", qurel::KeyExprRefusal::EmptyChunk}, {"a/", qurel::KeyExprRefusal::EmptyChunk},
      {"", qurel::KeyExprRefusal::EmptyChunk},     {"a/#", qurel::KeyExprRefusal::ForbiddenChar},
      {"a?b", qurel::KeyExprRefusal::ForbiddenChar},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.text);
    const auto bad_batch = batch_of(c.text);
    auto viewed = KeyExpr::from_wire_suffix(received(bad_batch, 0, bad_batch.len()));
    ASSERT_FALSE(viewed.has_value());
    EXPECT_EQ(viewed.error().get<qurel::InvalidKeyExpr>()->reason, c.reason);
    // An owned suffix (a message built in process) is held to the same rules.
    auto owned_suffix = KeyExpr::from_wire_suffix(WireExpr(0, c.text, Mapping::Sender));
    ASSERT_FALSE(owned_suffix.has_value());
  }
}

// The tables as a session holds them: ids 1 and 2 declared by the other side (a key
// expression and a bare prefix), id 1 of our own naming another text.
class Resolution : public ::testing::Test {
 protected:
  Resolution() {
    remote_.insert(1, qurel::session::make_resource("a/b"));
    remote_.insert(2, qurel::session::make_resource("p/"));
    local_.insert(1, qurel::LocalResource{.resource = qurel::session::make_resource("mine")});
  }
  qurel::QResult<KeyExpr> remote(std::uint16_t scope, std::string suffix, Mapping mapping = Mapping::Sender) const {
    return qurel::remote_key_to_expr(remote_, local_, WireExpr(scope, std::move(suffix), mapping));
  }

  qurel::RemoteResources remote_;
  qurel::LocalResources local_;
};

TEST_F(Resolution, ReceivedWireExpressionsTable) {
  struct Case {
    const char* name;
    std::uint16_t scope;
    const char* suffix;
    Mapping mapping;
    const char* key = nullptr;    // the resolved text, if it resolves
    const char* error = nullptr;  // the error's message; none for an InvalidKeyExpr refusal
  };
  const Case cases[] = {
      {.name = "whole text", .scope = 0, .suffix = "x/y", .mapping = Mapping::Sender, .key = "x/y"},
      {.name = "id alone", .scope = 1, .suffix = "", .mapping = Mapping::Sender, .key = "a/b"},
      {.name = "id and suffix", .scope = 1, .suffix = "/c", .mapping = Mapping::Sender, .key = "a/b/c"},
      {.name = "prefix and suffix", .scope = 2, .suffix = "q", .mapping = Mapping::Sender, .key = "p/q"},
      {.name = "our own id", .scope = 1, .suffix = "", .mapping = Mapping::Receiver, .key = "mine"},
      {.name = "unknown id", .scope = 9, .suffix = "", .mapping = Mapping::Sender,
       .error = "Remote resource 9 not found"},
      {.name = "unknown id with suffix", .scope = 9, .suffix = "/c", .mapping = Mapping::Sender,
       .error = "Remote resource 9 not found"},
      {.name = "unknown id of ours", .scope = 2, .suffix = "", .mapping = Mapping::Receiver,
       .error = "Remote resource 2 not found"},
      {.name = "bare prefix", .scope = 2, .suffix = "", .mapping = Mapping::Sender,
       .error = "Received 2:S:, where 2 is `p/`, which isn't a valid key expression"},
      {.name = "joined text invalid", .scope = 1, .suffix = "//c", .mapping = Mapping::Sender},
      {.name = "whole text invalid", .scope = 0, .suffix = "a/#", .mapping = Mapping::Sender},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resolved = remote(c.scope, c.suffix, c.mapping);
    if (c.key) {
      ASSERT_TRUE(resolved.has_value()) << resolved.error();
      EXPECT_EQ(resolved->as_str(), c.key);
    } else {
      ASSERT_FALSE(resolved.has_value()) << resolved->as_str();
      if (c.error) {
        EXPECT_EQ(resolved.error().message(), c.error);
      } else {
        EXPECT_TRUE(resolved.error().is<qurel::InvalidKeyExpr>()) << resolved.error();
      }
    }
  }
}

TEST_F(Resolution, AnIdAloneSharesTheResourcesText) {
  auto first = remote(1, "");
  auto second = remote(1, "");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->as_str().data(), second->as_str().data());
}

TEST_F(Resolution, TheSessionsOwnPublicationsAlwaysNameLocalIds) {
  // Whatever the mapping, a local resolution reads local_resources.
  for (auto mapping : {Mapping::Sender, Mapping::Receiver}) {
    auto own = qurel::wireexpr_to_keyexpr(remote_, local_, WireExpr(1, "/x", mapping), true);
    ASSERT_TRUE(own.has_value()) << own.error();
    EXPECT_EQ(own->as_str(), "mine/x");
  }
  EXPECT_EQ(qurel::wireexpr_to_keyexpr(remote_, local_, WireExpr(2, "", Mapping::Sender), true).error().message(),
            "Remote resource 2 not found");
  EXPECT_EQ(qurel::wireexpr_to_keyexpr(remote_, local_, WireExpr(1, "/c", Mapping::Sender), false)->as_str(), "a/b/c");
}

}  // namespace
