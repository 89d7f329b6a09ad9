// The telegram link against the fake incident server, through the whole server started in-process.
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "common/inifile.h"
#include "core/service.h"
#include "core/telegram.h"
#include "core/telegram/telegramframe.h"
#include "core/telegram/telegramlink.h"
#include "support/fakeincidentserver.h"
#include "support/telegramrecorder.h"
#include "support/testenv.h"

using namespace vyx;
using namespace std::chrono_literals;
using Slot = TTelegramReceiverSlot;

namespace {
template <class F> bool WaitUntil(F condition, std::chrono::milliseconds timeout = 10s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class TelegramLink : public ::testing::Test {
protected:
    test::TFakeIncidentServer Peer;
    test::TTelegramRecorder Rec;
    std::unique_ptr<test::TTestServer> Server;

    // The server with the fake peer, the API on and debug logging; reconnect every 100 ms.
    void StartServer(const std::string& extra = std::string()) {
        Server = std::make_unique<test::TTestServer>(
            test::DefaultIni(Peer.IniSection() + "\n[API]\nAktiv=1\n[Logging]\nDebug=1\n" + extra));
        Server->Folder().Write("vyxapi.ini", ""); // the API needs its file
        ASSERT_TRUE(Server->Start());
        Server->Service().rectimer->SetInterval(100);
    }

    // Connected, subscribed and through the configuration exchange.
    void WaitForLink(int connection = 1) {
        ASSERT_TRUE(Peer.WaitFor([&] {
            auto t = Peer.Telegrams();
            return Peer.Connected() && Peer.Connections() >= connection &&
                   std::count(t.begin(), t.end(), "KONFIG|USER|VYXWEB") >= connection;
        }));
        ASSERT_TRUE(WaitUntil([&] {
            auto t = Rec.Telegrams();
            return std::count(t.begin(), t.end(), "KONFIG|DB") >= connection;
        }));
        ASSERT_TRUE(WaitUntil([] { return TelegramLinkActive(); }));
    }

    bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout = 10s) {
        return WaitUntil([&] { return Server->LogText().find(text) != std::string::npos; }, timeout);
    }

    size_t CountInLog(const std::string& text) {
        std::string log = Server->LogText();
        size_t n = 0;
        for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) ++n;
        return n;
    }

    // Everything queued on the link before this call has been written once the peer has the marker.
    void Flush(const std::string& marker) {
        bool echo = Peer.Echo;
        Peer.Echo = false;
        sendtelegramm(marker);
        ASSERT_TRUE(Peer.WaitFor([&] {
            auto t = Peer.Telegrams();
            return std::find(t.begin(), t.end(), marker) != t.end();
        }));
        Peer.Echo = echo;
    }
};
} // namespace

TEST_F(TelegramLink, SubscribesAndAnswersTheConfigurationQuestion) {
    StartServer();
    WaitForLink();
    ASSERT_TRUE(Peer.WaitForTelegrams(3));
    auto t = Peer.Telegrams();
    EXPECT_EQ(t[0], "SUBSCRIBE|EM|1");
    EXPECT_EQ(t[1], "KONFIG|PROGRAMM|VYXCOUNTED");
    EXPECT_EQ(t[2], "KONFIG|USER|VYXWEB");
    // the configuration question is delivered like every received telegram
    ASSERT_TRUE(Rec.WaitFor("KONFIG|DB"));
    EXPECT_EQ(Rec.Telegrams(Slot::ApiV1), std::vector<std::string>{"KONFIG|DB"});
    EXPECT_EQ(Rec.Telegrams(Slot::CommandSync), std::vector<std::string>{"KONFIG|DB"});
    EXPECT_TRUE(WaitForLog("Info      | Verbunden mit VYX-Server."));
    EXPECT_NE(Server->LogText().find("Telegramm: KONFIG|DB"), std::string::npos);
}

TEST_F(TelegramLink, SentTelegramsArriveInOrderAndOnlyTheEchoIsDelivered) {
    StartServer();
    WaitForLink();
    Rec.Clear();
    Peer.ClearReceived();
    std::vector<std::string> sent;
    for (int i = 0; i < 300; ++i)
        sent.push_back("EINSATZ|VERLAUF|" + std::to_string(i) + "|Übergabe an Straße");
    for (auto& t : sent) sendtelegramm(t);
    ASSERT_TRUE(Peer.WaitForTelegrams(sent.size()));
    EXPECT_EQ(Peer.Telegrams(), sent);
    EXPECT_EQ(Peer.BadFrames(), 0);
    ASSERT_TRUE(Rec.WaitForCount(sent.size()));
    // each echo reaches the receivers in slot order, the echoes in the order they were sent, all on the
    // link's delivery thread
    auto entries = Rec.Entries();
    ASSERT_EQ(entries.size(), 3 * sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(entries[3 * i].Slot, Slot::ApiV1);
        EXPECT_EQ(entries[3 * i + 1].Slot, Slot::CommandSync);
        EXPECT_EQ(entries[3 * i + 2].Slot, Slot::Browser);
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(entries[3 * i + k].Telegramm, sent[i]);
            EXPECT_NE(entries[3 * i + k].Thread, std::this_thread::get_id());
        }
    }
}

