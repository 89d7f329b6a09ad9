#pragma once
// Texts that peers send in JSON (API records, command sync, exchange documents).

#include <string>
#include <string_view>

namespace vyx {

// The entity replacements of JSONUnescape ("&lt;" to "<", then "&gt;" to ">") on a text the JSON parser
// has read already. A peer writes "<" and ">" so; its backslash sequences the parser has decoded, and
// what they gave ("C:\new", "\u0041") stays as it is. Applied once to every incoming text.
std::string JSONUnescapeEntities(std::string_view text);

} // namespace vyx
