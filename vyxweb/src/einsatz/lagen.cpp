/*
 * Manages situations (LF_LAGEN) from creation to closing, their incidents, their message numbers
 * and their release to sync systems. Handlers check rights and input first, write rows that belong
 * together in one transaction, and send telegrams after it. The highest message number given is
 * kept in the situation's row, so numbering has to lock that row and run in the transaction that
 * inserts the messages. The chosen situation and additional functions live in the session, which
 * closing resets. Two hooks let other modules react to a closing or a release.
 */
#include "einsatz/lagen.h"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>

#include "auth/rechte.h"
#include "auth/sessions.h"
#include "common/collation.h"
#include "common/db.h"
#include "common/dbschreiber.h"
#include "common/siegel.h"
#include "common/textutil.h"
#include "core/access.h"
#include "core/actions.h"
#include "core/logging.h"
#include "core/menuepunkte.h"
#include "core/requestparams.h"
#include "core/session.h"
#include "core/sqlcore.h"
#include "core/telegram.h"
#include "core/vyxerror.h"
#include "core/zeilenstand.h"
#include "einsatz/einsatz.h"
#include "einsatz/einsatzintern.h"
#include "einsatz/einsatzteile.h"
#include "einsatz/nachrichten.h"

namespace vyx {

namespace {

const char* const kKeineLage = "Ungültige Anfrage: Keine Lage ausgewählt.";
const char* const kLageNichtAktiv = "Ungültige Anfrage: Die ausgewählte Lage ist nicht aktiv.";
const char* const kKeineEinsatznummer = "Ungültige Anfrage: Keine Einsatznummer ausgewählt.";
const char* const kKeineZahl = "Ungültige Anfrage: Die Lage-ID ist keine Zahl.";
const char* const kMatrixUnvollstaendig = "Ungültige Anfrage: Freigabematrix ist unvollständig.";
// The function IsFunktionAllowed admits for everyone; never an additional function.
const char* const kSonderfunktion = "VYXInfo.exe";
// The error MySQL and MariaDB report for a duplicate key. CommandAddEinsatzToLage turns it into
// the answer that the incident is already assigned.
constexpr unsigned kDuplicateKey = 1062;

// The situation id of a request text: a whole number, else `message`.
int LageIdOrRaise(const std::string& text, const char* message) {
    auto v = TryStrToInt(text);
    if (!v) throw std::runtime_error(message);
    return *v;
}

// "Keine Berechtigung: Benutzer %s hat keine Berechtigung für die Zusatzfunktion %s."
[[noreturn]] void RefuseZusatzfunktion(const std::string& benutzer, const std::string& funktion) {
    Refuse("Keine Berechtigung: Benutzer " + benutzer + " hat keine Berechtigung für die Zusatzfunktion " +
           funktion + ".");
}

// Accepts both line endings. "a\r\n\nb\n" gives "a", "" and "b": empty lines in between are kept,
// because CommandSaveLageFreigabe matches its lists by position, and a final line break adds no
// entry.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(std::move(line));
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    return out;
}

// A comma text split at commas; double quotes group an entry that holds a comma ("" is one quote).
// Entries are not trimmed.
std::vector<std::string> SplitQuotedCommas(const std::string& text) {
    // The text a,"b,c", gives three entries: a, then b,c and an empty one after the last comma. An
    // empty text gives no entry at all. A quote that is never closed runs to the end of the text.
    std::vector<std::string> out;
    if (text.empty()) return out;
    std::string cur;
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quoted) {
            if (c == '"') {
                if (i + 1 < text.size() && text[i + 1] == '"') {
                    cur += '"';
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                cur += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            out.push_back(std::move(cur));
            // The string was moved from, so it is cleared to have a known state before it is
            // filled again.
            cur.clear();
        } else {
            cur += c;
        }
    }
    out.push_back(std::move(cur));
    return out;
}

// Run before any write, so that a name that is too long cannot leave a situation with half of its
// functions.
void CheckFunktionen(const std::vector<std::string>& funktionen) {
    for (auto& f : funktionen) CheckTextLaenge("funktionen", f, 24);
}

// Uses the caller's connection, so the rows stand or fall with its transaction. An empty list
// writes nothing.
void InsertFunktionen(TDBConnection& conn, int lage, const std::vector<std::string>& funktionen) {
    TQuery q(conn, "INSERT INTO lf_funktionen_lage (LAGE, FUNKTION, AKTIV) VALUES (:LAGE, :FUNKTION, 1)");
    for (auto& f : funktionen) {
        q.ParamByName("LAGE").SetInteger(lage);
        q.ParamByName("FUNKTION").SetString(f);
        q.ExecSQL();
    }
}

void HtmlAnswer(TResponseInfo& response) {
    response.ContentType = "application/html";
    response.CharSet = "utf-8";
    response.ContentText.clear();
}

// One journal row of the incident, sealed like every journal row.
void InsertJournal(TDBConnection& conn, int enr, const std::string& user, const std::string& typ,
                   const std::string& eintrag) {
    // The database hashes its own time followed by the bound text: user, ChecksumSiegelwort and
    // entry. Recomputing a checksum needs exactly this order, so changing it would make existing
    // rows fail the comparison.
    TQuery q(conn, "INSERT INTO EINSATZVERLAUF (ADD_USER, EINSATZNUMMER, TYP, EINTRAG, CHECKSUM) VALUES "
                   "(:ADD_USER, :EINSATZNUMMER, :TYP, :EINTRAG, SHA2(CONCAT(CURRENT_TIMESTAMP, :CHECKSUM), "
                   "256)) RETURNING ID");
    q.ParamByName("ADD_USER").SetString(user);
    q.ParamByName("EINSATZNUMMER").SetInteger(enr);
    q.ParamByName("TYP").SetString(typ);
    q.ParamByName("EINTRAG").SetString(eintrag);
    q.ParamByName("CHECKSUM").SetString(user + std::string(ChecksumSiegelwort) + eintrag);
    q.Open();
}

int EinsatznummerOfRequest(const TRequestInfo& request) {
    std::string text = GetRequestParam("einsatznummer", request);
    if (text.empty()) throw std::runtime_error(kKeineEinsatznummer);
    return EinsatznummerOrRaise(text, "Ungültiger Aufruf: Einsatznummer nicht korrekt");
}

// A sync system is a row in benutzer with SYNC_COMMAND = 1; an ordinary user's name gives false.
bool IsSyncSystem(TDBConnection& conn, const std::string& name) {
    TQuery q(conn, "SELECT ID FROM benutzer WHERE SYNC_COMMAND = 1 AND BENUTZERNAME = :SYNC_BENUTZER");
    q.ParamByName("SYNC_BENUTZER").SetString(name);
    q.Open();
    return !q.Eof();
}

} // namespace

