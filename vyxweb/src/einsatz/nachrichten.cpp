/*
 * Carries out the actions on messages of the session's selected situation: sending, processing
 * state, sightings, tags and attachments, and taking over or archiving external messages. An
 * action reads and checks its parameters first and ends with a refusal text when one does not fit,
 * so that little is left to fail once writing begins. A sent message passes through a queue per
 * situation, shared by the threads of the process, in which one sender writes for the others
 * inside a numbering transaction. Files lie outside the database transaction, which is why the
 * import keeps its own list of them for removal. Telegrams are sent after the write has ended, and
 * RegisterNachrichten binds the actions to their names.
 */
#include "einsatz/nachrichten.h"
#include "core/menuepunkte.h"
#include "core/vyxerror.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unistd.h>

#include "auth/rechte.h"
#include "common/collation.h"
#include "common/db.h"
#include "common/filedescriptor.h"
#include "common/fileutil.h"
#include "common/siegel.h"
#include "common/textlaenge.h"
#include "common/textutil.h"
#include "core/actions.h"
#include "core/appfolder.h"
#include "core/filemanagement.h"
#include "core/logging.h"
#include "core/optionen.h"
#include "core/pages/templatetags.h"
#include "core/requestfiles.h"
#include "core/requestparams.h"
#include "core/session.h"
#include "core/speicherplatz.h"
#include "core/sqlcore.h"
#include "core/telegram.h"
#include "einsatz/einsatzteile.h"
#include "einsatz/lagen.h"

namespace vyx {

namespace {

// One text for a number that cannot be read, a message of another situation and a message without
// a recipient row for the session's functions, so the answer does not tell these cases apart.
const char* const kNichtGefunden = "Ungültiger Aufruf: Nachricht nicht gefunden.";

// Only two leading backslashes make a share: "\\srv\daten" is one, "//srv/daten" is not. The size
// test comes first because it guards both index accesses.
bool IsShare(std::string_view p) {
    return p.size() >= 2 && p[0] == '\\' && p[1] == '\\';
}

// The session's selected situation; it must be open.
int AktiveLage(const TSession* session) {
    std::string text = LoginContext(session).LageId;
    if (!IsLageAktiv(text)) Refuse("Keine Berechtigung: Die ausgewählte Lage ist nicht aktiv.");
    // The dereference needs no test of its own: IsLageAktiv is false for a text that is no number,
    // so such a text has already been refused.
    return *TryStrToInt(text);
}

// The session's selected situation for a send, checked in one query as AktiveLage and then
// CheckLageFunktion check it: open, else "Keine Berechtigung: Die ausgewählte Lage ist nicht aktiv."; open
// to every function or to the session's function (its first row active), else "Keine Berechtigung: Die
// Funktion %s ist für die Lage nicht freigegeben.".
int SendeLage(TDBConnection& conn, const TSession* session) {
    const auto id = TryStrToInt(LoginContext(session).LageId);
    if (!id) Refuse("Keine Berechtigung: Die ausgewählte Lage ist nicht aktiv.");
    const std::string funktion = session->Context().Funktion;
    // The subselect yields NULL when the function has no row for the situation, which keeps "not
    // listed" and "listed but inactive" readable from one result row.
    TQuery q(conn,
             "SELECT l.AKTIV, l.ALLFUNKTIONS, (SELECT f.AKTIV FROM LF_FUNKTIONEN_LAGE f WHERE f.LAGE = "
             "l.ID AND f.FUNKTION = :FUNKTION LIMIT 1) AS FUNKTION_AKTIV FROM LF_LAGEN l WHERE l.ID = :ID");
    q.ParamByName("ID").SetInteger(*id);
    q.ParamByName("FUNKTION").SetString(funktion);
    q.Open();
    if (q.Eof() || q.Field(0).AsInteger() != 1)
        Refuse("Keine Berechtigung: Die ausgewählte Lage ist nicht aktiv.");
    // ALLFUNKTIONS 1 admits the function whatever its own row says. With ALLFUNKTIONS 0, a missing
    // row (NULL) and a row with AKTIV 0 are both refused, and only a row with another value
    // passes.
    if (q.Field(1).AsInteger() != 1 && (q.Field(2).IsNull() || q.Field(2).AsInteger() == 0))
        Refuse("Keine Berechtigung: Die Funktion " + funktion + " ist für die Lage nicht freigegeben.");
    return *id;
}

// A message id of a request parameter: a whole number, else "Ungültiger Aufruf: Nachricht ist keine
// Nummer: %s".
int NachrichtId(const std::string& text) {
    auto v = TryStrToInt(text);
    if (!v) Refuse("Ungültiger Aufruf: Nachricht ist keine Nummer: " + text);
    return *v;
}

// Locks the message row of the situation for the transaction; raises when the situation has no such
// message.
void LockNachricht(TDBConnection& conn, int lage, int id) {
    // FOR UPDATE holds the row until the transaction ends, so this belongs inside a write
    // transaction. Two callers working on the same message then run one after the other, which
    // lets them look for a row and insert it without another caller doing the same in between.
    TQuery q(conn, "SELECT ID FROM LF_NACHRICHTEN WHERE ID = :ID AND LAGE = :LAGE FOR UPDATE");
    q.ParamByName("ID").SetInteger(id);
    q.ParamByName("LAGE").SetInteger(lage);
    q.Open();
    if (q.Eof()) Refuse(kNichtGefunden);
}

// The same test as LockNachricht without the lock, for the attachment upload, which opens no
// transaction of its own here.
void CheckNachrichtInLage(TDBConnection& conn, int lage, int id) {
    TQuery q(conn, "SELECT ID FROM LF_NACHRICHTEN WHERE ID = :ID AND LAGE = :LAGE");
    q.ParamByName("ID").SetInteger(id);
    q.ParamByName("LAGE").SetInteger(lage);
    q.Open();
    if (q.Eof()) Refuse(kNichtGefunden);
}

// `typ` is "E" or "I", the two values the sighting action accepts. Every row starts as
// 'Ungelesen'; the one prepared query is filled anew for each recipient.
void InsertEmpfaenger(TDBConnection& conn, int lage, int nachricht, const char* typ,
                      const std::vector<std::string>& list) {
    if (list.empty()) return;
    TQuery q(conn,
             "INSERT INTO LF_NACHRICHTEN_EMPF (LAGE, NACHRICHT, TYP, EMPFAENGER, STATUS) VALUES (:LAGE, "
             ":NACHRICHT, :TYP, :EMPFAENGER, 'Ungelesen')");
    for (auto& e : list) {
        q.ParamByName("LAGE").SetInteger(lage);
        q.ParamByName("NACHRICHT").SetInteger(nachricht);
        q.ParamByName("TYP").SetString(typ);
        q.ParamByName("EMPFAENGER").SetString(e);
        q.ExecSQL();
    }
}

// An empty text is stored as NULL, so that optional columns hold no empty strings from a sent
// message.
void SetOrNull(TParam& p, const std::string& v) {
    if (v.empty())
        p.Clear();
    else
        p.SetString(v);
}

// The external message id of the request ("extid").
int ExterneId(const TRequestInfo& request) {
    std::string text = GetRequestParam("extid", request);
    if (text.empty()) Refuse("Ungültige Anfrage: Keine externe Nachricht ausgewählt.");
    auto v = TryStrToInt(text);
    if (!v) Refuse("Ungültige Anfrage: Die externe Nachricht ist keine Nummer.");
    return *v;
}

std::string SessionLageText(const TSession* session) {
    return LoginContext(session).LageId;
}

// A text that is no number becomes -1, the same value ResetLageInSessions leaves in a session, so
// that the function check gets a number in either case.
int SessionLageForCheck(const TSession* session) {
    return StrToIntDef(SessionLageText(session), -1);
}

// "name (n).ext" for n >= 2.
std::string NumberedName(const std::string& name, int n) {
    if (n < 2) return name;
    // The number goes before the extension: "plan.pdf" with n = 2 splits into "plan" and ".pdf"
    // and becomes "plan (2).pdf".
    std::string ext = ExtractFileExt(name);
    return name.substr(0, name.size() - ext.size()) + " (" + std::to_string(n) + ")" + ext;
}

// Writes the bytes into a new file of the folder; an existing file is never replaced: the next free name
// "name (2).ext", "name (3).ext" ... is taken. Returns the name used; raises on failure.
std::string WriteNewFile(const std::string& localFolder, const std::string& name, std::string_view data) {
    for (int n = 1; n < 10000; ++n) {
        std::string candidate = NumberedName(name, n);
        std::string path = localFolder + "/" + candidate;
        // O_CREAT with O_EXCL tests and creates in one step. Testing for the file first would let
        // two uploads of the same name choose the same path and overwrite each other.
        TFileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640));
        if (!fd) {
            // Only an existing name is a reason to try the next one. Other errors, such as a
            // missing folder, would come back for every candidate and are raised at once.
            if (errno == EEXIST) continue;
            throw std::runtime_error("Datei konnte nicht geschrieben werden: " + path +
                                     " - Fehler: " + std::strerror(errno));
        }
        int error = WriteAll(fd.Get(), data) ? 0 : errno;
        // Closing can report a write error that the writes themselves did not show, so its result
        // counts too. An earlier error is kept because it names the first cause.
        if (int closeError = fd.Close(); closeError != 0 && error == 0) error = closeError;
        if (error != 0) {
            // no part of the file stays
            ::unlink(path.c_str());
            RaiseWriteFailure("Datei konnte nicht geschrieben werden: " + path, error);
        }
        return candidate;
    }
    // Reached only when the name itself and the numbers 2 to 9999 are all taken.
    throw std::runtime_error("Datei konnte nicht geschrieben werden: " + localFolder + "/" + name);
}

