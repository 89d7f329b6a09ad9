/*
 * Listens in the Browser slot and stores, for each matching telegram, the typed message that
 * BuildTypedMessage gives during delivery. Abweichungen builds the message again from the stored
 * telegram and reports where the two results differ. The receiver and the object share the entries
 * through FState, guarded by its lock.
 */
#include "support/pushzeuge.h"

#include <atomic>

#include "common/textutil.h"
#include "core/telegram.h"
#include "core/telegramangaben.h"

namespace vyx::test {

namespace {
// Numbers the witnesses so that several in one process register under different names.
std::atomic<int> gZeugen{0};

std::string Beschreibung(bool typisiert, const TTypedMessage& m) {
    if (!typisiert) return "(keine)";
    std::string r = m.Text + " an";
    for (const std::string& c : m.Channels) r += " " + c;
    return r;
}
} // namespace

TPushZeuge::TPushZeuge()
    : FName("test-pushzeuge-" + std::to_string(++gZeugen)), FState(std::make_shared<TState>()) {
    // The receiver holds the state by shared pointer and not by `this`, so the entries live as
    // long as the receiver does.
    RegisterTelegramReceiver(TTelegramReceiverSlot::Browser, FName, [state = FState](const std::string& t) {
        if (!StartsText("UPDATE|EMITTEL|", t) && !StartsText("UPDATE|EA_SCHADEN|", t)) return;
        TEintrag e;
        e.Telegramm = t;
        e.MitAngaben = TelegrammAngabe(t, "einsatz") != nullptr;
        e.Typisiert = BuildTypedMessage(t, e.Nachricht);
        // Taken after the message is built, so the lock covers just the append.
        std::lock_guard<std::mutex> l(state->Lock);
        state->Eintraege.push_back(std::move(e));
    });
}

TPushZeuge::~TPushZeuge() {
    UnregisterTelegramReceiver(FName);
}

std::vector<TPushZeuge::TEintrag> TPushZeuge::Eintraege() const {
    std::lock_guard<std::mutex> l(FState->Lock);
    return FState->Eintraege;
}

std::vector<std::string> TPushZeuge::Abweichungen() const {
    std::vector<std::string> r;
    // Eintraege returns a copy, so the messages are rebuilt without holding the lock and
    // deliveries can go on meanwhile.
    for (const TEintrag& e : Eintraege()) {
        TTypedMessage jetzt;
        const bool typisiert = BuildTypedMessage(e.Telegramm, jetzt);
        // Text and channels count only when both attempts gave a typed message; two failed
        // attempts agree whatever the message objects hold.
        if (typisiert != e.Typisiert ||
            (typisiert && (jetzt.Text != e.Nachricht.Text || jetzt.Channels != e.Nachricht.Channels)))
            r.push_back(e.Telegramm + ": " + Beschreibung(e.Typisiert, e.Nachricht) + " statt " +
                        Beschreibung(typisiert, jetzt));
    }
    return r;
}

void TPushZeuge::Clear() {
    std::lock_guard<std::mutex> l(FState->Lock);
    FState->Eintraege.clear();
}

std::vector<std::string> TPushZeuge::PruefeUndLeere() {
    std::vector<std::string> r = Abweichungen();
    Clear();
    return r;
}

} // namespace vyx::test
