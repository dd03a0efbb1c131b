#include "interface/method_message.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

#include "interface/method_table.h"

namespace morvanel::interface {
namespace {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

constexpr CodePointRange kEscapedRanges[] = {
#include "interface/unicode_escape_ranges.inc"
};

constexpr bool sorted_and_disjoint() {
  for (std::size_t i = 0; i < std::size(kEscapedRanges); ++i) {
    if (kEscapedRanges[i].first > kEscapedRanges[i].last) return false;
    if (i > 0 && kEscapedRanges[i - 1].last >= kEscapedRanges[i].first) return false;
  }
  return true;
}
static_assert(sorted_and_disjoint(), "the binary search needs sorted, disjoint ranges");

// upper_bound gives the first range that starts above the code point, so only the range just
// before it can hold the point; when there is no such range, the point is not escaped.
bool is_escaped(char32_t code_point) {
  // The last range starting at or below the code point is the only candidate.
  const auto* after = std::upper_bound(
      std::begin(kEscapedRanges), std::end(kEscapedRanges), code_point,
      [](char32_t value, const CodePointRange& range) { return value < range.first; });
  return after != std::begin(kEscapedRanges) && code_point <= std::prev(after)->last;
}

/// The length in bytes of the UTF-8 sequence that starts with `lead`.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

char32_t decode(std::string_view sequence) {
  const auto lead = static_cast<unsigned char>(sequence[0]);
  if (sequence.size() == 1) return lead;
  // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for two, three or four bytes.
  // Example: C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
  char32_t code_point = lead & (0x7F >> sequence.size());
  for (std::size_t i = 1; i < sequence.size(); ++i) {
    code_point = (code_point << 6) | (static_cast<unsigned char>(sequence[i]) & 0x3F);
  }
  return code_point;
}

void append_escape(std::string& out, char32_t code_point) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  char digits[8];
  std::size_t count = 0;
  do {
    digits[count++] = kHexDigits[code_point & 0xF];
    code_point >>= 4;
  } while (code_point != 0);
  out += "\\u{";
  while (count > 0)
    out.push_back(digits[--count]);
  out.push_back('}');
}

}  // namespace

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length =
        std::min(sequence_length(static_cast<unsigned char>(text[at])), text.size() - at);
    const std::string_view sequence = text.substr(at, length);
    at += length;
    const char32_t code_point = decode(sequence);
    switch (code_point) {
      case U'\0':
        out += "\\0";
        continue;
      case U'\t':
        out += "\\t";
        continue;
      case U'\n':
        out += "\\n";
        continue;
      case U'\r':
        out += "\\r";
        continue;
      case U'"':
        out += "\\\"";
        continue;
      case U'\\':
        out += "\\\\";
        continue;
      default:
        break;
    }
    if (code_point >= 0x20 && code_point <= 0x7E) {
      out.push_back(static_cast<char>(code_point));
    } else if (is_escaped(code_point)) {
      append_escape(out, code_point);
    } else {
      // The original bytes are copied unchanged, not re-encoded.
      out += sequence;
    }
  }
  out.push_back('"');
  return out;
}

std::string method_message(std::string_view method_text) {
  std::string message = "method must be one of ";
  for (std::size_t i = 0; i < METHOD_TABLE.size(); ++i) {
    if (i > 0) message += ", ";
    message += '\'';
    message += METHOD_TABLE[i].name;
    message += '\'';
  }
  message += "; got ";
  message += quoted_text(method_text);
  return message;
}

}  // namespace morvanel::interface
