// Hospital assignment through the IVENA interface program: an incident linked to an IVENA mass-casualty
// id, and a patient's assignment asked for by a task row whose answer the interface leaves in
// ivena_patienten.
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "auth/rechte.h"
#include "common/db.h"
#include "common/textutil.h"
#include "core/actions.h"
#include "core/logging.h"
#include "core/requestparams.h"
#include "core/session.h"
#include "core/sqlcore.h"
#include "core/telegram.h"
#include "core/vyxerror.h"
#include "einsatz/einsatz.h"
#include "einsatz/einsatzteile.h"
#include "module/helfermodul.h"
#include "module/manv.h"
#include "module/modulintern.h"
#include "module/patienten.h"

namespace vyx {

namespace {

const char* const kEinsatznummerUngueltig = "Ungültiger Aufruf: Einsatznummer fehlt oder ist ungültig";
const char* const kKeineSchnittstelle =
    "Ungültiger Aufruf: IVENA-Schnittstelle nicht vorhanden oder nicht aktiv";

std::mutex gWartenLock;
TIVENAWarten gWarten;

void Warten(std::chrono::milliseconds dauer) {
    TIVENAWarten w;
    {
        std::lock_guard<std::mutex> l(gWartenLock);
        w = gWarten;
    }
    if (w)
        w(dauer);
    else
        std::this_thread::sleep_for(dauer);
}

// The id of the first active IVENA interface program, or none.
std::optional<int> IVENASchnittstelle(TDBConnection& conn) {
    TQuery q(conn, "SELECT ID FROM schnittstelle_def WHERE DATEINAME LIKE '%Schn_IVENA%' AND STARTTYP = 1 "
                   "ORDER BY ID LIMIT 1");
    q.Open();
    if (q.Eof()) return std::nullopt;
    return q.Field(0).AsInteger();
}

int IVENASchnittstelleOrRaise(TDBConnection& conn) {
    auto id = IVENASchnittstelle(conn);
    if (!id) throw TRefusal(kKeineSchnittstelle);
    return *id;
}

// The writing user, cut to the task table's column (logged when cut).
std::string AufgabenBenutzer(const TSession* session) {
    std::string benutzer = PatientenBenutzer(session);
    const size_t n = SpaltenLaenge("aufgaben", "ADD_USER");
    if (n == 0 || Utf8Length(benutzer) <= n) return benutzer;
    LogInfo("Benutzername für aufgaben.ADD_USER auf " + std::to_string(n) + " Zeichen gekürzt");
    return Utf8Copy(benutzer, n);
}

void IVENAAssignMANV(TRequestInfo& request, TResponseInfo& response, TSession*) {
    const int enr = ModulIntParamOrRaise(request, "einsatznummer", kEinsatznummerUngueltig);
    const std::string manvId = GetRequestParam("manv_id", request);
    if (manvId.empty()) throw TRefusal("Ungültiger Aufruf: MANV-ID fehlt");
    CheckParamLaenge(request, "manv_id", "ivena_manv", "manv_id");
    helfermodul::LeereAntwort(response);
    auto conn = GetDBConnection();
    IVENASchnittstelleOrRaise(*conn);
    CheckEinsatzOffen(enr);
    // Two links at once may meet on the unique keys: the loser tries again.
    RunWriteTransaction(*conn, [&] {
        TQuery d(*conn, "DELETE FROM ivena_manv WHERE einsatznummer = :enr OR manv_id = :manv");
        d.ParamByName("enr").SetInteger(enr);
        d.ParamByName("manv").SetString(manvId);
        d.ExecSQL();
        TQuery i(*conn, "INSERT INTO ivena_manv (einsatznummer, manv_id) VALUES (:enr, :manv) "
                        "ON DUPLICATE KEY UPDATE manv_id = VALUES(manv_id)");
        i.ParamByName("enr").SetInteger(enr);
        i.ParamByName("manv").SetString(manvId);
        i.ExecSQL();
    });
}

// The link of the newest answer row of the patient: none without a row, empty for a NULL link.
std::optional<std::string> IVENAAntwort(int patid) {
    auto conn = GetDBConnection();
    TQuery q(*conn, "SELECT url FROM ivena_patienten WHERE patient_id = :id ORDER BY id DESC LIMIT 1");
    q.ParamByName("id").SetInteger(patid);
    q.Open();
    if (q.Eof()) return std::nullopt;
    return q.Field(0).AsString();
}

void IVENAMANVZuweisung(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    const int patid = ModulIntParamOrRaise(request, "patient_id",
                                           "Ungültiger Aufruf: Patienten-ID fehlt oder ist ungültig");
    const int enr = ModulIntParamOrRaise(request, "einsatznummer", kEinsatznummerUngueltig);
    // A station login asks only for its own patients (the entry checks patid, not patient_id).
    CheckUHSPatient(session, patid);
    {
        auto conn = GetDBConnection();
        const int schnittstelle = IVENASchnittstelleOrRaise(*conn);
        TQuery p(*conn, "SELECT RMI, PAT_ALTER, BEH_PRIO FROM PATIENTEN WHERE ID = :id AND (EINSATZNUMMER = "
                        ":enr OR UHS_ZUWEISUNGUNGSEINSATZ = :enr)");
        p.ParamByName("id").SetInteger(patid);
        p.ParamByName("enr").SetInteger(enr);
        p.Open();
        if (p.Eof()) throw TRefusal("Ungültiger Aufruf: Patient nicht gefunden");
        if (p.FieldByName("RMI").AsString().empty())
            throw TRefusal("Ungültiger Aufruf: RMI des Patienten fehlt");
        if (p.FieldByName("PAT_ALTER").AsString().empty())
            throw TRefusal("Ungültiger Aufruf: Alter des Patienten fehlt");
        if (p.FieldByName("BEH_PRIO").AsString().empty())
            throw TRefusal("Ungültiger Aufruf: Behandlungspriorität des Patienten fehlt");
        CheckEinsatzOffen(enr);
        TQuery a(*conn, "INSERT INTO aufgaben (EINSATZNUMMER, TEXT, ALARM, ANST_ID, WERT, ADD_USER, FREE) "
                        "VALUES (:enr, 'IVENA MANV Zuweisung', 1, :anst, :wert, :user, 1)");
        a.ParamByName("enr").SetInteger(enr);
        a.ParamByName("anst").SetInteger(schnittstelle);
        a.ParamByName("wert").SetString("3|" + std::to_string(patid));
        a.ParamByName("user").SetString(AufgabenBenutzer(session));
        a.ExecSQL();
    }
    sendtelegramm("ALARM|AUSLOESEN");
    // Three reads, one wait between two of them; no connection is held while waiting.
    std::string url;
    for (int lesung = 1; lesung <= kIVENALesungen; ++lesung) {
        if (auto antwort = IVENAAntwort(patid)) {
            url = *antwort;
            break;
        }
        if (lesung < kIVENALesungen) Warten(kIVENAWartezeit);
    }
    if (url.empty()) throw TRefusal("Patient konnte nicht in IVENA zugewiesen werden", 500);
    response.ResponseNo = 200;
    response.ContentType = "text/plain";
    response.CharSet = "utf-8";
    response.ContentText = url;
}

} // namespace

void SetIVENAWarten(TIVENAWarten warten) {
    std::lock_guard<std::mutex> l(gWartenLock);
    gWarten = std::move(warten);
}

void RegisterIVENA() {
    RegisterAction("manv/assignivenamanv", IVENAAssignMANV);
    RegisterAction("manv/ivenamanvzuweisung", IVENAMANVZuweisung);
}

} // namespace vyx
