#pragma once
// A witness of the browser push for tests: for every unit and damage telegram on the bus it builds the
// typed message during the delivery, with what the sender gave along (as the push does), so that a test
// can compare it with the message the same telegram gives from the database afterwards.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "live/wspush.h"

namespace vyx::test {

class TPushZeuge {
public:
    struct TEintrag {
        std::string Telegramm;
        bool MitAngaben = false; // the sender gave what it knows
        bool Typisiert = false;
        TTypedMessage Nachricht;
    };

    TPushZeuge();
    ~TPushZeuge();
    TPushZeuge(const TPushZeuge&) = delete;
    TPushZeuge& operator=(const TPushZeuge&) = delete;

    std::vector<TEintrag> Eintraege() const;
    // Each telegram whose message during the delivery differs from the one the database gives now, with
    // both messages and their channels; empty when all agree.
    std::vector<std::string> Abweichungen() const;
    void Clear();
    // Abweichungen, then Clear: for a check right after each change.
    std::vector<std::string> PruefeUndLeere();

private:
    struct TState {
        mutable std::mutex Lock;
        std::vector<TEintrag> Eintraege;
    };
    std::string FName;
    std::shared_ptr<TState> FState;
};

} // namespace vyx::test
