// error_list: the debug form of the errors a link manager collected while it tried one
// address after another, "[e1, e2]", as its final "Can not ..." message shows them.
// Thread safety: a free function.
#pragma once

#include <qurel/result/result.hpp>

#include <string>
#include <vector>

namespace qurel::links {

std::string error_list(const std::vector<QError>& errors);

}  // namespace qurel::links
