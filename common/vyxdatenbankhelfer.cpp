// The database component's helpers on the product tables: users, system messages, incident log, incident
// states, proxy options, radio, TETRA, map layers and casualty counts.
#include <cstdio>
#include <stdexcept>

#include "common/firedachelper.h"
#include "common/passwordhash.h"
#include "common/siegel.h"
#include "common/textlaenge.h"
#include "common/textutil.h"
#include "common/vyxdatenbank.h"

namespace vyx {

namespace {

// SHA2 over the insert time and the user, the seal word and the text, as the web server seals its rows.
const char* const kSiegelSQL = "SHA2(CONCAT(CURRENT_TIMESTAMP, :checksum), 256)";

std::string SiegelText(std::string_view benutzer, std::string_view meldung) {
    return std::string(benutzer) + std::string(ChecksumSiegelwort) + std::string(meldung);
}

struct TStatusText {
    TEinsatzstatus Status;
    const char* Text;      // written
    const char* Bedingung; // of CountEinsatzInStatus
    bool GetEinsatzStatus; // known to GetEinsatzStatus
};
const TStatusText kStatusTexte[] = {
    {TEinsatzstatus::esErfasst, "Erfasst", "LOWER(status) = 'erfasst'", true},
    {TEinsatzstatus::esDisponiert, "Disponiert", "LOWER(status) = 'disponiert'", true},
    {TEinsatzstatus::esAlarmiert, "Alarmiert", "LOWER(status) = 'alarmiert'", true},
    {TEinsatzstatus::esBeendet, "Beendet", "LOWER(status) = 'beendet'", true},
    {TEinsatzstatus::esUnwetter, "Unwetter", "LOWER(status) = 'unwetter'", true},
    {TEinsatzstatus::esTermin, "Termin", "LOWER(status) = 'termin'", false},
    {TEinsatzstatus::esGeschlossen, "Geschlossen", "LOWER(status) = 'geschlossen'", false},
};

const TStatusText* StatusEintrag(TEinsatzstatus s) {
    for (const TStatusText& t : kStatusTexte)
        if (t.Status == s) return &t;
    return nullptr;
}

TEinsatzstatus StatusAusText(const std::string& text, bool alleSieben) {
    const std::string lower = LowerCase(text);
    for (const TStatusText& t : kStatusTexte)
        if ((alleSieben || t.GetEinsatzStatus) && lower == LowerCase(t.Text)) return t.Status;
    return TEinsatzstatus::esUnbekannt;
}

// "first n characters, then ..." when the text is longer than `limit`.
std::string Gekuerzt(std::string_view s, size_t limit, size_t keep) {
    if (Utf8Length(s) <= limit) return std::string(s);
    return Utf8Copy(s, keep) + "...";
}

[[noreturn]] void FormatFehler(std::string_view pattern) {
    throw std::runtime_error("Format '" + std::string(pattern) +
                             "' ungültig oder nicht kompatibel mit Argument");
}

} // namespace

// --- format patterns -----------------------------------------------------------------

std::string FormatMeldung(std::string_view Pattern, const std::vector<TFormatArg>& Args) {
    std::string r;
    size_t next = 0;
    for (size_t i = 0; i < Pattern.size(); ++i) {
        char c = Pattern[i];
        if (c != '%') {
            r += c;
            continue;
        }
        if (++i >= Pattern.size()) FormatFehler(Pattern);
        if (Pattern[i] == '%') {
            r += '%';
            continue;
        }
        bool left = false;
        if (Pattern[i] == '-') {
            left = true;
            ++i;
        }
        size_t width = 0;
        while (i < Pattern.size() && Pattern[i] >= '0' && Pattern[i] <= '9')
            width = width * 10 + size_t(Pattern[i++] - '0');
        int precision = -1;
        if (i < Pattern.size() && Pattern[i] == '.') {
            precision = 0;
            ++i;
            while (i < Pattern.size() && Pattern[i] >= '0' && Pattern[i] <= '9')
                precision = precision * 10 + (Pattern[i++] - '0');
        }
        if (i >= Pattern.size() || next >= Args.size()) FormatFehler(Pattern);
        const TFormatArg& a = Args[next++];
        std::string text;
        switch (Pattern[i] | 0x20) {
        case 'd':
        case 'u': {
            const int64_t* v = std::get_if<int64_t>(&a);
            if (!v) FormatFehler(Pattern);
            text = std::to_string(*v);
            if (precision > 0 && text.size() < size_t(precision))
                text.insert(0, size_t(precision) - text.size(), '0');
            break;
        }
        case 'x': {
            const int64_t* v = std::get_if<int64_t>(&a);
            if (!v) FormatFehler(Pattern);
            char buf[32];
            std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(*v));
            text = buf;
            if (precision > 0 && text.size() < size_t(precision))
                text.insert(0, size_t(precision) - text.size(), '0');
            break;
        }
        case 's': {
            const std::string* v = std::get_if<std::string>(&a);
            if (!v) FormatFehler(Pattern);
            text = precision >= 0 ? Utf8Copy(*v, size_t(precision)) : *v;
            break;
        }
        case 'f': {
            const double* v = std::get_if<double>(&a);
            if (!v) FormatFehler(Pattern);
            int p = precision < 0 ? 2 : precision;
            text = FormatFloat(p > 0 ? "0." + std::string(size_t(p), '0') : "0", *v);
            break;
        }
        default:
            FormatFehler(Pattern);
        }
        size_t len = Utf8Length(text);
        if (len < width) {
            if (left)
                text.append(width - len, ' ');
            else
                text.insert(0, width - len, ' ');
        }
        r += text;
    }
    return r;
}