// Shortens where CheckTextLaenge would refuse. It suits text composed by the server, which the
// user has no means to shorten, and the log line records that something was cut.
std::string CutToColumn(const std::string& text, size_t maxChars, const char* field) {
    if (Utf8Length(text) <= maxChars) return text;
    TryWriteLog("Text für " + std::string(field) + " auf " + std::to_string(maxChars) + " Zeichen gekürzt",
                6);
    return Utf8Copy(text, maxChars);
}

// Text that is no number, an unknown id and a closed situation all give false. The row is read
// anew on each call, so the answer describes that moment; LageSelect relies on this and asks
// twice.
bool IsLageAktiv(const std::string& lageId) {
    auto id = TryStrToInt(lageId);
    if (!id) return false;
    auto conn = GetDBConnection();
    TQuery q(*conn, "SELECT AKTIV FROM LF_LAGEN WHERE ID = :ID");
    q.ParamByName("ID").SetInteger(*id);
    q.Open();
    return !q.Eof() && q.FieldByName("AKTIV").AsInteger() == 1;
}

int InsertLage(const std::string& name, const std::string& ort, int dauerlage,
               const std::vector<std::string>& funktionen) {
    auto conn = GetDBConnection();
    // Flag and function rows are written together: an empty list sets ALLFUNKTIONS to 1 and adds
    // no rows, while two functions set it to 0 and add two rows.
    return RunWriteTransaction(*conn, [&] {
        TQuery q(*conn,
                 "INSERT INTO LF_LAGEN (NAME, ORT, DAUERLAGE, ALLFUNKTIONS) VALUES (:NAME, :ORT, :DAUERLAGE, "
                 ":ALLFUNKTIONS) RETURNING ID");
        q.ParamByName("NAME").SetString(name);
        q.ParamByName("ORT").SetString(ort);
        q.ParamByName("DAUERLAGE").SetInteger(dauerlage);
        q.ParamByName("ALLFUNKTIONS").SetInteger(funktionen.empty() ? 1 : 0);
        q.Open();
        int id = q.Field(0).AsInteger();
        InsertFunktionen(*conn, id, funktionen);
        return id;
    });
}

void UpdateLage(const TRequestInfo& request, const std::string& lageId, const std::string& benutzer) {
    int id = LageIdOrRaise(lageId, "Ungültige Anfrage: Die LageID ist keine Nummer.");
    // Tested before the transaction, on a connection of its own; the row's existence is therefore
    // tested again inside.
    if (!IsLageAktiv(lageId)) Refuse(kLageNichtAktiv, 500, 3);
    auto conn = GetDBConnection();
    RunWriteTransaction(*conn, [&] {
        CheckZeilenstand(*conn, request, kZeileLage, id);
        TQuery q(*conn, "SELECT * FROM LF_LAGEN WHERE ID = :ID");
        q.ParamByName("ID").SetInteger(id);
        q.Open();
        if (q.Eof()) Refuse(kLageNichtAktiv, 500, 3);
        q.Edit();
        for (const char* f : {"name", "ort", "dauerlage"}) SetFieldFromParam(request, q, f, false);
        // Three cases: without the parameter, flag and rows stay as they are; sent without
        // entries, the flag becomes 1 and the rows stay; sent with entries, the flag becomes 0 and
        // the rows are replaced.
        const bool mitFunktionen = request.Params.Has("funktionen[]");
        const std::vector<std::string> funktionen = RequestList(request, "funktionen[]");
        if (mitFunktionen) q.FieldByName("ALLFUNKTIONS").SetInteger(funktionen.empty() ? 1 : 0);
        q.FieldByName("LASTCHANGE_USER").SetString(Utf8Copy(benutzer, 20));
        q.Post();
        if (!funktionen.empty()) {
            TQuery d(*conn, "DELETE FROM lf_funktionen_lage WHERE LAGE = :LAGE");
            d.ParamByName("LAGE").SetInteger(id);
            d.ExecSQL();
            InsertFunktionen(*conn, id, funktionen);
        }
    });
}

