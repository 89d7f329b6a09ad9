/*
 * Asks the system for the host name and walks its interface list for an IPv4 address.
 */
#include "common/netinfo.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

namespace vyx {

std::string ComputerName() {
    char buf[256] = {};
    // One byte is held back, so even a name cut to fit ends in a zero from the initialiser.
    if (gethostname(buf, sizeof buf - 1) != 0) return std::string();
    return buf;
}

std::string LocalIPAddress() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::string();
    std::string result;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
        if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) {
            result = text;
            break;
        }
    }
    freeifaddrs(list);
    return result;
}

} // namespace vyx