// --- users -----------------------------------------------------------------------

bool TVYXDatabase::CheckVYXBenutzerAnmeldung(std::string_view Benutzername, std::string_view Passwort) {
    try {
        auto q = PrepareNewDBQuery("SELECT ID FROM benutzer WHERE ((LOWER(benutzername) = :username) AND "
                                   "(passwort = :userpass)) LIMIT 1;");
        q->ParamByName("username") = LowerCase(Benutzername);
        q->ParamByName("userpass") = HashPassword(Benutzername, Passwort);
        Guard([&] { q->Open(); });
        return !q->Eof();
    } catch (const std::exception&) {
        return false;
    }
}

int32_t TVYXDatabase::GetVYXBenutzerRechte(std::string_view Benutzername) {
    try {
        auto q =
            PrepareNewDBQuery("SELECT adminrechte FROM benutzer WHERE (LOWER(benutzername) = :username);");
        q->ParamByName("username") = LowerCase(Benutzername);
        Guard([&] { q->Open(); });
        if (q->Eof()) return -1;
        return FieldAsIntegerDef(*q, "adminrechte", -1);
    } catch (const std::exception&) {
        return -1;
    }
}

// --- system messages and incident log ---------------------------------------------

int32_t TVYXDatabase::AddSystemmeldung(int32_t Level, int32_t Typ, int32_t SubID, std::string_view Meldung,
                                       std::string_view Benutzer) {
    try {
        auto q =
            PrepareNewDBQuery("INSERT INTO SYSTEMMELDUNGEN (LEVEL, TYP, SUBID, MELDUNG, ADD_USER) VALUES "
                              "(:level, :typ, :subid, :meldung, :user);");
        q->ParamByName("level") = Level;
        q->ParamByName("typ") = Typ;
        q->ParamByName("subid") = SubID;
        q->ParamByName("meldung") = Meldung;
        q->ParamByName("user") = Utf8Copy(Benutzer, 20);
        Guard([&] { q->ExecSQL(); });
        return int32_t(q->LastInsertId());
    } catch (const std::exception&) {
        return -2;
    }
}

void TVYXDatabase::AddRueckmeldung(int32_t Einsatznummer, std::string_view Benutzer, std::string_view Meldung,
                                   std::string_view Meldeweg, std::string_view Meldender) {
    CheckTextLaenge("add_user", Benutzer, 50);
    CheckTextLaenge("meldender", Meldender, 30);
    CheckTextLaenge("meldeweg", Meldeweg, 20);
    auto q = PrepareNewDBQuery(
        std::string(
            "INSERT INTO rueckmeldungen (einsatznummer, add_user, meldung, meldender, meldeweg, checksum) "
            "VALUES (:einsatznummer, :add_user, :meldung, :meldender, :meldeweg, ") +
        kSiegelSQL + ");");
    q->ParamByName("einsatznummer") = Einsatznummer;
    q->ParamByName("add_user") = Benutzer;
    q->ParamByName("meldung") = Meldung;
    q->ParamByName("meldender") = Meldender;
    q->ParamByName("meldeweg") = Meldeweg;
    q->ParamByName("checksum") = SiegelText(Benutzer, Meldung);
    Guard([&] { q->ExecSQL(); });
}