void ResetLageInSessions(int lageId) {
    // Errors are logged and not passed on: LageClose has already closed the situation by then and
    // must still finish its remaining steps.
    try {
        const std::string id = std::to_string(lageId);
        SessionList().ForEach([&](TSession& s) {
            // "-1" marks a session without a situation. The comparison is one of text and works
            // because LageSelect stores the id in the form std::to_string gives, "7" and not "07".
            if (s.Context().LageId == id) s.SetValue(sessionkey::LageId, "-1");
        });
    } catch (const std::exception& e) {
        TryWriteLog(
            "Fehler beim Bereinigen der Sessions für LageID " + std::to_string(lageId) + ": " + e.what(), 3);
    }
}

// Order and duplicates are kept; a caller that needs distinct entries has to see to that itself.
std::vector<std::string> CleanList(const std::vector<std::string>& list) {
    std::vector<std::string> out;
    for (auto& e : list) {
        std::string t = Trim(e);
        if (!t.empty()) out.push_back(std::move(t));
    }
    return out;
}

// Collects repeated parameters in the order of the request, ignoring case in the name. The values
// are neither trimmed nor split.
std::vector<std::string> RequestLines(const TRequestInfo& request, const std::string& name) {
    std::vector<std::string> out;
    for (auto& p : request.Params)
        if (SameText(p.Name, name)) out.push_back(p.Value);
    return out;
}

// A repeated parameter and one value of several lines lead to the same list: the values "a\nb" and
// "c" give a, b, c. Blank entries drop out, so positions in two such lists cannot be compared.
std::vector<std::string> RequestList(const TRequestInfo& request, const std::string& name) {
    std::vector<std::string> all;
    for (auto& v : RequestLines(request, name))
        for (auto& line : Lines(v)) all.push_back(line);
    return CleanList(all);
}

// The counterpart of CommandSaveZusatzfunktionen, which stores the checked names joined by commas.
// No session gives an empty list.
std::vector<std::string> SessionZusatzfunktionen(const TSession* session) {
    if (!session) return {};
    return CleanList(SplitQuotedCommas(session->Context().Zusatzfunktionen));
}

namespace {
// The command sync pages messages by id.
[[maybe_unused]] const bool kNachrichtenBeobachtet = (WatchPagedTable("lf_nachrichten"), true);
} // namespace

TNummernTransaction::TNummernTransaction(TDBConnection& conn) : FConn(conn) {
    // The setting applies to the next transaction, so it must come directly before the start. With
    // READ COMMITTED each statement sees what was committed before it: whoever has waited for the
    // situation's lock then reads the current numbers and not those of an older snapshot.
    FConn.ExecDirect("SET TRANSACTION ISOLATION LEVEL READ COMMITTED");
    FConn.StartTransaction();
}

// Leaving the scope without Commit or Rollback undoes the work. Errors are swallowed, because a
// destructor that throws while another exception is under way would end the program.
TNummernTransaction::~TNummernTransaction() {
    if (!FDone) {
        try {
            FConn.Rollback();
        } catch (...) {
        }
    }
}

void TNummernTransaction::Commit() {
    // Set before the call, so that a commit that throws is not followed by a rollback from the
    // destructor.
    FDone = true;
    FConn.Commit();
}

void TNummernTransaction::Rollback() {
    FDone = true;
    FConn.Rollback();
}

int StartMessageSnapshot(TDBConnection& conn) {
    const int64_t cutoff = StartPagedSnapshot(conn, "lf_nachrichten");
    // The cutoff has 64 bits while message ids are handled as int here, so a larger value is
    // capped instead of wrapping into a negative number.
    return cutoff > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                    : static_cast<int>(cutoff);
}

// Makes numberings of the same situation wait for each other. The lock lasts until the transaction
// ends, so the caller must have one open. An unknown situation is refused.
void LockLageNummern(TDBConnection& conn, int lage) {
    TQuery q(conn, "SELECT ID FROM LF_LAGEN WHERE ID = :ID FOR UPDATE");
    q.ParamByName("ID").SetInteger(lage);
    q.Open();
    if (q.Eof()) Refuse(kLageNichtAktiv, 500, 3);
}

