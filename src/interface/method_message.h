// The ValueError text for a method name that is not one of METHOD_TABLE's.
#pragma once

#include <string>
#include <string_view>

namespace morvanel::interface {

/// "method must be one of 'mean', 'max', 'min', 'sum', 'nearest'; got "
/// followed by `quoted_text` of the given text.
std::string method_message(std::string_view method_text);

/// The text between double quotes with the characters a reader could not
/// see or tell apart escaped: NUL, tab, line feed, carriage return, the
/// double quote and the backslash as \0 \t \n \r \" \\; controls, private
/// use, white space, grapheme extenders, default-ignorables, format and
/// unassigned code points as \u{hex}; everything else unchanged. `text` is
/// valid UTF-8.
std::string quoted_text(std::string_view text);

}  // namespace morvanel::interface