void TVYXDatabase::AddMassnahmeLog(int32_t Einsatznummer, std::string_view Benutzer,
                                   std::string_view Meldung) {
    CheckTextLaenge("add_user", Benutzer, 50);
    auto q =
        PrepareNewDBQuery(std::string("INSERT INTO massnahmen (einsatznummer, add_user, eintrag, checksum) "
                                      "VALUES (:einsatznummer, :add_user, :eintrag, ") +
                          kSiegelSQL + ");");
    q->ParamByName("einsatznummer") = Einsatznummer;
    q->ParamByName("add_user") = Benutzer;
    q->ParamByName("eintrag") = Meldung;
    q->ParamByName("checksum") = SiegelText(Benutzer, Meldung);
    Guard([&] { q->ExecSQL(); });
}

void TVYXDatabase::AddMassnahmeLog(int32_t Einsatznummer, std::string_view Benutzer, std::string_view Meldung,
                                   const std::vector<TFormatArg>& Args) {
    AddMassnahmeLog(Einsatznummer, Benutzer, FormatMeldung(Meldung, Args));
}

// --- incidents ------------------------------------------------------------------------

void TVYXDatabase::EinsatzSetStatus(int32_t Einsatznummer, TEinsatzstatus Status, std::string_view sUser) {
    const TStatusText* t = StatusEintrag(Status);
    if (!t) throw std::runtime_error("Unbekannter Einsatzstatus");
    auto q =
        PrepareNewDBQuery("UPDATE einsaetze SET status = :statusNew, LASTCHANGE_USER=:LASTCHANGE_USER WHERE "
                          "(einsatznummer = :einsatznummer);");
    q->ParamByName("statusNew") = t->Text;
    q->ParamByName("LASTCHANGE_USER") = Utf8Copy(sUser, 20);
    q->ParamByName("einsatznummer") = Einsatznummer;
    Guard([&] { q->ExecSQL(); });
}

TEinsatzstatus TVYXDatabase::EinsatzGetStatus(int32_t Einsatznummer) {
    auto q = PrepareNewDBQuery("SELECT status FROM EINSAETZE WHERE (einsatznummer = :Einsatznummer);");
    q->ParamByName("Einsatznummer") = Einsatznummer;
    Guard([&] { q->Open(); });
    if (q->Eof()) throw std::runtime_error("Einsatz konnte nicht gefunden werden");
    return StatusAusText(FieldAsStringDef(*q, "status", ""), true);
}

TEinsatzstatus TVYXDatabase::GetEinsatzStatus(int32_t ENR) {
    auto q = PrepareNewDBQuery("SELECT status FROM EINSAETZE WHERE (einsatznummer = :enr) LIMIT 1;");
    q->ParamByName("enr") = ENR;
    Guard([&] { q->Open(); });
    if (q->Eof()) throw std::runtime_error("Einsatz konnte nicht gefunden werden");
    return StatusAusText(FieldAsStringDef(*q, "status", ""), false);
}

int32_t TVYXDatabase::CountEinsatzInStatus(const TEinsatzstatuus& Status) {
    return CountEinsatzInStatus(Status, "");
}

int32_t TVYXDatabase::CountEinsatzInStatus(const TEinsatzstatuus& Status, std::string_view AdditionalFilter) {
    static const TEinsatzstatus kReihenfolge[] = {
        TEinsatzstatus::esBeendet,     TEinsatzstatus::esErfasst,  TEinsatzstatus::esAlarmiert,
        TEinsatzstatus::esDisponiert,  TEinsatzstatus::esUnwetter, TEinsatzstatus::esTermin,
        TEinsatzstatus::esGeschlossen,
    };
    std::string gruppe;
    for (TEinsatzstatus s : kReihenfolge)
        if (Status.count(s)) AddFilterORToSQL(gruppe, StatusEintrag(s)->Bedingung);
    // Without a status there is no condition to count by (a set of esUnbekannt alone included).
    if (gruppe.empty()) throw std::invalid_argument("Liste der Status ist leer");
    std::string filter;
    AddFilterANDToSQL(filter, gruppe);
    if (!AdditionalFilter.empty()) AddFilterANDToSQL(filter, AdditionalFilter);
    auto q = ExecuteNewDBQuery("SELECT COUNT(*) AS anzahl FROM EINSAETZE WHERE " + filter + ";");
    return q->Eof() ? 0 : FieldAsIntegerDef(*q, "anzahl", 0);
}

