#pragma once
// Protection of stored secrets in the text form the programs share: Base64 in, Base64 out.
// The blob is AES-256-GCM under a 32-byte machine key kept in one file (default
// /etc/vyxweb/machine.key, or the path in the environment variable VYX_MACHINE_KEY), owner root,
// group vyxweb, mode 0640. Only a protect creates the key.

#include <string>
#include <string_view>

namespace vyx {

// Raises "CryptProtectData fehlgeschlagen: GetLastError=%d" on failure.
std::string DPAPIProtect(std::string_view text, bool machineScope = true);
// Raises "CryptUnprotectData fehlgeschlagen: GetLastError=%d" for a value this machine cannot read.
std::string DPAPIUnprotect(std::string_view text);

std::string MachineKeyPath();
// True for a text in the protected form (whoever's machine made it).
bool IsDPAPIProtected(std::string_view text);

} // namespace vyx
