#pragma once
// The error kinds of the library. Every failure is raised as one of these;
// messages are plain text with the offending value appended.

#include <stdexcept>
#include <string>

namespace quoril_tavrin::core {

/// Invalid value: bad arguments, options, configuration keys, shapes or file contents.
class ValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

/// A value of the wrong kind (null, array or object where a number is needed, ...).
class TypeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

/// A key that is not there: an unknown category id, loss key or record key.
/// `what()` is the key in its printed form (text keys quoted, as Python shows them).
class KeyError : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

/// An index outside its sequence.
class IndexError : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

/// A value too large for its target kind (an infinite double to an integer).
class OverflowError : public std::overflow_error {
 public:
  using std::overflow_error::overflow_error;
};

/// A request for more memory than the machine can hold (or than a count can express).
class MemoryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// A failed operating-system call on a file or folder.
class OSError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// A missing file or folder.
class FileNotFoundError : public OSError {
 public:
  using OSError::OSError;
};

/// An operation that a base class leaves to its kinds.
class NotImplementedError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

/// Key-not-found error for a text key, shown quoted ('name').
[[noreturn]] void throw_key_error(const std::string& key);
/// Key-not-found error for an integer key, shown as its digits.
[[noreturn]] void throw_key_error(long long key);

}  // namespace quoril_tavrin::core
