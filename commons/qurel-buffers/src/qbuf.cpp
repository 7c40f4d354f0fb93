#include <qurel/buffers/qbuf.hpp>

#include <algorithm>
#include <utility>

namespace qurel::buffers {

QBuf QBuf::from(QSlice slice) {
  QBuf buf;
  buf.push(std::move(slice));
  return buf;
}

QBuf QBuf::copy_of(std::span<const std::uint8_t> bytes) { return from(QSlice::copy_of(bytes)); }

ContiguousBytes QBuf::contiguous() const {
  if (slices_.empty()) return ContiguousBytes::borrowed({});
  if (slices_.size() == 1) return ContiguousBytes::borrowed(slices_.front().bytes());
  return ContiguousBytes::owned(to_vec());
}

std::vector<std::uint8_t> QBuf::to_vec() const {
  std::vector<std::uint8_t> out;
  out.reserve(len());
  for (const auto& s : slices_) out.insert(out.end(), s.bytes().begin(), s.bytes().end());
  return out;
}

bool operator==(const QBuf& a, const QBuf& b) {
  if (a.len() != b.len()) return false;
  // Walk both slice lists side by side without concatenating.
  std::size_t ia = 0, oa = 0, ib = 0, ob = 0;
  while (ia < a.slices_.size() && ib < b.slices_.size()) {
    auto sa = a.slices_[ia].bytes().subspan(oa);
    auto sb = b.slices_[ib].bytes().subspan(ob);
    std::size_t n = std::min(sa.size(), sb.size());
    if (!std::equal(sa.begin(), sa.begin() + static_cast<std::ptrdiff_t>(n), sb.begin())) return false;
    oa += n;
    ob += n;
    if (oa == a.slices_[ia].len()) ++ia, oa = 0;
    if (ob == b.slices_[ib].len()) ++ib, ob = 0;
  }
  return true;
}

}  // namespace qurel::buffers