// The path as stored: the folder's form (share or local) joined with the name.
std::string JoinStored(const std::string& folder, const std::string& name) {
    // The separator follows the form of the folder, so a stored share path stays a share path
    // throughout. The folder must come without a trailing separator, as NachrichtenAnlagenOrdner
    // returns it.
    return folder + (IsShare(folder) ? "\\" : "/") + name;
}

// The local folder for a message's files, created; raises when it cannot be made.
std::string PrepareFolder(const std::string& folder) {
    if (IsShare(folder)) EnsureFolder(folder);
    std::string local = LocalAnlagenPath(folder);
    std::string error;
    // `local` is empty when a share maps to no local path. No system error exists in that case, so
    // the message leaves out its "Fehler" part.
    if (local.empty() || !ForceDirectories(local, &error))
        throw std::runtime_error("Ordner konnte nicht erstellt werden: " + folder +
                                 (error.empty() ? "" : " - Fehler: " + error));
    return local;
}

// The base folder of message files (LF_NR_PATH), as a local path; empty when a share maps to none.
std::string LocalBase() {
    std::string base = Trim(GetOption("LF_NR_PATH", ""));
    // The trailing slash is taken off because IsKnownAttachmentFile appends "/uploads/nachrichten"
    // with a slash of its own.
    if (base.empty()) return ExcludeTrailingSlash(ProgramFolder());
    // A share is passed on untouched, since LocalAnlagenPath recognises it by its leading
    // backslashes.
    return LocalAnlagenPath(IsShare(base) ? base : ExcludeTrailingSlash(SlashPath(base)));
}

// True when an external message's file lies in a folder the system keeps attachments in: the
// synchronised files (command_files) or the message files below the LF_NR_PATH base.
bool IsKnownAttachmentFile(const std::string& local) {
    if (local.empty() || !FileExists(local)) return false;
    std::string p = NormalizePath(local);
    if (PathIsInside(p, NormalizePath(ProgramFolder() + "command_files"))) return true;
    std::string base = LocalBase();
    // Without the test for an empty base, a share that maps to no local path would turn the
    // comparison folder into "/uploads/nachrichten" at the root of the file system.
    return !base.empty() && PathIsInside(p, NormalizePath(base + "/uploads/nachrichten"));
}

// Turns a stored path into one that can be opened: a share is resolved, an absolute path is kept
// and a relative one is taken from the application folder. An empty path stays empty, which
// IsKnownAttachmentFile then rejects.
std::string LocalOfStored(const std::string& pfad) {
    if (IsShare(pfad)) return ResolveUNCPath(pfad);
    std::string p = SlashPath(pfad);
    if (p.empty()) return p;
    return p[0] == '/' ? p : ResolveAppPath(p);
}

