// Casualty collection points: admit, edit and move a patient, onward transport by a new incident,
// discharge with its protocol PDF (and the station opening it), cancelled discharge, minor case, free history
// entry, re-admission.
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "common/collation.h"
#include "common/filedescriptor.h"
#include "common/fileutil.h"
#include "common/inifile.h"
#include "common/sysformat.h"
#include "common/textutil.h"
#include "core/actions.h"
#include "core/appfolder.h"
#include "core/filemanagement.h"
#include "core/logging.h"
#include "core/menuepunkte.h"
#include "core/requestparams.h"
#include "core/session.h"
#include "core/speicherplatz.h"
#include "core/sqlcore.h"
#include "core/telegram.h"
#include "core/vyxerror.h"
#include "core/zeilenstand.h"
#include "dokumente/html2pdf.h"
#include "dokumente/reportvorlage.h"
#include "einsatz/einsatz.h"
#include "module/eingabezeit.h"
#include "module/helfermodul.h"
#include "module/modulintern.h"
#include "module/patienten.h"
#include "module/stationen.h"

namespace vyx {

namespace {

const char* const kPatIdUngueltig = "Ungültiger Aufruf: Patienten-ID ungültig";
// The selections test id, station and state in one WHERE clause, so this text also answers for a
// patient of another station and, in UHSSaveTransport, for one who already has a transport.
const char* const kNichtGefundenEntlassen = "Patient nicht gefunden oder bereits entlassen";
// Also the answer when the discharge lies too far back: UHSEntlassungsprotokoll looks back one
// day, UHSWiederaufnahme 48 hours.
const char* const kNichtGefundenNichtEntlassen = "Patient nicht gefunden oder nicht entlassen";

// The record fields of an admission or edit, in the order they are written.
const char* const kPatientenFelder[] = {
    "UHS_PRIO",     "NAME",        "VORNAME",    "GESCHLECHT",   "STRASSE",         "HAUSNUMMER",
    "PLZ",          "ORT",         "LAND",       "KRANKENKASSE", "VERSICHERTEN_ID", "KRANKENKASSE_ID",
    "BEH_HELFER1",  "BEH_HELFER2", "RMI",        "PAT_ALTER",    "BEH_PRIO",        "RMC",
    "UHS_DIAGNOSE", "KOMMENTAR",   "MASSNAHMEN", "UHS_PLATZ",    "PATNUMMER"};

// The personal data an onward transport writes.
const char* const kTransportFelder[] = {"NAME",    "VORNAME",    "GEBDATUM", "GESCHLECHT",
                                        "STRASSE", "HAUSNUMMER", "PLZ",      "ORT"};

// `patid` as integer; none when it is empty (the handler's selection then finds no patient).
std::optional<int> OptionalPatId(const TRequestInfo& request) {
    // A value made of blanks alone counts as empty. Callers keep the empty result and refuse it
    // later with the same text as an unknown patient; only UHSSavePatient gives it a meaning of
    // its own, a new admission.
    if (Trim(GetRequestParam("patid", request)).empty()) return std::nullopt;
    return PatIdParamOrRaise(request, kPatIdUngueltig);
}

// Takes a begin and end pointer so that field lists of different lengths share it. Callers run it
// before they open a transaction, so a value that is too long is refused before a row is locked or
// inserted.
void CheckFelder(const TRequestInfo& request, const char* const* begin, const char* const* end) {
    for (auto f = begin; f != end; ++f) CheckPatientenParamLaengen(request, {*f});
}

// For patient 17 the message is UPDATE|PATUHS|17| followed by the station name. Send it only after
// the write transaction has returned; a receiver that reloads earlier would still read the old
// state.
void SendPatUHS(int patid, const std::string& station) {
    sendtelegramm("UPDATE|PATUHS|" + std::to_string(patid) + "|" + station);
}

// The patient of the station, admitted (UHS_AUSGANG empty), opened for editing; none: Eof.
void OpenAdmitted(TQuery& q, int patid, const std::string& station) {
    // Only binds and opens: the conditions on station and UHS_AUSGANG stand in the caller's SQL,
    // which must contain both :id and :station. Callers with a missing id pass 0 and test the id
    // itself afterwards.
    q.ParamByName("id").SetInteger(patid);
    q.ParamByName("station").SetString(station);
    q.Open();
}

// Without a patid this admits a new patient, with one it edits. An admission first inserts a bare
// row and then runs through the same locked selection and field writing as an edit, so a new field
// has to be added in one place only.
void UHSSavePatient(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    const std::string gebdatum = GeburtsdatumParam(request);
    const std::string station = PatientenStation(session);
    const std::string user = PatientenBenutzer(session);
    std::optional<int> patid = OptionalPatId(request);
    CheckFelder(request, std::begin(kPatientenFelder), std::end(kPatientenFelder));
    CheckPatientenParamLaengen(request, {"UHS_NAME"});
    CheckTextLaenge("gebdatum", gebdatum, SpaltenLaenge("patienten", "GEBDATUM"));
    std::optional<TDateTime> eingang;
    // Read for an admission only, and before the transaction, so that an invalid time is refused
    // before a row is inserted. An edit ignores uhs_eingang and keeps the stored arrival.
    if (!patid) eingang = DateTimeParamOrRaise(request, "uhs_eingang");

    auto conn = GetDBConnection();
    // The lambda can run more than once and sets patid itself. Without this copy a second run
    // would take the id of the undone insert for an existing patient and go into the edit branch.
    const std::optional<int> given = patid;
    std::string neueStation;
    RunWriteTransaction(*conn, [&] {
        patid = given; // a new row again on a further try
        neueStation.clear();
        if (!patid) {
            TQuery ins(
                *conn,
                "INSERT INTO PATIENTEN (UHS_PAT, UHS_EINGANG, UHS_NAME) VALUES (1, :eingang, :station)");
            ins.ParamByName("eingang").SetDateTime(*eingang);
            ins.ParamByName("station").SetString(station);
            ins.ExecSQL();
            patid = static_cast<int>(ins.LastInsertId());
        } else {
            // Needs the id of a row that was there before the request, so the insert branch has
            // nothing to check.
            CheckZeilenstand(*conn, request, kZeilePatient, *patid);
        }
        // FOR UPDATE keeps the row locked until the transaction ends, so a parallel discharge or
        // move cannot come between this test and the writing below. After an insert the same
        // selection finds the new row, since it carries the session's station and no UHS_AUSGANG.
        TQuery q(*conn, "SELECT * FROM PATIENTEN WHERE ID = :id AND UHS_AUSGANG IS NULL AND UHS_NAME = "
                        ":station FOR UPDATE");
        OpenAdmitted(q, *patid, station);
        if (q.Eof()) throw TRefusal("Kein Datensatz vorhanden / Patient bereits entlassen!", 500);
        // Takes the opened row q, so it cannot run with the other length checks ahead of the
        // transaction; it has to come before the fields are changed.
        CheckCustomFieldLaengen(request, q, "");
        q.Edit();
        for (const char* f : kPatientenFelder) SetFieldFromParam(request, q, f, false);
        SetFieldFromString(gebdatum, q, "GEBDATUM", false);
        q.FieldByName("LASTCHANGE_USER").SetString(Utf8Copy(user, 20));
        TryApplyCustomFields(request, q, "");
        q.Post();

        // Move to another active station; an inactive or unknown one is ignored.
        std::string alteStation;
        const std::string ziel = GetRequestParam("UHS_NAME", request);
        // UHS_NAME is not among kPatientenFelder, so after Post q still holds the station the
        // patient was selected with, not the one the request asks for.
        const std::string gespeichert = q.FieldByName("UHS_NAME").AsString();
        // An empty target or a name that the collated comparison finds equal is no move: the place
        // just written stays and no history entry about a move is made.
        if (!ziel.empty() && !SameCollatedText(ziel, gespeichert)) {
            neueStation = ActiveUHSBezeichnung(ziel, *conn);
            if (!neueStation.empty()) {
                alteStation = gespeichert;
                // Runs after Post on purpose of order: the UHS_PLATZ from the request has been
                // written by then and is emptied here, otherwise the patient would take a place of
                // the old station into the new one.
                TQuery mv(*conn, "UPDATE PATIENTEN SET UHS_NAME = :neu, UHS_PLATZ = NULL WHERE ID = :id");
                mv.ParamByName("neu").SetString(neueStation);
                mv.ParamByName("id").SetInteger(*patid);
                mv.ExecSQL();
                InsertPatientenverlauf(*conn, *patid, user,
                                       "Patient von UHS \"" + alteStation + "\" zu UHS \"" + neueStation +
                                           "\" verschoben.");
            }
        }
        // Written at each save, so a move leaves two entries, first the move and then this one.
        // The category is read from q after Post and is therefore the value just saved.
        InsertPatientenverlauf(*conn, *patid, user,
                               "Patientendaten mit Kategorie \"" + q.FieldByName("UHS_PRIO").AsString() +
                                   "\" gespeichert.");
    });

    // Goes to the session's station even after a move, because its list has to drop the patient.
    SendPatUHS(*patid, station);
    // The station that now holds the patient is told too, so that both stations' lists follow.
    if (!neueStation.empty()) SendPatUHS(*patid, neueStation);
    SendPatientEinsatzTelegramme(*conn, *patid);
    response.Redirect("/");
}

// Creates an incident for an admitted patient, fills it with the keyword and the address of the
// station, and links the patient to it. All of this is one transaction, so no incident stays
// behind without its patient when a later step fails. The patient remains admitted: UHS_AUSGANG is
// not touched, and the discharge is a separate action.
void UHSSaveTransport(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    const std::string stichwort = Trim(GetRequestParam("stichwort", request));
    if (stichwort.empty()) throw TRefusal("Kein Stichwort übergeben", 500);
    if (Trim(GetRequestParam("patid", request)).empty()) throw TRefusal("Keine Patienten-ID übergeben", 500);
    const int patid = PatIdParamOrRaise(request, kPatIdUngueltig);
    const std::string station = PatientenStation(session);
    const std::string user = PatientenBenutzer(session);
    CheckFelder(request, std::begin(kTransportFelder), std::end(kTransportFelder));
    helfermodul::CheckTextSpalten(request, {"meldung"});

    auto conn = GetDBConnection();
    // Both are set inside the transaction but needed after it, for the measures and the telegrams.
    int neu = 0;
    std::optional<int> zuweisung;
    {
        RunWriteTransaction(*conn, [&] {
            // A repeated run must not keep the assignment that an earlier run has read.
            zuweisung.reset();
            // UHS_TRANSPORT IS NULL allows one transport per patient. Of two parallel requests the
            // second waits for the row lock, then finds the column filled and is refused, so no
            // second incident arises.
            TQuery q(*conn,
                     "SELECT * FROM PATIENTEN WHERE ID = :id AND UHS_NAME = :station AND UHS_AUSGANG IS NULL "
                     "AND UHS_TRANSPORT IS NULL FOR UPDATE");
            OpenAdmitted(q, patid, station);
            if (q.Eof()) throw TRefusal(kNichtGefundenEntlassen, 500);
            // A NULL leaves zuweisung without a value, and the block after the transaction then
            // writes no measures.
            if (!q.FieldByName("UHS_ZUWEISUNGUNGSEINSATZ").IsNull())
                zuweisung = q.FieldByName("UHS_ZUWEISUNGUNGSEINSATZ").AsInteger();

            TQuery ins(*conn,
                       "INSERT INTO EINSAETZE (EROEFF, EROEFF_BENUTZER, MELDUNGSEINGANG, "
                       "MELDUNGSEINGANG_BENUTZER, STATUS, MELDUNG) VALUES (NOW(), :user, NOW(), :user, "
                       "'Erfasst', :meldung)");
            // One binding serves both user columns, as :user stands twice in the statement.
            ins.ParamByName("user").SetString(EinsatzUser(user));
            ins.ParamByName("meldung").SetString(GetRequestParam("meldung", request));
            ins.ExecSQL();
            // The insert comes first because its number is needed to reopen the incident below and
            // to link the patient.
            neu = static_cast<int>(ins.LastInsertId());

            // Keyword columns from the keyword row (none when the id names no row).
            std::string art, wort, klartext;
            int signal = 0;
            // The keyword arrives as the id of its row: "12" looks up ID 12. A text that is no
            // number, or an id without a row, is not refused; the incident then gets empty keyword
            // texts and signal 0.
            if (auto sid = TryStrToInt(stichwort)) {
                TQuery sw(*conn,
                          "SELECT EINSATZART, STICHWORT, STICHWORT_KLARTEXT, SONDERSIGNAL FROM STICHWORTE "
                          "WHERE ID = :id");
                sw.ParamByName("id").SetInteger(*sid);
                sw.Open();
                if (!sw.Eof()) {
                    art = sw.FieldByName("EINSATZART").AsString();
                    wort = sw.FieldByName("STICHWORT").AsString();
                    klartext = sw.FieldByName("STICHWORT_KLARTEXT").AsString();
                    signal = sw.FieldByName("SONDERSIGNAL").IsNull()
                                 ? 0
                                 : sw.FieldByName("SONDERSIGNAL").AsInteger();
                }
            }
            // The row was inserted in this same transaction and is visible to it, so there is no
            // test for an empty result.
            TQuery e(*conn, "SELECT * FROM EINSAETZE WHERE EINSATZNUMMER = :nr");
            e.ParamByName("nr").SetInteger(neu);
            e.Open();
            e.Edit();
            SetFieldFromString(wort, e, "STICHWORT", true);
            SetFieldFromString(art, e, "EINSATZART", true);
            SetFieldFromString(klartext, e, "STICHWORT_KLARTEXT", true);
            e.FieldByName("SONDERSIGNAL").SetInteger(signal);
            // The address of the active station (each empty when there is none).
            TQuery u(*conn,
                     "SELECT ORT, ORTSTEIL, STRASSE, HAUSNUMMER, OBJEKTNAME, KOORDX, KOORDY FROM UHS WHERE "
                     "BEZEICHNUNG = :station AND CURRENT_TIMESTAMP BETWEEN BEGINN AND ENDE LIMIT 1");
            // The name alone may not be enough to find the row: the query also requires that the
            // current time lies between BEGINN and ENDE.
            u.ParamByName("station").SetString(station);
            u.Open();
            // The columns have the same names in UHS and in EINSAETZE, so one list reads and
            // writes them. A column added here must exist in both tables and in the selection
            // above.
            for (const char* f :
                 {"ORT", "ORTSTEIL", "STRASSE", "HAUSNUMMER", "OBJEKTNAME", "KOORDX", "KOORDY"}) {
                // Eof is tested first so that no field is read from an empty result; without an
                // active station each of the columns becomes NULL.
                if (u.Eof() || u.FieldByName(f).IsNull())
                    e.FieldByName(f).Clear();
                else
                    e.FieldByName(f).SetValue(u.FieldByName(f).Value());
            }
            e.Post();

            CheckCustomFieldLaengen(request, q, "");
            q.Edit();
            // Both columns get the same number: with neu = 812 the patient has 812 in each. From
            // then on the filled UHS_TRANSPORT keeps the selection above from finding him for
            // another transport.
            q.FieldByName("UHS_TRANSPORT").SetInteger(neu);
            q.FieldByName("EINSATZNUMMER").SetInteger(neu);
            for (const char* f : kTransportFelder) SetFieldFromParam(request, q, f, false);
            TryApplyCustomFields(request, q, "");
            q.Post();
        });
    }

    // The measures go on their own connections once the incident is stored; the new incident is
    // announced also when one of them fails.
    try {
        // Each incident gets a pointer to the other. With zuweisung 40 and neu 57, incident 57
        // notes that it continues #40, and incident 40 notes that it goes on in #57.
        if (zuweisung) {
            InsertMassnahme(std::to_string(neu), "Weitertransport von Einsatz #" + std::to_string(*zuweisung),
                            user, true, false);
            InsertMassnahme(std::to_string(*zuweisung), "Weitertransport in Einsatz #" + std::to_string(neu),
                            user, false, false);
        }
    } catch (...) {
        sendtelegramm("EINSATZ|NEW|" + std::to_string(neu));
        sendtelegramm("ALARM|AUFGABEN|START|" + std::to_string(neu));
        // Passing the exception on skips the redirect, so the request ends with the error although
        // the incident exists and has been announced.
        throw;
    }
    sendtelegramm("EINSATZ|NEW|" + std::to_string(neu));
    sendtelegramm("ALARM|AUFGABEN|START|" + std::to_string(neu));
    response.Redirect("/");
}

// [UHS] Protokollpfad of vyxweb.ini, read at each discharge.
std::string Protokollpfad() {
    // An empty result means that no protocols are written. A relative entry counts from the
    // program folder: "protokolle" becomes that folder followed by "protokolle". The result has no
    // trailing slash, which ProtokollDatei relies on when it adds its own.
    TIniFile ini(ProgramFolder() + "vyxweb.ini");
    std::string pfad = Trim(ini.ReadString("UHS", "Protokollpfad", ""));
    // Has to return before the test of pfad[0] below, which needs at least one character.
    if (pfad.empty()) return pfad;
    pfad = SlashPath(pfad);
    if (pfad[0] != '/') pfad = ProgramFolder() + pfad;
    return ExcludeTrailingSlash(pfad);
}

// The protocol file of a patient in the folder of Protokollpfad: its name is made of the id alone.
std::string ProtokollDatei(const std::string& folder, int patid) {
    // Writer and reader both take the name from here, so they cannot drift apart: patient 17 gives
    // protokoll_17.pdf. A discharge repeated after a cancellation gets the same name again.
    return folder + "/protokoll_" + std::to_string(patid) + ".pdf";
}

// The discharge protocol: the template of the collection points expanded with the discharge's request,
// rendered to PDF and written as protokoll_<id>.pdf. Raises when it cannot be made or written.
void WriteEntlassungsprotokoll(const std::string& folder, int patid, TDBConnection& conn,
                               const TRequestInfo& request, const TSession* session) {
    const std::string vorlage = FindPathNoCase(ProgramFolder(), "html/uhs/reports/printprotokoll.txt");
    if (vorlage.empty())
        throw std::runtime_error("Datei nicht gefunden: " + ProgramFolder() +
                                 "html/uhs/reports/printprotokoll.txt");
    // The caller runs this after the discharge transaction, so the SQL blocks of the template read
    // the stored discharge.
    const std::string html = ExpandReportSqlBlocks(ReadTextFile(vorlage), conn, request, session);
    std::string pdf;
    // The PDF is completed in memory before the file is touched; a failure in the template or the
    // rendering therefore leaves the folder as it was.
    RenderHtmlToPdf(pdf, html, false);
    const std::string datei = ProtokollDatei(folder, patid);
    if (!WriteFileBytes(datei, pdf))
        RaiseWriteFailure("Datei konnte nicht geschrieben werden: " + datei, errno);
}

// Stores the discharge in one transaction, then announces it, and only then tries the protocol. A
// missing patid is not refused here at the top but inside the transaction, with the same text as
// an unknown patient.
void UHSPatientEntlassen(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    std::optional<int> patid = OptionalPatId(request);
    const std::string station = PatientenStation(session);
    const std::string user = PatientenBenutzer(session);
    const std::string ausgang = GetRequestParam("UHS_AUSGANG", request);
    // Without a time the row would have no UHS_AUSGANG and still count as admitted, so a blank one
    // is refused before anything is opened.
    if (Trim(ausgang).empty()) throw TRefusal("Ungültiger Aufruf: Entlassungszeit fehlt");
    CheckPatientenParamLaengen(request, {"UHS_VERBLEIB"});
    CheckParamLaenge(request, "zielort", "patienten", "ZIELORT");
    // Checked against ZIELORT because the means of transport has no column of its own and is
    // appended to the destination below.
    CheckParamLaenge(request, "transportmittel", "patienten", "ZIELORT");

    auto conn = GetDBConnection();
    int id = 0;
    {
        RunWriteTransaction(*conn, [&] {
            TQuery q(*conn,
                     "SELECT * FROM PATIENTEN WHERE ID = :id AND UHS_NAME = :station AND UHS_AUSGANG IS "
                     "NULL FOR UPDATE");
            OpenAdmitted(q, patid.value_or(0), station);
            // The missing id is tested beside Eof, as the query ran with 0 in its place.
            if (!patid || q.Eof()) throw TRefusal(kNichtGefundenEntlassen, 500);
            id = q.FieldByName("ID").AsInteger();
            q.Edit();
            SetEingabeZeitFromParam(request, q, "UHS_AUSGANG");
            // Compares the fields of q, so it must stand after the new time is set and before
            // Post; a discharge earlier than the admission then never reaches the table.
            CheckBeginnVorEnde(q, "UHS_EINGANG", "UHS_AUSGANG", kEntlassungVorAufnahme);
            SetFieldFromParam(request, q, "UHS_VERBLEIB", false);
            std::string zielort = GetRequestParam("zielort", request);
            const std::string transportmittel = GetRequestParam("transportmittel", request);
            // "Klinikum" and "RTW 1" become "Klinikum / EM: RTW 1". With an empty destination the
            // text starts with the separator.
            if (!transportmittel.empty()) zielort += " / EM: " + transportmittel;
            const size_t max = SpaltenLaenge("patienten", "ZIELORT");
            // Each part passed its length check alone, but joined they can be too long: for a
            // column of 50, a destination of 40 and a vehicle of 10 make 57 with the 7 characters
            // between them and are cut to 50. A max of 0 means no cutting.
            if (max && Utf8Length(zielort) > max) {
                LogInfo("Zielort von Patient " + std::to_string(id) + " auf " + std::to_string(max) +
                        " Zeichen gekürzt");
                zielort = Utf8Copy(zielort, max);
            }
            q.FieldByName("ZIELORT").SetString(zielort);
            // A discharged patient must not go on occupying a place. The cancellation does not
            // bring it back.
            q.FieldByName("UHS_PLATZ").Clear();
            q.Post();
            InsertPatientenverlauf(*conn, id, user,
                                   "Patient entlassen (Zeit: " + ausgang +
                                       ", Verbleib: " + GetRequestParam("UHS_VERBLEIB", request) + ").");
        });
    }
    SendPatUHS(id, station);
    // The answer is set before the protocol is tried, and the exceptions caught below are only
    // logged, so the user gets the redirect for a discharge that is already stored.
    response.Redirect("/");

    // The discharge is stored and announced: a protocol that cannot be made is logged, the discharge done.
    try {
        const std::string folder = Protokollpfad();
        // With no folder configured the protocol is skipped without a log entry, as this is a
        // setting and not a failure.
        if (!folder.empty()) WriteEntlassungsprotokoll(folder, id, *conn, request, session);
    } catch (const std::exception& e) {
        LogError("Entlassungsprotokoll für Patient " + std::to_string(id) +
                 " konnte nicht erstellt werden: " + e.what());
    }
}

// The discharge protocol for the station that discharged the patient, while it still sees him (24 hours
// after the discharge, as the access check of station logins); sent as PDF to be shown.
void UHSEntlassungsprotokoll(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    // The session is tested first, since the access to its context needs one. Other user levels
    // are refused even when they may see the patient elsewhere.
    if (!session || !SameText(session->Context().Userlevel, "uhs"))
        throw TRefusal("Keine Berechtigung: Das Entlassungsprotokoll öffnet nur die Unfallhilfsstelle des "
                       "Patienten",
                       403);
    if (Trim(GetRequestParam("patid", request)).empty()) throw TRefusal("Keine Patienten-ID übergeben", 400);
    const int patid = PatIdParamOrRaise(request, kPatIdUngueltig);
    {
        auto conn = GetDBConnection();
        // The limit is measured against the entered discharge time, not the moment of saving: a
        // discharge entered for 10:00 can be opened until 10:00 on the next day. The station
        // condition keeps out patients of other stations.
        TQuery q(*conn, "SELECT ID FROM PATIENTEN WHERE ID = :id AND UHS_NAME = :station AND UHS_AUSGANG IS "
                        "NOT NULL AND UHS_AUSGANG >= :grenze");
        q.ParamByName("id").SetInteger(patid);
        q.ParamByName("station").SetString(PatientenStation(session));
        q.ParamByName("grenze").SetDateTime(IncDay(Now(), -1));
        q.Open();
        if (q.Eof()) throw TRefusal(kNichtGefundenNichtEntlassen, 404);
    }
    // Read anew, so after a change of the setting the file is looked for in the new folder, and a
    // protocol written to the old one is answered with 404.
    const std::string folder = Protokollpfad();
    if (folder.empty())
        throw TRefusal("Es werden keine Entlassungsprotokolle geschrieben: In vyxweb.ini ist kein "
                       "[UHS] Protokollpfad eingetragen",
                       404);
    const std::string datei = ProtokollDatei(folder, patid);
    // O_NOFOLLOW makes the open fail when the file name itself is a symbolic link, and O_CLOEXEC
    // keeps the descriptor out of programs started by the process. A failed open is reported by
    // the common test below.
    auto fd = std::make_shared<TFileDescriptor>(::open(datei.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    // Asks the open descriptor and not the path, so the file examined is the one delivered even if
    // the name is replaced meanwhile. A directory can be opened for reading too and is dropped
    // here.
    if (*fd && (::fstat(fd->Get(), &st) != 0 || !S_ISREG(st.st_mode))) fd->Reset();
    if (!*fd)
        throw TRefusal(
            "Für Patient " + std::to_string(patid) + " wurde kein Entlassungsprotokoll geschrieben", 404);
    // Hands the descriptor over to the response; fd is empty afterwards and must not be used below
    // this line.
    response.OpenedFile = std::move(fd);
    response.ContentFile = datei;
    response.ContentType = "application/pdf";
    // With inline the browser shows the PDF instead of saving it; the file name is its suggestion
    // if the user saves it.
    response.SetCustomHeader("Content-Disposition",
                             "inline; filename=\"protokoll_" + std::to_string(patid) + ".pdf\"");
    response.ResponseNo = 200;
}

void UHSEntlassungStornieren(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    std::optional<int> patid = OptionalPatId(request);
    const std::string funktion = PatientenStation(session);
    // Decides both the SQL and its parameters: a station login may cancel only for its own
    // station, other logins for whichever station holds the patient. Without a session it is
    // false.
    const bool eigeneStation = session && session->Context().Userlevel == "uhs";
    auto conn = GetDBConnection();
    std::string patStation;
    {
        RunWriteTransaction(*conn, [&] {
            TQuery q(*conn,
                     eigeneStation
                         ? "SELECT * FROM PATIENTEN WHERE ID = :id AND UHS_NAME = :station AND "
                           "UHS_AUSGANG IS NOT NULL FOR UPDATE"
                         : "SELECT * FROM PATIENTEN WHERE ID = :id AND UHS_AUSGANG IS NOT NULL FOR UPDATE");
            q.ParamByName("id").SetInteger(patid.value_or(0));
            // Only the station's variant of the statement contains :station, so the binding
            // follows the same condition.
            if (eigeneStation) q.ParamByName("station").SetString(funktion);
            q.Open();
            if (!patid || q.Eof()) throw TRefusal(kNichtGefundenNichtEntlassen, 500);
            patStation = q.FieldByName("UHS_NAME").AsString();
            q.Edit();
            // Takes back what the discharge has written. The empty UHS_AUSGANG makes the patient
            // admitted again for the other actions; the place stays empty until an edit assigns
            // one.
            for (const char* f : {"UHS_AUSGANG", "UHS_VERBLEIB", "ZIELORT", "UHS_PLATZ"})
                q.FieldByName(f).Clear();
            q.Post();
            InsertPatientenverlauf(*conn, *patid, PatientenBenutzer(session), "Entlassung storniert.");
        });
    }
    // patid has a value here, since the transaction refuses a missing one.
    SendPatUHS(*patid, funktion);
    // A command-post login cancels for a station: that station's list follows too.
    if (!patStation.empty() && !SameCollatedText(patStation, funktion)) SendPatUHS(*patid, patStation);
    response.Redirect("/");
}

// Stores a patient who is admitted and discharged in one row. It is a single INSERT, so it needs
// no surrounding transaction.
void UHSSaveBagatelle(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    helfermodul::CheckTextSpalten(request, {"UHS_DIAGNOSE"});
    const std::string station = PatientenStation(session);
    // Taken once so that the stay is exactly five minutes: an entry at 14:00 gets the discharge
    // 14:05. That time is still ahead when the row is stored, but the other actions test
    // UHS_AUSGANG for NULL and treat the patient as discharged at once.
    const TDateTime jetzt = Now();
    auto conn = GetDBConnection();
    TQuery q(*conn,
             "INSERT INTO PATIENTEN (UHS_PAT, UHS_EINGANG, UHS_NAME, NAME, VORNAME, UHS_DIAGNOSE, "
             "UHS_VERBLEIB, UHS_AUSGANG) VALUES (1, :jetzt, :station, 'Unbekannt', 'Bagatelle', :diagnose, "
             "'Zurück in Veranstaltung', :ausgang)");
    q.ParamByName("jetzt").SetDateTime(jetzt);
    q.ParamByName("station").SetString(station);
    q.ParamByName("diagnose").SetString(GetRequestParam("UHS_DIAGNOSE", request));
    q.ParamByName("ausgang").SetDateTime(IncMinute(jetzt, 5));
    q.ExecSQL();
    SendPatUHS(static_cast<int>(q.LastInsertId()), station);
    response.Redirect("/");
}

void UHSSavePatientenverlauf(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    std::optional<int> patid = OptionalPatId(request);
    CheckPatientenverlaufParams(request, "eintrag", {"typ", "wert1", "wert2"});
    const std::string station = PatientenStation(session);
    auto conn = GetDBConnection();
    // Confirms that the patient is admitted at the session's station before an entry is added. The
    // row itself is not changed, so it is not locked.
    TQuery q(*conn,
             "SELECT ID FROM PATIENTEN WHERE ID = :id AND UHS_NAME = :station AND UHS_AUSGANG IS NULL");
    OpenAdmitted(q, patid.value_or(0), station);
    if (!patid || q.Eof()) throw TRefusal("Patient nicht gefunden", 500);
    const std::string eintrag = GetRequestParam("eintrag", request);
    const std::string typ = GetRequestParam("typ", request);
    // Without a type the two values have nothing to belong to and are left out, even if the
    // request sends them.
    if (!typ.empty())
        InsertPatientenverlauf(*conn, *patid, PatientenBenutzer(session), eintrag, typ,
                               GetRequestParam("wert1", request), GetRequestParam("wert2", request));
    else
        InsertPatientenverlauf(*conn, *patid, PatientenBenutzer(session), eintrag);
    response.Redirect("/");
}

// Makes a new row from a discharged patient and leaves the old one discharged. Only personal and
// insurance data are copied; diagnosis, measures, comment and place start anew.
void UHSWiederaufnahme(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    if (Trim(GetRequestParam("patid", request)).empty()) throw TRefusal("Keine Patienten-ID übergeben", 500);
    const int alt = PatIdParamOrRaise(request, kPatIdUngueltig);
    const std::string station = PatientenStation(session);
    // One time serves both as the new arrival and as the base of the 48-hour limit.
    const TDateTime jetzt = Now();
    auto conn = GetDBConnection();
    const int neu = RunWriteTransaction(*conn, [&] {
        // The discharged row stays locked until the copy is written: of parallel re-admissions one goes on,
        // the others find its entry and are refused.
        TQuery q(
            *conn,
            "SELECT ID FROM PATIENTEN WHERE ID = :id AND UHS_NAME = :station AND UHS_AUSGANG IS NOT NULL "
            "AND UHS_AUSGANG > :grenze FOR UPDATE");
        q.ParamByName("id").SetInteger(alt);
        q.ParamByName("station").SetString(station);
        // The comparison is strict: at 12:00 on Wednesday a discharge after 12:00 on Monday still
        // qualifies, one at exactly that minute and second does not.
        q.ParamByName("grenze").SetDateTime(IncHour(jetzt, -48));
        q.Open();
        if (q.Eof()) throw TRefusal(kNichtGefundenNichtEntlassen, 500);
        // This text is also the mark by which a repeated re-admission is recognised. If its
        // wording changes, patients re-admitted under the old wording could be re-admitted once
        // more.
        const std::string eintrag = "Wiederaufnahme aus Entlassung, ID: " + std::to_string(alt);
        {
            // The locking read sees the latest committed entries instead of an older snapshot, so
            // a request that has waited for the row lock finds the entry of the one before it. The
            // whole text is compared, so ID 12 does not match an entry for ID 123.
            TQuery w(*conn, "SELECT PATID FROM PATIENTENVERLAUF WHERE EINTRAG = :eintrag ORDER BY ID LIMIT 1 "
                            "LOCK IN SHARE MODE");
            w.ParamByName("eintrag").SetString(eintrag);
            w.Open();
            if (!w.Eof())
                throw TRefusal(
                    "Ungültiger Aufruf: Der Patient wurde bereits wieder aufgenommen (Patienten-ID " +
                    w.Field(0).AsString() + ")");
        }
        TQuery ins(
            *conn,
            "INSERT INTO PATIENTEN (UHS_PAT, UHS_EINGANG, UHS_NAME, NAME, VORNAME, GEBDATUM, GESCHLECHT, "
            "STRASSE, HAUSNUMMER, PLZ, ORT, LAND, KRANKENKASSE, VERSICHERTEN_ID, KRANKENKASSE_ID) SELECT "
            "1, :jetzt, UHS_NAME, NAME, VORNAME, GEBDATUM, GESCHLECHT, STRASSE, HAUSNUMMER, PLZ, ORT, "
            "LAND, KRANKENKASSE, VERSICHERTEN_ID, KRANKENKASSE_ID FROM PATIENTEN WHERE ID = :alt");
        ins.ParamByName("jetzt").SetDateTime(jetzt);
        ins.ParamByName("alt").SetInteger(alt);
        ins.ExecSQL();
        const int kopie = static_cast<int>(ins.LastInsertId());
        // Belongs to the new row but names the old id, and is written in the same transaction as
        // the copy; otherwise a copy could exist without the mark that blocks a second one.
        InsertPatientenverlauf(*conn, kopie, PatientenBenutzer(session), eintrag);
        return kopie;
    });
    SendPatUHS(neu, station);
    // Leads to the edit form of the new row, where the data that was not copied can be entered.
    response.Redirect("/html/uhs/patient_bearbeiten?patid=" + std::to_string(neu));
}

} // namespace

void RegisterStationen() {
    RegisterUHS();
    RegisterBetreuung();
}

void RegisterUHS() {
    RegisterMenuePunkt({"Dienst", "Stationen (UHS)", "uhs/uebersicht", ""});

    // The handlers have internal linkage, so these registrations are the only way to reach them
    // from outside; a new action needs its line here.
    RegisterAction("uhs/saveuhspatient", UHSSavePatient);
    RegisterAction("uhs/saveuhstransport", UHSSaveTransport);
    RegisterAction("uhs/patiententlassen", UHSPatientEntlassen);
    RegisterAction("uhs/entlassungstornieren", UHSEntlassungStornieren);
    RegisterAction("uhs/entlassungsprotokoll", UHSEntlassungsprotokoll);
    RegisterAction("uhs/savebagatelle", UHSSaveBagatelle);
    RegisterAction("uhs/savepatientenverlauf", UHSSavePatientenverlauf);
    RegisterAction("uhs/wiederaufnahme", UHSWiederaufnahme);
}

} // namespace vyx