TEST_F(TelegramLink, NothingIsDeliveredWhileTheLinkIsUpAndThePeerStaysSilent) {
    StartServer();
    WaitForLink();
    ASSERT_TRUE(Rec.WaitFor("KONFIG|DB"));
    Rec.Clear();
    Peer.Echo = false;
    sendtelegramm("EINSATZ|NEW|4711");
    ASSERT_TRUE(Peer.WaitFor([&] { return Peer.Telegrams().back() == "EINSATZ|NEW|4711"; }));
    EXPECT_EQ(Rec.Entries().size(), 0u);
}

TEST_F(TelegramLink, WritesFromManyThreadsNeverInterleave) {
    StartServer();
    WaitForLink();
    Peer.Echo = false;
    Peer.ClearReceived();
    constexpr int Threads = 8, PerThread = 250;
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < PerThread; ++i)
                sendtelegramm("UPDATE|EMITTEL|R" + std::to_string(t) + "|" + std::to_string(i) + "|" +
                              std::string(static_cast<size_t>(i % 50), 'x'));
        });
    for (auto& th : threads) th.join();
    ASSERT_TRUE(Peer.WaitForTelegrams(Threads * PerThread));
    EXPECT_EQ(Peer.BadFrames(), 0);
    std::vector<int> next(Threads, 0);
    for (const std::string& tel : Peer.Telegrams()) {
        int t = std::stoi(tel.substr(16));
        int i = std::stoi(tel.substr(tel.find('|', 16) + 1));
        EXPECT_EQ(i, next[t]) << tel;
        next[t] = i + 1;
    }
}

TEST_F(TelegramLink, EnqIsAnsweredByOneAckPerRead) {
    StartServer();
    WaitForLink();
    ASSERT_TRUE(Peer.SendEnq());
    ASSERT_TRUE(Peer.WaitForAcks(1));
    // one read with two ENQ and two frames: one ACK, both telegrams in their order
    ASSERT_TRUE(Peer.SendRaw(std::string(1, ENQ) + Peer.Frame("EINSATZ|A|1") + std::string(1, ENQ) +
                             Peer.Frame("EINSATZ|B|2")));
    ASSERT_TRUE(Rec.WaitFor("EINSATZ|B|2"));
    auto browser = Rec.Telegrams();
    ASSERT_GE(browser.size(), 2u);
    EXPECT_EQ(browser[browser.size() - 2], "EINSATZ|A|1");
    EXPECT_EQ(browser.back(), "EINSATZ|B|2");
    Flush("MARKE|1");
    EXPECT_EQ(Peer.Acks(), 2);
    // sendtelegramm with the single character ACK sends exactly that byte
    size_t telegrams = Peer.TelegramCount();
    sendtelegramm(std::string(1, ACK));
    Flush("MARKE|2");
    EXPECT_EQ(Peer.Acks(), 3);
    EXPECT_EQ(Peer.TelegramCount(), telegrams + 1); // only the marker
}

TEST_F(TelegramLink, GarbageWrongPassPhraseAndManyFramesInOneRead) {
    StartServer();
    WaitForLink();
    ASSERT_TRUE(Rec.WaitFor("KONFIG|DB"));
    Rec.Clear();
    std::string bytes = "Müll\x01\x04" + Peer.Frame("EINSATZ|A|1") + "zwischen" +
                        TelegramFrame("EINSATZ|B|2", "falsche-passphrase") + "\x02kaputt" +
                        Peer.Frame("EINSATZ|C|3") + "\x02\x03" + "rest";
    ASSERT_TRUE(Peer.SendRaw(bytes));
    ASSERT_TRUE(Rec.WaitFor("EINSATZ|C|3"));
    EXPECT_EQ(Rec.Telegrams(), (std::vector<std::string>{"EINSATZ|A|1", "EINSATZ|C|3"}));
    // the wrong pass phrase, the empty frame (read after the last good one: its line may follow): the
    // first frame that does not decrypt is an error of the connection, the next ones are debug lines
    ASSERT_TRUE(WaitForLog("Debug     | Fehler bei TCP-Read: "));
    EXPECT_EQ(CountInLog("FEHLER    | Fehler bei TCP-Read: "), 1u);

    Rec.Clear();
    std::string many;
    std::vector<std::string> want;
    for (int i = 0; i < 500; ++i) {
        want.push_back("EINSATZ|RESSOURCE|4711|" + std::to_string(i));
        many += Peer.Frame(want.back());
    }
    ASSERT_TRUE(Peer.SendRaw(many));
    ASSERT_TRUE(Rec.WaitForCount(want.size()));
    EXPECT_EQ(Rec.Telegrams(), want);
}