// Every recipient is a function of the situation: with ALLFUNKTIONS every function shown in the command
// view, else the situation's active functions. A name with ":" is a function of another system.
void CheckEmpfaengerDerLage(TDBConnection& conn, int lage, const std::vector<std::string>& empfaenger,
                            const std::vector<std::string>& info) {
    std::vector<std::string> namen;
    for (auto* list : {&empfaenger, &info})
        for (const std::string& e : *list) {
            std::string n = Trim(e);
            // Names such as "LST:S3" are left out here because this database's function tables
            // cannot confirm a function of another system.
            if (!n.empty() && n.find(':') == std::string::npos) namen.push_back(n);
        }
    if (namen.empty()) return;
    // The two halves exclude each other through ALLFUNKTIONS = 1 and <> 1, so only one of them
    // delivers rows for a situation. The parameter LAGE stands in both halves and is set once.
    TQuery q(conn, "SELECT f.FUNKTION FROM LF_FUNKTIONEN f JOIN LF_LAGEN l ON l.ID = :LAGE WHERE "
                   "l.ALLFUNKTIONS = 1 AND IFNULL(f.HIDE_IN_COMMAND, 0) = 0 UNION SELECT fl.FUNKTION FROM "
                   "LF_FUNKTIONEN_LAGE fl JOIN LF_LAGEN l ON l.ID = fl.LAGE WHERE fl.LAGE = :LAGE AND "
                   "fl.AKTIV = 1 AND l.ALLFUNKTIONS <> 1");
    q.ParamByName("LAGE").SetInteger(lage);
    q.Open();
    std::vector<std::string> funktionen;
    for (; !q.Eof(); q.Next()) funktionen.push_back(q.Field(0).AsString());
    for (const std::string& n : namen) {
        bool bekannt = false;
        // The names are compared by collation rather than byte by byte, so a spelling that the
        // collation treats as equal is accepted as the same function.
        for (const std::string& f : funktionen) bekannt = bekannt || SameCollatedText(n, f);
        if (!bekannt) Refuse("Ungültiger Aufruf: Der Empfänger \"" + n + "\" ist keine Funktion der Lage.");
    }
}

// A message of CommandSendNachricht with every value checked, ready to be written.
struct TNeueNachricht {
    std::string Benutzer, Sender, Checksum, Betreff, Vorrang, Von, An, Art, Inhalt;
    // Both hold message numbers within the situation, not ids: Bezug is the message answered,
    // Erstbezug the one its chain started with.
    std::optional<int> Bezug, Erstbezug;
    bool Auftrag = false;
    std::vector<std::string> Empfaenger, Info;
    // Set by the writer.
    int Id = 0;
    // Carries the failure from the thread that wrote to the thread that sent, where
    // SchreibeNachricht raises it again.
    std::exception_ptr Fehler;
    // Set and read only under the Lock of the situation's TLageSchreiber. It means the attempt is
    // over, whether it succeeded or left a Fehler.
    bool Fertig = false;
};

// Inserts the message with its recipients; inside the numbering transaction of the situation, which
// numbers it afterwards.
void InsertNachricht(TDBConnection& conn, int lage, TNeueNachricht& m) {
    TQuery ins(conn,
               "INSERT INTO LF_NACHRICHTEN (ADD_USER, ADD_FUNKTION, LAGE, ALLGEMEIN, CHECKSUM, BETREFF, "
               "VORRANG, VON, AN, ART, INHALT, BEZUG, ERSTBEZUG, AUFTRAG) VALUES (:ADD_USER, :ADD_FUNKTION, "
               ":LAGE, 0, SHA2(CONCAT(CURRENT_TIMESTAMP, :CHECKSUM), 256), :BETREFF, :VORRANG, :VON, :AN, "
               ":ART, :INHALT, :BEZUG, :ERSTBEZUG, :AUFTRAG) RETURNING ID");
    ins.ParamByName("ADD_USER").SetString(m.Benutzer);
    ins.ParamByName("ADD_FUNKTION").SetString(m.Sender);
    ins.ParamByName("LAGE").SetInteger(lage);
    ins.ParamByName("CHECKSUM").SetString(m.Checksum);
    SetOrNull(ins.ParamByName("BETREFF"), m.Betreff);
    SetOrNull(ins.ParamByName("VORRANG"), m.Vorrang);
    SetOrNull(ins.ParamByName("VON"), m.Von);
    SetOrNull(ins.ParamByName("AN"), m.An);
    SetOrNull(ins.ParamByName("ART"), m.Art);
    SetOrNull(ins.ParamByName("INHALT"), m.Inhalt);
    if (m.Bezug)
        ins.ParamByName("BEZUG").SetInteger(*m.Bezug);
    else
        ins.ParamByName("BEZUG").Clear();
    if (m.Erstbezug)
        ins.ParamByName("ERSTBEZUG").SetInteger(*m.Erstbezug);
    else
        ins.ParamByName("ERSTBEZUG").Clear();
    ins.ParamByName("AUFTRAG").SetInteger(m.Auftrag ? 1 : 0);
    // Opened rather than executed, because RETURNING delivers the new id as a result row.
    ins.Open();
    m.Id = ins.Field(0).AsInteger();
    // A task sent as an answer also marks the first message of its chain as a task: with Erstbezug
    // 5, message 5 of this situation gets AUFTRAG = 1. The condition on LAGE is needed because
    // each situation counts its numbers for itself.
    if (m.Auftrag && m.Erstbezug) {
        TQuery u(conn, "UPDATE LF_NACHRICHTEN SET AUFTRAG = 1 WHERE LAGE = :LAGE AND NUMMER = :NUMMER");
        u.ParamByName("LAGE").SetInteger(lage);
        u.ParamByName("NUMMER").SetInteger(*m.Erstbezug);
        u.ExecSQL();
    }
    InsertEmpfaenger(conn, lage, m.Id, "E", m.Empfaenger);
    InsertEmpfaenger(conn, lage, m.Id, "I", m.Info);
}

// Writes the messages in one numbering transaction (one lock of the situation, one commit). When one of
// them fails before the commit, each is written in a transaction of its own, so that only it fails.
void SchreibeGemeinsam(TDBConnection& conn, int lage, const std::vector<TNeueNachricht*>& nachrichten) {
    // Tells a failure inside the body from one during the commit. Once the commit has begun, its
    // outcome may be unknown, and writing the messages again could store them twice.
    bool commit = false;
    try {
        RunWriteTransaction<TNummernTransaction>(conn, [&] {
            // Reset because the body may run again for a further try. A value left over from the
            // try before would make a later insert failure look like a failed commit.
            commit = false;
            std::vector<int> ids;
            for (TNeueNachricht* m : nachrichten) {
                InsertNachricht(conn, lage, *m);
                ids.push_back(m->Id);
            }
            // Called after all inserts because numbering takes the lock on the situation's row,
            // which is meant to be held only for the short rest of the transaction.
            NummeriereNachrichten(conn, lage, ids);
            commit = true;
        });
        return;
    } catch (...) {
        // A single message would only repeat the same attempt, and after a begun commit a repeat
        // is ruled out. In both cases every message of the batch gets the failure.
        if (commit || nachrichten.size() == 1) {
            for (TNeueNachricht* m : nachrichten) m->Fehler = std::current_exception();
            return;
        }
    }
    // The joint transaction has been rolled back by now, so nothing of it is stored twice. If the
    // second of three messages is the bad one, the first and third are written here and only the
    // second keeps a Fehler.
    for (TNeueNachricht* m : nachrichten) {
        try {
            RunWriteTransaction<TNummernTransaction>(conn, [&] {
                InsertNachricht(conn, lage, *m);
                NummeriereNachrichten(conn, lage, {m->Id});
            });
        } catch (...) {
            m->Fehler = std::current_exception();
        }
    }
}

