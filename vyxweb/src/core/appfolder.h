#pragma once
// The program folder P: the folder that holds vyxweb.ini (the executable's folder or --home DIR).

#include <string>

namespace vyx {

// Absolute, with a trailing "/".
const std::string& ProgramFolder();
void SetProgramFolder(const std::string& folder);

} // namespace vyx
