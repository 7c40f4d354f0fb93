#include <qurel/api/api_errors.hpp>
#include <qurel/api/bytes.hpp>
#include <qurel/api/encoding.hpp>
#include <qurel/api/sample_kind.hpp>
#include <qurel/api/selector.hpp>

#include <qurel/keyexpr/keyexpr.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using qurel::Encoding;
using qurel::QBytes;
using qurel::Selector;

std::string text_of(const std::optional<qurel::buffers::QSlice>& schema) {
  if (!schema) return "<none>";
  return {reinterpret_cast<const char*>(schema->data()), schema->len()};
}

TEST(Encoding, FromTextTable) {
  struct Case {
    const char* name;
    const char* text;
    std::uint16_t id;
    const char* schema;
    const char* display;
  };
  const Case cases[] = {
      {.name = "predefined", .text = "text/plain", .id = 4, .schema = "<none>", .display = "text/plain"},
      {.name = "with schema", .text = "text/plain;charset=utf-8", .id = 4, .schema = "charset=utf-8",
       .display = "text/plain;charset=utf-8"},
      {.name = "bare semicolon", .text = "text/plain;", .id = 4, .schema = "<none>", .display = "text/plain"},
      {.name = "lone semicolon", .text = ";", .id = 0xFFFF, .schema = ";", .display = ";"},
      {.name = "custom keeps the whole text", .text = "my/format;schema-a", .id = 0xFFFF,
       .schema = "my/format;schema-a", .display = "my/format;schema-a"},
      {.name = "empty is the default", .text = "", .id = 0, .schema = "<none>", .display = "qurel/bytes"},
      {.name = "case-sensitive", .text = "Text/Plain", .id = 0xFFFF, .schema = "Text/Plain", .display = "Text/Plain"},
      {.name = "first and last names", .text = "video/vp9", .id = 52, .schema = "<none>", .display = "video/vp9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto e = Encoding::from(c.text);
    EXPECT_EQ(e.id(), c.id);
    EXPECT_EQ(text_of(e.schema()), c.schema);
    EXPECT_EQ(fmt::format("{}", e), c.display);
  }
  EXPECT_EQ(Encoding::from("qurel/bytes"), Encoding());
  EXPECT_EQ(Encoding::predefined("application/json")->id(), 5);
  EXPECT_FALSE(Encoding::predefined("application/JSON").has_value());
}

TEST(Encoding, EveryPredefinedNameMapsBackToItsPosition) {
  for (std::size_t id = 0; id < qurel::kPredefinedEncodings.size(); ++id) {
    EXPECT_EQ(Encoding::from(qurel::kPredefinedEncodings[id]).id(), id) << qurel::kPredefinedEncodings[id];
  }
}

TEST(Encoding, WireFormSharesTheSchemaBytes) {
  const auto e = Encoding::from("text/plain;charset=utf-8");
  const auto wire = e.to_wire();
  EXPECT_EQ(wire.id, 4);
  ASSERT_TRUE(wire.schema.has_value());
  EXPECT_EQ(wire.schema->data(), e.schema()->data());
  const auto back = Encoding::from_wire(wire);
  EXPECT_EQ(back, e);
  EXPECT_EQ(back.schema()->data(), e.schema()->data());
}

TEST(Selector, FromTextTable) {
  struct Case {
    const char* name;
    const char* text;
    const char* key;
    const char* parameters;
    const char* display;
  };
  const Case cases[] = {
      {.name = "key and parameters", .text = "a/b?x=1;y=2", .key = "a/b", .parameters = "x=1;y=2",
       .display = "a/b?x=1;y=2"},
      {.name = "key alone", .text = "a/b", .key = "a/b", .parameters = "", .display = "a/b"},
      {.name = "empty parameters", .text = "a/*?", .key = "a/*", .parameters = "", .display = "a/*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto selector = Selector::try_from(c.text);
    ASSERT_TRUE(selector.has_value()) << selector.error();
    EXPECT_EQ(selector->key_expr().as_str(), c.key);
    EXPECT_EQ(selector->parameters().as_str(), c.parameters);
    EXPECT_EQ(fmt::format("{}", *selector), c.display);
  }
  auto parsed = Selector::try_from("a/b?x=1;y=2");
  EXPECT_EQ(parsed->parameters().get("x"), "1");
  EXPECT_EQ(parsed->parameters().get("y"), "2");

  auto refused = Selector::try_from("a//b?x");
  ASSERT_FALSE(refused.has_value());
  ASSERT_TRUE(refused.error().is<qurel::InvalidKeyExpr>());
  EXPECT_EQ(refused.error().get<qurel::InvalidKeyExpr>()->reason, qurel::KeyExprRefusal::EmptyChunk);
}

TEST(QBytes, OwnedValuesBecomeTheBufferBorrowedOnesAreCopied) {
  std::vector<std::uint8_t> vec{1, 2, 3, 4};
  const auto* vec_data = vec.data();
  const QBytes from_vec(std::move(vec));
  EXPECT_EQ(from_vec.to_bytes().bytes().data(), vec_data);

  // Long enough to live outside the string object (a short one is stored inline).
  std::string text = "a payload longer than any small-string buffer";
  const auto* text_data = reinterpret_cast<const std::uint8_t*>(text.data());
  const QBytes from_string(std::move(text));
  EXPECT_EQ(from_string.to_bytes().bytes().data(), text_data);

  const std::vector<std::uint8_t> kept{5, 6};
  const QBytes from_span{std::span<const std::uint8_t>(kept)};
  EXPECT_NE(from_span.to_bytes().bytes().data(), kept.data());
  EXPECT_EQ(from_span.qbuf().to_vec(), kept);

  const std::string kept_text = "another payload longer than small strings";
  const QBytes from_view{std::string_view(kept_text)};
  EXPECT_NE(reinterpret_cast<const char*>(from_view.to_bytes().bytes().data()), kept_text.data());
  EXPECT_EQ(from_view, QBytes(std::string(kept_text)));
}

TEST(QBytes, ToBytesBorrowsOneSliceAndConcatenatesSeveral) {
  const QBytes one(std::vector<std::uint8_t>{1, 2});
  const auto whole = one.to_bytes();
  EXPECT_TRUE(whole.is_borrowed());
  EXPECT_EQ(whole.bytes().data(), one.qbuf().slices()[0].data());

  qurel::buffers::QBuf two;
  two.push(qurel::buffers::QSlice::from_vec({1, 2}));
  two.push(qurel::buffers::QSlice::from_vec({3}));
  const QBytes joined(two);
  const auto concatenated = joined.to_bytes();
  EXPECT_FALSE(concatenated.is_borrowed());
  EXPECT_EQ(std::vector<std::uint8_t>(concatenated.bytes().begin(), concatenated.bytes().end()),
            (std::vector<std::uint8_t>{1, 2, 3}));
  // Sharing a QBuf copies no byte.
  EXPECT_EQ(joined.qbuf().slices()[1].data(), two.slices()[1].data());

  EXPECT_EQ(fmt::format("{}", joined), "QBytes(QBuf([0102, 03]))");
  EXPECT_TRUE(QBytes().to_bytes().bytes().empty());
}

TEST(SessionClosedError, IsAKindWhoseMessageIsSessionClosed) {
  const auto error = qurel::QError::of(qurel::SessionClosedError{});
  EXPECT_TRUE(error.is<qurel::SessionClosedError>());
  EXPECT_EQ(error.message(), "session closed");
}

TEST(SampleKind, WireValuesAndDebugNames) {
  EXPECT_EQ(static_cast<int>(qurel::SampleKind::Put), 0);
  EXPECT_EQ(static_cast<int>(qurel::SampleKind::Delete), 1);
  EXPECT_EQ(fmt::format("{} {}", qurel::SampleKind::Put, qurel::SampleKind::Delete), "Put Delete");
}

}  // namespace