int32_t TVYXDatabase::EinsatzCountEM(int32_t Einsatznummer) {
    auto q = PrepareNewDBQuery("SELECT COUNT(*) AS anzahl FROM em_einsaetze WHERE ((aktiv = 1) AND "
                               "(einsatznummer = :einsatznummer));");
    q->ParamByName("einsatznummer") = Einsatznummer;
    Guard([&] { q->Open(); });
    return FieldAsIntegerDef(*q, "anzahl", 0);
}

int32_t TVYXDatabase::CountEinsatzmittelImEinsatz(int32_t ENR) {
    auto q = PrepareNewDBQuery(
        "SELECT COUNT(*) AS result FROM em_einsaetze WHERE (aktiv = 1 AND einsatznummer = :enr);");
    q->ParamByName("enr") = ENR;
    Guard([&] { q->Open(); });
    return FieldAsIntegerDef(*q, "result", 0);
}

// --- proxy options -----------------------------------------------------------------------

bool TVYXDatabase::ProxyKonfigAvailable() {
    return !GetOptionString("PROXY_SERVER", "").empty();
}

void TVYXDatabase::ProxyKonfigApplyTo(THTTPProxySettings& ProxyKonfig) {
    ProxyKonfig.ProxyServer = GetOptionString("PROXY_SERVER", "");
    ProxyKonfig.ProxyPort = GetOptionInteger("PROXY_PORT", 80);
    ProxyKonfig.ProxyUsername = GetOptionString("PROXY_USERNAME", "");
    ProxyKonfig.ProxyPassword = GetOptionString("PROXY_PASSWORD", "");
    ProxyKonfig.BasicAuthentication = !ProxyKonfig.ProxyUsername.empty();
}

void TVYXDatabase::ProxyKonfigApplyToSGC(TWebSocketClientProxy* Client) {
    if (!Client) return;
    Client->Enabled = ProxyKonfigAvailable();
    Client->Host = GetOptionString("PROXY_SERVER", "");
    Client->Port = GetOptionInteger("PROXY_PORT", 80);
    Client->Username = GetOptionString("PROXY_USERNAME", "");
    Client->Password = GetOptionString("PROXY_PASSWORD", "");
}

// --- radio -------------------------------------------------------------------------------

std::string TVYXDatabase::GetFunkkreisKanal(int32_t Funkkreis) {
    std::string fallback = "FKr " + std::to_string(Funkkreis);
    try {
        auto q =
            PrepareNewDBQuery("SELECT bezeichnung FROM funk_funkkreise WHERE (funkkreisid = :idFunkkreis);");
        q->ParamByName("idFunkkreis") = Funkkreis;
        Guard([&] { q->Open(); });
        if (q->Eof() || FieldIsNull(*q, "bezeichnung")) return fallback;
        return FieldAsStringDef(*q, "bezeichnung", fallback);
    } catch (const std::exception&) {
        return fallback;
    }
}

std::string TVYXDatabase::GetAlarmierungAnalogKlartext(int32_t Kanal, std::string_view Kodierung) {
    auto q = PrepareNewDBQuery(
        "SELECT klartext FROM funk_alarmkodierung WHERE (kanal = :kanal AND kodierung = :kodierung);");
    q->ParamByName("kanal") = Kanal;
    q->ParamByName("kodierung") = Kodierung;
    Guard([&] { q->Open(); });
    if (q->Eof()) return std::string(Kodierung);
    return FieldAsStringDef(*q, "klartext", "");
}

void TVYXDatabase::AddAufgabeFunk(uint8_t TelegrammTyp, int32_t Funkkreis, std::string_view Benutzer,
                                  std::string_view Daten) {
    AddAufgabeFunk(-1, TelegrammTyp, Funkkreis, Benutzer, Daten);
}

