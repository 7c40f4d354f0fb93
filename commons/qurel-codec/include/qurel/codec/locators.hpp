// A list of locators on the wire: a varint count, then per locator a varint byte length
// (at most 255) and that many bytes of UTF-8 text, which must parse as a Locator.
// A writer fails on a locator longer than 255 bytes; a reader fails on a length of 256 or
// more, invalid UTF-8 or a text that is not a locator. The count is not trusted: the list
// grows one parsed locator at a time and fails when the bytes run out.
#pragma once

#include <qurel/codec/qurel080.hpp>
#include <qurel/codec/qurel080_bounded.hpp>
#include <qurel/protocol/locator.hpp>

#include <cstdint>
#include <span>
#include <vector>

namespace qurel::codec {

template <ByteWriter W>
WriteResult write_locators(W& w, std::span<const protocol::Locator> locators) {
  if (!Qurel080::write_varint(w, locators.size())) return didnt_write();
  for (const auto& locator : locators) {
    if (!Qurel080Bounded<std::uint8_t>::write_str(w, locator.as_str())) return didnt_write();
  }
  return {};
}

template <ByteReader R>
ReadResult<std::vector<protocol::Locator>> read_locators(R& r) {
  auto mark = r.mark();
  auto count = Qurel080::read_varint(r);
  std::vector<protocol::Locator> out;
  for (std::uint64_t i = 0; count && i < *count; ++i) {
    auto text = Qurel080Bounded<std::uint8_t>::read_string(r);
    if (!text) break;
    auto locator = protocol::Locator::from_str(*text);
    if (!locator) break;
    out.push_back(std::move(*locator));
  }
  if (!count || out.size() != *count) {
    r.rewind(mark);
    return didnt_read();
  }
  return out;
}

}  // namespace qurel::codec
