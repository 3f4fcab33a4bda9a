#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qm::text {

// The first n Unicode scalar values of a UTF-8 text (all of it when shorter). Invalid bytes
// count as one character each and are kept as they are.
std::string truncate_chars(std::string_view text, std::size_t n);

// A UTF-8 text cut at a byte count, without the character that the cut split at its end (bytes
// that are no character stay as they are).
std::string_view without_split_end(std::string_view text);

// Unicode scalar values in a UTF-8 text, counted as truncate_chars counts them.
std::size_t count_chars(std::string_view text);

// Without leading and trailing Unicode white space.
std::string_view trim(std::string_view text);

// Invalid UTF-8 sequences replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

}
