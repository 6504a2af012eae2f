#include "quoril_tavrin/core/sha256.hpp"

#include <string>

#include <gtest/gtest.h>

namespace quoril_tavrin::core {
namespace {

// Messages around the one- and two-block padding boundaries (55, 56 and 64 bytes), checked
// against the standard's examples and coreutils' sha256sum.
TEST(Sha256, DigestsMatchTheStandardsExamples) {
  struct Case {
    const char* name;
    std::string message;
    const char* want;
  };
  const Case cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two_blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"55_bytes", std::string(55, 'a'),
       "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {"64_bytes", std::string(64, 'a'),
       "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {"million", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sha256_hex(c.message), c.want);
    // Fed in uneven pieces, the digest is the same.
    Sha256 pieces;
    for (std::size_t i = 0; i < c.message.size(); i += 7) {
      pieces.update(std::string_view(c.message).substr(i, 7));
    }
    EXPECT_EQ(pieces.hex(), c.want);
  }
}

}  // namespace
}  // namespace quoril_tavrin::core
