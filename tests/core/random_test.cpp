/*
 * Compares the random generator with golden data from core/random_golden.inc: seeding, raw words,
 * and the values and final state of recorded call sequences. A Sequence names its SeedCase, whose
 * make builds the seed; run then carries out each Call on one shared generator and returns an
 * Outcome for comparison. Because a draw moves the state, the calls must run in their recorded
 * order. The remaining tests use fixed inputs to pin the edge rules: which calls draw nothing,
 * which are refused with what message, and which checks a size of zero skips.
 */
#include "quoril_tavrin/core/random.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "quoril_tavrin/core/errors.hpp"

namespace quoril_tavrin::core {
namespace {

// Record types of the golden file written by tools/gen_random_golden.py.
enum class Op {
  // The forms ending in _n take an element count and return a vector. The last three bypass the
  // Generator methods and read its bit generator directly.
  random, random_n, integers, integers_n, uniform, uniform_n, normal, normal_n,
  shuffle, choice, choice_n, choice_n_size, uint32, uint64, double_
};

// One recorded draw with its expected result. A record sets only the fields its op uses; the
// result vectors that the op does not fill must stay empty, because the stream test compares all
// three of them with the Outcome.
struct Call {
  Op op;
  std::int64_t low = 0;              ///< integers: low; choice_n*: n
  std::int64_t high = 0;             ///< integers: high
  double a = 0.0;                    ///< uniform: low; normal: loc
  double b = 0.0;                    ///< uniform: high; normal: scale
  std::int64_t size = 0;             ///< element count of the *_n forms
  bool endpoint = false;
  std::vector<std::int64_t> input;   ///< shuffle / choice: the sequence
  std::vector<std::int64_t> ints;    ///< expected integers (shuffle: the shuffled sequence)
  std::vector<double> reals;         ///< expected doubles
  std::vector<std::uint64_t> words;  ///< expected raw 32- or 64-bit words
};

// The seed is held as a function, not as an object, so each test that calls make starts from a
// freshly built SeedSequence.
struct SeedCase {
  const char* name;
  SeedSequence (*make)();
  std::vector<std::uint32_t> entropy;
  std::vector<std::uint32_t> pool;
  std::vector<std::uint32_t> state32;  ///< generate_state(8)
  std::vector<std::uint64_t> state64;  ///< generate_state(4, uint64)
  PCG64::State start;                  ///< PCG64 state right after seeding
  std::vector<std::uint64_t> raw;      ///< first 64-bit outputs
};

// seed is looked up by name among the SeedCase entries, so it must match one of their names
// exactly.
struct Sequence {
  const char* name;
  const char* seed;
  std::vector<Call> calls;
  PCG64::State end;  ///< generator state after the last call
};

#include "core/random_golden.inc"

// Compares the characters, since two equal literals need not share an address. An unknown name
// throws, so a misspelt seed fails the test instead of running on some other stream.
const SeedCase& seed_case(const char* name) {
  for (const SeedCase& s : kSeedCases) {
    if (std::strcmp(s.name, name) == 0) return s;
  }
  throw std::logic_error(std::string("golden seed missing: ") + name);
}

// Doubles are compared by their bits, so -0.0, NaN payloads and last-ulp
// differences all count; the hex form shows what differs.
std::vector<std::string> bits_of(const std::vector<double>& v) {
  std::vector<std::string> out;
  for (double x : v) {
    // The longest finite double in this form, such as -0x1.fffffffffffffp+1023, takes 24
    // characters, well within the buffer.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%a", x);
    // The decimal bit pattern is needed next to the hex form because NaNs with different payloads
    // can print alike. For -0.0 the number is 9223372036854775808, for 0.0 it is 0.
    out.push_back(buf + std::string(" #") + std::to_string(std::bit_cast<std::uint64_t>(x)));
  }
  return out;
}

// Turns a state into text so that a failed comparison prints both states in readable form. The
// buffered word u is part of the text even when has is 0, so a stale value there counts as a
// difference too.
std::string state_text(const PCG64::State& s) {
  // The longest text is 88 characters: 64 hex digits, 14 of labels and flag, and up to 10 digits
  // for u. The fixed width of 16 digits keeps high and low halves from running into each other.
  char buf[160];
  std::snprintf(buf, sizeof buf, "%016llx%016llx inc %016llx%016llx has=%d u=%u",
                static_cast<unsigned long long>(s.state_high),
                static_cast<unsigned long long>(s.state_low),
                static_cast<unsigned long long>(s.inc_high),
                static_cast<unsigned long long>(s.inc_low), s.has_uint32 ? 1 : 0, s.uinteger);
  return buf;
}

// What one call produced, laid out like the expected fields of Call. run fills exactly one of the
// vectors and leaves the others empty.
struct Outcome {
  std::vector<std::int64_t> ints;
  std::vector<double> reals;
  std::vector<std::uint64_t> words;
};

// Maps a recorded op to the matching generator call. With no default label, a compiler that checks
// enum switches can report an Op that has no case here.
Outcome run(Generator& g, const Call& c) {
  Outcome o;
  const IntegersOptions iopts{.endpoint = c.endpoint};
  switch (c.op) {
    // Single values are wrapped in a one-element vector, so scalar and sized forms go through the
    // same comparison.
    case Op::random: o.reals = {g.random()}; break;
    case Op::random_n: o.reals = g.random(c.size); break;
    case Op::integers: o.ints = {g.integers(c.low, c.high, iopts)}; break;
    case Op::integers_n: o.ints = g.integers(c.low, c.high, c.size, iopts); break;
    case Op::uniform: o.reals = {g.uniform(c.a, c.b)}; break;
    case Op::uniform_n: o.reals = g.uniform(c.a, c.b, c.size); break;
    case Op::normal: o.reals = {g.normal(c.a, c.b)}; break;
    case Op::normal_n: o.reals = g.normal(c.a, c.b, c.size); break;
    // shuffle works in place, so it gets a copy and the recorded input stays as it was.
    case Op::shuffle: o.ints = c.input; g.shuffle(o.ints); break;
    case Op::choice: o.ints = {g.choice(c.input)}; break;
    // Here low carries the population size n, not a lower bound; the overload taking a vector
    // picks one of its elements instead.
    case Op::choice_n: o.ints = {g.choice(c.low)}; break;
    case Op::choice_n_size: o.ints = g.choice(c.low, c.size); break;
    case Op::uint32: o.words = {g.bit_generator().next_uint32()}; break;
    case Op::uint64: o.words = {g.bit_generator().next_uint64()}; break;
    case Op::double_: o.reals = {g.bit_generator().next_double()}; break;
  }
  return o;
}

void expect_state_eq(const PCG64::State& got, const PCG64::State& want) {
  EXPECT_EQ(state_text(got), state_text(want));
}

// Checks the seed stages one by one, so a mismatch shows whether the entropy words, the mixed pool
// or the generated state went wrong first.
TEST(SeedSequence, MatchesNumPyEntropyPoolAndState) {
  for (const SeedCase& s : kSeedCases) {
    SCOPED_TRACE(s.name);
    const SeedSequence seq = s.make();
    EXPECT_EQ(seq.entropy(), s.entropy);
    EXPECT_EQ(std::vector<std::uint32_t>(seq.pool().begin(), seq.pool().end()), s.pool);
    // The same const object serves both calls, so asking for 32-bit words must not change the
    // 64-bit words that follow.
    EXPECT_EQ(seq.generate_state(8), s.state32);
    EXPECT_EQ(seq.generate_state64(4), s.state64);
  }
}

TEST(SeedSequence, RefusesNegativeEntropy) {
  // Covers a negative scalar, a negative entry behind a valid one, and the smallest int64, whose
  // magnitude does not fit in an int64.
  const std::function<void()> cases[] = {
      [] { SeedSequence(std::int64_t{-1}); },
      [] { SeedSequence({3, -2}); },
      [] { default_rng(std::numeric_limits<std::int64_t>::min()); },
  };
  for (const auto& make : cases) {
    try {
      make();
      // Reached only when nothing was thrown. Without it a constructor that accepts the value
      // would pass the test silently.
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "expected non-negative integer");
    }
  }
}

TEST(PCG64, SeedingAndRawOutputsMatchNumPy) {
  for (const SeedCase& s : kSeedCases) {
    SCOPED_TRACE(s.name);
    PCG64 bits(s.make());
    // The state is compared before the first draw, which separates a seeding fault from a fault in
    // the output step.
    expect_state_eq(bits.state(), s.start);
    std::vector<std::uint64_t> raw;
    for (std::size_t i = 0; i < s.raw.size(); ++i) raw.push_back(bits.next_uint64());
    EXPECT_EQ(raw, s.raw);
  }
}

// Each golden sequence runs its calls on one generator; every value and the
// final state (including the buffered half-word) must equal NumPy's.
TEST(Generator, StreamsMatchNumPyBitForBit) {
  for (const Sequence& seq : kSequences) {
    SCOPED_TRACE(seq.name);
    // A new generator per sequence keeps a mismatch in one sequence from spoiling the next.
    Generator g(seed_case(seq.seed).make());
    for (std::size_t i = 0; i < seq.calls.size(); ++i) {
      SCOPED_TRACE("call " + std::to_string(i));
      const Call& c = seq.calls[i];
      const Outcome o = run(g, c);
      // All three vectors are compared whatever the op, so a result that lands in the wrong one is
      // noticed as well.
      EXPECT_EQ(o.ints, c.ints);
      EXPECT_EQ(bits_of(o.reals), bits_of(c.reals));
      EXPECT_EQ(o.words, c.words);
    }
    // Equal values alone do not prove equal consumption: a call that draws one word too many at
    // the very end shows up only here.
    expect_state_eq(g.bit_generator().state(), seq.end);
  }
}

TEST(Generator, GoldenNormalsReachTheTail) {
  // Guards the golden file itself: the rare tail branch of the ziggurat must be
  // among the compared values, or a fault there would pass unseen.
  bool tail = false;
  for (const Sequence& seq : kSequences) {
    for (const Call& c : seq.calls) {
      // Only standard normals count. With another loc or scale the size of a value no longer tells
      // which branch made it.
      if (c.op != Op::normal_n || c.a != 0.0 || c.b != 1.0) continue;
      for (double x : c.reals) tail = tail || std::fabs(x) > 3.6541528853610088;
    }
  }
  EXPECT_TRUE(tail);
}

TEST(Generator, OneValueRangesDrawNothing) {
  Generator g(SeedSequence(std::int64_t{5}));
  const PCG64::State before = g.bit_generator().state();
  // The upper bound is exclusive, so the range 5 to 6 holds only 5. With endpoint set, as in the
  // next line, the bounds may be equal.
  EXPECT_EQ(g.integers(5, 6), 5);
  EXPECT_EQ(g.integers(-3, -3, {.endpoint = true}), -3);
  EXPECT_EQ(g.integers(7, 8, 4), (std::vector<std::int64_t>{7, 7, 7, 7}));
  EXPECT_EQ(g.choice(std::vector<std::string>{"only"}), "only");
  // An integer argument n stands for the values 0 to n - 1, so n = 1 leaves only 0.
  EXPECT_EQ(g.choice(1), 0);
  std::vector<int> one{9};
  g.shuffle(one);
  std::vector<int> none;
  g.shuffle(none);
  EXPECT_TRUE(g.random(0).empty());
  EXPECT_TRUE(g.normal(0.0, 1.0, 0).empty());
  // A call that drew a word and threw it away would return the right values above and still fail
  // here.
  expect_state_eq(g.bit_generator().state(), before);
}

struct ErrorCase {
  const char* name;
  std::function<void(Generator&)> call;
  const char* message;
  bool overflow;  ///< OverflowError rather than ValueError
};

TEST(Generator, RefusedCallsRaiseNumPysMessagesAndDrawNothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Several cases pin details of the checks. Bounds are tested before a negative size. A zero low
  // bound has its own wording. A range of -0.0 is refused by its sign, although -0.0 < 0 is false.
  // And 1e308 - (-1e308) overflows to infinity, which is refused even when no element is asked
  // for.
  const ErrorCase cases[] = {
      {"empty_range", [](Generator& g) { g.integers(5, 5); }, "low >= high", false},
      {"empty_range_from_zero", [](Generator& g) { g.integers(0, -3); }, "high <= 0", false},
      {"empty_closed_range", [](Generator& g) { g.integers(5, 4, {.endpoint = true}); },
       "low > high", false},
      {"empty_closed_from_zero", [](Generator& g) { g.integers(0, -1, {.endpoint = true}); },
       "high < 0", false},
      {"int64_min_high", [](Generator& g) { g.integers(0, std::numeric_limits<std::int64_t>::min()); },
       "high <= 0", false},
      {"bounds_before_size", [](Generator& g) { g.integers(5, 3, -1); }, "low >= high", false},
      {"negative_size", [](Generator& g) { g.integers(0, 3, -1); },
       "negative dimensions are not allowed", false},
      {"random_negative_size", [](Generator& g) { g.random(-1); },
       "negative dimensions are not allowed", false},
      {"uniform_reversed", [](Generator& g) { g.uniform(1.0, 0.0); }, "high - low < 0", false},
      {"uniform_negative_zero_range", [](Generator& g) { g.uniform(0.0, -0.0); }, "high - low < 0",
       false},
      {"uniform_reversed_before_size", [](Generator& g) { g.uniform(1.0, 0.0, -1); },
       "high - low < 0", false},
      {"uniform_nan", [=](Generator& g) { g.uniform(0.0, nan); },
       "high - low range exceeds valid bounds", true},
      {"uniform_overflowing_range", [](Generator& g) { g.uniform(-1e308, 1e308, 0); },
       "high - low range exceeds valid bounds", true},
      {"uniform_infinite", [=](Generator& g) { g.uniform(0.0, inf); },
       "high - low range exceeds valid bounds", true},
      {"normal_negative_scale", [](Generator& g) { g.normal(0.0, -1.0); }, "scale < 0", false},
      {"normal_negative_zero_scale", [](Generator& g) { g.normal(0.0, -0.0, 0); }, "scale < 0",
       false},
      {"normal_negative_size", [](Generator& g) { g.normal(0.0, 1.0, -2); },
       "negative dimensions are not allowed", false},
      {"choice_empty_array", [](Generator& g) { g.choice(std::vector<std::int64_t>{}); },
       "a cannot be empty unless no samples are taken", false},
      {"choice_zero", [](Generator& g) { g.choice(0); },
       "a must be a positive integer unless no samples are taken", false},
      {"choice_negative_sized", [](Generator& g) { g.choice(-1, 2); },
       "a must be a positive integer unless no samples are taken", false},
      {"choice_negative_size", [](Generator& g) { g.choice(3, -1); },
       "negative dimensions are not allowed", false},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    Generator g(SeedSequence(std::int64_t{0}));
    g.bit_generator().next_uint32();  // leave a buffered half-word that must survive
    const PCG64::State before = g.bit_generator().state();
    try {
      c.call(g);
      ADD_FAILURE() << "no error";
    } catch (const OverflowError& e) {
      // Handlers are tried in the order written, so this one must stay ahead of ValueError should
      // that be a base of OverflowError.
      EXPECT_TRUE(c.overflow);
      EXPECT_STREQ(e.what(), c.message);
    } catch (const ValueError& e) {
      EXPECT_FALSE(c.overflow);
      EXPECT_STREQ(e.what(), c.message);
    }
    // Runs after either handler, so a refused call is shown to leave both the state and the
    // buffered half-word untouched.
    expect_state_eq(g.bit_generator().state(), before);
  }
}

TEST(Generator, SizeZeroSkipsTheChecksAsNumPyDoes) {
  Generator g(SeedSequence(std::int64_t{0}));
  // The range 5 to 3 is refused for other sizes, but with no element to draw the bounds are not
  // looked at. uniform and normal differ: the refused cases above show them checking their
  // arguments at size 0 too.
  EXPECT_TRUE(g.integers(5, 3, 0).empty());
  EXPECT_TRUE(g.choice(0, 0).empty());
  EXPECT_TRUE(g.choice(-4, 0).empty());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(std::isnan(g.normal(0.0, nan)));  // NaN scale is not refused
}

}  // namespace
}  // namespace quoril_tavrin::core