// Gives one message its number; NummeriereNachrichten takes the row lock first. If the message is
// the third of the situation by id and the counter stands at 2, both ways give 3; if the counter
// already stands at 5, the message gets 6.
int SetNachrichtNummer(TDBConnection& conn, int lage, int nachrichtId) {
    TQuery c(conn, "SELECT COUNT(ID) FROM LF_NACHRICHTEN WHERE LAGE = :LAGE AND ID <= :ID");
    c.ParamByName("LAGE").SetInteger(lage);
    c.ParamByName("ID").SetInteger(nachrichtId);
    c.Open();
    int nummer = c.Field(0).AsInteger();
    // On a cluster the ids of two nodes do not follow the order of their commits: a message committed on
    // another node may have a higher id and still be counted here. The situation's row holds the highest
    // number given; it is written in this transaction, so a numbering that read it stale fails
    // certification and is tried again.
    TQuery z(conn, "SELECT IFNULL(NACHRICHTEN_ZAEHLER, 0) FROM LF_LAGEN WHERE ID = :LAGE");
    z.ParamByName("LAGE").SetInteger(lage);
    z.Open();
    if (!z.Eof()) nummer = std::max(nummer, z.Field(0).AsInteger() + 1);
    TQuery u(conn, "UPDATE LF_NACHRICHTEN SET NUMMER = :NUMMER WHERE ID = :ID");
    u.ParamByName("NUMMER").SetInteger(nummer);
    u.ParamByName("ID").SetInteger(nachrichtId);
    u.ExecSQL();
    // The counter is written back in the same transaction, so the next numbering starts above this
    // number.
    TQuery w(conn, "UPDATE LF_LAGEN SET NACHRICHTEN_ZAEHLER = :NUMMER WHERE ID = :LAGE");
    w.ParamByName("NUMMER").SetInteger(nummer);
    w.ParamByName("LAGE").SetInteger(lage);
    w.ExecSQL();
    return nummer;
}

// Numbers follow the order of the list, not that of the ids. The ids must be distinct messages of
// this situation, inserted in the current transaction.
void NummeriereNachrichten(TDBConnection& conn, int lage, const std::vector<int>& ids) {
    if (ids.empty()) return;
    if (ids.size() == 1) {
        LockLageNummern(conn, lage);
        SetNachrichtNummer(conn, lage, ids[0]);
        return;
    }
    // As SetNachrichtNummer for each in turn, in four statements whatever their number: the lock is held
    // from here to the commit, and on a cluster a numbering of another node that commits in between
    // aborts this transaction.
    TQuery z(conn, "SELECT IFNULL(NACHRICHTEN_ZAEHLER, 0) FROM LF_LAGEN WHERE ID = :LAGE FOR UPDATE");
    z.ParamByName("LAGE").SetInteger(lage);
    z.Open();
    if (z.Eof()) Refuse(kLageNichtAktiv, 500, 3);
    int basis = z.Field(0).AsInteger();
    TQuery c(conn, "SELECT COUNT(ID) FROM LF_NACHRICHTEN WHERE LAGE = :LAGE AND ID <= :ID");
    c.ParamByName("LAGE").SetInteger(lage);
    c.ParamByName("ID").SetInteger(ids[0]);
    c.Open();
    // The count includes the first message itself, hence the -1. If that message is the eighth and
    // the counter is 6, the base becomes 7 and it gets 8; with the counter at 9 the base stays 9
    // and it gets 10.
    basis = std::max(basis, c.Field(0).AsInteger() - 1);
    std::string liste;
    for (int id : ids) liste += (liste.empty() ? "" : ",") + std::to_string(id);
    // The smallest and the largest id bound the update to a range, so FIND_IN_SET need not be
    // tried on all of the situation's messages.
    const auto [kleinste, groesste] = std::minmax_element(ids.begin(), ids.end());
    // FIND_IN_SET counts from 1 and gives 0 for an id not in the list. With base 7 the list
    // 21,22,25 gets the numbers 8, 9 and 10.
    TQuery u(conn, "UPDATE LF_NACHRICHTEN SET NUMMER = :BASIS + FIND_IN_SET(ID, :IDS) WHERE LAGE = :LAGE AND "
                   "ID BETWEEN :VON AND :BIS AND FIND_IN_SET(ID, :IDS) > 0");
    u.ParamByName("BASIS").SetInteger(basis);
    u.ParamByName("IDS").SetString(liste);
    u.ParamByName("LAGE").SetInteger(lage);
    u.ParamByName("VON").SetInteger(*kleinste);
    u.ParamByName("BIS").SetInteger(*groesste);
    u.ExecSQL();
    // each message of this transaction is there to be numbered, or the transaction is not whole
    if (u.RowsAffected() != ids.size()) throw TDBError(kTransactionLostText, kTransactionLostCode);
    TQuery w(conn, "UPDATE LF_LAGEN SET NACHRICHTEN_ZAEHLER = :NUMMER WHERE ID = :LAGE");
    // Base plus length is the last number given, 7 + 3 = 10 for three messages on base 7.
    w.ParamByName("NUMMER").SetInteger(basis + static_cast<int>(ids.size()));
    w.ParamByName("LAGE").SetInteger(lage);
    w.ExecSQL();
}

// A missing entry is an error and is not read as 0, so lists of unequal length are rejected. Text
// other than "1" counts as 0.
int ReadMatrixFlag(const std::vector<std::string>& list, size_t index) {
    if (index >= list.size()) throw std::runtime_error(kMatrixUnvollstaendig);
    return list[index] == "1" ? 1 : 0;
}

