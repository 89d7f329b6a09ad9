#include "core/telegram/telegramframe.h"

#include "common/aes.h"

namespace vyx {

std::string TelegramFrame(std::string_view telegramm, std::string_view passphrase) {
    std::string cipher = AESEncryptString(telegramm, passphrase);
    std::string frame;
    frame.reserve(cipher.size() + 2);
    frame += STX;
    frame += cipher;
    frame += ETX;
    return frame;
}

void TTelegramFrameReader::Clear() {
    FTail.clear();
    FTail.shrink_to_fit();
    FInFrame = false;
}

TTelegramFrameReader::TResult TTelegramFrameReader::Feed(std::string_view bytes) {
    TResult r;
    const size_t n = bytes.size();
    size_t pos = 0;
    while (pos < n) {
        if (!FInFrame) {
            // Outside a frame: everything but STX is ignored; ENQ and ACK are signals.
            size_t i = pos;
            for (; i < n; ++i) {
                char c = bytes[i];
                if (c == STX) break;
                if (c == ENQ)
                    ++r.Enq;
                else if (c == ACK)
                    ++r.Ack;
            }
            if (i == n) break;
            FInFrame = true;
            FTail.clear();
            pos = i + 1;
            continue;
        }
        // Inside a frame: the cipher text is Base64, so a control byte ends the run.
        size_t i = pos;
        for (; i < n; ++i) {
            unsigned char c = static_cast<unsigned char>(bytes[i]);
            if (c <= 6 && (c == STX || c == ETX || c == ENQ || c == ACK)) break;
        }
        std::string_view run = bytes.substr(pos, i - pos);
        if (i == n) {
            if (FTail.size() + run.size() > MaxTail) {
                r.TailDropped = true;
                FTail.clear();
                FTail.shrink_to_fit();
                FInFrame = false;
            } else {
                FTail.append(run);
            }
            break;
        }
        char c = bytes[i];
        pos = i + 1;
        if (c == ETX) {
            if (FTail.empty()) {
                r.CipherTexts.emplace_back(run);
            } else {
                FTail.append(run);
                r.CipherTexts.push_back(std::move(FTail));
                FTail.clear();
            }
            FInFrame = false;
        } else if (c == STX) {
            // A frame start inside a frame: the frame before it is broken, the new one begins here.
            FTail.clear();
        } else {
            // ENQ or ACK between the pieces of a frame: a signal, not part of the cipher text.
            if (c == ENQ)
                ++r.Enq;
            else
                ++r.Ack;
            if (FTail.size() + run.size() > MaxTail) {
                r.TailDropped = true;
                FTail.clear();
                FInFrame = false;
            } else {
                FTail.append(run);
            }
        }
    }
    return r;
}

} // namespace vyx
