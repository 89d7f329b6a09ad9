/*
 * Turns one telegram, a text of fields separated by |, into JSON messages for WebSocket channels.
 * WebsocketHandler sends the raw form first, through PushRawTelegram, then either hands a
 * language-model answer to the registered handler or sends the typed message that
 * BuildTypedMessage makes. Both forms may need the incident concerned: it is read from a field,
 * taken from what the sender gave along, or looked up in the database. The state kept here between
 * calls is the handler gLLM, guarded by gLLMLock.
 */
#include "live/wspush.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "common/db.h"
#include "common/textutil.h"
#include "core/http/websocket.h"
#include "core/jsonhelper.h"
#include "core/logging.h"
#include "core/sqlcore.h"
#include "core/telegram.h"
#include "core/telegramangaben.h"
#include "live/websocket.h"

namespace vyx {

namespace {

// Guards gLLM. WebsocketHandler copies the handler out under this lock and calls it after the
// release, so a slow handler does not hold up SetLLMTelegramHandler.
std::mutex gLLMLock;
TLLMTelegramHandler gLLM;

std::string Dump(const nlohmann::ordered_json& j) {
    // every control character escaped; invalid UTF-8 replaced instead of raising
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Callers test the last field and drop a marker before they count fields, because the count
// carries meaning: EINSATZ|RESSOURCE|12|7|API_MASTER must be read as four fields (row 7 changed),
// not as five (deleted).
bool IsOriginMarker(const std::string& field) {
    return StartsText("Schn_", field) || StartsText("API_MASTER", field);
}

// The first row's value of a single-value lookup, empty without a row.
std::string LookupText(const char* sql, const char* param, const std::string& value) {
    // The caller cannot tell a missing row from an empty value; both come back as an empty string.
    auto conn = GetDBConnection();
    TQuery q(*conn, sql);
    q.ParamByName(param) = value;
    q.Open();
    return q.Eof() ? std::string() : q.Field(0).AsString();
}

std::string GetEinsatzmittelStatus(const std::string& rufname) {
    return LookupText("SELECT STATUS FROM EINSATZMITTEL WHERE RUFNAME = :rufname", "rufname", rufname);
}

// The unit's incident: its current assignment (the latest active one).
std::string GetEinsatzmittelEinsatz(const std::string& rufname) {
    return LookupText("SELECT einsatznummer FROM em_einsaetze WHERE rufname = :rufname AND AKTIV = 1 AND "
                      "einsatznummer IS NOT NULL ORDER BY ID DESC LIMIT 1",
                      "rufname", rufname);
}

std::string GetAbschnittEinsatz(const std::string& id) {
    return LookupText("SELECT einsatznummer FROM einsatzabschnitte WHERE ID = :id", "id", id);
}

// A map layer that is listed: its row is there and enabled.
bool LayerActive(const std::string& layerId) {
    // The query selects the constant 1, so a non-empty result means that a row matched; a missing
    // and a disabled layer give the same answer.
    return !LookupText("SELECT 1 FROM map_userlayer WHERE LAYERID = :id AND ENABLED = 1", "id", layerId)
                .empty();
}

bool SchadenExists(const std::string& uniqueId) {
    return !LookupText("SELECT 1 FROM ea_schaeden WHERE UNIQUE_ID = :uid LIMIT 1", "uid", uniqueId).empty();
}

// What the sender of `telegram` gave as `name`, else the lookup.
template <class F> std::string Angabe(const std::string& telegram, std::string_view name, F lookup) {
    // A null pointer means that the sender gave nothing under this name. A given value wins even
    // when it is empty, so an empty "einsatz" says that there is no incident, and the database is
    // not asked.
    if (const std::string* wert = TelegrammAngabe(telegram, name)) return *wert;
    return lookup();
}

std::string EinheitEinsatz(const std::string& telegram, const std::string& rufname) {
    return Angabe(telegram, "einsatz", [&] { return GetEinsatzmittelEinsatz(rufname); });
}

std::string SchadenEinsatz(const std::string& telegram, const std::string& abschnitt) {
    return Angabe(telegram, "einsatz", [&] { return GetAbschnittEinsatz(abschnitt); });
}

// Expects both arguments in upper case; null means that the telegram has no typed message.
// BuildTypedMessage treats an UPDATE type other than EMITTEL as EA_SCHADEN, so a further UPDATE
// entry here needs its own branch there.
const char* TypeName(const std::string& kind, const std::string& sub) {
    if (kind == "EINSATZ") {
        if (sub == "RESSOURCE") return "ressource";
        if (sub == "VERLAUF") return "etb";
        if (sub == "PATIENTEN" || sub == "PAT") return "patient";
        if (sub == "ABSCHNITTE") return "abschnitt";
        if (sub == "AUFGABEN") return "aufgabe";
        // the incident's own changes, so that an open incident view follows them
        if (sub == "UPDATE") return "einsatz";
        if (sub == "MASSN") return "massnahme";
        if (sub == "RUECKM") return "rueckmeldung";
        if (sub == "FOTO") return "foto";
        if (sub == "FREIGABE") return "freigabe";
    } else if (kind == "UPDATE") {
        if (sub == "EMITTEL") return "einsatzmittel";
        if (sub == "EA_SCHADEN") return "schaden";
    }
    return nullptr;
}

// The incident a telegram names, for the filtered raw channels: field 3 of EINSATZ telegrams, field 4
// of UPDATE|ABSCHN|EINSATZ, the current incident of the unit of UPDATE|EMITTEL, UPDATE|EMGEOPOS and
// UPDATE|ABSCHN|EM, the incident of the sector of UPDATE|EA_SCHADEN.
std::string NamedEinsatz(const std::string& telegram, const std::vector<std::string>& f) {
    // An empty result is a valid answer: PushRawTelegram then uses the channel for telegrams that
    // name no incident.
    if (f.size() < 3) return std::string();
    // The number test only validates, the text itself is returned: EINSATZ|VERLAUF|12 gives 12,
    // EINSATZ|VERLAUF|abc gives the empty string.
    if (SameText(f[0], "EINSATZ")) return TryStrToInt64(f[2]) ? Trim(f[2]) : std::string();
    if (!SameText(f[0], "UPDATE")) return std::string();
    if (SameText(f[1], "ABSCHN") && f.size() >= 4) {
        if (SameText(f[2], "EINSATZ")) return TryStrToInt64(f[3]) ? Trim(f[3]) : std::string();
        if (SameText(f[2], "EM")) return GetEinsatzmittelEinsatz(f[3]);
        return std::string();
    }
    if (SameText(f[1], "EMITTEL")) return EinheitEinsatz(telegram, f[2]);
    if (SameText(f[1], "EMGEOPOS")) return GetEinsatzmittelEinsatz(f[2]);
    if (SameText(f[1], "EA_SCHADEN")) return SchadenEinsatz(telegram, f[2]);
    return std::string();
}

} // namespace

void SetLLMTelegramHandler(TLLMTelegramHandler handler) {
    std::lock_guard<std::mutex> l(gLLMLock);
    gLLM = std::move(handler);
}

std::string RawTelegramMessage(const std::string& telegram) {
    std::vector<std::string> f = SplitToList(telegram, '|');
    if (f.size() < 2) return std::string();
    if (!SameText(f[0], "UPDATE") && !SameText(f[0], "EINSATZ") && !SameText(f[0], "MAP"))
        return std::string();
    nlohmann::ordered_json j;
    j["type"] = f[0];
    j["subtype"] = f[1];
    j["data"] = nlohmann::ordered_json::array();
    // The fields are copied as they came, so an origin marker stays in "data" as its last element.
    for (size_t i = 2; i < f.size(); ++i) j["data"].push_back(f[i]);
    return Dump(j);
}

void PushRawTelegram(const std::string& telegram) {
    std::string raw = RawTelegramMessage(telegram);
    if (raw.empty()) return;
    WSBroadcast("vyx-telegramme", raw);
    const std::vector<std::string> f = SplitToList(telegram, '|');
    WSBroadcast(FilteredRawChannel(NamedEinsatz(telegram, f)), raw);
    // The station screens: patients admitted, moved or discharged, and patients of incidents.
    if (f.size() >= 2 &&
        ((SameText(f[0], "UPDATE") && (SameText(f[1], "PATUHS") || SameText(f[1], "PATBET"))) ||
         (SameText(f[0], "EINSATZ") && SameText(f[1], "PAT"))))
        WSBroadcast("uhs/patienten", raw);
}

bool BuildTypedMessage(const std::string& telegram, TTypedMessage& out) {
    std::vector<std::string> f = SplitToList(telegram, '|');
    if (f.size() < 2) return false;
    if (IsOriginMarker(f.back())) f.pop_back();
    // Counted again because the marker may have been one of just two fields: UPDATE|Schn_1 has one
    // left.
    if (f.size() < 2) return false;
    // A map layer's telegram says what changed but not whether the layer is still there: the maps learn
    // it from "kartenebene", on the raw channels that carry the telegram.
    if (f[0] == "MAP") {
        // TryStrToInt64 keeps a layer field that is not a number from reaching the lookup and the
        // message.
        if (f.size() < 4 || f[2] != "LAYER" || !TryStrToInt64(f[3])) return false;
        nlohmann::ordered_json j;
        j["type"] = "kartenebene";
        j["layerid"] = Trim(f[3]);
        j["deleted"] = !LayerActive(Trim(f[3]));
        out.Text = Dump(j);
        out.Channels = {"vyx-telegramme", FilteredRawChannel("")};
        return true;
    }
    if (f[0] != "UPDATE" && f[0] != "EINSATZ") return false;
    std::string kind = UpperCase(f[0]), sub = UpperCase(f[1]);
    const char* type = TypeName(kind, sub);
    if (!type || f.size() < 3) return false;
    nlohmann::ordered_json j;
    j["type"] = type;
    std::string einsatz;
    if (kind == "EINSATZ") {
        einsatz = f[2];
        if (sub == "FOTO" && f.size() >= 4) j["id"] = f[3];
        // The field count tells a change from a deletion. EINSATZ|RESSOURCE|12|7 gives id 7; a
        // fifth field is the unique ID of a deleted row. For patients a fourth field that is not a
        // number is already such a unique ID. With three fields the message carries the type
        // alone.
        if (sub == "RESSOURCE" || sub == "PAT" || sub == "PATIENTEN") {
            bool patient = sub != "RESSOURCE";
            if (f.size() >= 5) {
                j["deleted"] = true;
                j["unique_id"] = f[4];
            } else if (f.size() == 4) {
                if (!patient || TryStrToInt64(f[3])) {
                    j["id"] = f[3];
                } else {
                    j["deleted"] = true;
                    j["unique_id"] = f[3];
                }
            }
        }
    } else if (sub == "EMITTEL") {
        j["rufname"] = f[2];
        j["status"] = Angabe(telegram, "status", [&] { return GetEinsatzmittelStatus(f[2]); });
        einsatz = EinheitEinsatz(telegram, f[2]);
        if (einsatz.empty()) {
            einsatz = "*";
            j["deleted"] = true;
        }
    } else { // EA_SCHADEN
        if (f.size() < 4) return false;
        // Without a fifth field there is no unique ID to test, so the damage is reported by its id
        // as changed and no lookup is made.
        if (f.size() >= 5 && Angabe(telegram, "schaden",
                                    [&] { return std::string(SchadenExists(f[4]) ? "1" : "0"); }) != "1") {
            j["deleted"] = true;
            j["unique_id"] = f[4];
        } else {
            j["id"] = f[3];
        }
        einsatz = SchadenEinsatz(telegram, f[2]);
        // The incident's channel is the only one a damage message has, so without an incident
        // nothing can be sent.
        if (einsatz.empty()) return false;
    }
    out.Text = Dump(j);
    out.Channels = {LowerCase("einsatz/" + einsatz)};
    if (sub == "EMITTEL") out.Channels.push_back("einsatzmittel/status");
    return true;
}

// The raw push comes first, so its messages are out before a lookup for the typed message can
// fail. Being noexcept, the function must catch everything itself: an escaping exception would end
// the process.
void WebsocketHandler(const std::string& telegram) noexcept {
    try {
        PushRawTelegram(telegram);
        std::vector<std::string> f = SplitToList(telegram, '|');
        if (f.size() < 2) return;
        if (IsOriginMarker(f.back())) f.pop_back();
        // A language-model telegram with fewer than six fields falls through to BuildTypedMessage,
        // which has no type for it and returns false.
        if (f.size() >= 6 && SameText(f[0], "UPDATE") && SameText(f[1], "LLM")) {
            TLLMTelegramHandler llm;
            {
                std::lock_guard<std::mutex> l(gLLMLock);
                llm = gLLM;
            }
            if (llm) llm(f);
            return;
        }
        TTypedMessage m;
        if (!BuildTypedMessage(telegram, m)) return;
        for (const std::string& channel : m.Channels) WSBroadcast(channel, m.Text);
    } catch (const std::exception& e) {
        TryWriteLog(std::string("Fehler WebsocketHandler: ") + e.what() + " bei " + telegram, 3);
    } catch (...) {
        TryWriteLog("Fehler WebsocketHandler: unbekannter Fehler bei " + telegram, 3);
    }
}

} // namespace vyx
