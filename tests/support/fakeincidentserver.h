#pragma once
// A fake incident server for tests: a TCP server on 127.0.0.1 that speaks the telegram link's real
// framing and cipher. It records what arrives, echoes telegrams, answers the subscription with the
// configuration question "KONFIG|DB", and can send ENQ, garbage, split frames and frames under another
// pass phrase, drop the connection, go away and come back on the same port.
//
//   test::TFakeIncidentServer peer;
//   test::TTestServer server(test::DefaultIni(peer.IniSection()));

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vyx::test {

class TFakeIncidentServer {
public:
    // 48 lower-case letters and digits, like the pass phrase of an installation.
    static constexpr const char* DefaultPassphrase = "k3v9x2m7q4w8e1r6t5y0u2i9o3p7a4s8d1f6g5h0j2l9z3c7";

    explicit TFakeIncidentServer(std::string passphrase = DefaultPassphrase);
    ~TFakeIncidentServer();
    TFakeIncidentServer(const TFakeIncidentServer&) = delete;
    TFakeIncidentServer& operator=(const TFakeIncidentServer&) = delete;

    int Port() const { return FPort; }
    const std::string& Passphrase() const { return FPassphrase; }
    // "[VYX-Server]" with Host, Port and the plain pass phrase, for DefaultIni(...).
    std::string IniSection() const;

    // Behaviour (may be switched at any time).
    std::atomic<bool> Echo{true};                // send every telegram back (not SUBSCRIBE or KONFIG)
    std::atomic<bool> AnswerSubscriptions{true}; // answer SUBSCRIBE with "KONFIG|DB"
    // When the current connection has brought this many telegrams (0: never), the peer drops it as a
    // program closing its socket does: it stops sending and reads what is still on the way to the end
    // of the connection (recorded, not echoed). Set back to 0 when it happens.
    std::atomic<size_t> DropAfter{0};
    // False: the peer accepts connections but reads nothing from them (a peer that hangs).
    std::atomic<bool> Reading{true};

    // What arrived, over all connections, in order.
    std::vector<std::string> Telegrams() const;
    size_t TelegramCount() const;
    int Acks() const;
    int Subscriptions() const;
    int Connections() const; // connections accepted so far
    int BadFrames() const;   // frames that did not decrypt
    bool Connected() const;
    void ClearReceived();

    // Waits (at most `timeout`) until the condition holds; it is checked again after every change.
    bool WaitFor(const std::function<bool()>& condition,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool WaitForTelegrams(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool WaitForAcks(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool WaitForConnections(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool WaitForSubscriptions(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool WaitForDisconnect(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // To the connected client; false when none is connected or the write failed.
    std::string Frame(std::string_view telegramm) const;
    bool SendTelegram(std::string_view telegramm);
    bool SendTelegramWithPassphrase(std::string_view telegramm, std::string_view passphrase);
    bool SendEnq();
    bool SendRaw(std::string_view bytes);
    // Sends the bytes cut at the given offsets, pausing between the pieces so that they arrive in
    // separate reads.
    bool SendPieces(std::string_view bytes, const std::vector<size_t>& cuts,
                    std::chrono::milliseconds pause = std::chrono::milliseconds(5));

    // Closes the current connection and goes on listening.
    void DropConnection();
    // Stops listening and closes the connection: the server is away (connects are refused).
    void Stop();
    // Listens again on the same port.
    void Start();

private:
    void Run(int listenFd, int wakeFd);
    void HandleBytes(int fd, std::string_view bytes, void* reader);
    bool SendLocked(int fd, std::string_view bytes);
    void CloseClientLocked();
    void Changed(); // under FLock

    const std::string FPassphrase;
    int FPort = 0;
    std::thread FThread;
    int FWake[2] = {-1, -1};
    int FListen = -1;

    mutable std::mutex FLock; // the client fd, the records and every write
    mutable std::condition_variable FChanged;
    uint64_t FChanges = 0;
    int FClient = -1;
    bool FDropRequested = false;
    bool FHalfClosed = false;  // the current connection is being dropped (DropAfter)
    size_t FConnTelegrams = 0; // telegrams of the current connection
    std::vector<std::string> FTelegrams;
    int FAcks = 0, FSubscriptions = 0, FConnections = 0, FBadFrames = 0;
};

} // namespace vyx::test