// The messages waiting to be written into one situation.
struct TLageSchreiber {
    std::mutex Lock;
    std::condition_variable Geschrieben;
    // Points to objects on the stacks of the waiting senders. They stay valid because a sender
    // does not leave SchreibeNachricht before its message is Fertig.
    std::deque<TNeueNachricht*> Wartend;
    // True while one sender writes a batch. It stands in for the Lock during that time, which is
    // released so that others can still queue up.
    bool Schreibt = false;
};

// The inner lock covers only the lookup, so situations do not hold each other up while writing.
// Entries are not removed, and the map holds them by pointer, so the returned reference stays
// valid for the rest of the process.
TLageSchreiber& SchreiberDerLage(int lage) {
    static std::mutex lock;
    static std::map<int, std::unique_ptr<TLageSchreiber>> schreiber;
    std::lock_guard<std::mutex> l(lock);
    std::unique_ptr<TLageSchreiber>& s = schreiber[lage];
    if (!s) s = std::make_unique<TLageSchreiber>();
    return *s;
}

// Bounds how much one transaction writes and how long its sender works for others. With 70
// messages waiting, 64 go into the first batch and 6 into the next.
constexpr size_t kHoechstensJeCommit = 64;

// Writes the message and returns its id. Messages sent to one situation at the same time are written
// together: the sender that finds no write of the situation running writes every message waiting (up to
// kHoechstensJeCommit) on its connection in one transaction, in the order they came; the others wait for
// it. Raises the message's own failure.
int SchreibeNachricht(TDBConnection& conn, int lage, TNeueNachricht& m) {
    TLageSchreiber& s = SchreiberDerLage(lage);
    std::unique_lock<std::mutex> l(s.Lock);
    s.Wartend.push_back(&m);
    // A loop, because a sender can wake up, or finish a batch itself, without its own message
    // having been in it when more than kHoechstensJeCommit were ahead. It then waits again or
    // writes the next batch.
    while (!m.Fertig) {
        if (s.Schreibt) {
            s.Geschrieben.wait(l);
            continue;
        }
        s.Schreibt = true;
        std::vector<TNeueNachricht*> nachrichten;
        while (!s.Wartend.empty() && nachrichten.size() < kHoechstensJeCommit) {
            nachrichten.push_back(s.Wartend.front());
            s.Wartend.pop_front();
        }
        // The database work runs without the lock. Messages that arrive meanwhile collect in
        // Wartend and form the next batch.
        l.unlock();
        try {
            // Expected failures are already stored in the messages by the call. The handler takes
            // what still escapes, because an exception leaving here would keep Schreibt true and
            // let the other senders wait forever.
            SchreibeGemeinsam(conn, lage, nachrichten);
        } catch (...) {
            for (TNeueNachricht* n : nachrichten)
                if (!n->Fehler) n->Fehler = std::current_exception();
        }
        l.lock();
        // Done under the lock, and the last access to these messages: once the lock is free, their
        // senders may return and the objects are gone.
        for (TNeueNachricht* n : nachrichten) n->Fertig = true;
        s.Schreibt = false;
        // Everyone is woken, since the waiting threads include both those whose message is done
        // and the one that has to write the next batch.
        s.Geschrieben.notify_all();
    }
    if (m.Fehler) std::rethrow_exception(m.Fehler);
    return m.Id;
}

} // namespace

std::string NachrichtenAnlagenOrdner(int lage, int nachricht) {
    std::string base = Trim(GetOption("LF_NR_PATH", ""));
    const std::string rest = "uploads/nachrichten/" + std::to_string(lage) + "/" + std::to_string(nachricht);
    if (IsShare(base)) {
        while (base.size() > 2 && (base.back() == '\\' || base.back() == '/')) base.pop_back();
        return base + "\\" + ReplaceAll(rest, "/", "\\");
    }
    if (base.empty()) return ProgramFolder() + rest;
    std::string local = SlashPath(base);
    if (local[0] != '/') local = ResolveAppPath(local);
    return IncludeTrailingSlash(local) + rest;
}

std::string LocalAnlagenPath(const std::string& path) {
    return IsShare(path) ? ResolveUNCPath(path) : path;
}

