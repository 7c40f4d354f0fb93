// RLNC sliding-window repair coding over GF(256). The sender's encoder keeps the latest 1 to 32
// source packets (opaque bytes with consecutive u64 sequence numbers: for media, whole chunk
// messages under their packet_seq) and, at its repair rate, emits repair bodies: random linear
// combinations of the whole window. A receiver's decoder takes the sources that arrived and the
// repairs, solves the linear equations and returns lost sources byte for byte, without a round
// trip. Coefficients are generated from a repair's id, so a body carries only one byte per
// source.
//
// Repair body (follows the kind byte 14 or 16 of a repair message):
//
//   repair_id u16 | base u64 | n u8 (1..32) | l u32 | n x source length u32 |
//   n x coefficient u8 | l payload bytes
//
// Position i stands for sequence base + i; the payload is the sum of coefficient[i] times
// source i zero-padded to l, where l is the largest source the encoder has ever seen.
// Thread safety: plain values and single-threaded classes; distinct objects are independent.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <new>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace velko::transport_core {

inline constexpr std::size_t rlnc_max_window = 32;
inline constexpr std::size_t rlnc_repair_header_size = 15;  // before the lengths

// The first out.size() coefficients of repair `repair_id`, all non-zero; the same in encoder
// and decoder for the same count.
void rlnc_coefficients(std::uint16_t repair_id, std::span<std::uint8_t> out);

// Bytes on whole 64-byte lines: the GF(256) kernels read and write them a line at a time.
template <class T>
struct LineAllocator {
  using value_type = T;
  static constexpr std::align_val_t alignment{64};
  LineAllocator() = default;
  template <class U>
  LineAllocator(const LineAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), alignment)); }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, alignment); }
  friend bool operator==(const LineAllocator&, const LineAllocator&) = default;
};
using LineBytes = std::vector<std::byte, LineAllocator<std::byte>>;

// One source packet in the encoder's window. `bytes` is zero-padded beyond `length` to the
// window's slot size (a multiple of 64), so that every slot holds at least the largest length.
struct WindowPacket {
  LineBytes bytes;
  std::uint64_t sequence = 0;
  std::uint32_t length = 0;
};

// What add_packet returns: the window it coded over and the repair bodies now due.
struct AddedPacket {
  std::uint64_t base = 0;  // sequence of the oldest packet in the window
  std::uint8_t count = 0;  // packets in the window
  std::vector<std::vector<std::byte>> repairs;
};

// Each repair is accumulated as its sources arrive: a packet is multiplied once into every
// repair planned over it (ISA-L's multi-output multiply-accumulate), and a repair due at a
// packet is complete when that packet is in. A repair whose earlier sources went by before it
// was planned (after the rate or the window changed) is computed from the window at once, all
// such repairs of one packet in one pass.
class SlidingWindowEncoder {
 public:
  // window 0 gives 1, above 32 gives 32.
  static SlidingWindowEncoder create(std::size_t window, float repair_rate);

  // Changes the window size (clamped as by create); the oldest packets leave when the window
  // shrinks below what it holds.
  void resize_window(std::size_t window);

  // Adds a source packet (at most 2^32 - 1 bytes) and returns the repair bodies now due, at
  // most 32 (a window's most unknowns: a rate that owes more gives 32, and the excess is not
  // carried over). The window holds consecutive sequences only: a sequence that does not
  // follow the previous one empties the window first, so that a repair's positions never name
  // the wrong packets.
  AddedPacket add_packet(std::uint64_t sequence, std::span<const std::byte> bytes);
  // The same into `out`, whose buffers are reused (the bodies' too): a sender that keeps one
  // AddedPacket allocates nothing per packet once the sizes have settled.
  void add_packet(std::uint64_t sequence, std::span<const std::byte> bytes, AddedPacket& out);

  std::size_t window() const { return window_; }
  std::size_t count() const { return count_; }
  std::uint32_t largest_length() const { return largest_; }