TEST_F(TelegramLink, AWrongPassPhraseIsOneErrorPerConnection) {
    StartServer();
    WaitForLink();
    const std::string line = "FEHLER    | Fehler bei TCP-Read: ";
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(Peer.SendTelegramWithPassphrase("EINSATZ|FALSCH|" + std::to_string(i), "anders"));
    ASSERT_TRUE(Peer.SendTelegram("EINSATZ|RICHTIG|1"));
    ASSERT_TRUE(Rec.WaitFor("EINSATZ|RICHTIG|1"));
    EXPECT_EQ(CountInLog(line), 1u);
    // a new connection logs its own first failure
    Peer.DropConnection();
    WaitForLink(2);
    ASSERT_TRUE(Peer.SendTelegramWithPassphrase("EINSATZ|FALSCH|X", "anders"));
    ASSERT_TRUE(Peer.SendTelegram("EINSATZ|RICHTIG|2"));
    ASSERT_TRUE(Rec.WaitFor("EINSATZ|RICHTIG|2"));
    EXPECT_TRUE(WaitUntil([&] { return CountInLog(line) == 2u; }));
}

// 8 threads send 3,000 telegrams each while the peer drops the link after a third of them: every
// telegram reaches the peer or the local receivers, and those of each thread reach the receivers in
// the order the thread sent them.
TEST_F(TelegramLink, ABurstAcrossALinkDropLosesNothing) {
    StartServer();
    WaitForLink();
    constexpr int Threads = 8, PerThread = 3000, Total = Threads * PerThread;
    std::mutex lock;
    std::vector<std::vector<int>> local(Threads);
    auto parse = [](const std::string& t, int& thread, int& i) {
        if (t.rfind("BURST|", 0) != 0) return false;
        size_t bar = t.find('|', 6);
        thread = std::stoi(t.substr(6, bar - 6));
        i = std::stoi(t.substr(bar + 1, t.find('|', bar + 1) - bar - 1));
        return true;
    };
    RegisterTelegramReceiver(Slot::Browser, "t-burst", [&](const std::string& t) {
        int thread, i;
        if (!parse(t, thread, i)) return;
        std::lock_guard<std::mutex> l(lock);
        local[static_cast<size_t>(thread)].push_back(i);
    });
    struct TUnregister {
        ~TUnregister() { UnregisterTelegramReceiver("t-burst"); }
    } unregister;
    Peer.ClearReceived();
    Peer.DropAfter = Total / 3;
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < PerThread; ++i) {
                sendtelegramm("BURST|" + std::to_string(t) + "|" + std::to_string(i) +
                              "|EINSATZ|VERLAUF|4711|Einsatzabschnitt Nord");
                // senders about as fast as the peer reads: the drop comes in the middle of the burst
                if (i % 16 == 15) std::this_thread::sleep_for(200us);
            }
        });
    for (auto& th : threads) th.join();

    auto missing = [&] {
        std::vector<std::vector<bool>> seen(Threads, std::vector<bool>(PerThread, false));
        int thread, i;
        for (const std::string& t : Peer.Telegrams())
            if (parse(t, thread, i)) seen[static_cast<size_t>(thread)][static_cast<size_t>(i)] = true;
        {
            std::lock_guard<std::mutex> l(lock);
            for (int th = 0; th < Threads; ++th)
                for (int n : local[static_cast<size_t>(th)])
                    seen[static_cast<size_t>(th)][static_cast<size_t>(n)] = true;
        }
        int count = 0;
        for (auto& v : seen) count += static_cast<int>(std::count(v.begin(), v.end(), false));
        return count;
    };
    EXPECT_TRUE(WaitUntil([&] { return missing() == 0; }, 30s)) << missing() << " von " << Total;
    EXPECT_EQ(Peer.DropAfter.load(), 0u); // the peer did drop the link
    EXPECT_TRUE(WaitForLog("FEHLER    | Verbindung zum VYX-Server verloren."));
    std::lock_guard<std::mutex> l(lock);
    size_t delivered = 0;
    for (int th = 0; th < Threads; ++th) {
        const auto& v = local[static_cast<size_t>(th)];
        delivered += v.size();
        for (size_t k = 1; k < v.size(); ++k) {
            ASSERT_LT(v[k - 1], v[k]) << "Sender " << th;
        }
    }
    EXPECT_GT(delivered, 0u);
}