void CommandSendNachricht(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    auto conn = GetDBConnection();
    const int lage = SendeLage(*conn, session);
    const std::string benutzer = session->Context().Benutzer;
    std::string sender = session->Context().Funktion;
    std::string sendenAls = GetRequestParam("sendenAls", request);
    if (!sendenAls.empty()) {
        std::string match;
        if (SameCollatedText(sendenAls, sender)) match = sender;
        // The session's own function comes first, then the first additional function that fits.
        // `match` takes the session's spelling, so the message carries the function's name as the
        // session holds it and not as the request typed it.
        for (auto& z : SessionZusatzfunktionen(session))
            if (match.empty() && SameCollatedText(sendenAls, z)) match = z;
        if (match.empty())
            Refuse("Keine Berechtigung: Benutzer " + benutzer +
                   " hat keine Berechtigung für die Zusatzfunktion " + sendenAls + ".");
        sender = match;
    }
    std::vector<std::string> empfaenger = RequestList(request, "empfaenger[]");
    std::vector<std::string> info = RequestList(request, "info[]");
    const std::string betreff = GetRequestParam("betreff", request);
    const std::string vorrang = GetRequestParam("vorrang", request);
    const std::string von = GetRequestParam("von", request);
    const std::string an = GetRequestParam("an", request);
    const std::string art = GetRequestParam("art", request);
    const std::string inhalt = GetRequestParam("inhalt", request);
    const std::string bezugText = GetRequestParam("bezug", request);
    // Every text is checked before anything is written.
    CheckTextLaenge("betreff", betreff, 500);
    CheckTextLaenge("vorrang", vorrang, 50);
    CheckTextLaenge("von", von, 250);
    CheckTextLaenge("an", an, 1000);
    CheckTextLaenge("art", art, 50);
    // The division gives 4194303. That many characters at four bytes each, the most UTF-8 needs
    // for one, make 16777212 bytes and stay within 16777215.
    CheckTextLaenge("inhalt", inhalt, 16777215 / 4);
    CheckTextLaenge("sendenAls", sender, 250);
    for (auto* list : {&empfaenger, &info})
        for (auto& e : *list) CheckTextLaenge("empfaenger", e, 250);
    std::optional<int> bezug;
    if (!bezugText.empty()) {
        bezug = TryStrToInt(bezugText);
        if (!bezug) Refuse("Ungültiger Aufruf: Bezug ist keine Nummer: " + bezugText);
    }

    CheckEmpfaengerDerLage(*conn, lage, empfaenger, info);
    std::optional<int> erstbezug;
    if (bezug) {
        // The answered message counts as the start of the chain unless it has an ERSTBEZUG itself.
        // If 8 answers 5 and 9 answers 8, message 9 gets Bezug 8 and Erstbezug 5, so a chain of
        // any length points to its first message.
        erstbezug = *bezug;
        TQuery q(*conn, "SELECT ERSTBEZUG FROM LF_NACHRICHTEN WHERE LAGE = :LAGE AND NUMMER = :NUMMER");
        q.ParamByName("LAGE").SetInteger(lage);
        q.ParamByName("NUMMER").SetInteger(*bezug);
        q.Open();
        if (!q.Eof() && !q.Field(0).IsNull() && q.Field(0).AsString() != "")
            erstbezug = q.Field(0).AsInteger();
    }
    bool auftrag = false;
    {
        // The type is the part of the subject before the first colon: "Befehl: Brücke sperren" is
        // looked up as "Befehl". Without a colon, or with one at the very start, there is no type,
        // no query is made and the message is no task.
        size_t colon = betreff.find(':');
        std::string typ = colon == std::string::npos ? std::string() : betreff.substr(0, colon);
        if (!typ.empty()) {
            TQuery q(*conn, "SELECT AUFTRAG FROM ETB_TYPEN WHERE TYP = :TYP");
            q.ParamByName("TYP").SetString(typ);
            q.Open();
            auftrag = !q.Eof() && q.Field(0).AsString() == "1";
        }
    }

    TNeueNachricht m;
    m.Benutzer = benutzer;
    m.Sender = sender;
    m.Checksum = benutzer + std::string(ChecksumSiegelwort) + GetRequestParam("fieldINHALT", request);
    m.Betreff = betreff;
    m.Vorrang = vorrang;
    m.Von = von;
    m.An = an;
    m.Art = art;
    m.Inhalt = inhalt;
    m.Bezug = bezug;
    m.Erstbezug = erstbezug;
    m.Auftrag = auftrag;
    m.Empfaenger = std::move(empfaenger);
    m.Info = std::move(info);
    // Returns only after the message is committed, by this thread or another, so `m` may live on
    // this stack. The telegram below therefore announces a message that other connections can
    // already read.
    const int id = SchreibeNachricht(*conn, lage, m);
    sendtelegramm("UPDATE|LF|NEWMSG|" + std::to_string(lage));
    response.ContentText = std::to_string(id);
}

void CommandSetBearbeitungsstatus(TRequestInfo& request, TResponseInfo&, TSession* session) {
    int lage = AktiveLage(session);
    const std::string status = GetRequestParam("status", request);
    static const char* const kStatus[] = {"Ungelesen", "Gelesen", "In_Bearbeitung", "Erledigt"};
    bool known = false;
    // The status must be one of the fixed values before it goes further, since the branches below
    // choose the columns to write by it.
    for (const char* s : kStatus) known = known || status == s;
    if (!known) Refuse("Ungültiger Aufruf: Unbekannter Bearbeitungsstatus: " + status);
    auto nummer = TryStrToInt(GetRequestParam("nummer", request));
    if (!nummer) Refuse(kNichtGefunden);
    auto conn = GetDBConnection();
    int id;
    {
        // The request names the message by its number in the situation, while the recipient tables
        // refer to its id, so it is translated here.
        TQuery q(*conn, "SELECT ID FROM LF_NACHRICHTEN WHERE NUMMER = :NUMMER AND LAGE = :LAGE");
        q.ParamByName("NUMMER").SetInteger(*nummer);
        q.ParamByName("LAGE").SetInteger(lage);
        q.Open();
        if (q.Eof()) Refuse(kNichtGefunden);
        id = q.Field(0).AsInteger();
    }
    const std::string funktion = session->Context().Funktion;
    std::vector<std::string> own = SessionZusatzfunktionen(session);
    // Rows addressed to the session's additional functions change together with those of its own
    // function, so one person holding several functions reports the state once.
    own.push_back(funktion);
    const std::string benutzer = session->Context().Benutzer;
    RunWriteTransaction(*conn, [&] {
        // The rows are locked while they are read, so a second change of the same recipients waits
        // until this one has ended.
        TQuery rows(*conn, "SELECT ID, TYP FROM LF_NACHRICHTEN_EMPF WHERE NACHRICHT = :NACHRICHT AND "
                           "FIND_IN_SET(EMPFAENGER, :EMPFAENGER) > 0 FOR UPDATE");
        rows.ParamByName("NACHRICHT").SetInteger(id);
        rows.ParamByName("EMPFAENGER").SetString(JoinStrings(own, ","));
        rows.Open();
        if (rows.Eof()) Refuse(kNichtGefunden);
        for (; !rows.Eof(); rows.Next()) {
            bool info = rows.FieldByName("TYP").AsString() == "I";
            std::string sql = "UPDATE LF_NACHRICHTEN_EMPF SET STATUS = :STATUS";
            std::string neu = status;
            if (status == "Gelesen") {
                sql += ", GELESEN_TIME = NOW(), GELESEN_USER = :USER";
                if (info) {
                    neu = "Erledigt";
                    sql += ", ERLEDIGT_TIME = NOW(), ERLEDIGT_USER = :USER";
                }
            } else if (status == "In_Bearbeitung") {
                sql += ", INPROGRESS_TIME = NOW(), INPROGRESS_USER = :USER";
            } else if (status == "Erledigt") {
                sql += ", ERLEDIGT_TIME = NOW(), ERLEDIGT_USER = :USER";
            }
            TQuery u(*conn, sql + " WHERE ID = :ID");
            u.ParamByName("STATUS").SetString(neu);
            // "Ungelesen" adds no column with a user, so the statement then has no parameter USER
            // and setting it unconditionally would not fit.
            if (TParam* p = u.FindParam("USER")) p->SetString(benutzer);
            u.ParamByName("ID").SetInteger(rows.FieldByName("ID").AsInteger());
            u.ExecSQL();
        }
        // One history row per call, however many recipient rows changed. It records the session's
        // own function and the status as requested, so an information row stored as "Erledigt"
        // still appears here as "Gelesen".
        TQuery h(
            *conn,
            "INSERT INTO LF_NACHRICHTEN_VERLAUF_EMPF (LAGE, NACHRICHT, EMPFAENGER, STATUS) VALUES (:LAGE, "
            ":NACHRICHT, :EMPFAENGER, :STATUS)");
        h.ParamByName("LAGE").SetInteger(lage);
        h.ParamByName("NACHRICHT").SetInteger(id);
        h.ParamByName("EMPFAENGER").SetString(funktion);
        h.ParamByName("STATUS").SetString(status);
        h.ExecSQL();
    });
    sendtelegramm("UPDATE|LF|UPDATEMSG|" + std::to_string(lage) + "|" + std::to_string(id));
}

