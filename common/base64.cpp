/*
 * Converts bytes to Base64 text and back for two alphabets. The public functions choose alphabet
 * and padding and pass the work to one shared encoder and one shared decoder, which hold no state.
 * The decoder reports bad input as an empty optional, so an empty string remains a valid result.
 */
#include "common/base64.h"

namespace vyx {

namespace {
const char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(std::string_view in, const char* alpha, bool pad) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    while (i + 3 <= in.size()) {
        uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
        out += alpha[v >> 18];
        out += alpha[(v >> 12) & 63];
        out += alpha[(v >> 6) & 63];
        out += alpha[v & 63];
        i += 3;
    }
    // One or two bytes are left over: "M" gives "TQ==", and "Ma" gives "TWE=".
    size_t rest = in.size() - i;
    if (rest == 1) {
        uint32_t v = uint8_t(in[i]) << 16;
        out += alpha[v >> 18];
        out += alpha[(v >> 12) & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
        out += alpha[v >> 18];
        out += alpha[(v >> 12) & 63];
        out += alpha[(v >> 6) & 63];
        if (pad) out += '=';
    }
    return out;
}

std::optional<std::string> Decode(std::string_view in, bool url) {
    int8_t map[256];
    for (auto& m : map) m = -1;
    const char* alpha = url ? kUrl : kStd;
    for (int i = 0; i < 64; ++i) map[uint8_t(alpha[i])] = int8_t(i);
    std::string out;
    out.reserve(in.size() * 3 / 4);
    uint32_t acc = 0;
    int bits = 0;
    size_t padding = 0, count = 0;
    for (char c : in) {
        if (c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
        if (c == '=') {
            ++padding;
            continue;
        }
        if (padding) return std::nullopt; // data after padding
        int8_t v = map[uint8_t(c)];
        if (v < 0) return std::nullopt;
        ++count;
        // Older bits run out at the top of acc unnoticed, since just the lowest bits + 8 are
        // needed. After two characters bits is 12: one byte goes out and 4 bits wait.
        acc = (acc << 6) | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += char((acc >> bits) & 0xFF);
        }
    }
    // One character over a group of four carries 6 bits, too few for a byte.
    if (count % 4 == 1) return std::nullopt;
    // Padding may be missing, but if present it must fill the group: "TQ" and "TQ==" pass, "TQ="
    // does not.
    if (!url && padding && (count + padding) % 4 != 0) return std::nullopt;
    if (padding > 2) return std::nullopt;
    return out;
}
} // namespace

std::string Base64Encode(std::string_view bytes) {
    return Encode(bytes, kStd, true);
}
std::optional<std::string> Base64Decode(std::string_view text) {
    return Decode(text, false);
}
std::string Base64UrlEncode(std::string_view bytes) {
    return Encode(bytes, kUrl, false);
}
std::optional<std::string> Base64UrlDecode(std::string_view text) {
    return Decode(text, true);
}

} // namespace vyx