TEST_F(TelegramLink, FramesSplitAtEveryByte) {
    StartServer();
    WaitForLink();
    ASSERT_TRUE(Rec.WaitFor("KONFIG|DB"));
    Rec.Clear();
    std::vector<std::string> want;
    std::string frame = Peer.Frame("EINSATZ|PAT|4711|x9");
    for (size_t cut = 1; cut < frame.size(); ++cut) {
        want.push_back("EINSATZ|PAT|4711|" + std::to_string(cut));
        std::string f = Peer.Frame(want.back());
        ASSERT_TRUE(Peer.SendPieces(f, {std::min(cut, f.size() - 1)}, 1ms));
    }
    // a long telegram in many pieces
    want.push_back("EINSATZ|VERLAUF|4711|" + std::string(300000, 'z'));
    std::string big = Peer.Frame(want.back());
    std::vector<size_t> cuts;
    for (size_t p = 1000; p < big.size(); p += 37000) cuts.push_back(p);
    ASSERT_TRUE(Peer.SendPieces(big, cuts, 1ms));
    ASSERT_TRUE(Rec.WaitForCount(want.size()));
    EXPECT_EQ(Rec.Telegrams(), want);
}

TEST_F(TelegramLink, AFrameOverTheBoundIsDroppedAndTheNextOneRead) {
    StartServer();
    WaitForLink();
    std::string huge(1, STX);
    huge += std::string(TTelegramFrameReader::MaxTail + 300000, 'A');
    std::vector<size_t> cuts;
    for (size_t p = 65536; p < huge.size(); p += 65536) cuts.push_back(p);
    ASSERT_TRUE(Peer.SendPieces(huge, cuts, 0ms));
    // (the link reads at most 64 KiB at a time, so the kept part passes the bound before the ETX)
    ASSERT_TRUE(Peer.SendRaw(std::string(1, ETX) + Peer.Frame("EINSATZ|NACH|1")));
    ASSERT_TRUE(Rec.WaitFor("EINSATZ|NACH|1"));
    EXPECT_TRUE(
        WaitForLog("FEHLER    | Fehler bei TCP-Read: Unvollständiges Telegramm größer als 1 MiB verworfen."));
}

TEST_F(TelegramLink, PeerAwayLocalDeliveryReconnectAndResubscription) {
    StartServer();
    WaitForLink();
    Peer.Stop();
    ASSERT_TRUE(WaitForLog("FEHLER    | Verbindung zum VYX-Server verloren."));
    ASSERT_TRUE(WaitUntil([] { return !TelegramLinkActive(); }));
    // meanwhile the telegrams are delivered locally, at once, on the sending thread
    size_t mark = Rec.Entries().size();
    sendtelegramm("EINSATZ|VERLAUF|4711");
    auto all = Rec.Entries();
    std::vector<test::TTelegramRecorder::TEntry> entries(all.begin() + static_cast<long>(mark), all.end());
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].Slot, Slot::ApiV1);
    EXPECT_EQ(entries[1].Slot, Slot::CommandSync);
    EXPECT_EQ(entries[2].Slot, Slot::Browser);
    for (auto& e : entries) {
        EXPECT_EQ(e.Telegramm, "EINSATZ|VERLAUF|4711");
        EXPECT_EQ(e.Thread, std::this_thread::get_id());
    }
    // the peer comes back: the reconnect tick connects and subscribes again
    Peer.Start();
    WaitForLink(2);
    EXPECT_EQ(Peer.Subscriptions(), 2);
    sendtelegramm("EINSATZ|WIEDER|1");
    ASSERT_TRUE(Rec.WaitFor("EINSATZ|WIEDER|1"));
    EXPECT_EQ(CountInLog("Verbindung zum VYX-Server verloren."), 1u);
}