  // Repair packets per source packet; the owner may change it between calls. Any value is
  // safe: not-a-number and negative rates give no repairs.
  float repair_rate = 0;

 private:
  // The plan ahead of the window: the calls from this one to window - 1 calls on, each with
  // the repairs due at it, computed with the rate as the calls will compute it.
  struct PlannedCall {
    std::uint32_t due = 0;
    float accumulator_after = 0;  // the accumulator once the call has run
    std::uint16_t first_id = 0;
    std::uint32_t accumulating = 0;  // how many of its repairs accumulate as sources arrive
  };
  // A repair being accumulated, due when the packet of sequence `due` arrives.
  struct Accumulating {
    LineBytes payload;  // the slot size; the sum of the sources so far
    std::uint64_t due = 0;
    std::uint64_t base = 0;
    std::array<std::uint8_t, rlnc_max_window> coefficients{};
    std::uint16_t id = 0;
    std::uint8_t count = 0;
  };

  // The rows of a few consecutive repair ids, made together (ids come in order), over the
  // first `width` positions (the window's: the rest are never read).
  struct CoefficientRows {
    static constexpr std::size_t ids = 8;
    std::array<std::array<std::uint8_t, rlnc_max_window>, ids> rows{};
    std::uint16_t first = 0;
    std::size_t width = 0;  // 0: none made yet
    void fill(std::uint16_t from, std::size_t positions);
    const std::array<std::uint8_t, rlnc_max_window>& of(std::uint16_t id, std::size_t positions);
  };

  SlidingWindowEncoder(std::size_t window, float repair_rate);
  WindowPacket& slot(std::size_t position) {
    const std::size_t at = head_ + position;  // both below window_: no division needed
    return slots_[at < window_ ? at : at - window_];
  }
  void grow_slots(std::uint32_t length);
  PlannedCall& planned(std::size_t call) { return plan_[(plan_head_ + call) % rlnc_max_window]; }
  void forget_accumulating();
  void extend_plan();
  void start_accumulating(std::uint64_t sequence);
  void accumulate(const WindowPacket& packet);
  void emit(const PlannedCall& call, AddedPacket& out);
  std::span<std::byte> write_head(std::vector<std::byte>& body, std::uint16_t id,
                                  std::span<const std::uint8_t> coefficients);

  std::size_t window_;
  std::vector<WindowPacket> slots_;  // a ring of window_ slots, head_ the oldest
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::uint32_t largest_ = 0;
  std::size_t slot_size_ = 0;  // largest_ rounded up to 64
  float accumulator_ = 0;
  std::uint16_t next_repair_id_ = 0;

  // The plan, a ring from plan_head_; calls [0, planned_) have been given their accumulating
  // repairs. Valid for plan_rate_ (compared bit for bit with repair_rate).
  std::array<PlannedCall, rlnc_max_window> plan_{};
  std::size_t plan_head_ = 0;
  std::size_t plan_size_ = 0;
  std::size_t planned_ = 0;
  float plan_rate_ = 0;
  bool plan_valid_ = false;
  float plan_accumulator_ = 0;     // after the last planned call
  std::uint16_t plan_next_id_ = 0;  // the first id after the last planned call's repairs
  // The accumulating repairs in due order, a ring from acc_head_ over acc_ (whose buffers are
  // reused).
  std::vector<Accumulating> acc_;
  std::size_t acc_head_ = 0;
  std::size_t acc_size_ = 0;
  std::vector<std::vector<std::byte>> spare_bodies_;  // see emit
  // The sums of emitted repairs, reused last in first out by the next repairs to start: a
  // buffer just read is still in the cache, one a ring slot last held a window ago is not.
  std::vector<LineBytes> spare_sums_;
  CoefficientRows coefficient_rows_;
  // What one accumulation hands the kernels, sized once.
  std::vector<std::span<std::byte>> sums_;
  std::vector<std::uint8_t> column_;
};

