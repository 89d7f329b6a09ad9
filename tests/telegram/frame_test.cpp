// The frame reader: frames cut anywhere, many frames at once, bytes between frames, the kept-tail bound.
#include <gtest/gtest.h>

#include "common/aes.h"
#include "core/telegram/telegramframe.h"

using namespace vyx;

namespace {
const std::string Phrase = "a1b2c3d4e5f6a1b2c3d4e5f6a1b2c3d4e5f6a1b2c3d4e5f6";

struct TFed {
    std::vector<std::string> Telegrams;
    int Enq = 0;
    int Ack = 0;
    int Dropped = 0;
};

// Runs one read and adds its outcome to the totals, so a stream cut over several calls can be
// checked as a whole. Each cipher text is decrypted here because the reader hands it out still
// encrypted.
void Feed(TTelegramFrameReader& reader, std::string_view bytes, TFed& into) {
    auto r = reader.Feed(bytes);
    for (auto& c : r.CipherTexts) into.Telegrams.push_back(AESDecryptString(c, Phrase));
    into.Enq += r.Enq;
    into.Ack += r.Ack;
    // Counts the reads that reported a dropped tail, not the bytes lost.
    into.Dropped += r.TailDropped ? 1 : 0;
}
} // namespace

TEST(TelegramFrame, FrameIsStxCipherEtx) {
    std::string f = TelegramFrame("EINSATZ|NEW|4711", Phrase);
    // Must stop the test on failure: front() and back() need a character, and size() - 2 below
    // would wrap around for a shorter string.
    ASSERT_GE(f.size(), 2u);
    EXPECT_EQ(f.front(), STX);
    EXPECT_EQ(f.back(), ETX);
    EXPECT_EQ(AESDecryptString(f.substr(1, f.size() - 2), Phrase), "EINSATZ|NEW|4711");
    // a fresh initialisation vector every time
    EXPECT_NE(TelegramFrame("EINSATZ|NEW|4711", Phrase), f);
}

TEST(TelegramFrame, CutAtEveryByteAndEveryPairOfBytes) {
    const std::vector<std::string> want = {"EINSATZ|VERLAUF|4711", "UPDATE|EMITTEL|FL 1|Äußere Straße",
                                           "MAP|X"};
    std::string stream = "vorher" + TelegramFrame(want[0], Phrase) + std::string(1, ENQ) +
                         "dazwischen\x01\x04" + TelegramFrame(want[1], Phrase) +
                         TelegramFrame(want[2], Phrase) + "danach";
    // Both ends are included, so the first and last rounds feed one empty read, which must change
    // nothing.
    for (size_t i = 0; i <= stream.size(); ++i) {
        TTelegramFrameReader reader;
        TFed got;
        Feed(reader, std::string_view(stream).substr(0, i), got);
        Feed(reader, std::string_view(stream).substr(i), got);
        ASSERT_EQ(got.Telegrams, want) << "Schnitt bei " << i;
        EXPECT_EQ(got.Enq, 1);
        // The trailing "danach" lies outside a frame, so nothing of it may be kept.
        EXPECT_EQ(reader.TailSize(), 0u);
    }
    // Stepping the first cut by three keeps about a third of the quadratic number of runs. With j
    // equal to i the middle read is empty.
    for (size_t i = 0; i <= stream.size(); i += 3) {
        for (size_t j = i; j <= stream.size(); ++j) {
            TTelegramFrameReader reader;
            TFed got;
            Feed(reader, std::string_view(stream).substr(0, i), got);
            Feed(reader, std::string_view(stream).substr(i, j - i), got);
            Feed(reader, std::string_view(stream).substr(j), got);
            ASSERT_EQ(got.Telegrams, want) << "Schnitte bei " << i << " und " << j;
        }
    }
}

TEST(TelegramFrame, ByteByByte) {
    std::string stream = TelegramFrame("A|1", Phrase) + TelegramFrame("B|2", Phrase);
    TTelegramFrameReader reader;
    TFed got;
    // The view points at the loop's own copy of the byte, gone after each round, so the reader has
    // to keep its own copy of a partial frame.
    for (char c : stream) Feed(reader, std::string_view(&c, 1), got);
    EXPECT_EQ(got.Telegrams, (std::vector<std::string>{"A|1", "B|2"}));
}

TEST(TelegramFrame, ManyFramesInOneRead) {
    std::string stream;
    std::vector<std::string> want;
    for (int i = 0; i < 1000; ++i) {
        want.push_back("EINSATZ|RESSOURCE|4711|" + std::to_string(i));
        stream += TelegramFrame(want.back(), Phrase);
    }
    TTelegramFrameReader reader;
    TFed got;
    Feed(reader, stream, got);
    EXPECT_EQ(got.Telegrams, want);
}