// Turns the one word into two flags: "voll" gives 1 and 0, "gerichtet" 1 and 1, "keine" 0 and 0.
// Case and surrounding blanks do not matter. On an error the flags stay as the caller set them.
void ParseFreigabeUmfang(const std::vector<std::string>& list, size_t index, int& aktiv, int& nurGerichtete) {
    if (index >= list.size()) throw std::runtime_error(kMatrixUnvollstaendig);
    std::string u = Utf8LowerCase(Trim(list[index]));
    if (u == "voll") {
        aktiv = 1;
        nurGerichtete = 0;
    } else if (u == "gerichtet") {
        aktiv = 1;
        nurGerichtete = 1;
    } else if (u == "keine") {
        aktiv = 0;
        nurGerichtete = 0;
    } else {
        throw std::runtime_error("Ungültige Anfrage: Unbekannter Freigabe-Umfang \"" + u + "\".");
    }
}

// Serves both adding and editing: an empty `lageid` creates a situation, any other value edits
// that one. All lengths are checked before the first write.
void LageSave(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    CheckLageAdmin(session);
    std::string lageId = GetRequestParam("lageid", request);
    std::string name = GetRequestParam("name", request);
    std::string ort = GetRequestParam("ort", request);
    std::vector<std::string> funktionen = RequestList(request, "funktionen[]");
    // An edit writes only the fields it carries.
    const bool neu = lageId.empty();
    auto dauerlage = TryStrToInt(GetRequestParam("dauerlage", request));
    // A new situation needs the value, so it can be dereferenced in the insert below. An edit may
    // leave it out, but must not send something that is no number.
    if (!dauerlage && (neu || request.Params.Has("dauerlage")))
        throw std::runtime_error("Ungültige Anfrage: Dauerlage muss eine Zahl sein.");
    CheckTextLaenge("name", name, 200);
    CheckTextLaenge("ort", ort, 150);
    CheckFunktionen(funktionen);
    std::string id;
    if (!neu) {
        UpdateLage(request, lageId, SessionBenutzer(session));
        // UpdateLage has already raised for text that is no number, so the result is present here.
        // Converting back gives the telegram the plain form of the id.
        id = std::to_string(*TryStrToInt(lageId));
    } else {
        id = std::to_string(InsertLage(name, ort, *dauerlage, funktionen));
    }
    sendtelegramm("UPDATE|LF|LAGEN|" + id);
    response.ContentText.clear();
}

namespace {
// The static inside the function is created on first use, so a hook can be set even while other
// files' globals are still being initialised.
std::function<void(int)>& LageClosedHook() {
    static std::function<void(int)> hook;
    return hook;
}
} // namespace

// There is room for one hook; a second call replaces the first, and an empty function switches it
// off.
void SetLageClosedHook(std::function<void(int)> hook) {
    LageClosedHook() = std::move(hook);
}

namespace {
// Kept like the closing hook; it is called with the situation's id and the name of the sync
// system.
std::function<void(int, const std::string&)>& LageReleasedHook() {
    static std::function<void(int, const std::string&)> hook;
    return hook;
}
} // namespace

void SetLageReleasedHook(std::function<void(int, const std::string&)> hook) {
    LageReleasedHook() = std::move(hook);
}

std::vector<std::string> ActiveLageReleases(TDBConnection& conn, int lage) {
    TQuery q(conn, "SELECT SYNC_BENUTZER FROM lf_sync_lage WHERE LAGE = :lage AND AKTIV = 1");
    q.ParamByName("lage").SetInteger(lage);
    q.Open();
    std::vector<std::string> list;
    for (; !q.Eof(); q.Next()) list.push_back(q.Field(0).AsString());
    return list;
}

// The flag has to be cleared before the sessions are reset. LageSelect stores its choice and then
// tests the flag again, so either the reset finds that session or the second test finds the
// situation closed.
void LageClose(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    CheckLageAdmin(session);
    std::string lageId = GetRequestParam("lageid", request);
    if (lageId.empty()) throw std::runtime_error(kKeineLage);
    int id = LageIdOrRaise(lageId, kKeineZahl);
    if (!IsLageAktiv(lageId)) Refuse(kLageNichtAktiv, 500, 3);
    {
        // The block ends the use of the connection before telegram, session reset and hook run.
        auto conn = GetDBConnection();
        TQuery q(*conn, "UPDATE LF_LAGEN SET AKTIV = 0 WHERE ID = :ID");
        q.ParamByName("ID").SetInteger(id);
        q.ExecSQL();
    }
    sendtelegramm("UPDATE|LF|CLOSE|" + std::to_string(id));
    ResetLageInSessions(id);
    // Calling an empty std::function would throw, hence the test.
    if (LageClosedHook()) LageClosedHook()(id);
    HtmlAnswer(response);
}

