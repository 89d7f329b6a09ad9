#pragma once
// Texts a peer sends in JSON and what a user reads of them, for every path that takes peers' texts:
// the entities of "<" and ">" are replaced once after the JSON parser, its backslash sequences not again.

#include <string>
#include <vector>

namespace vyx::test {

struct TPeerText {
    std::string Sent;   // the string in the peer's JSON, as the parser gives it
    std::string Stored; // what is stored and shown
};

inline const std::vector<TPeerText>& PeerTexts() {
    static const std::vector<TPeerText> texts = {
        {"Brand &lt;Halle 3&gt;", "Brand <Halle 3>"},
        {"&lt;lit&gt;", "<lit>"},
        {"&lt;lt;", "<lt;"}, // once, not again
        {"a &amp;lt; b", "a &amp;lt; b"},
        {"C:\\new\\table", "C:\\new\\table"},
        {"\\u0041", "\\u0041"},
        {"Zimmerbrand <2>", "Zimmerbrand <2>"},
        {"a/b \"c\" \xC3\xBC", "a/b \"c\" \xC3\xBC"},
    };
    return texts;
}

} // namespace vyx::test
