/*
 * Turns integer seeds into reproducible random numbers, following NumPy's algorithms step by step.
 * Seed integers become 32-bit words, SeedSequence hashes them into a small pool, and PCG64 takes
 * its 128-bit state and increment from that pool. Generator shapes the raw PCG64 draws into
 * integers, uniform doubles and normals. Its methods share one bit stream, so the order of calls,
 * and how many draws each consumes, determines every later value. Arguments are checked before
 * drawing, so a call that throws for a bad argument leaves the stream where it was.
 */
#include "quoril_tavrin/core/random.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "quoril_tavrin/core/errors.hpp"

namespace quoril_tavrin::core {
namespace {

using u128 = unsigned __int128;

#include "quoril_tavrin/core/random_ziggurat.inc"

// Hash constants of NumPy's SeedSequence; they fix the mapping from seed to
// stream, so they are part of the stored-file contract.
constexpr std::uint32_t INIT_A = 0x43b0d7e5;
constexpr std::uint32_t MULT_A = 0x931e8875;
constexpr std::uint32_t INIT_B = 0x8b51f9dd;
constexpr std::uint32_t MULT_B = 0x58f38ded;
constexpr std::uint32_t MIX_MULT_L = 0xca01f9dd;
constexpr std::uint32_t MIX_MULT_R = 0x4973f715;
constexpr int XSHIFT = 16;

// Built from two 64-bit halves because C++ has no 128-bit integer literal.
constexpr u128 PCG_MULTIPLIER =
    (static_cast<u128>(2549297995355413924ULL) << 64) | 4865540595714422341ULL;

// The base of the normal tail and its reciprocal, as NumPy writes them (the
// reciprocal is a literal, not 1/r computed in double).
constexpr double ZIGGURAT_NOR_R = 3.6541528853610087963519472518;
constexpr double ZIGGURAT_NOR_INV_R = 0.27366123732975827203338247596;

// hash_const is both input and output: each call advances it, so equal values hash differently at
// different positions, and the order of calls is part of the result. The final shift brings high
// bits down, since multiplication only carries upwards.
std::uint32_t hashmix(std::uint32_t value, std::uint32_t& hash_const) {
  value ^= hash_const;
  hash_const *= MULT_A;
  value *= hash_const;
  value ^= value >> XSHIFT;
  return value;
}

// The two multipliers differ, so swapping x and y changes the result. The unsigned arithmetic
// wraps modulo 2^32 by design.
std::uint32_t mix(std::uint32_t x, std::uint32_t y) {
  std::uint32_t result = MIX_MULT_L * x - MIX_MULT_R * y;
  result ^= result >> XSHIFT;
  return result;
}

void append_int_words(std::int64_t n, std::vector<std::uint32_t>& out) {
  if (n < 0) throw ValueError("expected non-negative integer");
  auto u = static_cast<std::uint64_t>(n);
  // The loop below would emit nothing for zero, and {0, 5} would then yield the same words as {5}.
  if (u == 0) {
    out.push_back(0);
    return;
  }
  while (u > 0) {
    // Low word first: 2^32 + 5 gives 5, then 1.
    out.push_back(static_cast<std::uint32_t>(u));
    u >>= 32;
  }
}

[[noreturn]] void throw_negative_dimensions() {
  throw ValueError("negative dimensions are not allowed");
}

// Must run before a size is cast to size_t, where a negative value would turn into a huge length.
void check_size(std::int64_t size) {
  if (size < 0) throw_negative_dimensions();
}

// NumPy tests the range with signbit, so -0.0 is refused as well; NaN passes.
bool is_negative(double v) { return !std::isnan(v) && std::signbit(v); }

std::uint64_t rotr64(std::uint64_t value, unsigned rot) {
  // The mask turns the left shift into 0 when rot is 0; shifting a 64-bit value by 64 is
  // undefined.
  return (value >> rot) | (value << ((64 - rot) & 63));
}

// Lemire's multiply-and-reject for [0, rng] on 32-bit draws; rng < 2^32 - 1.
std::uint32_t bounded_lemire_uint32(PCG64& bits, std::uint32_t rng) {
  const std::uint32_t rng_excl = rng + 1;
  // The high half of the product is the candidate, the low half decides on rejection. With rng = 2
  // and a draw of 2^31, m is 3 * 2^31, so the candidate is 1 and leftover is 2^31, which is
  // accepted.
  std::uint64_t m = static_cast<std::uint64_t>(bits.next_uint32()) * rng_excl;
  auto leftover = static_cast<std::uint32_t>(m);
  // The threshold is a remainder of rng_excl and so smaller than it; a leftover of at least
  // rng_excl passes without paying for the modulo.
  if (leftover < rng_excl) {
    // Equals 2^32 mod rng_excl, computed without leaving 32 bits. For rng = 2 it is 1, so only a
    // leftover of 0 is redrawn, which leaves each of the three results equally many draws.
    const std::uint32_t threshold = (std::numeric_limits<std::uint32_t>::max() - rng) % rng_excl;
    while (leftover < threshold) {
      m = static_cast<std::uint64_t>(bits.next_uint32()) * rng_excl;
      leftover = static_cast<std::uint32_t>(m);
    }
  }
  return static_cast<std::uint32_t>(m >> 32);
}

// The same on 64-bit draws; rng < 2^64 - 1.
std::uint64_t bounded_lemire_uint64(PCG64& bits, std::uint64_t rng) {
  const std::uint64_t rng_excl = rng + 1;
  u128 m = static_cast<u128>(bits.next_uint64()) * rng_excl;
  auto leftover = static_cast<std::uint64_t>(m);
  if (leftover < rng_excl) {
    const std::uint64_t threshold = (std::numeric_limits<std::uint64_t>::max() - rng) % rng_excl;
    while (leftover < threshold) {
      m = static_cast<u128>(bits.next_uint64()) * rng_excl;
      leftover = static_cast<std::uint64_t>(m);
    }
  }
  return static_cast<std::uint64_t>(m >> 64);
}

// The range checks of NumPy's int64 draws, on the closed range [low, high_closed].
// Returns the inclusive span high_closed - low.
std::uint64_t closed_range(std::int64_t low, std::int64_t high, bool endpoint) {
  // Work in 128 bits: high - 1 must not wrap for high = INT64_MIN.
  const __int128 high_closed = endpoint ? static_cast<__int128>(high) : static_cast<__int128>(high) - 1;
  // With an exclusive high, low == high gives high_closed = low - 1 and is refused as empty; with
  // endpoint set it is a valid one-value range.
  if (low > high_closed) {
    if (endpoint) throw ValueError(low == 0 ? "high < 0" : "low > high");
    throw ValueError(low == 0 ? "high <= 0" : "low >= high");
  }
  // The full int64 range gives 2^64 - 1, which still fits; a count of values would not.
  return static_cast<std::uint64_t>(high_closed - low);
}

}  // namespace

// ---------------------------------------------------------------------------
// SeedSequence

SeedSequence::SeedSequence(std::int64_t entropy) {
  append_int_words(entropy, entropy_);
  mix_entropy();
}

SeedSequence::SeedSequence(std::span<const std::int64_t> entropy) {
  for (std::int64_t v : entropy) append_int_words(v, entropy_);
  mix_entropy();
}

SeedSequence::SeedSequence(std::initializer_list<std::int64_t> entropy)
    : SeedSequence(std::span<const std::int64_t>(entropy.begin(), entropy.size())) {}

// Takes the words as they are, without the sign check and splitting that integers go through.
SeedSequence SeedSequence::from_words(std::vector<std::uint32_t> words) {
  SeedSequence seq;
  seq.entropy_ = std::move(words);
  seq.mix_entropy();
  return seq;
}

// One hash_const runs through all three stages, so neither the stages nor their loops can be
// reordered without changing every stream.
void SeedSequence::mix_entropy() {
  std::uint32_t hash_const = INIT_A;
  // A short entropy keeps running the hash on zeros to fill the pool.
  for (std::size_t i = 0; i < POOL_SIZE; ++i) {
    pool_[i] = hashmix(i < entropy_.size() ? entropy_[i] : 0, hash_const);
  }
  // Every pool word feeds every other, so late words reach early ones.
  for (std::size_t src = 0; src < POOL_SIZE; ++src) {
    for (std::size_t dst = 0; dst < POOL_SIZE; ++dst) {
      // The pool is updated in place, so later sources already carry earlier mixing. Skipping src
      // == dst also skips an advance of hash_const.
      if (src != dst) pool_[dst] = mix(pool_[dst], hashmix(pool_[src], hash_const));
    }
  }
  // Only entropy longer than the pool gets here; each extra word is folded into every pool word.
  for (std::size_t src = POOL_SIZE; src < entropy_.size(); ++src) {
    for (std::size_t dst = 0; dst < POOL_SIZE; ++dst) {
      pool_[dst] = mix(pool_[dst], hashmix(entropy_[src], hash_const));
    }
  }
}

// Cycles through the pool while hash_const moves on, so repeated pool words still give different
// output. A longer request starts with the same words as a shorter one.
std::vector<std::uint32_t> SeedSequence::generate_state(std::size_t n_words) const {
  std::vector<std::uint32_t> state(n_words);
  std::uint32_t hash_const = INIT_B;
  for (std::size_t i = 0; i < n_words; ++i) {
    std::uint32_t v = pool_[i % POOL_SIZE];
    v ^= hash_const;
    hash_const *= MULT_B;
    v *= hash_const;
    v ^= v >> XSHIFT;
    state[i] = v;
  }
  return state;
}

std::vector<std::uint64_t> SeedSequence::generate_state64(std::size_t n_words) const {
  const std::vector<std::uint32_t> words = generate_state(2 * n_words);
  std::vector<std::uint64_t> state(n_words);
  for (std::size_t i = 0; i < n_words; ++i) {
    // The earlier word is the low half, whatever the byte order of the host.
    state[i] = static_cast<std::uint64_t>(words[2 * i]) |
               (static_cast<std::uint64_t>(words[2 * i + 1]) << 32);
  }
  return state;
}

// ---------------------------------------------------------------------------
// PCG64

PCG64::PCG64(const SeedSequence& seed) {
  const std::vector<std::uint64_t> w = seed.generate_state64(4);
  const u128 initstate = (static_cast<u128>(w[0]) << 64) | w[1];
  const u128 initseq = (static_cast<u128>(w[2]) << 64) | w[3];
  state_ = 0;
  // The increment must be odd for the generator to reach its full period of 2^128.
  inc_ = (initseq << 1) | 1;
  // With state_ at zero this step just yields inc_; the seed is added next and then stepped once
  // more, so the order matters.
  state_ = state_ * PCG_MULTIPLIER + inc_;
  state_ += initstate;
  state_ = state_ * PCG_MULTIPLIER + inc_;
}

std::uint64_t PCG64::next_uint64() {
  state_ = state_ * PCG_MULTIPLIER + inc_;
  const auto high = static_cast<std::uint64_t>(state_ >> 64);
  const auto low = static_cast<std::uint64_t>(state_);
  // The top six bits of the state choose a rotation of 0 to 63.
  return rotr64(high ^ low, static_cast<unsigned>(state_ >> 122));
}

// One 64-bit draw serves two calls, low half first. The saved half outlives calls to next_uint64
// and next_double in between, so mixing widths does not discard it.
std::uint32_t PCG64::next_uint32() {
  if (has_uint32_) {
    has_uint32_ = false;
    return uinteger_;
  }
  const std::uint64_t next = next_uint64();
  has_uint32_ = true;
  uinteger_ = static_cast<std::uint32_t>(next >> 32);
  return static_cast<std::uint32_t>(next);
}

double PCG64::next_double() {
  // The top 53 bits times 2^-53 give an evenly spaced value from 0 up to 1 - 2^-53, never 1.
  return static_cast<double>(next_uint64() >> 11) * (1.0 / 9007199254740992.0);
}

// The buffered half belongs to the snapshot, as the next 32-bit draw depends on it; uinteger_ is
// meaningful only while has_uint32_ is true.
PCG64::State PCG64::state() const {
  return State{static_cast<std::uint64_t>(state_ >> 64), static_cast<std::uint64_t>(state_),
               static_cast<std::uint64_t>(inc_ >> 64), static_cast<std::uint64_t>(inc_),
               has_uint32_, uinteger_};
}

// ---------------------------------------------------------------------------
// Generator

double Generator::random() { return bits_.next_double(); }

std::vector<double> Generator::random(std::int64_t size) {
  check_size(size);
  std::vector<double> out(static_cast<std::size_t>(size));
  for (double& v : out) v = bits_.next_double();
  return out;
}

// rng is the inclusive span, and its size selects 32-bit or 64-bit draws and so how fast the
// stream advances. For low = -3, off is 2^64 - 3, and v = 5 wraps to 2.
void Generator::bounded_fill(std::uint64_t off, std::uint64_t rng, std::span<std::int64_t> out) {
  // Unsigned arithmetic wraps to the int64 result for every off and rng.
  auto put = [&](std::size_t i, std::uint64_t v) { out[i] = static_cast<std::int64_t>(off + v); };
  constexpr std::uint64_t MAX32 = std::numeric_limits<std::uint32_t>::max();
  if (rng == 0) {
    // A single possible value consumes no draws.
    for (std::size_t i = 0; i < out.size(); ++i) put(i, 0);
  } else if (rng < MAX32) {
    for (std::size_t i = 0; i < out.size(); ++i) {
      put(i, bounded_lemire_uint32(bits_, static_cast<std::uint32_t>(rng)));
    }
  } else if (rng == MAX32) {
    // Here rng + 1 would wrap to 0 in 32 bits, and every raw draw is already a valid offset. The
    // 64-bit maximum below is handled likewise.
    for (std::size_t i = 0; i < out.size(); ++i) put(i, bits_.next_uint32());
  } else if (rng == std::numeric_limits<std::uint64_t>::max()) {
    for (std::size_t i = 0; i < out.size(); ++i) put(i, bits_.next_uint64());
  } else {
    for (std::size_t i = 0; i < out.size(); ++i) put(i, bounded_lemire_uint64(bits_, rng));
  }
}

std::int64_t Generator::integers(std::int64_t low, std::int64_t high, IntegersOptions opts) {
  const std::uint64_t rng = closed_range(low, high, opts.endpoint);
  std::int64_t out = 0;
  bounded_fill(static_cast<std::uint64_t>(low), rng, std::span<std::int64_t>(&out, 1));
  return out;
}

std::vector<std::int64_t> Generator::integers(std::int64_t low, std::int64_t high,
                                              std::int64_t size, IntegersOptions opts) {
  // NumPy returns an empty array before it looks at the bounds.
  if (size == 0) return {};
  // Bounds are checked before the size, so when both are bad the bounds error is thrown.
  const std::uint64_t rng = closed_range(low, high, opts.endpoint);
  check_size(size);
  std::vector<std::int64_t> out(static_cast<std::size_t>(size));
  bounded_fill(static_cast<std::uint64_t>(low), rng, out);
  return out;
}

double Generator::uniform(double low, double high) {
  const double range = high - low;
  // Two finite bounds can still fail: -1e308 and 1e308 overflow to an infinite range. NaN bounds
  // are refused here too.
  if (!std::isfinite(range)) throw OverflowError("high - low range exceeds valid bounds");
  if (is_negative(range)) throw ValueError("high - low < 0");
  return low + range * bits_.next_double();
}

std::vector<double> Generator::uniform(double low, double high, std::int64_t size) {
  const double range = high - low;
  if (!std::isfinite(range)) throw OverflowError("high - low range exceeds valid bounds");
  if (is_negative(range)) throw ValueError("high - low < 0");
  check_size(size);
  std::vector<double> out(static_cast<std::size_t>(size));
  for (double& v : out) v = low + range * bits_.next_double();
  return out;
}

double Generator::standard_normal() {
  for (;;) {
    std::uint64_t r = bits_.next_uint64();
    // One draw supplies everything: bits 0-7 pick the layer, bit 8 the sign and the next 52 bits
    // the magnitude.
    const int idx = static_cast<int>(r & 0xff);
    r >>= 8;
    const bool negative = (r & 0x1) != 0;
    const std::uint64_t rabs = (r >> 1) & 0x000fffffffffffffULL;
    double x = static_cast<double>(rabs) * ZIGGURAT_NOR_W[idx];
    if (negative) x = -x;
    // Fast path: the point lies wholly under the curve within its layer, so no exponential is
    // needed.
    if (rabs < ZIGGURAT_NOR_K[idx]) return x;
    if (idx == 0) {
      // Tail beyond r. 1 - U keeps the logarithm away from log(0).
      for (;;) {
        // Rejection sampling from exponential draws; the loop repeats until a pair fits under the
        // normal tail.
        const double xx = -ZIGGURAT_NOR_INV_R * std::log1p(-bits_.next_double());
        const double yy = -std::log1p(-bits_.next_double());
        if (yy + yy > xx * xx) {
          // The tail takes its sign from a bit of rabs, not from negative.
          return ((rabs >> 8) & 0x1) ? -(ZIGGURAT_NOR_R + xx) : ZIGGURAT_NOR_R + xx;
        }
      }
    }
    // Picks a random height between the layer's two edges and accepts x if it lies under
    // exp(-x*x/2). idx is at least 1 here, so idx - 1 stays in the table. On failure the outer
    // loop starts over with a fresh draw.
    if ((ZIGGURAT_NOR_F[idx - 1] - ZIGGURAT_NOR_F[idx]) * bits_.next_double() +
            ZIGGURAT_NOR_F[idx] <
        std::exp(-0.5 * x * x)) {
      return x;
    }
  }
}

double Generator::normal(double loc, double scale) {
  // A scale of +0.0 passes and yields loc for finite loc, yet still consumes normal draws.
  if (is_negative(scale)) throw ValueError("scale < 0");
  return loc + scale * standard_normal();
}

std::vector<double> Generator::normal(double loc, double scale, std::int64_t size) {
  if (is_negative(scale)) throw ValueError("scale < 0");
  check_size(size);
  std::vector<double> out(static_cast<std::size_t>(size));
  for (double& v : out) v = loc + scale * standard_normal();
  return out;
}

// Uniform on the closed range [0, max] by masking and redrawing, so it consumes the stream
// differently from integers over the same range.
std::uint64_t Generator::random_interval(std::uint64_t max) {
  if (max == 0) return 0;
  std::uint64_t mask = max;
  // Copies the highest set bit into all lower ones: max = 5 gives mask 7, so masked values 6 and 7
  // are redrawn.
  for (int shift = 1; shift <= 32; shift <<= 1) mask |= mask >> shift;
  std::uint64_t value = 0;
  if (max <= std::numeric_limits<std::uint32_t>::max()) {
    while ((value = (bits_.next_uint32() & mask)) > max) {
    }
  } else {
    while ((value = (bits_.next_uint64() & mask)) > max) {
    }
  }
  return value;
}

// from_array only selects the error message; the result is an index from 0 to pop_size - 1.
std::int64_t Generator::choice_index(std::int64_t pop_size, bool from_array) {
  if (pop_size <= 0) {
    throw ValueError(from_array ? "a cannot be empty unless no samples are taken"
                                : "a must be a positive integer unless no samples are taken");
  }
  return integers(0, pop_size);
}

std::int64_t Generator::choice(std::int64_t n) { return choice_index(n, false); }

std::vector<std::int64_t> Generator::choice(std::int64_t n, std::int64_t size) {
  // An empty request is allowed even for n <= 0. A negative size with a positive n is refused
  // later, in integers.
  if (n <= 0 && size != 0) {
    throw ValueError("a must be a positive integer unless no samples are taken");
  }
  return integers(0, n, size);
}

// ---------------------------------------------------------------------------

Generator default_rng(std::int64_t seed) { return Generator(SeedSequence(seed)); }

Generator default_rng(std::span<const std::int64_t> seed) { return Generator(SeedSequence(seed)); }

Generator default_rng(std::initializer_list<std::int64_t> seed) {
  return Generator(SeedSequence(seed));
}

}  // namespace quoril_tavrin::core