// Telegrams the peer took but did not send back before the link dropped reach the receivers at the
// drop, each once; one the peer did echo is not delivered again.
TEST_F(TelegramLink, TelegramsTakenWithoutEchoReachTheReceiversOnceAtADrop) {
    StartServer();
    WaitForLink();
    sendtelegramm("EINSATZ|NEW|0");
    ASSERT_TRUE(Rec.WaitFor("EINSATZ|NEW|0"));
    Peer.Echo = false;
    std::vector<std::string> sent;
    for (int i = 1; i <= 5; ++i) sent.push_back("EINSATZ|NEW|" + std::to_string(i));
    for (auto& t : sent) sendtelegramm(t);
    ASSERT_TRUE(Peer.WaitFor([&] { return Peer.Telegrams().back() == sent.back(); }));
    EXPECT_EQ(Rec.Telegrams().back(), "EINSATZ|NEW|0");
    Peer.DropConnection();
    ASSERT_TRUE(WaitUntil([&] {
        auto t = Rec.Telegrams();
        return std::count(t.begin(), t.end(), sent.back()) == 1;
    }));
    ASSERT_TRUE(WaitForLog("5 gesendete Telegramme ohne Echo des VYX-Servers wurden lokal zugestellt."));
    Peer.Echo = true;
    WaitForLink(2);
    auto got = Rec.Telegrams();
    for (int i = 0; i <= 5; ++i) {
        const std::string t = "EINSATZ|NEW|" + std::to_string(i);
        EXPECT_EQ(std::count(got.begin(), got.end(), t), 1) << t;
    }
    // in the order they were sent
    auto first = std::find(got.begin(), got.end(), sent.front());
    ASSERT_NE(first, got.end());
    EXPECT_EQ(std::vector<std::string>(first, first + 5), sent);
    // the next drop delivers none of them again
    Peer.DropConnection();
    WaitForLink(3);
    got = Rec.Telegrams();
    EXPECT_EQ(std::count(got.begin(), got.end(), "EINSATZ|NEW|3"), 1);
}

// The telegrams delivered only locally while the link was down are counted in the log when it is back.
TEST_F(TelegramLink, TheLogCountsTheTelegramsDeliveredOnlyLocallyWhileTheLinkWasDown) {
    StartServer();
    WaitForLink();
    Peer.Stop();
    ASSERT_TRUE(WaitUntil([] { return !TelegramLinkActive(); }));
    for (int i = 0; i < 3; ++i) sendtelegramm("EINSATZ|LOKAL|" + std::to_string(i));
    Peer.Start();
    WaitForLink(2);
    EXPECT_TRUE(WaitForLog("3 Telegramme wurden ohne Verbindung zum VYX-Server nur lokal zugestellt."));
}

// A gathered write that ended inside a frame: the frames before it left whole, that one and all after it
// did not (frames of 100, 40 and 10 bytes with 120 bytes written: only the first left whole).
TEST(TelegramLinkWrite, FramesWrittenWholeAreThoseBeforeTheCut) {
    struct {
        std::vector<size_t> Sizes;
        size_t Written, Whole;
    } cases[] = {
        {{100, 40, 10}, 120, 1},
        {{100, 40, 10}, 140, 2},
        {{100, 40, 10}, 149, 2},
        {{100, 40, 10}, 150, 3},
        {{100, 40, 10}, 0, 0},
        {{100, 40, 10}, 99, 0},
        {{1}, 1, 1},
        {{}, 10, 0},
    };
    for (auto& c : cases) EXPECT_EQ(FramesWrittenWhole(c.Sizes, c.Written), c.Whole) << c.Written;
}

TEST_F(TelegramLink, DroppedConnectionIsOpenedAgain) {
    StartServer();
    WaitForLink();
    Peer.DropConnection();
    ASSERT_TRUE(WaitForLog("FEHLER    | Verbindung zum VYX-Server verloren."));
    WaitForLink(2);
    EXPECT_EQ(Peer.Subscriptions(), 2);
}

TEST_F(TelegramLink, ShutdownTelegramIsDeliveredThenTheLinkReopens) {
    StartServer();
    WaitForLink();
    ASSERT_TRUE(Peer.SendTelegram("SYSTEM|SHUTDOWN"));
    ASSERT_TRUE(Rec.WaitFor("SYSTEM|SHUTDOWN"));
    EXPECT_EQ(Rec.Telegrams(Slot::ApiV1).back(), "SYSTEM|SHUTDOWN");
    ASSERT_TRUE(WaitForLog("Verbindung zum VYX-Server verloren."));
    WaitForLink(2);
}

