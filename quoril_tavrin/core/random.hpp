#pragma once
// NumPy's default random generator (`numpy.random.default_rng`) reproduced bit
// for bit: SeedSequence, the PCG64 bit generator and the Generator methods the
// library draws with. For the same seed and the same sequence of calls every
// value equals NumPy's, including NumPy's reuse of the other half of a 64-bit
// draw for 32-bit work, so files made by either side can be reproduced by the
// other.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <ranges>
#include <span>
#include <vector>

namespace quoril_tavrin::core {

/// NumPy's SeedSequence (no spawning): entropy words hashed into a pool of four 32-bit words.
class SeedSequence {
 public:
  static constexpr std::size_t POOL_SIZE = 4;

  /// Entropy from a non-negative integer, split into 32-bit words, least significant first (0 is one word).
  /// Throws: ValueError "expected non-negative integer" for a negative value.
  explicit SeedSequence(std::int64_t entropy);
  /// Entropy from a list of non-negative integers: each split as above, the words concatenated.
  /// Throws: ValueError "expected non-negative integer" when an item is negative.
  explicit SeedSequence(std::span<const std::int64_t> entropy);
  /// Same as the list form, for a braced list: `SeedSequence({seed, index})`.
  SeedSequence(std::initializer_list<std::int64_t> entropy);

  /// Entropy given as 32-bit words; an integer of any size is given by its words, least significant first.
  static SeedSequence from_words(std::vector<std::uint32_t> words);

  /// The entropy words in the order they are mixed.
  const std::vector<std::uint32_t>& entropy() const { return entropy_; }
  /// The mixed pool.
  const std::array<std::uint32_t, POOL_SIZE>& pool() const { return pool_; }

  /// `n_words` 32-bit words of state, cycling over the pool.
  std::vector<std::uint32_t> generate_state(std::size_t n_words) const;
  /// `n_words` 64-bit words: pairs of 32-bit words, the first of each pair in the low half.
  std::vector<std::uint64_t> generate_state64(std::size_t n_words) const;

 private:
  SeedSequence() = default;
  void mix_entropy();

  std::vector<std::uint32_t> entropy_;
  std::array<std::uint32_t, POOL_SIZE> pool_{};
};

/// NumPy's PCG64: a 128-bit LCG with the XSL-RR output, and its one-word buffer for 32-bit draws.
class PCG64 {
 public:
  /// The full state as NumPy shows it in `bit_generator.state`.
  struct State {
    std::uint64_t state_high = 0;  ///< High 64 bits of the LCG state.
    std::uint64_t state_low = 0;   ///< Low 64 bits of the LCG state.
    std::uint64_t inc_high = 0;    ///< High 64 bits of the (odd) increment.
    std::uint64_t inc_low = 0;     ///< Low 64 bits of the increment.
    bool has_uint32 = false;       ///< Whether `uinteger` still holds an unused 32-bit half.
    std::uint32_t uinteger = 0;    ///< The last buffered high half (kept after it is used).
  };

  /// Seeded from four 64-bit words of the sequence's state, as NumPy's PCG64(seed_sequence).
  explicit PCG64(const SeedSequence& seed);

  /// The next 64-bit output.
  std::uint64_t next_uint64();
  /// The low half of a fresh 64-bit output, or the buffered high half of the previous one.
  std::uint32_t next_uint32();
  /// A double in [0, 1) from the top 53 bits of a 64-bit output.
  double next_double();

  State state() const;

 private:
  unsigned __int128 state_ = 0;
  unsigned __int128 inc_ = 0;
  bool has_uint32_ = false;
  std::uint32_t uinteger_ = 0;
};

/// Settings of `Generator::integers`.
struct IntegersOptions {
  bool endpoint = false;  ///< Whether `high` is included in the range.
};

/// NumPy's `numpy.random.Generator` over PCG64, for the methods the library uses.
/// A `size` is the number of elements of the requested shape; arrays fill in row-major order.
class Generator {
 public:
  explicit Generator(const SeedSequence& seed) : bits_(seed) {}
  explicit Generator(const PCG64& bits) : bits_(bits) {}

  PCG64& bit_generator() { return bits_; }
  const PCG64& bit_generator() const { return bits_; }