void CommandAddSichtung(TRequestInfo& request, TResponseInfo&, TSession* session) {
    int lage = AktiveLage(session);
    const std::string funktion = Trim(GetRequestParam("funktion", request));
    // No function chosen ends the action quietly: nothing is written, and no telegram is sent.
    if (funktion.empty()) return;
    int id = NachrichtId(GetRequestParam("id", request));
    const std::string typ = GetRequestParam("typ", request);
    if (typ != "E" && typ != "I") Refuse("Ungültiger Aufruf: Typ der Sichtung muss E oder I sein.");
    CheckTextLaenge("funktion", funktion, 250);
    auto conn = GetDBConnection();
    RunWriteTransaction(*conn, [&] {
        // Locks the message and not the recipient row, which may not exist yet. This keeps two
        // requests for the same function from both finding no row and both inserting one.
        LockNachricht(*conn, lage, id);
        TQuery q(
            *conn,
            "SELECT typ, id FROM lf_nachrichten_empf WHERE nachricht=:nachricht AND empfaenger=:empfaenger");
        q.ParamByName("nachricht").SetInteger(id);
        q.ParamByName("empfaenger").SetString(funktion);
        q.Open();
        if (q.Eof()) {
            TQuery ins(*conn,
                       "INSERT INTO lf_nachrichten_empf (empfaenger, typ, lage, nachricht, status) VALUES "
                       "(:empfaenger, :typ, :lage, :nachricht, :status)");
            ins.ParamByName("empfaenger").SetString(funktion);
            ins.ParamByName("typ").SetString(typ);
            ins.ParamByName("lage").SetInteger(lage);
            ins.ParamByName("nachricht").SetInteger(id);
            ins.ParamByName("status").SetString("Ungelesen");
            ins.ExecSQL();
        } else if (q.FieldByName("typ").AsString() == typ) {
            Refuse("Ungültiger Aufruf: Sichtung bereits vorhanden.");
        } else {
            // The function is already a recipient of the other type, so only the type changes. Its
            // status and times stay: a read "E" that becomes "I" is still read.
            TQuery u(*conn, "UPDATE lf_nachrichten_empf SET typ=:typ WHERE id=:id");
            u.ParamByName("typ").SetString(typ);
            u.ParamByName("id").SetInteger(q.FieldByName("id").AsInteger());
            u.ExecSQL();
        }
    });
    sendtelegramm("UPDATE|LF|UPDATEMSG|" + std::to_string(lage) + "|" + std::to_string(id));
}

void CommandAddTag(TRequestInfo& request, TResponseInfo&, TSession* session) {
    int lage = AktiveLage(session);
    int id = NachrichtId(GetRequestParam("nachricht", request));
    const std::string tag = GetRequestParam("tag", request);
    // Trimming serves only this test; a tag with other content is stored as it was sent.
    if (Trim(tag).empty()) return;
    CheckTextLaenge("tag", tag, 100);
    auto conn = GetDBConnection();
    RunWriteTransaction(*conn, [&] {
        LockNachricht(*conn, lage, id);
        TQuery q(*conn, "SELECT ID FROM LF_NACHRICHTEN_TAGS WHERE NACHRICHT = :NACHRICHT AND LAGE = :LAGE "
                        "AND TAG = :TAG");
        q.ParamByName("NACHRICHT").SetInteger(id);
        q.ParamByName("LAGE").SetInteger(lage);
        q.ParamByName("TAG").SetString(tag);
        q.Open();
        // A tag the message already has is left as it is and is no error, so repeating the request
        // does no harm. The row lock above keeps this test valid until the insert.
        if (q.Eof()) {
            TQuery ins(*conn,
                       "INSERT INTO LF_NACHRICHTEN_TAGS (LAGE, NACHRICHT, TAG, ADD_USER) VALUES (:LAGE, "
                       ":NACHRICHT, :TAG, :ADD_USER)");
            ins.ParamByName("LAGE").SetInteger(lage);
            ins.ParamByName("NACHRICHT").SetInteger(id);
            ins.ParamByName("TAG").SetString(tag);
            ins.ParamByName("ADD_USER").SetString(session->Context().Benutzer);
            ins.ExecSQL();
        }
    });
}

void CommandRemoveTag(TRequestInfo& request, TResponseInfo&, TSession* session) {
    int lage = AktiveLage(session);
    int id = NachrichtId(GetRequestParam("nachricht", request));
    auto conn = GetDBConnection();
    // A single statement, so no transaction or row lock is needed. The condition on LAGE confines
    // it to the session's situation, and a tag that is not there simply removes no row.
    TQuery d(*conn,
             "DELETE FROM LF_NACHRICHTEN_TAGS WHERE NACHRICHT = :NACHRICHT AND LAGE = :LAGE AND TAG = :TAG");
    d.ParamByName("NACHRICHT").SetInteger(id);
    d.ParamByName("LAGE").SetInteger(lage);
    d.ParamByName("TAG").SetString(GetRequestParam("tag", request));
    d.ExecSQL();
}

