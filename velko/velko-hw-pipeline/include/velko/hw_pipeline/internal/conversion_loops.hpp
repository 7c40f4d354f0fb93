// The pixel conversions run one of two compiled copies of their loops: AVX2 where the CPU has it,
// the x86-64 baseline otherwise. The library's own tests pin the baseline copy with this switch,
// so that both copies are checked on a machine with AVX2.
// Thread safety: set it while no conversion runs.
#pragma once

namespace velko::hw_pipeline::internal {

// True: every conversion takes the baseline loops until the switch is set back to false.
void use_baseline_loops(bool baseline);

}  // namespace velko::hw_pipeline::internal