// One linear equation over consecutive source sequences from `base`.
struct Equation {
  std::vector<std::uint16_t> repair_ids;  // the repairs combined into it
  std::uint64_t base = 0;
  std::vector<std::uint8_t> coefficients;  // one per sequence from base
  std::vector<std::uint32_t> lengths;      // source length per position
  std::vector<std::byte> payload;
};

// Reads a repair body; nothing when it is shorter than 15 bytes or than its n and l need, when
// n is 0 or above 32, or when base + n - 1 passes the largest sequence. Bytes after the payload
// are ignored.
std::optional<Equation> parse_rlnc_repair(std::span<const std::byte> body);
// The same into `out`, whose buffers are reused; on failure `out` is left untouched.
bool parse_rlnc_repair(std::span<const std::byte> body, Equation& out);

// A source packet rebuilt by the decoder, with the repairs that yielded it.
struct Recovery {
  std::vector<std::byte> bytes;
  std::vector<std::uint16_t> repair_ids;
  std::uint64_t sequence = 0;
};

using RecoveredPackets = std::vector<std::pair<std::uint64_t, std::vector<std::byte>>>;

class SlidingWindowDecoder {
 public:
  struct Stats {
    std::uint64_t solve_passes = 0;
    std::uint64_t pruned_sources = 0;
    std::uint64_t pruned_equations = 0;
  };

  // Holds at most `capacity` pending equations (at least 1; the oldest goes to make room) and
  // the sources of the `horizon` sequences below the highest one seen. A repair that is, or
  // would grow by elimination, wider than 2 x horizon positions is dropped without a word
  // (the limit is at least 32, a full window, and at most 65536).
  static SlidingWindowDecoder create(std::size_t capacity, std::uint64_t horizon);

  // A source that arrived; returns the packets it let the decoder recover, in the order found.
  RecoveredPackets add_source(std::uint64_t sequence, std::span<const std::byte> bytes);
  // A parsed repair; returns the packets it let the decoder recover, in the order found.
  RecoveredPackets add_repair(const Equation& repair);
  // As above, with the repair ids behind each recovery.
  std::vector<Recovery> add_source_detailed(std::uint64_t sequence, std::span<const std::byte> bytes);
  std::vector<Recovery> add_repair_detailed(const Equation& repair);

  // The equations that wait for more sources or repairs, oldest first. Valid until the next
  // add_source or add_repair.
  std::span<const Equation> pending() const { return pending_; }
  std::size_t known_sources() const { return known_.size(); }
  std::uint64_t highest() const { return highest_; }
  const Stats& stats() const { return stats_; }

 private:
  using KnownMap = std::map<std::uint64_t, std::vector<std::byte>>;
  SlidingWindowDecoder(std::size_t capacity, std::uint64_t horizon);

  bool all_known(const Equation& e) const;
  void substitute_known(Equation& e) const;
  bool reduce(Equation& e);
  void solve_single(Equation& e, std::size_t position, std::vector<Recovery>& out);
  void store(std::uint64_t sequence, std::span<const std::byte> bytes);
  void substitute_into_pending(std::uint64_t sequence, std::span<const std::byte> bytes);
  void solve(std::vector<Recovery>& out);
  void prune();
  void retire(std::size_t pending_index);
  Equation spare_equation();

  // Constant after construction.
  std::size_t capacity_;
  std::uint64_t horizon_;
  std::uint64_t max_span_;  // widest equation kept, in positions minus one

  std::vector<Equation> pending_;
  std::vector<Equation> spare_;  // retired equations whose buffers are reused
  Equation work_;                // the repair being added
  KnownMap known_;               // sources received or recovered, by sequence
  std::vector<KnownMap::node_type> spare_nodes_;  // pruned entries whose buffers are reused
  std::uint64_t highest_ = 0;
  Stats stats_;
};

}  // namespace velko::transport_core
