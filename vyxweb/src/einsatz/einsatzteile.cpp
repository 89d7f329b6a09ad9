#include "einsatz/einsatzteile.h"

#include "einsatz/einsatz.h"

#include <cmath>
#include <map>
#include <mutex>
#include <stdexcept>

#include "common/sysformat.h"
#include "common/textutil.h"
#include "core/actions.h"
#include "core/requestparams.h"
#include "core/session.h"
#include "core/sqlcore.h"
#include "einsatz/abschnitt.h"
#include "einsatz/patienten.h"
#include "einsatz/ressourcen.h"
#include "einsatz/schaeden.h"

namespace vyx {

int EinsatznummerParam(const TRequestInfo& request) {
    auto enr = TryStrToInt(GetRequestParam("einsatznummer", request));
    if (!enr) throw std::runtime_error("Ungültiger Aufruf: Einsatznummer nicht korrekt");
    return *enr;
}

bool EinsatzGeschlossen(int einsatznummer) {
    return IsEinsatzClosed(einsatznummer);
}

void CheckEinsatzOffen(int einsatznummer) {
    if (EinsatzGeschlossen(einsatznummer))
        throw std::runtime_error("Keine Berechtigung: Einsatz bereits geschlossen");
}

std::string SessionBenutzer(const TSession* session, size_t maxZeichen) {
    return session ? Utf8Copy(session->Value("benutzer"), maxZeichen) : std::string();
}

size_t SpaltenLaenge(std::string_view table, std::string_view column) {
    static std::mutex lock;
    static std::map<std::string, std::map<std::string, size_t>> tables;
    std::string key = LowerCase(table);
    {
        std::lock_guard<std::mutex> g(lock);
        auto it = tables.find(key);
        if (it != tables.end()) {
            auto c = it->second.find(LowerCase(column));
            return c == it->second.end() ? 0 : c->second;
        }
    }
    std::map<std::string, size_t> columns;
    {
        auto conn = GetDBConnection();
        // The table name is one of ours, never a request's.
        TQuery q(*conn, "SELECT * FROM " + QuoteIdentifier(key) + " WHERE 1 = 0");
        q.Open();
        for (const auto& def : q.FieldDefs())
            columns[LowerCase(def.Name)] = def.DataType == TFieldType::ftString ? def.Size : 0;
    }
    std::lock_guard<std::mutex> g(lock);
    auto& stored = tables[key] = std::move(columns);
    auto c = stored.find(LowerCase(column));
    return c == stored.end() ? 0 : c->second;
}

void CheckTextLaenge(std::string_view feld, const std::string& text, size_t maxZeichen) {
    if (maxZeichen == 0 || text.size() <= maxZeichen || Utf8Length(text) <= maxZeichen) return;
    throw std::runtime_error("Ungültiger Aufruf: Text zu lang für " + std::string(feld) + " (höchstens " +
                             std::to_string(maxZeichen) + " Zeichen)");
}

void CheckParamLaenge(const TRequestInfo& request, std::string_view param, std::string_view table,
                      std::string_view column) {
    const TNameValue* p = request.Params.Find(param);
    if (p) CheckTextLaenge(param, p->Value, SpaltenLaenge(table, column));
}

void CheckParamLaenge(const TRequestInfo& request, std::string_view param, TQuery& dataset,
                      std::string_view field) {
    const TNameValue* p = request.Params.Find(param);
    if (!p) return;
    TField* f = dataset.FindField(field);
    if (f && f->DataType() == TFieldType::ftString) CheckTextLaenge(param, p->Value, f->Size());
}

void WriteEinsatzSyslog(TDBConnection& conn, const std::string& benutzer, int einsatznummer,
                        const std::string& eintrag) {
    TQuery q(conn, "INSERT INTO syslog_einsaetze (benutzer, einsatznummer, typ, eintrag) VALUES (:benutzer, "
                   ":einsatznummer, 1, :eintrag)");
    q.ParamByName("benutzer").SetString(Utf8Copy(benutzer, 50));
    q.ParamByName("einsatznummer").SetInteger(einsatznummer);
    q.ParamByName("eintrag").SetString(eintrag);
    q.ExecSQL();
}

std::optional<double> StrToFloatInvariant(std::string_view text) {
    auto v = TryStrToFloatDot(ReplaceAll(Trim(text), ",", "."));
    if (!v || !std::isfinite(*v)) return std::nullopt;
    return v;
}

void CheckAbschnittOderOhne(TDBConnection& conn, int abschnittId, int einsatznummer) {
    if (abschnittId == -1) return;
    if (abschnittId <= 0) ThrowAbschnittNichtImEinsatz(abschnittId, einsatznummer);
    CheckAbschnittImEinsatz(conn, abschnittId, einsatznummer);
}

void RegisterEinsatzTeile() {
    RegisterAction("einsatz/createabschnitt", EinsatzCreateAbschnitt);
    RegisterAction("einsatz/createunterabschnitt", EinsatzCreateUnterabschnitt);
    RegisterAction("einsatz/createabschnittebyvorlage", EinsatzCreateAbschnitteByVorlage);
    RegisterAction("einsatz/saveeinsatzleitung", EinsatzSaveEinsatzleitung);
    RegisterAction("einsatz/editabschnitt", EinsatzEditAbschnitt);
    RegisterAction("einsatz/deleteabschnitt", EinsatzDeleteAbschnitt);
    RegisterAction("einsatz/setabschnittpos", EinsatzSetAbschnittPos);
    RegisterAction("einsatz/saveressource", EinsatzSaveRessource);
    RegisterAction("einsatz/saveschaden", EinsatzSaveSchaden);
    RegisterAction("einsatz/savepatient", EinsatzSavePatient);
    RegisterAction("einsatz/deletepatient", EinsatzDeletePatient);
}

} // namespace vyx
