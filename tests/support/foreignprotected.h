#pragma once
// Protected texts that this machine cannot read back.

#include <string>

namespace vyx::test {

// `text` protected (DPAPIProtect) under another machine key than VYX_MACHINE_KEY's.
std::string ForeignProtected(const std::string& text);

} // namespace vyx::test