void CommandSaveNachrichtAnhang(TRequestInfo& request, TSession* session,
                                std::vector<std::string>& memStreams, std::vector<std::string>& fileNames) {
    // Both lists are read by the same index below, so different lengths would pair contents with
    // the wrong names or read past the end.
    if (memStreams.size() != fileNames.size())
        throw std::runtime_error(
            "Interner Fehler: AMemStreams und AFilenames müssen initialisiert sein und die gleiche Anzahl an "
            "Elementen haben");
    if (fileNames.empty()) return;
    int lage = AktiveLage(session);
    CheckLageFunktion(session, lage);
    // Every name is checked before a file is written.
    std::vector<std::string> names;
    for (size_t i = 0; i < fileNames.size(); ++i) {
        std::string name = SafeFileName(fileNames[i]);
        CheckUploadExtension(name, "anhang");
        // Leaves room for the number WriteNewFile may add: the longest, " (9999)", has 7
        // characters and brings 240 to 247.
        CheckTextLaenge("FILENAME", name, 240);
        if (memStreams[i].empty()) Refuse("Ungültiger Aufruf: Der Anhang \"" + name + "\" ist leer");
        names.push_back(name);
    }
    int id = NachrichtId(GetRequestParam("nachricht", request));
    auto conn = GetDBConnection();
    CheckNachrichtInLage(*conn, lage, id);
    const std::string folder = NachrichtenAnlagenOrdner(lage, id);
    // The 250 cover the separator and the longest name: 1 + 240 + 7 = 248. Checked before the
    // folder is created, so that a path too long for its column leaves nothing behind.
    if (Utf8Length(folder) + 250 > 1000) Refuse(TextZuLangMeldung("PFAD", 1000));
    const std::string local = PrepareFolder(folder);
    TQuery ins(*conn, "INSERT INTO LF_NACHRICHTEN_ANLAGEN (PFAD,FILENAME,LAGE,NACHRICHT) VALUES "
                      "(:PFAD,:FILENAME,:LAGE,:NACHRICHT)");
    TQuery upd(*conn, "UPDATE LF_NACHRICHTEN SET ANLAGE=1 WHERE ID = :ID");
    for (size_t i = 0; i < names.size(); ++i) {
        // The file is written before its row, so that no row names a file that could not be
        // written. `used` may differ from the uploaded name, for example "plan (2).pdf", and goes
        // into both PFAD and FILENAME.
        std::string used = WriteNewFile(local, names[i], memStreams[i]);
        std::string stored = JoinStored(folder, used);
        TryWriteLog("Nachrichten-Anhang gespeichert: " + stored, 6);
        ins.ParamByName("PFAD").SetString(stored);
        ins.ParamByName("FILENAME").SetString(used);
        ins.ParamByName("LAGE").SetInteger(lage);
        ins.ParamByName("NACHRICHT").SetInteger(id);
        ins.ExecSQL();
        upd.ParamByName("ID").SetInteger(id);
        upd.ExecSQL();
    }
}

void CommandImportExterneNachricht(TRequestInfo& request, TResponseInfo&, TSession* session) {
    CheckLageFunktion(session, SessionLageForCheck(session));
    int ext = ExterneId(request);
    int lage = AktiveLage(session);
    const std::string user = session->Context().Benutzer;
    const std::string funktion = session->Context().Funktion;
    auto conn = GetDBConnection();
    {
        TQuery q(*conn, "SELECT LAGE FROM LF_EXTERNE_NACHRICHTEN WHERE ID = :ID");
        q.ParamByName("ID").SetInteger(ext);
        q.Open();
        if (q.Eof()) Refuse("Ungültiger Aufruf: Externe Nachricht nicht gefunden.");
        // An early answer before any attachment is looked at. The insert in the transaction tests
        // LAGE again, because another user may take the message over in between.
        if (!q.Field(0).IsNull())
            Refuse("Ungültiger Aufruf: Die externe Nachricht wurde bereits in eine Lage übernommen.");
    }
    struct TAnlage {
        std::string Name, Local;
    };
    std::vector<TAnlage> anlagen;
    {
        TQuery a(*conn,
                 "SELECT FILENAME,PFAD FROM LF_EXTERNE_NACHRICHTEN_ANLAGEN WHERE EXTERNE_NACHRICHT_ID = "
                 ":NACHRICHT ORDER BY ID");
        a.ParamByName("NACHRICHT").SetInteger(ext);
        // All attachments are resolved and tested before the transaction starts, so a refusal here
        // has neither rows nor files to undo.
        for (a.Open(); !a.Eof(); a.Next()) {
            std::string pfad = a.FieldByName("PFAD").AsString();
            std::string name = SafeFileName(a.FieldByName("FILENAME").AsString());
            std::string local = LocalOfStored(pfad);
            // The stored path decides which file of the server is copied into the situation, so it
            // must lie in one of the attachment folders.
            if (!IsKnownAttachmentFile(local))
                Refuse(
                    "Ungültiger Aufruf: Anhang der externen Nachricht liegt nicht in einem Anhangsordner: " +
                    pfad);
            // A long name is cut instead of refused, since the user did not choose it. The 240
            // leave the same room for a number as in the upload.
            anlagen.push_back({Utf8Copy(name, 240), local});
        }
    }
    // Lives outside the transaction body, so that both a further try and the handler below know
    // the files the previous try left.
    std::vector<std::string> written;
    try {
        RunWriteTransaction(*conn, [&] {
            // A further try writes the attachments anew.
            for (auto& w : written) ::unlink(w.c_str());
            written.clear();
            // Copies the message only while its LAGE is still NULL. Otherwise the SELECT finds
            // nothing, RETURNING gives no row and the import is refused.
            TQuery ins(
                *conn,
                "INSERT INTO LF_NACHRICHTEN (BETREFF, INHALT, ART, VORRANG, VON, LAGE, ADD_USER, "
                "ADD_FUNKTION, ALLGEMEIN, CHECKSUM) SELECT BETREFF, INHALT, ART, VORRANG, "
                "ABSENDER_KLARTEXT, :LAGE, :user, :funktion, 0, SHA2(CONCAT(CURRENT_TIMESTAMP, :user), "
                "256) FROM LF_EXTERNE_NACHRICHTEN WHERE ID = :ID AND LAGE IS NULL RETURNING ID");
            ins.ParamByName("LAGE").SetInteger(lage);
            ins.ParamByName("user").SetString(user);
            ins.ParamByName("funktion").SetString(funktion);
            ins.ParamByName("ID").SetInteger(ext);
            ins.Open();
            if (ins.Eof())
                Refuse("Ungültiger Aufruf: Die externe Nachricht wurde bereits in eine Lage übernommen.");
            int id = ins.Field(0).AsInteger();
            // The recipients come from the defaults of the functions: DEFAULT_AN gives type E,
            // DEFAULT_CC type I. A function with both flags gets a row of each type.
            for (auto [sql, typ] :
                 {std::pair{"SELECT FUNKTION FROM lf_funktionen WHERE DEFAULT_AN=1", "E"},
                  std::pair{"SELECT FUNKTION FROM lf_funktionen WHERE DEFAULT_CC=1", "I"}}) {
                TQuery f(*conn, sql);
                std::vector<std::string> list;
                for (f.Open(); !f.Eof(); f.Next()) list.push_back(f.Field(0).AsString());
                InsertEmpfaenger(*conn, lage, id, typ, CleanList(list));
            }
            if (!anlagen.empty()) {
                const std::string folder = NachrichtenAnlagenOrdner(lage, id);
                const std::string local = PrepareFolder(folder);
                TQuery a(*conn, "INSERT INTO LF_NACHRICHTEN_ANLAGEN (PFAD,FILENAME,LAGE,NACHRICHT) VALUES "
                                "(:PFAD,:FILENAME,:LAGE,:NACHRICHT)");
                for (auto& an : anlagen) {
                    std::string bytes;
                    if (!ReadFileBytes(an.Local, bytes))
                        throw std::runtime_error("Datei konnte nicht kopiert werden: " + an.Local);
                    std::string used = WriteNewFile(local, an.Name, bytes);
                    // Noted right after the write, so that a failure in the insert that follows
                    // still finds the file. A write that fails itself leaves no file and needs no
                    // entry.
                    written.push_back(local + "/" + used);
                    a.ParamByName("PFAD").SetString(JoinStored(folder, used));
                    a.ParamByName("FILENAME").SetString(used);
                    a.ParamByName("LAGE").SetInteger(lage);
                    a.ParamByName("NACHRICHT").SetInteger(id);
                    a.ExecSQL();
                }
                TQuery u(*conn, "UPDATE LF_NACHRICHTEN SET ANLAGE=1 WHERE ID=:id");
                u.ParamByName("id").SetInteger(id);
                u.ExecSQL();
            }
            // Setting LAGE marks the message as taken over and ends further imports. ARCHIVIERT
            // stays 0, which sets it apart from a message that was closed without being used.
            TQuery c(*conn,
                     "UPDATE LF_EXTERNE_NACHRICHTEN SET LAGE = :LAGE, ARCHIVIERT = 0, CLOSE_TIMESTAMP = "
                     "CURRENT_TIMESTAMP, CLOSE_USER = :USER, CLOSE_FUNKTION = :FUNKTION WHERE ID = :ID");
            c.ParamByName("LAGE").SetInteger(lage);
            c.ParamByName("USER").SetString(user);
            c.ParamByName("FUNKTION").SetString(funktion);
            c.ParamByName("ID").SetInteger(ext);
            c.ExecSQL();
        });
    } catch (...) {
        // A rollback takes back the rows but not the files, so they are removed by hand before the
        // failure is passed on.
        for (auto& w : written) ::unlink(w.c_str());
        throw;
    }
    sendtelegramm("UPDATE|LF|NEWMSG|" + std::to_string(lage));
}

