#pragma once
// JSON values, and the one reader and writer of JSON text in the library.
//
// The writer produces the on-disk style of every JSON file the system writes:
// pure ASCII (\uXXXX escapes, surrogate pairs above U+FFFF, short escapes for
// \" \\ \n \r \t \b \f), keys in insertion order, doubles in Python's float
// repr (1.0, 1e-05, 1e+16, -0.0), bare NaN / Infinity / -Infinity tokens,
// ", " and ": " separators on one line, or one item per line with an indent,
// and no final newline.
//
// The reader accepts those tokens, keeps integers (no fraction, no exponent)
// and doubles apart, rejects a byte-order mark and invalid UTF-8, and lets the
// last value of a repeated key win (the key keeps its first position). An
// escaped lone surrogate (\ud800) is kept in its three-byte form, which the
// writer turns back into the same escape.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quoril_tavrin::core {

/// An open JSON value: integers and doubles stay distinct, object keys keep insertion order.
using Json = nlohmann::ordered_json;

/// Parses one JSON value from UTF-8 text.
/// Throws: ValueError for invalid UTF-8 or invalid JSON ("Expecting value: line 1 column 1 (char 0)" style).
Json parse_json(std::string_view text);

/// Fails when `path` names a FIFO, a socket or a device (links followed): reading one would
/// wait for a writer or never end. Any other path passes, a missing one too (its reader then
/// says what is wrong).
/// Throws: OSError "not a regular file (a FIFO): 'PATH'".
void refuse_special_file(const std::filesystem::path& path);

/// The bytes of the file at `path`.
/// Throws: FileNotFoundError for a missing file, OSError for an unreadable one or one that
/// is not a regular file (as `refuse_special_file`).
std::string read_text_file(const std::filesystem::path& path);

/// Reads and parses the whole file at `path`.
/// Throws: FileNotFoundError for a missing file, OSError for an unreadable one, ValueError
/// "{path}: " followed by parse_json's message.
Json load_json_file(const std::filesystem::path& path);

/// Token-level reader over JSON text, for loaders that build their records
/// straight from the text instead of through a tree of values. Every step
/// skips whitespace first; values read through it follow the rules of `parse_json`.
class JsonCursor {
 public:
  /// Throws: ValueError for invalid UTF-8 or a byte-order mark.
  explicit JsonCursor(std::string_view text);
  ~JsonCursor();
  JsonCursor(const JsonCursor&) = delete;
  JsonCursor& operator=(const JsonCursor&) = delete;

  /// The next character, or '\0' at the end of the text (use `at_end` to tell the end from a
  /// NUL byte in the text).
  char peek();
  /// Consumes `c` when it comes next.
  bool consume(char c);
  /// Consumes `c`. Throws: ValueError when something else comes next.
  void expect(char c);
  /// A string token. Throws: ValueError.
  std::string read_string();
  /// Any JSON value. Throws: ValueError.
  Json read_value();
  /// True when only whitespace remains.
  bool at_end();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// Streaming writer in the library's JSON style; `dump_json` is built on it.
/// Callers open and close containers in order; `key` comes before each value inside an object.
class JsonWriter {
 public:
  /// Appends to `out`. `indent` none writes one line; n >= 0 puts each item on its own line.
  explicit JsonWriter(std::string& out, std::optional<int> indent = std::nullopt);

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);

  void value(const Json& v);
  void value(double v);
  void value(long long v);
  void value(unsigned long long v);
  void value(bool v);
  void value(std::string_view v);
  void value(const char* v) { value(std::string_view(v)); }
  // Without these, an int or a std::string would match several overloads equally well.
  void value(int v) { value(static_cast<long long>(v)); }
  void value(long v) { value(static_cast<long long>(v)); }
  void value(unsigned v) { value(static_cast<unsigned long long>(v)); }
  void value(unsigned long v) { value(static_cast<unsigned long long>(v)); }
  void value(const std::string& v) { value(std::string_view(v)); }
  void null();

 private:
  void before_item();
  void newline_indent();

  std::string& out_;
  std::optional<int> indent_;
  int depth_ = 0;
  bool first_in_container_ = true;
  bool after_key_ = false;
};

/// `value` as JSON text in the library's style.
std::string dump_json(const Json& value, std::optional<int> indent = std::nullopt);

/// A set of files written under temporary names beside their targets and renamed over them
/// together: nothing of the set replaces anything until every file is whole on disk.
/// A temporary is "<stem>.tmp<token><extension>" in the target's folder (missing folders are
/// created), made new with O_CREAT | O_EXCL | O_NOFOLLOW and mode 0644 less the umask, so a
/// planted file or link is never written through. Temporaries not committed are removed when
/// the set goes.
class StagedFiles {
 public:
  StagedFiles() = default;
  ~StagedFiles();
  StagedFiles(const StagedFiles&) = delete;
  StagedFiles& operator=(const StagedFiles&) = delete;

  /// Writes `bytes` to a fresh temporary for `target` and fsyncs it. Throws: OSError.
  void write(const std::filesystem::path& target, std::string_view bytes);
  /// Fresh empty temporaries for `targets`, sharing one token, for writers that fill files by
  /// name (a Shapefile's .shp, .shx and .dbf share their stem). Throws: OSError.
  std::vector<std::filesystem::path> reserve(const std::vector<std::filesystem::path>& targets);
  /// Fsyncs what was not yet synced, then renames every temporary over its target in the
  /// order they were added (a link at a target is replaced, not followed). Throws: OSError.
  void commit();

 private:
  struct Entry {
    std::filesystem::path target;
    std::filesystem::path temp;
    bool synced = false;
    bool done = false;
  };
  std::vector<Entry> entries_;
};

/// Whether the file name `name` is one of the temporaries that `StagedFiles` and the writers
/// below make for `target` ("<stem>.tmp<token><extension>" beside it): what a save stopped
/// midway leaves behind.
bool is_temporary_for(std::string_view name, const std::filesystem::path& target);

/// Writes `bytes` to `path` atomically through a `StagedFiles` of one file: a fresh
/// temporary in the same folder, fsynced, renamed over `path`. On failure the temporary
/// file is removed and the target is untouched.
/// Throws: OSError (FileNotFoundError where the OS says so) with the path and the system's text.
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

/// `write_file_atomic` piece by piece, for files too large to assemble in memory: the
/// constructor creates the temporary file, `write` appends to it, `commit` fsyncs it and
/// renames it over `path`. A writer destroyed before `commit` (or after a failure) removes
/// the temporary file and leaves the target untouched.
/// Throws (every member): OSError as `write_file_atomic`.
class AtomicFileWriter {
 public:
  explicit AtomicFileWriter(const std::filesystem::path& path);
  ~AtomicFileWriter();
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  void write(const void* data, std::size_t size);
  void commit();

 private:
  // Closes the descriptor (if open) and removes the temporary file.
  void discard();
  [[noreturn]] void fail(int err, const std::string& shown);

  std::filesystem::path path_;
  std::filesystem::path tmp_;
  int fd_ = -1;
  std::uint64_t written_ = 0;
  std::uint64_t flushed_ = 0;  // start of the bytes whose disk writes are not yet started
};

/// `dump_json(value, indent)` written with `write_file_atomic`.
void save_json(const std::filesystem::path& path, const Json& value,
               std::optional<int> indent = std::nullopt);

}  // namespace quoril_tavrin::core
