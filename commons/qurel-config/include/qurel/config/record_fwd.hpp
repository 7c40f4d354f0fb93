// The name of a record's descriptor, for headers that declare a record type: such a header
// declares `static const RecordDesc<R>& record_desc();` and leaves the record mechanism
// (record.hpp) to the sources that build or use the descriptor.
#pragma once

namespace qurel::config {

template <class Rec>
class RecordDesc;

}  // namespace qurel::config