void TVYXDatabase::AddAufgabeFunk(int32_t Einsatznummer, uint8_t TelegrammTyp, int32_t Funkkreis,
                                  std::string_view Benutzer, std::string_view Daten) {
    CheckTextLaenge("add_user", Benutzer, 50);
    auto q =
        PrepareNewDBQuery("INSERT INTO aufgaben (add_user, add_time, einsatznummer, alarm, anst_id, free, "
                          "wert) VALUES (:username, CURRENT_TIMESTAMP, :enr, 1, -1, 1 , :telegramm);");
    q->ParamByName("username") = Benutzer;
    q->ParamByName("enr") = Einsatznummer;
    q->ParamByName("telegramm") =
        std::to_string(int(TelegrammTyp)) + "|" + std::to_string(Funkkreis) + "|" + std::string(Daten);
    Guard([&] { q->ExecSQL(); });
}

void TVYXDatabase::AddHistorie(std::string_view Rufname, std::string_view Meldung,
                               std::string_view MeldungKurz, std::string_view Kanal, uint8_t Richtung,
                               uint8_t TelegrammTyp, std::string_view TelegrammData) {
    auto q = PrepareNewDBQuery(
        "INSERT INTO history (rufname, meldung, meldung_kurz, kanal, richtung, telegramm_typ, "
        "telegramm_data) "
        "VALUES (:rufname, :meldung, :meldung_kurz, :kanal, :richtung, :telegramm_typ, :telegramm_data);");
    q->ParamByName("rufname") = Utf8Copy(Rufname, 45);
    q->ParamByName("meldung") = Gekuerzt(Meldung, 40, 36);
    q->ParamByName("meldung_kurz") = Gekuerzt(MeldungKurz, 10, 6);
    q->ParamByName("kanal") = Utf8Copy(Kanal, 20);
    q->ParamByName("richtung") = int(Richtung);
    q->ParamByName("telegramm_typ") = int(TelegrammTyp);
    q->ParamByName("telegramm_data") = Gekuerzt(TelegrammData, 100, 96);
    Guard([&] { q->ExecSQL(); });
}

// --- TETRA -------------------------------------------------------------------------------

std::string TVYXDatabase::GetTETRAGruppeKlartext(int64_t GSSI) {
    auto q = PrepareNewDBQuery("SELECT name FROM tetra_gruppen WHERE (gssi = :gssi);");
    q->ParamByName("gssi") = GSSI;
    Guard([&] { q->Open(); });
    if (q->Eof()) return "GSSI " + std::to_string(GSSI);
    return FieldAsStringDef(*q, "name", "");
}

TTetraDeviceUser TVYXDatabase::GetTETRADeviceUser(std::string_view ISSI) {
    TTetraDeviceUser r;
    r.ISSI = std::string(ISSI);
    auto q = PrepareNewDBQuery("SELECT rufname, helferid FROM tetra_endgeraete WHERE (issi=:issi) LIMIT 1;");
    q->ParamByName("issi") = ISSI;
    Guard([&] { q->Open(); });
    if (!q->Eof()) {
        r.Rufname = FieldAsStringDef(*q, "rufname", "");
        r.HelferID = FieldAsIntegerDef(*q, "helferid", -1);
    }
    return r;
}

