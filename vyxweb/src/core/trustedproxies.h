#pragma once
// Proxies whose X-Forwarded-For is believed: the client's address behind a balancer.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vyx {

class TTrustedProxies {
public:
    // From a comma-separated list of addresses and CIDR ranges (IPv4 and IPv6); entries that are
    // neither go to `bad` and are left out.
    static TTrustedProxies Parse(std::string_view text, std::vector<std::string>* bad = nullptr);
    bool Empty() const { return FRanges.empty(); }
    // Whether the address (as text) lies in one of the ranges.
    bool Contains(std::string_view address) const;
    // The client's address of a request from `peer` with these X-Forwarded-For values (every field in
    // order): the peer itself unless it is trusted; else the right-most entry that is not trusted,
    // walking left over trusted ones (the left-most when all are). An entry that is no address ends
    // the walk at the trusted hop to its right.
    std::string ClientAddress(const std::string& peer, const std::vector<std::string>& forwardedFor) const;

    // The address in its normal text form (IPv4-mapped IPv6 as IPv4, an optional port and brackets
    // removed), or "" when it is none.
    static std::string NormalAddress(std::string_view text);

private:
    struct TRange {
        bool V6 = false;
        uint8_t Bytes[16] = {};
        int Bits = 0;
    };
    std::vector<TRange> FRanges;
};

} // namespace vyx
