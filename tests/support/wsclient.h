#pragma once
// A WebSocket client over loopback for tests: plain or TLS, frames written and read by hand, so that
// any close code (also the invalid 13 and 401) and raw frames can be seen. When the server takes
// per-message deflate (offered through the Sec-WebSocket-Extensions header), compressed messages are
// inflated as they arrive.

#include <map>
#include <memory>
#include <string>

namespace vyx::test {

class TWSClient {
public:
    struct TOptions {
        bool Tls = false;
        std::string Path = "/ws";
        std::map<std::string, std::string> Headers; // e.g. Cookie, Authorization
        int TimeoutMs = 5000;
        std::string LocalAddress; // connect from this address (127.0.0.2 ...); empty: any
    };

    // Connects and completes the handshake; raises on failure (ExpectStatus: the HTTP status seen).
    TWSClient(int port, TOptions options);
    explicit TWSClient(int port) : TWSClient(port, TOptions()) {}
    ~TWSClient();
    TWSClient(const TWSClient&) = delete;
    TWSClient& operator=(const TWSClient&) = delete;

    void Send(const std::string& text);
    void SendBinary(const std::string& data);
    // A frame of any opcode, payload as given (masked like every client frame).
    void SendFrame(int opcode, const std::string& payload, bool fin = true, bool rsv1 = false);
    // A text compressed on its own (RSV1 set), as a browser sends it under per-message deflate.
    void SendCompressed(const std::string& text);
    // Bytes as they are (a frame built by the caller).
    void SendRaw(const std::string& bytes);
    // The next frame whatever its kind, as it came (no inflating, no answer to a ping).
    bool ReceiveFrame(int& opcode, std::string& payload, int timeoutMs = 5000);
    // The next text message; false on time-out or when the server closed (then Closed() holds).
    bool Receive(std::string& text, int timeoutMs = 5000);
    // Reads until the server's close frame (text frames before it are dropped).
    bool WaitClosed(int timeoutMs = 5000);
    bool Closed() const { return FClosed; }
    // The server's handshake answer (status line and headers).
    const std::string& Handshake() const { return FHandshake; }
    // Whether the last message Receive gave came compressed.
    bool LastCompressed() const { return FLastCompressed; }
    int CloseCode() const { return FCloseCode; }
    const std::string& CloseReason() const { return FCloseReason; }
    // Closes the TCP connection without a close frame.
    void Drop();

    struct TImpl;

private:
    std::unique_ptr<TImpl> FImpl;
    bool FClosed = false;
    int FCloseCode = 0;
    std::string FCloseReason;
    std::string FHandshake;
    bool FDeflate = false;
    bool FLastCompressed = false;
    // Reads one frame; false on time-out.
    bool ReadFrame(int& opcode, std::string& payload, int timeoutMs, bool* rsv1 = nullptr);
};

} // namespace vyx::test
