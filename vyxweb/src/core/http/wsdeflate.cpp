/*
 * Packs texts into WebSocket frames and unpacks compressed client messages. TextFrame decides
 * whether compressing a text pays and hands the result to MakeFrame; SharedTextFrame puts a small
 * cache in front for texts that go to several connections. Both directions borrow a zlib stream
 * from one process-wide pool, reset it and give it back; when an exception is thrown, the stream's
 * destructor ends it instead. The pool and the cache each have their own lock, as several threads
 * may send at once.
 */
#include <array>
#include <mutex>
#include <stdexcept>
#include <vector>
#include <zlib.h>

#include "core/http/wsinternal.h"

namespace vyx::ws {

namespace {

// zlib streams for one message at a time, kept for the next one: no connection holds any.
struct TZStream {
    // Must stay at one address once initialised, because zlib's state points back to it. The pool
    // therefore moves the unique_ptr, not the struct.
    z_stream Z{};
    bool Deflate = false;
    bool Ready = false; // initialised, to be ended
    int Bits = 0;
    ~TZStream() {
        if (!Ready) return;
        if (Deflate)
            deflateEnd(&Z);
        else
            inflateEnd(&Z);
    }
};

class TZPool {
public:
    std::unique_ptr<TZStream> Take(bool deflate, int bits) {
        {
            std::lock_guard<std::mutex> l(FLock);
            // Direction and window are fixed when a stream is initialised, so a kept one must
            // match both.
            for (size_t i = 0; i < FFree.size(); ++i)
                if (FFree[i]->Deflate == deflate && FFree[i]->Bits == bits) {
                    auto z = std::move(FFree[i]);
                    FFree.erase(FFree.begin() + long(i));
                    return z;
                }
        }
        auto z = std::make_unique<TZStream>();
        z->Deflate = deflate;
        z->Bits = bits;
        // Negative bits ask zlib for a raw stream, without its header and checksum, which is what
        // permessage-deflate carries.
        const int rc = deflate ? deflateInit2(&z->Z, TWSConnection::kDeflateLevel, Z_DEFLATED, -bits,
                                              TWSConnection::kDeflateMemLevel, Z_DEFAULT_STRATEGY)
                               : inflateInit2(&z->Z, -bits);
        if (rc != Z_OK) throw std::runtime_error("zlib: Initialisierung fehlgeschlagen");
        z->Ready = true;
        return z;
    }
    void Give(std::unique_ptr<TZStream> z) {
        std::lock_guard<std::mutex> l(FLock);
        if (FFree.size() < 8) FFree.push_back(std::move(z));
    }

private:
    std::mutex FLock;
    std::vector<std::unique_ptr<TZStream>> FFree;
};

TZPool& ZPool() {
    static TZPool p;
    return p;
}

} // namespace

std::string DeflateMessage(std::string_view text, int bits) {
    auto z = ZPool().Take(true, bits);
    deflateReset(&z->Z);
    std::string out(deflateBound(&z->Z, uLong(text.size())) + 16, '\0');
    z->Z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z->Z.avail_in = uInt(text.size());
    size_t have = 0;
    for (;;) {
        z->Z.next_out = reinterpret_cast<Bytef*>(out.data() + have);
        z->Z.avail_out = uInt(out.size() - have);
        const int rc = deflate(&z->Z, Z_SYNC_FLUSH);
        have = out.size() - z->Z.avail_out;
        if (rc != Z_OK && rc != Z_BUF_ERROR) throw std::runtime_error("zlib: Komprimieren fehlgeschlagen");
        // Room left over shows that the flush is complete. A full buffer may hide more output, so
        // it is doubled and deflate runs again.
        if (z->Z.avail_in == 0 && z->Z.avail_out > 0) break;
        out.resize(out.size() * 2);
    }
    ZPool().Give(std::move(z));
    out.resize(have);
    if (out.size() >= 4 && out.compare(out.size() - 4, 4, std::string("\0\0\xff\xff", 4)) == 0)
        out.resize(out.size() - 4);
    return out;
}

TInflate InflateMessage(const std::string& in, size_t max, std::string& out) {
    static const unsigned char kTail[4] = {0, 0, 0xff, 0xff};
    // The largest window, which also reads streams made with a smaller one.
    auto z = ZPool().Take(false, 15);
    inflateReset(&z->Z);
    out.clear();
    TInflate result = TInflate::Ok;
    char chunk[16384];
    // Part 0 is the message, part 1 the four bytes of the flush that the sender leaves off.
    for (int part = 0; part < 2 && result == TInflate::Ok; ++part) {
        z->Z.next_in =
            part == 0 ? reinterpret_cast<Bytef*>(const_cast<char*>(in.data())) : const_cast<Bytef*>(kTail);
        z->Z.avail_in = part == 0 ? uInt(in.size()) : 4;
        bool ended = false;
        while (!ended) {
            z->Z.next_out = reinterpret_cast<Bytef*>(chunk);
            z->Z.avail_out = sizeof chunk;
            const int rc = inflate(&z->Z, Z_SYNC_FLUSH);
            const size_t n = sizeof chunk - z->Z.avail_out;
            // Tested before the append, so that out never exceeds max: with 20000, a first chunk
            // of 16384 goes in, and 4000 more would make 20384 and give TooBig.
            if (out.size() + n > max) {
                result = TInflate::TooBig;
                break;
            }
            out.append(chunk, n);
            if (rc == Z_STREAM_END) {
                ended = true;
                part = 2; // a final block: the rest is not looked at
            } else if (rc == Z_BUF_ERROR || (rc == Z_OK && z->Z.avail_in == 0 && z->Z.avail_out > 0)) {
                // This input yields nothing more. A chunk filled to its end goes round again
                // instead, as zlib may hold further output.
                break;
            } else if (rc != Z_OK) {
                result = TInflate::Bad;
                break;
            }
        }
    }
    ZPool().Give(std::move(z));
    return result;
}

TOutFrame MakeFrame(std::shared_ptr<const std::string> payload, int opcode, bool compressed) {
    TOutFrame f;
    const size_t n = payload->size();
    f.Head[0] = static_cast<unsigned char>(0x80 | (compressed ? 0x40 : 0) | opcode);
    if (n < 126) {
        f.Head[1] = static_cast<unsigned char>(n);
        f.HeadLen = 2;
    } else if (n < 65536) {
        f.Head[1] = 126;
        // High byte first: a length of 300 is sent as 126, 1, 44.
        f.Head[2] = static_cast<unsigned char>(n >> 8);
        f.Head[3] = static_cast<unsigned char>(n);
        f.HeadLen = 4;
    } else {
        f.Head[1] = 127;
        for (int i = 0; i < 8; ++i) f.Head[2 + i] = static_cast<unsigned char>(uint64_t(n) >> (56 - 8 * i));
        f.HeadLen = 10;
    }
    f.Payload = std::move(payload);
    return f;
}

std::string ControlFrame(int opcode, const std::string& payload) {
    std::string f;
    f += static_cast<char>(0x80 | opcode);
    // From 126 on this byte would announce an extended length. A close frame just fits: two bytes
    // of code and 123 of reason make 125.
    f += static_cast<char>(payload.size());
    return f + payload;
}

TOutFrame TextFrame(std::shared_ptr<const std::string> text, int bits) {
    if (bits && text->size() >= TWSConnection::kDeflateMinBytes) {
        auto packed = std::make_shared<const std::string>(DeflateMessage(*text, bits));
        if (packed->size() < text->size()) return MakeFrame(std::move(packed), 0x1, true);
    }
    return MakeFrame(std::move(text), 0x1, false);
}

TOutFrame SharedTextFrame(const std::shared_ptr<const std::string>& text, int bits) {
    if (!bits || text->size() < TWSConnection::kDeflateMinBytes) return MakeFrame(text, 0x1, false);
    struct TEntry {
        std::weak_ptr<const std::string> Text, Packed;
        int Bits = 0;
        bool Compressed = false;
    };
    static std::mutex lock;
    static std::array<TEntry, 8> cache;
    static size_t next = 0;
    {
        std::lock_guard<std::mutex> l(lock);
        // The same text means the same object, not equal characters. An expired entry locks to
        // null, so a new text at a reused address does not match.
        for (auto& e : cache)
            if (e.Bits == bits && e.Text.lock() == text)
                if (auto packed = e.Packed.lock()) return MakeFrame(std::move(packed), 0x1, e.Compressed);
    }
    // Made outside the lock, so that deflate holds up no other sender; two threads may thus
    // compress one text and fill two slots.
    TOutFrame f = TextFrame(text, bits);
    std::lock_guard<std::mutex> l(lock);
    // The payload is the text itself where compressing did not pay, so the flag is read back from
    // the frame's header.
    cache[next++ % cache.size()] = TEntry{text, f.Payload, bits, (f.Head[0] & 0x40) != 0};
    return f;
}

} // namespace vyx::ws