TEST_F(TelegramLink, ATelegramFoundUnwritableIsDeliveredLocally) {
    StartServer();
    WaitForLink();
    Peer.Stop();
    ASSERT_TRUE(WaitUntil([] { return !TelegramLinkActive(); }));
    Rec.Clear();
    // a telegram that reaches the link's queue after the link went down
    Server->Service().tcpclient->Send("EINSATZ|SPAET|1");
    ASSERT_TRUE(Rec.WaitFor("EINSATZ|SPAET|1"));
    EXPECT_NE(Rec.Entries()[0].Thread, std::this_thread::get_id());
}

TEST_F(TelegramLink, AFailingReceiverIsLoggedAndTheNextStillRuns) {
    StartServer();
    WaitForLink();
    Rec.SetOnTelegram([](Slot slot, const std::string& t) {
        if (slot == Slot::CommandSync && t.rfind("EINSATZ|", 0) == 0)
            throw std::runtime_error("Empfänger kaputt");
    });
    sendtelegramm("EINSATZ|ECHO|1");
    ASSERT_TRUE(Rec.WaitFor("EINSATZ|ECHO|1", Slot::Browser));
    EXPECT_TRUE(WaitForLog("FEHLER    | Fehler bei TCP-Read: Empfänger kaputt"));
    Peer.Stop();
    ASSERT_TRUE(WaitUntil([] { return !TelegramLinkActive(); }));
    sendtelegramm("EINSATZ|LOKAL|1");
    EXPECT_EQ(Rec.Telegrams(Slot::Browser).back(), "EINSATZ|LOKAL|1");
    EXPECT_TRUE(WaitForLog("FEHLER    | Fehler bei TX: Empfänger kaputt"));
    Rec.SetOnTelegram(nullptr);
}

TEST_F(TelegramLink, ThePassPhraseIsStoredProtectedAndNeverLogged) {
    StartServer();
    WaitForLink();
    sendtelegramm("EINSATZ|NEW|4711");
    ASSERT_TRUE(Rec.WaitFor("EINSATZ|NEW|4711"));
    std::string ini = Server->Folder().Read("vyxweb.ini");
    EXPECT_EQ(ini.find("Passphrase="), std::string::npos);
    EXPECT_NE(ini.find("Passphrase_enc="), std::string::npos);
    EXPECT_EQ(ini.find(Peer.Passphrase()), std::string::npos);
    EXPECT_EQ(Server->LogText().find(Peer.Passphrase()), std::string::npos);
    // the next start reads the protected value
    Server->Stop();
    ASSERT_TRUE(Server->Start());
    WaitForLink(2);
}

TEST(TelegramBus, ReconnectIntervalIsASetting) {
    test::TFakeIncidentServer peer;
    test::TTestServer server(test::DefaultIni(peer.IniSection() + "ReconnectSeconds=7\n"));
    ASSERT_TRUE(server.Start());
    server.Service().Invoke([] {}); // the timer's new interval is set on the main loop
    EXPECT_EQ(server.Service().rectimer->Interval(), 7000);
    test::TTempDir dir;
    TIniFile none(dir.File("vyxweb.ini"));
    EXPECT_EQ(ReadServerSettings(none).VYXServer.ReconnectSeconds, 20);
}

// --- without the link --------------------------------------------------------------

TEST(TelegramBus, WithoutPassPhraseTheLinkStaysClosedAndTelegramsAreLocal) {
    test::TFakeIncidentServer peer;
    test::TTelegramRecorder rec;
    test::TTestServer server(test::DefaultIni(
        "[VYX-Server]\nHost=127.0.0.1\nPort=" + std::to_string(peer.Port()) + "\n[API]\nAktiv=1\n"));
    server.Folder().Write("vyxapi.ini", "");
    ASSERT_TRUE(server.Start());
    server.Service().rectimer->SetInterval(50);
    EXPECT_NE(
        server.LogText().find("FEHLER    | Keine Passphrase für den VYX-Server hinterlegt: die Verbindung "
                              "wird nicht aufgebaut, Telegramme werden lokal zugestellt."),
        std::string::npos);
    EXPECT_EQ(server.Service().tcpclient, nullptr);
    EXPECT_FALSE(TelegramLinkActive());
    sendtelegramm("EINSATZ|NEW|1");
    ASSERT_EQ(rec.Entries().size(), 3u);
    EXPECT_EQ(rec.Entries()[0].Thread, std::this_thread::get_id());
    std::this_thread::sleep_for(300ms); // several reconnect ticks
    EXPECT_EQ(peer.Connections(), 0);
}

