// SingleOrVec<T>: a sequence that keeps its first element inline and moves to the heap from
// the second on (subscriber callbacks: almost always one). Thread safety: none of its own.
#pragma once

#include <boost/container/small_vector.hpp>

namespace qurel::collections {

template <class T>
using SingleOrVec = boost::container::small_vector<T, 1>;

}  // namespace qurel::collections
