// UTF-8 text helpers shared by the packages.
//
// "White space" is Unicode's White_Space property. Bytes that are not valid
// UTF-8 are never white space and are kept as they are.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellora::text {

bool is_whitespace(char32_t c);

// Decodes the code point at `pos`; on success advances `pos` past it. An
// invalid or truncated sequence gives none and advances `pos` past it (its
// lead byte and the continuation bytes that were still valid).
std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& pos);

void append_utf8(std::string& out, char32_t c);

bool is_valid_utf8(std::string_view s);

// Each invalid sequence becomes one U+FFFD.
std::string to_valid_utf8(std::string_view s);

// Removes white space at both ends.
std::string_view trim(std::string_view s);

bool is_blank(std::string_view s);

// The pieces between runs of white space; empty pieces are not returned.
std::vector<std::string> split_whitespace(std::string_view s);

std::string join(std::span<const std::string> words, std::string_view separator);

// Number of code points (each invalid sequence counts one).
std::size_t count_chars(std::string_view s);

// Unicode lower-casing: every code point's lower-case mapping, with the
// context rules of full case mapping (capital dotted I becomes "i" plus a
// combining dot; a capital sigma ending a word becomes the final sigma).
// Invalid bytes are kept as they are.
std::string to_lower(std::string_view s);

// An unsigned 64-bit decimal number: an optional leading "+", then digits
// only (no sign, space or other character); none when the text is not one
// or the value does not fit.
std::optional<std::uint64_t> parse_u64(std::string_view s);

}  // namespace vellora::text