void CommandCloseExterneNachricht(TRequestInfo& request, TResponseInfo&, TSession* session) {
    int ext = ExterneId(request);
    CheckLageFunktion(session, SessionLageForCheck(session));
    auto conn = GetDBConnection();
    // Archiving needs no open situation and leaves LAGE as it is. ARCHIVIERT = 1 is the state
    // CommandReopenExterneNachricht looks for.
    TQuery q(*conn,
             "UPDATE LF_EXTERNE_NACHRICHTEN SET CLOSE_TIMESTAMP = CURRENT_TIMESTAMP, CLOSE_USER = :USER, "
             "CLOSE_FUNKTION = :FUNKTION, ARCHIVIERT = 1 WHERE ID = :ID");
    q.ParamByName("USER").SetString(session->Context().Benutzer);
    q.ParamByName("FUNKTION").SetString(session->Context().Funktion);
    q.ParamByName("ID").SetInteger(ext);
    q.ExecSQL();
}

void CommandReopenExterneNachricht(TRequestInfo& request, TResponseInfo&, TSession* session) {
    int ext = ExterneId(request);
    CheckLageFunktion(session, SessionLageForCheck(session));
    auto conn = GetDBConnection();
    // LAGE goes back to NULL because the import accepts only messages without a situation. The
    // condition on ARCHIVIERT keeps a message that was taken over, and not archived, out of reach.
    TQuery q(*conn,
             "UPDATE LF_EXTERNE_NACHRICHTEN SET LAGE = NULL, CLOSE_TIMESTAMP = NULL, CLOSE_USER = NULL, "
             "CLOSE_FUNKTION = NULL, ARCHIVIERT = 0 WHERE ID = :ID AND ARCHIVIERT = 1");
    q.ParamByName("ID").SetInteger(ext);
    q.ExecSQL();
    // A matching row changes from 1 to 0 and so counts as affected. Zero means that the id is
    // unknown or that someone else has reopened the message meanwhile.
    if (q.RowsAffected() == 0)
        Refuse("Die externe Nachricht ist nicht mehr archiviert und wurde nicht verändert.");
}

void RegisterNachrichten() {
    RegisterMenuePunkt({"Lage", "Nachrichten", "lage/nachrichten", ""});

    // The attachments of messages are linked where they lie: below the message folder (LF_NR_PATH, also
    // a share) and, for messages of sync systems, below command_files.
    static std::once_flag ordner;
    // Registering again must not add the same folder source a second time.
    std::call_once(ordner, [] {
        // Handed over as a function, so LF_NR_PATH is read when the folders are asked for and not
        // once at registration.
        AddFileTagFolderSource([] {
            std::string base = Trim(GetOption("LF_NR_PATH", ""));
            std::string nachrichten;
            if (IsShare(base)) {
                while (base.size() > 2 && (base.back() == '\\' || base.back() == '/')) base.pop_back();
                nachrichten = base + "\\uploads\\nachrichten";
            } else {
                nachrichten = NachrichtenAnlagenOrdner(0, 0);
                // The ids 0 and 0 are placeholders: the path ends in "uploads/nachrichten/0/0",
                // and removing the last two parts leaves the folder common to all messages.
                nachrichten = ExtractFileDir(ExtractFileDir(ExcludeTrailingSlash(nachrichten)));
            }
            return std::vector<std::string>{ProgramFolder() + "command_files", nachrichten};
        });
    });
    RegisterAction("vyxcommand/neuenachricht/senden", CommandSendNachricht);
    RegisterAction("vyxcommand/bearbeitungsstatus", CommandSetBearbeitungsstatus);
    RegisterAction("vyxcommand/addsichtung", CommandAddSichtung);
    RegisterAction("vyxcommand/addtag", CommandAddTag);
    RegisterAction("vyxcommand/removetag", CommandRemoveTag);
    // Upload actions also receive the file contents and names. The lambda adapts that signature to
    // the handler, which takes no response.
    RegisterUploadAction(
        "vyxcommand/savenachrichtanhang",
        [](TRequestInfo& request, TResponseInfo&, TSession* session, std::vector<std::string>& s,
           std::vector<std::string>& n) { CommandSaveNachrichtAnhang(request, session, s, n); });
    RegisterAction("vyxcommand/importexternenachricht", CommandImportExterneNachricht);
    RegisterAction("vyxcommand/closeexternenachricht", CommandCloseExterneNachricht);
    RegisterAction("vyxcommand/reopenexternenachricht", CommandReopenExterneNachricht);
}

} // namespace vyx
