#pragma once
// SHA-256 digests (FIPS 180-4), by which a manifest names the files it belongs with.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace quoril_tavrin::core {

/// A running SHA-256 digest: feed bytes with `update`, read the digest once with `hex`.
class Sha256 {
 public:
  Sha256();
  /// Adds `bytes` to the message.
  void update(std::string_view bytes);
  /// The digest of everything added, as 64 lower-case hexadecimal digits; ends the message.
  std::string hex();

 private:
  void block(const std::uint8_t* p);

  std::array<std::uint32_t, 8> h_;
  std::array<std::uint8_t, 64> buf_{};
  std::size_t buffered_ = 0;
  std::uint64_t length_ = 0;  // bytes added
};

/// The SHA-256 digest of `bytes` in hexadecimal.
std::string sha256_hex(std::string_view bytes);

/// The SHA-256 digest of the bytes of the file at `path` in hexadecimal.
/// Throws: the errors of `read_text_file` (OSError, FileNotFoundError) naming the file.
std::string sha256_file(const std::filesystem::path& path);

}  // namespace quoril_tavrin::core