// Sets the flag without asking for the present state, so reopening an open situation changes
// nothing. Sessions that the closing reset have to select the situation again.
void LageReopen(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    CheckLageAdmin(session);
    std::string lageId = GetRequestParam("lageid", request);
    if (lageId.empty()) throw std::runtime_error(kKeineLage);
    int id = LageIdOrRaise(lageId, kKeineZahl);
    {
        auto conn = GetDBConnection();
        TQuery q(*conn, "UPDATE LF_LAGEN SET AKTIV = 1 WHERE ID = :ID");
        q.ParamByName("ID").SetInteger(id);
        q.ExecSQL();
    }
    sendtelegramm("UPDATE|LF|LAGEN|" + std::to_string(id));
    response.ContentText.clear();
}

void LageSelect(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    std::string text = GetRequestParam("lageid", request);
    if (text.empty()) throw std::runtime_error(kKeineLage);
    int id = LageIdOrRaise(text, kKeineZahl);
    // Converted to a number and back, so that the session holds the form ResetLageInSessions
    // compares with.
    const std::string lageId = std::to_string(id);
    if (!IsLageAktiv(lageId)) Refuse(kLageNichtAktiv, 500, 3);
    CheckLageFunktion(session, id);
    if (!session) throw std::runtime_error(kKeineLage);
    session->SetValue(sessionkey::LageId, lageId);
    // Additional functions were chosen for the earlier situation, so the choice starts empty and
    // is made again through CommandSaveZusatzfunktionen.
    session->SetValue(sessionkey::Zusatzfunktionen, "");
    // A close that ran meanwhile reset the sessions before this one held the id.
    if (!IsLageAktiv(lageId)) {
        session->SetValue(sessionkey::LageId, "-1");
        Refuse(kLageNichtAktiv, 500, 3);
    }
    HtmlAnswer(response);
}

// Takes over the whole list or nothing: one entry that is not permitted raises an error before the
// session is touched. An empty list clears the functions.
void CommandSaveZusatzfunktionen(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    const std::string benutzer = LoginContext(session).Benutzer;
    std::vector<std::string> checked;
    for (auto& entry : SplitQuotedCommas(GetRequestParam("zusatzfunktionen", request))) {
        std::string f = Trim(entry);
        if (f.empty()) continue;
        // a function holding a comma could never be told apart in the stored list
        if (SameCollatedText(f, kSonderfunktion) || f.find(',') != std::string::npos ||
            !IsFunktionAllowed(f, benutzer))
            RefuseZusatzfunktion(benutzer, entry);
        bool seen = false;
        // Names are compared by collation, not byte by byte; of two that count as equal the first
        // spelling is kept.
        for (auto& c : checked) seen = seen || SameCollatedText(c, f);
        if (!seen) checked.push_back(f);
    }
    if (session) session->SetValue(sessionkey::Zusatzfunktionen, JoinStrings(checked, ","));
    response.ContentText.clear();
}

void CommandAddEinsatzToLage(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    CheckLageAdmin(session);
    std::string lageText = GetRequestParam("lageid", request);
    if (lageText.empty()) throw std::runtime_error(kKeineLage);
    if (GetRequestParam("einsatznummer", request).empty()) throw std::runtime_error(kKeineEinsatznummer);
    int lage = LageIdOrRaise(lageText, "Ungültige Anfrage: Die LageID ist keine Nummer.");
    int enr = EinsatznummerOfRequest(request);
    if (!IsLageAktiv(lageText)) Refuse(kLageNichtAktiv, 500, 3);
    CheckEinsatzOffen(enr);
    const char* const kBereits = "Der Einsatz ist bereits einer Lage zugeordnet!";
    const std::string user = SessionBenutzer(session);
    const std::string number = std::to_string(enr);
    auto conn = GetDBConnection();
    {
        // Answers the ordinary case without a transaction. If two requests pass this test
        // together, the duplicate key on the insert decides between them.
        TQuery q(*conn, "SELECT ID FROM LF_EINSAETZE WHERE EINSATZNUMMER =:enr");
        q.ParamByName("enr").SetInteger(enr);
        q.Open();
        if (!q.Eof()) {
            response.ContentText = kBereits;
            return;
        }
    }
    const bool bereits = RunWriteTransaction<TNummernTransaction>(*conn, [&] {
        try {
            TQuery ins(*conn,
                       "INSERT INTO LF_EINSAETZE (EINSATZNUMMER, LFID) VALUES (:einsatznummer, :lageid)");
            ins.ParamByName("einsatznummer").SetInteger(enr);
            ins.ParamByName("lageid").SetInteger(lage);
            ins.ExecSQL();
        } catch (const TDBError& e) {
            // Nothing has been written at this point, so the body can end here and report the
            // incident as assigned. Other database errors are passed on.
            if (e.Code() != kDuplicateKey) throw;
            return true;
        }
        if (GetRequestParam("addetb", request) == "1") {
            // The order by id matters, because the copies are numbered in the order in which they
            // are inserted.
            TQuery journal(*conn, "SELECT * FROM EINSATZVERLAUF WHERE EINSATZNUMMER = :enr ORDER BY ID");
            journal.ParamByName("enr").SetInteger(enr);
            journal.Open();
            TQuery copy(
                *conn,
                "INSERT INTO LF_NACHRICHTEN (LAGE,ADD_USER,ADD_FUNKTION,ADD_TIME,VON,AN,BETREFF,INHALT) "
                "VALUES (:lage,:add_user,'ETB-Doku',:add_timestamp,:von,:an,:typ,:eintrag) RETURNING ID");
            // Declared inside the transaction's body, so a repeated run starts with an empty list
            // and not with ids from the failed attempt.
            std::vector<int> kopien;
            for (; !journal.Eof(); journal.Next()) {
                copy.ParamByName("lage").SetInteger(lage);
                copy.ParamByName("add_user").SetValue(journal.FieldByName("ADD_USER").Value());
                copy.ParamByName("add_timestamp").SetValue(journal.FieldByName("ADD_TIMESTAMP").Value());
                copy.ParamByName("von").SetValue(journal.FieldByName("VON").Value());
                copy.ParamByName("an").SetValue(journal.FieldByName("AN").Value());
                // The incident is named in the subject so that the copy shows where it came from:
                // type "Meldung" of incident 42 becomes "Meldung (Einsatz 42)". The addition can
                // exceed the column, so the text is cut to 500 characters.
                copy.ParamByName("typ").SetString(CutToColumn(
                    journal.FieldByName("TYP").AsString() + " (Einsatz " + number + ")", 500, "BETREFF"));
                copy.ParamByName("eintrag").SetValue(journal.FieldByName("EINTRAG").Value());
                copy.Open();
                kopien.push_back(copy.Field(0).AsInteger());
                // Closed in each round so that the same statement can be opened again with the
                // next row's values.
                copy.Close();
            }
            // Numbered in one go after the last insert. An empty journal gives an empty list, for
            // which the call returns at once.
            NummeriereNachrichten(*conn, lage, kopien);
        }
        // Written after the copying, so this entry does not end up among the copied messages.
        InsertJournal(*conn, enr, user, "Einsatz in Lage übernommen",
                      "Der Einsatz wurde der Lage " + std::to_string(lage) + " zugeordnet");
        return false;
    });
    if (bereits) {
        response.ContentText = kBereits;
        return;
    }
    sendtelegramm("EINSATZ|VERLAUF|" + number);
    response.ContentText.clear();
}

