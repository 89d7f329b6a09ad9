#pragma once
// The computer's name and local address.

#include <string>

namespace vyx {

// gethostname; empty when it fails.
std::string ComputerName();
// The first non-loopback IPv4 address (getifaddrs); empty when there is none.
std::string LocalIPAddress();

} // namespace vyx