  /// One double in [0, 1).
  double random();
  /// `size` doubles in [0, 1). Throws: ValueError "negative dimensions are not allowed".
  std::vector<double> random(std::int64_t size);

  /// One integer in [low, high) (or [low, high] with `endpoint`); a one-value range draws nothing.
  /// Throws: ValueError "low >= high" / "high <= 0" (or "low > high" / "high < 0" with `endpoint`)
  /// for an empty range.
  std::int64_t integers(std::int64_t low, std::int64_t high, IntegersOptions opts = {});
  /// `size` integers as above; a size of 0 draws nothing and checks nothing.
  /// Throws: the range errors above, then ValueError "negative dimensions are not allowed".
  std::vector<std::int64_t> integers(std::int64_t low, std::int64_t high, std::int64_t size,
                                     IntegersOptions opts = {});

  /// One double `low + (high - low) * random()`; `low == high` still draws.
  /// Throws: OverflowError "high - low range exceeds valid bounds" when high - low is not finite;
  /// ValueError "high - low < 0" when it is negative (also -0.0).
  double uniform(double low = 0.0, double high = 1.0);
  /// `size` such doubles. Throws: as above, then ValueError "negative dimensions are not allowed".
  std::vector<double> uniform(double low, double high, std::int64_t size);

  /// One double `loc + scale * z`, z from NumPy's ziggurat standard normal.
  /// Throws: ValueError "scale < 0" for a negative scale (also -0.0; NaN passes).
  double normal(double loc = 0.0, double scale = 1.0);
  /// `size` such doubles. Throws: as above, then ValueError "negative dimensions are not allowed".
  std::vector<double> normal(double loc, double scale, std::int64_t size);

  /// Shuffles a random-access sequence in place in NumPy's order (Fisher-Yates from the back,
  /// each swap partner drawn by `random_interval`).
  template <std::ranges::random_access_range R>
  void shuffle(R&& x) {
    auto first = std::ranges::begin(x);
    const auto n = static_cast<std::uint64_t>(std::ranges::distance(x));
    for (std::uint64_t i = n; i-- > 1;) {
      const std::uint64_t j = random_interval(i);
      std::ranges::iter_swap(first + static_cast<std::ptrdiff_t>(i),
                             first + static_cast<std::ptrdiff_t>(j));
    }
  }

  /// One element of `a`, uniformly (with replacement, no weights); one element draws nothing.
  /// Throws: ValueError "a cannot be empty unless no samples are taken".
  template <class T>
  const T& choice(const std::vector<T>& a) {
    return a[static_cast<std::size_t>(choice_index(static_cast<std::int64_t>(a.size()), true))];
  }
  /// One integer of 0 .. n-1, as NumPy's `choice(n)`.
  /// Throws: ValueError "a must be a positive integer unless no samples are taken".
  std::int64_t choice(std::int64_t n);
  /// `size` integers of 0 .. n-1 drawn with replacement; a size of 0 accepts any n.
  /// Throws: the error above, then ValueError "negative dimensions are not allowed".
  std::vector<std::int64_t> choice(std::int64_t n, std::int64_t size);

  /// NumPy's mask-and-reject draw of an integer in [0, max]: 32-bit draws while max fits in
  /// 32 bits, 64-bit ones otherwise; max 0 draws nothing.
  std::uint64_t random_interval(std::uint64_t max);

 private:
  std::int64_t choice_index(std::int64_t pop_size, bool from_array);
  double standard_normal();
  void bounded_fill(std::uint64_t off, std::uint64_t rng, std::span<std::int64_t> out);

  PCG64 bits_;
};

/// NumPy's `default_rng(seed)` for a non-negative integer seed.
/// Throws: ValueError "expected non-negative integer".
Generator default_rng(std::int64_t seed);
/// NumPy's `default_rng([a, b, ...])` for a list of non-negative integers.
/// Throws: ValueError "expected non-negative integer".
Generator default_rng(std::span<const std::int64_t> seed);
/// Braced-list form: `default_rng({seed, index})`.
Generator default_rng(std::initializer_list<std::int64_t> seed);

}  // namespace quoril_tavrin::core