TEST(TelegramBus, ApiReceiversOnlyWhileTheApiIsOn) {
    for (bool api : {false, true}) {
        test::TTelegramRecorder rec;
        test::TTestServer server(test::DefaultIni(api ? "[API]\nAktiv=1\n" : ""));
        if (api) server.Folder().Write("vyxapi.ini", "");
        ASSERT_TRUE(server.Start());
        sendtelegramm("EINSATZ|NEW|1");
        EXPECT_EQ(rec.Count(Slot::ApiV1), api ? 1u : 0u);
        EXPECT_EQ(rec.Count(Slot::CommandSync), 1u);
        EXPECT_EQ(rec.Count(Slot::Browser), 1u);
    }
}

TEST(TelegramBus, ReceiversRunBySlotThenByRegistration) {
    std::vector<std::string> calls;
    auto add = [&](Slot slot, const std::string& name) {
        RegisterTelegramReceiver(slot, name,
                                 [&calls, name](const std::string& t) { calls.push_back(name + ":" + t); });
    };
    add(Slot::Browser, "t-browser-1");
    add(Slot::CommandSync, "t-sync-1");
    add(Slot::Browser, "t-browser-2");
    add(Slot::CommandSync, "t-sync-2");
    // a name registered again replaces its receiver (at the end of its slot)
    add(Slot::Browser, "t-browser-1");
    DeliverTelegramLocally("X|1");
    EXPECT_EQ(calls, (std::vector<std::string>{"t-sync-1:X|1", "t-sync-2:X|1", "t-browser-2:X|1",
                                               "t-browser-1:X|1"}));
    for (auto n : {"t-browser-1", "t-sync-1", "t-browser-2", "t-sync-2"}) UnregisterTelegramReceiver(n);
    calls.clear();
    DeliverTelegramLocally("X|2");
    EXPECT_TRUE(calls.empty());
}

TEST(TelegramBus, UnregisterWaitsForADeliveryInFlightAndAReceiverMayRemoveItself) {
    std::mutex m;
    std::condition_variable cv;
    bool inside = false, release = false;
    std::atomic<bool> finished{false};
    RegisterTelegramReceiver(Slot::Browser, "t-inflight", [&](const std::string&) {
        std::unique_lock<std::mutex> l(m);
        inside = true;
        cv.notify_all();
        cv.wait(l, [&] { return release; });
        finished = true;
    });
    std::thread deliverer([] { DeliverTelegramLocally("X|1"); });
    {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return inside; });
    }
    std::atomic<bool> returned{false};
    std::thread remover([&] {
        UnregisterTelegramReceiver("t-inflight");
        returned = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned) << "the receiver is still running";
    {
        std::lock_guard<std::mutex> l(m);
        release = true;
    }
    cv.notify_all();
    remover.join();
    deliverer.join();
    EXPECT_TRUE(finished);

    int calls = 0;
    RegisterTelegramReceiver(Slot::Browser, "t-self", [&](const std::string&) {
        ++calls;
        UnregisterTelegramReceiver("t-self");
    });
    DeliverTelegramLocally("X|2");
    DeliverTelegramLocally("X|3");
    EXPECT_EQ(calls, 1);
}

TEST(TelegramBus, AnUnusableAddressIsLoggedAtEveryTick) {
    test::TTestServer server(test::DefaultIni("[VYX-Server]\nHost=127.0.0.1\nPort=99999\nPassphrase=" +
                                              std::string(test::TFakeIncidentServer::DefaultPassphrase) +
                                              "\n"));
    ASSERT_TRUE(server.Start());
    server.Service().rectimer->SetInterval(50);
    ASSERT_TRUE(WaitUntil([&] {
        std::string log = server.LogText();
        size_t first = log.find("FEHLER    | Reconnect zum VYX-Server fehlgeschlagen: ");
        return first != std::string::npos &&
               log.find("Reconnect zum VYX-Server fehlgeschlagen: ", first + 1) != std::string::npos;
    }));
    EXPECT_FALSE(TelegramLinkActive());
    test::TTelegramRecorder rec;
    sendtelegramm("EINSATZ|NEW|1");
    EXPECT_EQ(rec.Count(), 1u);
}

namespace {
size_t ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}
} // namespace

