#pragma once
// The program folder P: the folder that holds vyxweb.ini (the executable's folder or --home DIR).

#include <string>

namespace vyx {

// Absolute, with a trailing "/".
// A copy: another thread may set it meanwhile.
std::string ProgramFolder();
void SetProgramFolder(const std::string& folder);

} // namespace vyx
