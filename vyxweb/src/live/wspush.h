#pragma once
// The push of bus telegrams to the browser channels: every change raw on "vyx-telegramme", and short
// typed messages on the channel of the incident (and of unit status) so that a view reloads only what
// changed.

#include <functional>
#include <string>
#include <vector>

namespace vyx {

// The last bus receiver (any thread; never raises).
void WebsocketHandler(const std::string& telegram) noexcept;
// {"type": field 1, "subtype": field 2, "data": [field 3, ...]} for UPDATE, EINSATZ and MAP telegrams;
// empty for other telegrams.
std::string RawTelegramMessage(const std::string& telegram);
void PushRawTelegram(const std::string& telegram);

// The typed message of a telegram and its channels (none for telegrams without one). Looks units,
// damages and map layers up in the database, unless the sender gave with the telegram what it knows
// (TelegrammAngabe): "status" and "einsatz" of the unit of UPDATE|EMITTEL, "einsatz" of the sector and
// "schaden" ("1" while the damage is there) of UPDATE|EA_SCHADEN. A map layer's telegram gives
// {"type": "kartenebene", "layerid", "deleted"} on the raw channels.
struct TTypedMessage {
    std::string Text;
    std::vector<std::string> Channels;
};
bool BuildTypedMessage(const std::string& telegram, TTypedMessage& out);

// The language-model answers ("UPDATE|LLM|..." with at least six fields, origin marker removed).
using TLLMTelegramHandler = std::function<void(const std::vector<std::string>& fields)>;
void SetLLMTelegramHandler(TLLMTelegramHandler handler);

} // namespace vyx