void CommandRemoveEinsatzFromLage(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    CheckLageAdmin(session);
    int enr = EinsatznummerOfRequest(request);
    CheckEinsatzOffen(enr);
    const std::string user = SessionBenutzer(session);
    auto conn = GetDBConnection();
    // Removal and journal entry share one transaction, so the journal cannot report a removal that
    // was rolled back.
    RunWriteTransaction(*conn, [&] {
        TQuery d(*conn, "DELETE FROM LF_EINSAETZE WHERE EINSATZNUMMER = :enr");
        d.ParamByName("enr").SetInteger(enr);
        d.ExecSQL();
        InsertJournal(*conn, enr, user, "Einsatz aus Lage entfernt",
                      "Der Einsatz wurde aus der Lage entfernt");
    });
    sendtelegramm("EINSATZ|VERLAUF|" + std::to_string(enr));
    response.ContentText.clear();
}

// The matrix arrives as parallel lists in which position i describes one system. It is parsed
// completely into rows, and these are then written in one transaction for the situation chosen in
// the session.
void CommandSaveLageFreigabe(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    // Without a session the result is false, so once past the refusal the session can be
    // dereferenced.
    bool admin = session && (SameText(session->Context().Userlevel, "admin") || IsAdminSession(session));
    if (!admin)
        Refuse("Keine Berechtigung: Die Lagefreigabe darf nur von Administratoren bearbeitet werden.");
    std::string lageText = session->Context().LageId;
    auto lage = TryStrToInt(lageText);
    if (!lage) throw std::runtime_error(kKeineLage);
    if (!IsLageAktiv(lageText)) Refuse(kLageNichtAktiv, 500, 3);
    // Keeps empty lines, unlike RequestList. With the systems A, empty, C and the scopes voll,
    // keine, voll, C stands at position 2 and reads voll; with the gap removed it would read
    // keine.
    auto lines = [&](const char* name) {
        std::vector<std::string> out;
        for (auto& v : RequestLines(request, name))
            for (auto& l : Lines(v)) out.push_back(l);
        return out;
    };
    std::vector<std::string> systeme = lines("sync_benutzer[]"), umfang = lines("umfang[]"),
                             schreiben = lines("schreiben[]"), editLage = lines("edit_lage[]"),
                             ziele = lines("ziel[]"), zielUmfang = lines("ziel_umfang[]");
    if (systeme.empty()) throw std::runtime_error("Ungültige Anfrage: Keine Freigaben übermittelt.");
    struct TRow {
        std::string Benutzer;
        int Aktiv, NurGerichtete, Schreiben, EditLage;
        // True for a target named freely, not a sync system; such a row carries no write rights.
        bool Ziel;
    };
    std::vector<TRow> rows;
    auto conn = GetDBConnection();
    // The whole matrix is checked before any row is written.
    for (size_t i = 0; i < systeme.size(); ++i) {
        if (systeme[i].empty()) continue;
        if (!IsSyncSystem(*conn, systeme[i]))
            throw std::runtime_error(
                "Ungültige Anfrage: Sync-System ist nicht für Command-Sync freigegeben.");
        TRow r{systeme[i], 0, 0, 0, 0, false};
        ParseFreigabeUmfang(umfang, i, r.Aktiv, r.NurGerichtete);
        r.Schreiben = ReadMatrixFlag(schreiben, i);
        r.EditLage = ReadMatrixFlag(editLage, i);
        rows.push_back(r);
    }
    for (size_t i = 0; i < ziele.size(); ++i) {
        std::string ziel = Trim(ziele[i]);
        // A target that is itself a sync system is skipped, since its release belongs to the first
        // list and a second row of the same name would overwrite the scope.
        if (ziel.empty() || IsSyncSystem(*conn, ziel)) continue;
        CheckTextLaenge("ziel", ziel, 100);
        TRow r{ziel, 0, 0, 0, 0, true};
        ParseFreigabeUmfang(zielUmfang, i, r.Aktiv, r.NurGerichtete);
        rows.push_back(r);
    }
    const std::string user = session->Context().Benutzer;
    // Read before the write, because afterwards a new release could no longer be told from an
    // existing one.
    const std::vector<std::string> before = ActiveLageReleases(*conn, *lage);
    RunWriteTransaction(*conn, [&] {
        // Inserts a row or updates the existing one, which relies on a unique key for the
        // situation and the system. Systems missing from the request keep the row they have.
        TQuery system(
            *conn, "INSERT INTO lf_sync_lage (LAGE, SYNC_BENUTZER, AKTIV, NUR_GERICHTETE, SCHREIBEN, "
                   "EDIT_LAGE, LASTCHANGE_USER) VALUES (:LAGE, :SYNC_BENUTZER, :AKTIV, :NUR_GERICHTETE, "
                   ":SCHREIBEN, :EDIT_LAGE, :LASTCHANGE_USER) ON DUPLICATE KEY UPDATE AKTIV = VALUES(AKTIV), "
                   "NUR_GERICHTETE = VALUES(NUR_GERICHTETE), SCHREIBEN = VALUES(SCHREIBEN), EDIT_LAGE = "
                   "VALUES(EDIT_LAGE), LASTCHANGE_USER = VALUES(LASTCHANGE_USER)");
        // Leaves out SCHREIBEN and EDIT_LAGE, so an existing row keeps its values there and a new
        // one gets the columns' defaults.
        TQuery ziel(*conn,
                    "INSERT INTO lf_sync_lage (LAGE, SYNC_BENUTZER, AKTIV, NUR_GERICHTETE, LASTCHANGE_USER) "
                    "VALUES (:LAGE, :SYNC_BENUTZER, :AKTIV, :NUR_GERICHTETE, :LASTCHANGE_USER) ON DUPLICATE "
                    "KEY UPDATE AKTIV = VALUES(AKTIV), NUR_GERICHTETE = VALUES(NUR_GERICHTETE), "
                    "LASTCHANGE_USER = VALUES(LASTCHANGE_USER)");
        for (auto& r : rows) {
            TQuery& q = r.Ziel ? ziel : system;
            q.ParamByName("LAGE").SetInteger(*lage);
            q.ParamByName("SYNC_BENUTZER").SetString(r.Benutzer);
            q.ParamByName("AKTIV").SetInteger(r.Aktiv);
            q.ParamByName("NUR_GERICHTETE").SetInteger(r.NurGerichtete);
            q.ParamByName("LASTCHANGE_USER").SetString(user);
            // The statement for targets has no such parameters, so they are bound for systems
            // alone.
            if (!r.Ziel) {
                q.ParamByName("SCHREIBEN").SetInteger(r.Schreiben);
                q.ParamByName("EDIT_LAGE").SetInteger(r.EditLage);
            }
            q.ExecSQL();
        }
    });
    // A system that sees the situation now and did not before is told at once.
    if (LageReleasedHook())
        for (auto& r : rows) {
            // If A was released before and the matrix now has A and B active and C inactive, B
            // alone is reported.
            if (r.Ziel || r.Aktiv != 1) continue;
            bool known = false;
            for (auto& b : before) known = known || SameCollatedText(b, r.Benutzer);
            if (!known) LageReleasedHook()(*lage, r.Benutzer);
        }
    response.ContentText = "OK";
}

// addlage and editlage lead to the same handler, which tells them apart by `lageid`. The message
// actions are registered from here as well, so the caller needs this one call for both.
void RegisterLagen() {
    RegisterMenuePunkt({"Lage", "Lagen", "lage/lagen", ""});

    RegisterAction("lage/addlage", LageSave);
    RegisterAction("lage/editlage", LageSave);
    RegisterAction("lage/closelage", LageClose);
    RegisterAction("lage/reopenlage", LageReopen);
    RegisterAction("lage/selectlage", LageSelect);
    RegisterAction("vyxcommand/savezusatzfunktionen", CommandSaveZusatzfunktionen);
    RegisterAction("vyxcommand/addeinsatztolage", CommandAddEinsatzToLage);
    RegisterAction("vyxcommand/removeeinsatzfromlage", CommandRemoveEinsatzFromLage);
    RegisterAction("vyxcommand/savelagefreigabe", CommandSaveLageFreigabe);
    RegisterNachrichten();
}

} // namespace vyx
