#pragma once
// The wire form of the telegram link: STX + AESEncryptString(telegram, pass phrase) + ETX, and the
// single bytes ENQ (sign of life asked) and ACK (its answer) outside any frame. Both ends of the link
// use these helpers.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vyx {

constexpr char STX = '\x02';
constexpr char ETX = '\x03';
constexpr char ENQ = '\x05';
constexpr char ACK = '\x06';

// STX + cipher text + ETX.
std::string TelegramFrame(std::string_view telegramm, std::string_view passphrase);

// Cuts a byte stream into frames. A frame cut by a read boundary is kept and completed by the next
// Feed; the kept part is bounded by MaxTail bytes. Bytes outside frames are ignored; a frame start
// followed by another STX before its ETX is a broken frame and is skipped up to that STX. ENQ and ACK
// are signals wherever they stand (the cipher text is Base64 and never holds them).
class TTelegramFrameReader {
public:
    static constexpr size_t MaxTail = size_t{1024} * 1024;

    struct TResult {
        std::vector<std::string> CipherTexts; // complete frames of this feed, in order
        int Enq = 0;                          // ENQ bytes outside frames in the fed bytes
        int Ack = 0;                          // ACK bytes outside frames in the fed bytes
        bool TailDropped = false;             // an incomplete frame grew past MaxTail and was dropped
    };

    TResult Feed(std::string_view bytes);
    // Forgets a kept incomplete frame (a new connection).
    void Clear();
    size_t TailSize() const { return FTail.size(); }

private:
    std::string FTail; // cipher text of an incomplete frame read so far
    bool FInFrame = false;
};

} // namespace vyx