// A peer that accepts and never reads: the queue of the link stays below its bound, the link is closed
// and opened again by the reconnect tick, the queued telegrams go to the local receivers, and the
// memory of the server stays flat however much is sent.
TEST(TelegramBus, APeerThatNeverReadsLeavesMemoryFlat) {
    test::TFakeIncidentServer peer;
    peer.Reading = false;
    std::atomic<size_t> local{0};
    RegisterTelegramReceiver(Slot::Browser, "t-stau", [&](const std::string& t) {
        if (t.rfind("STAU|", 0) == 0) ++local;
    });
    struct TUnregister {
        ~TUnregister() { UnregisterTelegramReceiver("t-stau"); }
    } unregister;
    test::TTestServer server(test::DefaultIni(peer.IniSection()));
    ASSERT_TRUE(server.Start());
    server.Service().rectimer->SetInterval(100);
    ASSERT_TRUE(WaitUntil([] { return TelegramLinkActive(); }));
    auto link = server.Service().tcpclient;
    const std::string body(2000, 'x');
    size_t sent = 0, maxQueued = 0, before = 0;
    for (size_t bytes = 0; bytes < 160u * 1024 * 1024; bytes += body.size()) {
        sendtelegramm("STAU|" + std::to_string(sent++) + "|" + body);
        if (sent % 512 == 0) maxQueued = std::max(maxQueued, link->QueuedBytes());
        if (bytes < 32u * 1024 * 1024 && bytes + body.size() >= 32u * 1024 * 1024) before = ResidentBytes();
    }
    size_t after = ResidentBytes();
    EXPECT_TRUE(peer.WaitForConnections(2)); // opened again by the reconnect tick
    // the peer goes away: what still waits is delivered too (what the socket took is the peer's)
    peer.Stop();
    EXPECT_TRUE(WaitUntil([&] { return local.load() > sent / 3; }, 30s)) << local << " von " << sent;
    // (above the bound by a telegram at most: until the queue is handed to the receivers, a sender that
    // finds it over the bound waits for the hand-over)
    EXPECT_LE(maxQueued, TTelegramLink::MaxQueuedBytes + 64 * 1024);
    EXPECT_LT(after, before + 64u * 1024 * 1024) << before << " -> " << after;
    EXPECT_NE(server.LogText().find("FEHLER    | Mehr als 16 MiB Telegramme warten auf den VYX-Server: die "
                                    "Verbindung wird getrennt, die Telegramme werden lokal zugestellt."),
              std::string::npos);
}

// Receivers far behind a peer that keeps sending: the link stops reading (the peer's writes wait)
// instead of holding everything read; once the receivers catch up, every telegram arrives in order.
TEST(TelegramBus, SlowReceiversHoldThePeerBackInsteadOfFillingMemory) {
    test::TFakeIncidentServer peer;
    test::TTestServer server(test::DefaultIni(peer.IniSection()));
    std::mutex lock;
    std::condition_variable cv;
    bool released = false;
    std::atomic<size_t> got{0};
    std::atomic<bool> inOrder{true};
    RegisterTelegramReceiver(Slot::Browser, "t-langsam", [&](const std::string& t) {
        if (t.rfind("EINSATZ|FLUT|", 0) != 0) return;
        {
            std::unique_lock<std::mutex> l(lock);
            cv.wait(l, [&] { return released; });
        }
        size_t n = std::stoul(t.substr(13, t.find('|', 13) - 13));
        if (n != got.load()) inOrder = false;
        ++got;
    });
    struct TUnregister {
        ~TUnregister() { UnregisterTelegramReceiver("t-langsam"); }
    } unregister;
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(peer.WaitForSubscriptions(1));
    ASSERT_TRUE(WaitUntil([] { return TelegramLinkActive(); }));
    peer.Echo = false;

    const std::string body(4000, 'x');
    const size_t total = 4 * TTelegramLink::MaxPendingDelivery; // bytes on the wire
    std::atomic<size_t> sent{0}, frames{0};
    std::atomic<bool> failed{false};
    std::thread sender([&] {
        size_t n = 0;
        while (sent < total) {
            std::string chunk;
            while (chunk.size() < 256 * 1024)
                chunk += peer.Frame("EINSATZ|FLUT|" + std::to_string(n++) + "|" + body);
            if (!peer.SendRaw(chunk)) {
                failed = true;
                return;
            }
            sent += chunk.size();
            frames = n;
        }
    });
    // wait until the sender no longer gets on (or has sent everything)
    size_t last = 0;
    for (int still = 0; still < 10 && sent < total;) {
        std::this_thread::sleep_for(50ms);
        size_t now = sent;
        still = now == last ? still + 1 : 0;
        last = now;
    }
    EXPECT_LT(sent.load(), 3 * TTelegramLink::MaxPendingDelivery);
    {
        std::lock_guard<std::mutex> l(lock);
        released = true;
    }
    cv.notify_all();
    sender.join();
    EXPECT_FALSE(failed);
    EXPECT_TRUE(WaitUntil([&] { return got == frames; }, 30s)) << got << " von " << frames;
    EXPECT_TRUE(inOrder);
}