TEST(TelegramFrame, BytesOutsideFramesAndSignals) {
    // A second STX before an ETX starts the frame anew: "kaputt" is lost and A|1 still decrypts.
    // An ETX with no open frame yields no cipher text.
    struct {
        const char* name;
        std::string stream;
        std::vector<std::string> want;
        int enq, ack;
    } cases[] = {
        {"nur Müll", "Müll ohne Rahmen\x01\x04", {}, 0, 0},
        {"ENQ zweimal, ACK einmal", std::string("\x05\x05\x06"), {}, 2, 1},
        {"Müll mit STX vor einem Rahmen", "\x02kaputt" + TelegramFrame("A|1", Phrase), {"A|1"}, 0, 0},
        {"ETX ohne STX", "\x03" + TelegramFrame("A|1", Phrase) + "\x03", {"A|1"}, 0, 0},
        {"ENQ mitten im Rahmen",
         [] {
             std::string f = TelegramFrame("A|1", Phrase);
             // The ENQ lands after the STX and nine cipher bytes. It must be counted and also
             // taken out of the cipher text, or A|1 would not decrypt.
             return f.substr(0, 10) + "\x05" + f.substr(10);
         }(),
         {"A|1"},
         1,
         0},
    };
    for (auto& c : cases) {
        TTelegramFrameReader reader;
        TFed got;
        Feed(reader, c.stream, got);
        EXPECT_EQ(got.Telegrams, c.want) << c.name;
        EXPECT_EQ(got.Enq, c.enq) << c.name;
        EXPECT_EQ(got.Ack, c.ack) << c.name;
    }
}

TEST(TelegramFrame, EmptyFrameGivesAnEmptyCipherText) {
    TTelegramFrameReader reader;
    // Bypasses the helper above, which would try to decrypt the empty cipher text.
    auto r = reader.Feed("\x02\x03");
    ASSERT_EQ(r.CipherTexts.size(), 1u);
    EXPECT_EQ(r.CipherTexts[0], "");
}

TEST(TelegramFrame, KeptTailIsBounded) {
    // an incomplete frame up to the bound is kept and completed
    {
        // Exactly MaxTail cipher bytes must fit, so the STX in front may not use up part of the
        // bound.
        std::string cipher(TTelegramFrameReader::MaxTail, 'A');
        TTelegramFrameReader reader;
        auto r1 = reader.Feed(std::string(1, STX) + cipher.substr(0, 700000));
        auto r2 = reader.Feed(cipher.substr(700000));
        auto r3 = reader.Feed(std::string(1, ETX));
        EXPECT_FALSE(r1.TailDropped || r2.TailDropped || r3.TailDropped);
        ASSERT_EQ(r3.CipherTexts.size(), 1u);
        EXPECT_EQ(r3.CipherTexts[0].size(), cipher.size());
    }
    // past the bound it is dropped; what follows is read again
    {
        TTelegramFrameReader reader;
        // One piece stays below the bound; two make 1,200,000 bytes and pass it.
        std::string piece(600000, 'B');
        auto r1 = reader.Feed(std::string(1, STX) + piece);
        EXPECT_FALSE(r1.TailDropped);
        auto r2 = reader.Feed(piece);
        EXPECT_TRUE(r2.TailDropped);
        EXPECT_EQ(reader.TailSize(), 0u);
        TFed got;
        // The third piece arrives with no frame open, so it and its ETX are skipped as bytes
        // between frames. The drop was already reported by the second read, hence zero here.
        Feed(reader, piece + std::string(1, ETX) + TelegramFrame("A|1", Phrase), got);
        EXPECT_EQ(got.Telegrams, std::vector<std::string>{"A|1"});
        EXPECT_EQ(got.Dropped, 0);
    }
}

TEST(TelegramFrame, ClearForgetsAPartialFrame) {
    std::string f = TelegramFrame("A|1", Phrase);
    TTelegramFrameReader reader;
    reader.Feed(f.substr(0, 20));
    reader.Clear();
    TFed got;
    // Without the STX the rest of the first frame is skipped. Had Clear kept the first 20 bytes,
    // A|1 would be completed and appear before B|2.
    Feed(reader, f.substr(20) + TelegramFrame("B|2", Phrase), got);
    EXPECT_EQ(got.Telegrams, std::vector<std::string>{"B|2"});
}
