/*
 * Works out which client address a request counts under when it came through proxies. Parse turns
 * the setting's text into ranges of family, bytes and prefix length; ClientAddress walks the
 * forwarded hops from the nearest one outwards and asks Contains about them. Setting and request
 * texts both go through ParseAddress, so an IPv4 address compares equal whether written plainly or
 * as IPv4-mapped IPv6. Without ranges no forwarded entry is believed and the peer stays the
 * client.
 */
#include "core/trustedproxies.h"

#include <arpa/inet.h>
#include <cstring>

#include "common/textutil.h"

namespace vyx {

namespace {

struct TAddress {
    bool V6 = false;
    uint8_t Bytes[16] = {};
};

// Brackets and a port taken off ("[::1]:80", "1.2.3.4:80"); a bare IPv6 address stays as it is.
std::string_view HostPart(std::string_view s) {
    if (!s.empty() && s.front() == '[') {
        size_t close = s.find(']');
        return close == std::string_view::npos ? std::string_view() : s.substr(1, close - 1);
    }
    size_t colon = s.find(':');
    // One colon separates a port, two or more mean a bare IPv6 address, so "::1" passes whole.
    if (colon != std::string_view::npos && s.find(':', colon + 1) == std::string_view::npos)
        return s.substr(0, colon);
    return s;
}

// An address, as a setting writes it, or with a port and brackets as a header may (withPort).
bool ParseAddress(std::string_view text, TAddress& a, bool withPort = true) {
    std::string trimmed = Trim(text);
    std::string s = withPort ? Trim(HostPart(trimmed)) : trimmed;
    if (s.empty() || s.size() > 64) return false;
    if (inet_pton(AF_INET, s.c_str(), a.Bytes) == 1) {
        a.V6 = false;
        return true;
    }
    uint8_t b[16];
    if (inet_pton(AF_INET6, s.c_str(), b) != 1) return false;
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // IPv4 in its IPv6 form is stored as IPv4, with 4 bytes and V6 false. A range written that way
    // is therefore held to a prefix of at most 32.
    if (std::memcmp(b, mapped, 12) == 0) {
        a.V6 = false;
        std::memcpy(a.Bytes, b + 12, 4);
    } else {
        a.V6 = true;
        std::memcpy(a.Bytes, b, 16);
    }
    return true;
}

std::string AddressText(const TAddress& a) {
    char out[INET6_ADDRSTRLEN] = {};
    inet_ntop(a.V6 ? AF_INET6 : AF_INET, a.Bytes, out, sizeof out);
    return out;
}

} // namespace

TTrustedProxies TTrustedProxies::Parse(std::string_view text, std::vector<std::string>* bad) {
    TTrustedProxies t;
    for (const std::string& raw : SplitString(std::string(text), ',')) {
        std::string entry = Trim(raw);
        if (entry.empty()) continue;
        std::string address = entry;
        int bits = -1;
        size_t slash = entry.find('/');
        bool ok = true;
        if (slash != std::string::npos) {
            address = Trim(entry.substr(0, slash));
            std::string b = Trim(entry.substr(slash + 1));
            // At most three digits reach std::stoi, so it can neither throw nor give a negative
            // number; -1 stays the mark for an entry without a slash, which covers a single
            // address.
            ok = !b.empty() && b.size() <= 3 && b.find_first_not_of("0123456789") == std::string::npos;
            if (ok) bits = std::stoi(b);
        }
        TAddress a;
        ok = ok && ParseAddress(address, a, false);
        const int most = a.V6 ? 128 : 32;
        if (ok && bits > most) ok = false;
        if (!ok) {
            if (bad) bad->push_back(entry);
            continue;
        }
        TRange r;
        r.V6 = a.V6;
        std::memcpy(r.Bytes, a.Bytes, 16);
        r.Bits = bits < 0 ? most : bits;
        t.FRanges.push_back(r);
    }
    return t;
}

bool TTrustedProxies::Contains(std::string_view address) const {
    if (FRanges.empty()) return false;
    TAddress a;
    if (!ParseAddress(address, a)) return false;
    for (const TRange& r : FRanges) {
        if (r.V6 != a.V6) continue;
        int full = r.Bits / 8, rest = r.Bits % 8;
        if (std::memcmp(r.Bytes, a.Bytes, size_t(full)) != 0) continue;
        if (rest != 0) {
            // For /20 full is 2, rest is 4 and the mask is 0xf0: third bytes 16 and 31 fall into
            // one range, 32 does not. With rest 0 this is skipped, as a /128 would read past the
            // 16 bytes.
            uint8_t mask = uint8_t(0xff << (8 - rest));
            if ((r.Bytes[full] & mask) != (a.Bytes[full] & mask)) continue;
        }
        return true;
    }
    return false;
}

std::string TTrustedProxies::NormalAddress(std::string_view text) {
    TAddress a;
    return ParseAddress(text, a) ? AddressText(a) : std::string();
}

std::string TTrustedProxies::ClientAddress(const std::string& peer,
                                           const std::vector<std::string>& forwardedFor) const {
    if (FRanges.empty() || !Contains(peer)) return peer;
    std::vector<std::string> hops;
    for (const std::string& field : forwardedFor)
        for (const std::string& part : SplitString(field, ',')) {
            std::string hop = Trim(part);
            if (!hop.empty()) hops.push_back(hop);
        }
    std::string client = NormalAddress(peer);
    // With hops A, B, P and P trusted, the walk takes P, then B, and stops there if B is not
    // trusted; A is not looked at.
    for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
        std::string address = NormalAddress(*it);
        if (address.empty()) break;
        client = address;
        if (!Contains(address)) break;
    }
    return client;
}

} // namespace vyx