TTetraIdentityA TVYXDatabase::GetTetraIdentity(std::string_view GoISSI, bool IncludeGroups,
                                               bool UseRufnameAddOn) {
    TTetraIdentityA r;
    r.IdentSSI = std::string(GoISSI);
    r.Identitiy = "TETRA " + std::string(GoISSI);
    const bool exakt = (GoISSI.size() > 8 && !StartsStr("2621001", GoISSI)) ||
                       (GoISSI.size() == 8 && !StartsStr("0", GoISSI));
    std::unique_ptr<TQuery> q;
    if (exakt) {
        q = PrepareNewDBQuery(
            "SELECT rufname, rufname_addon, type FROM tetra_endgeraete WHERE issi = :tetraSSI "
            "LIMIT 1;");
        q->ParamByName("tetraSSI") = GoISSI;
    } else {
        const std::string x(GoISSI.size() > 7 ? GoISSI.substr(GoISSI.size() - 7) : GoISSI);
        q = PrepareNewDBQuery(
            "SELECT rufname, rufname_addon, type FROM tetra_endgeraete WHERE ((ISSI = :tetraSSI) "
            "OR (ISSI = :tetraSSI2) OR (ISSI = :tetraSSI3)) LIMIT 1;");
        q->ParamByName("tetraSSI") = x;
        q->ParamByName("tetraSSI2") = "0" + x;
        q->ParamByName("tetraSSI3") = "26210010" + x;
    }
    Guard([&] { q->Open(); });
    if (!q->Eof()) {
        r.Identitiy = FieldAsStringDef(*q, "rufname", "TETRA " + std::string(GoISSI));
        const std::string addOn = FieldAsStringDef(*q, "rufname_addon", "");
        if (UseRufnameAddOn && !addOn.empty()) r.Identitiy += " [" + addOn + "]";
        r.Typ = TTetraType::tetraISSI;
        auto typ = TryStrToInt(Trim(FieldAsStringDef(*q, "type", "")));
        r.TypEndgeraet =
            typ && *typ >= 0 && *typ <= 7 ? TTetraEndgeraetTyp(*typ) : TTetraEndgeraetTyp::tetraTypeUnbekannt;
    }
    if (IncludeGroups && r.Typ == TTetraType::tetraUnbekannt) {
        auto g = PrepareNewDBQuery("SELECT name FROM tetra_gruppen WHERE gssi = :gssi LIMIT 1;");
        g->ParamByName("gssi") = GoISSI;
        Guard([&] { g->Open(); });
        if (!g->Eof()) {
            r.Identitiy = FieldAsStringDef(*g, "name", "");
            r.Typ = TTetraType::tetraGSSI;
        }
    }
    return r;
}

// --- situation map and casualties --------------------------------------------------------

void TVYXDatabase::MAP_GetListUserLayer(std::vector<std::string>& slLayer) {
    slLayer.clear();
    auto q =
        ExecuteNewDBQuery("SELECT layername FROM map_userlayer WHERE (lagekarte = 0) AND (enabled = 1);");
    for (; !q->Eof(); q->Next()) slLayer.push_back(FieldAsStringDef(*q, "layername", ""));
}

int32_t TVYXDatabase::MAP_GetLayerIdByName(std::string_view LayerName) {
    // The column's collation compares the names (case and umlauts as the database does).
    auto q = PrepareNewDBQuery("SELECT layerid FROM map_userlayer WHERE (layername = :layername);");
    q->ParamByName("layername") = LayerName;
    Guard([&] { q->Open(); });
    if (q->Eof()) throw TDBError("Kein Layer mit Namen \"" + std::string(LayerName) + "\" gefunden.");
    if (q->RecordCount() > 1) throw TDBError("Layername \"" + std::string(LayerName) + "\" mehrdeutig.");
    return FieldAsIntegerDef(*q, "layerid", -1);
}

std::string TVYXDatabase::MAP_GetLayerNameByID(int32_t LayerID) {
    auto q = PrepareNewDBQuery("SELECT layername FROM map_userlayer WHERE (layerid = :layerid) LIMIT 1;");
    q->ParamByName("layerid") = LayerID;
    Guard([&] { q->Open(); });
    if (q->Eof()) return std::string();
    return FieldAsStringDef(*q, "layername", "");
}

TVYXPatientenCounter TVYXDatabase::UHS_GetPatientenNumber(std::string_view NameUHS) {
    TVYXPatientenCounter r;
    auto q =
        PrepareNewDBQuery("SELECT UPPER(uhs_prio) AS prio, COUNT(uhs_prio) AS anz FROM patienten WHERE "
                          "(uhs_pat = 1) and (uhs_name = :uhs) and (uhs_ausgang IS NULL) GROUP BY uhs_prio;");
    q->ParamByName("uhs") = NameUHS;
    Guard([&] { q->Open(); });
    for (; !q->Eof(); q->Next()) {
        const std::string prio = FieldAsStringDef(*q, "prio", "");
        const int32_t anz = FieldAsIntegerDef(*q, "anz", 0);
        if (prio == "ROT")
            r.anzPatRot = anz;
        else if (prio == "GELB")
            r.anzPatGelb = anz;
        else if (prio == "GRÜN")
            r.anzPatGruen = anz;
        else if (prio == "BLAU")
            r.anzPatBlau = anz;
        else if (prio == "TOT")
            r.anzPatTot = anz;
        else if (prio == "UNVERLETZT")
            r.anzPatUnverletzt = anz;
        else if (prio == "UNGESICHTET")
            r.anzPatUngesichtet = anz;
    }
    return r;
}

} // namespace vyx
