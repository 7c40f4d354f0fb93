// Fuzz target: the first byte picks where the rest of the input splits into two texts; every
// key-expression operation must stay total on them and keep its properties. Built with
// libFuzzer under clang, and replayed over its seed corpus by the test build.
#include <qurel/keyexpr/keyexpr.hpp>
#include <qurel/keyexpr/owned_keyexpr.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void require(bool property) {
  if (!property) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t split = rest.empty() ? 0 : data[0] % (rest.size() + 1);
  // Own copies, so a sanitizer sees a read past the end of either text.
  const std::string sa(rest.substr(0, split));
  const std::string sb(rest.substr(split));
  const qurel::keyexpr a = qurel::keyexpr::from_str_unchecked(sa);
  const qurel::keyexpr b = qurel::keyexpr::from_str_unchecked(sb);

  const bool inter = a.intersects(b);
  require(inter == b.intersects(a));
  if (a.includes(b)) require(inter);
  (void)a.is_wild_impl();
  if (auto prefix = a.get_nonwild_prefix()) require(sa.starts_with(prefix->as_str()));
  if (auto left = a.strip_nonwild_prefix(b)) require(sa.ends_with(left->as_str()));
  for (qurel::keyexpr left : a.strip_prefix(b)) require(sa.ends_with(left.as_str()));
  const std::string canon = qurel::canonicalize(sa);
  require(qurel::canonicalize(canon) == canon);

  const bool a_valid = !qurel::check_keyexpr(sa).has_value();
  const bool b_valid = !qurel::check_keyexpr(sb).has_value();
  if (a_valid) {
    require(canon == sa);  // the strict form is the canonical one
    const std::string copy = sa;  // another address: no byte-equal shortcut
    require(a.includes(qurel::keyexpr::from_str_unchecked(copy)));
    require(qurel::keyexpr::from_str_unchecked("**").includes(a));
    require(!qurel::check_keyexpr(canon).has_value());
  }
  if (a_valid && b_valid) require(!qurel::check_keyexpr(a.div(b).as_str()).has_value());
  return 0;
}
