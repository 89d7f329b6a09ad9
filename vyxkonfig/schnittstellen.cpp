/*
 * Reads and writes interface definitions over one database connection and prepares the start of an
 * interface program. Verbinden opens the connection and keeps the login, which KonfigArgumente
 * later passes on; the query methods work on the same connection and need it open. The two free
 * functions stand apart from it: one brings configuration text into its stored form for Aendern,
 * the other checks a program file and answers with a reason or nothing.
 */
#include "vyxkonfig/schnittstellen.h"

#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fileutil.h"
#include "common/firedachelper.h"
#include "common/textutil.h"
#include "common/vyxserverkonfig.h"

namespace vyx {

void TSchnittstellenDB::Verbinden(const std::string& ServerIni) {
    Verbinden(TVYXServerKonfig(ServerIni));
}

void TSchnittstellenDB::Verbinden(const TVYXServerKonfig& k) {
    // An open connection stays as it is, even when k names another database, so the login kept
    // below still matches the connection in use.
    if (FDb.Connected()) return;
    TVYXDatabaseConnectionInfo info = k.VYXDatenbank;
    // Set on the copy: TLS is used whatever the settings say, and the caller's object stays
    // unchanged.
    info.SSLConnection = true;
    FDb.AssignKonfig(info);
    FDb.OpenDatabase();
    // Kept only after OpenDatabase has returned, so a failed connection stores no login.
    FUser = info.Username;
    FPasswort = info.Password;
    FDatenbank = info.DatabaseName;
}

std::vector<TSchnittstelle> TSchnittstellenDB::Liste() {
    std::vector<TSchnittstelle> r;
    auto q = FDb.ExecuteNewDBQuery("SELECT * FROM SCHNITTSTELLE_DEF order by id");
    for (; !q->Eof(); q->Next()) {
        TSchnittstelle s;
        s.ID = FieldAsIntegerDef(*q, "ID", -1);
        s.Beschreibung = FieldAsStringDef(*q, "BESCHREIBUNG", "");
        s.Dateiname = FieldAsStringDef(*q, "DATEINAME", "");
        s.Starttyp = FieldAsStringDef(*q, "STARTTYP", "");
        s.Konfig = FieldAsStringDef(*q, "KONFIG", "");
        r.push_back(s);
    }
    return r;
}

TSchnittstelle TSchnittstellenDB::Laden(int ID) {
    auto q = FDb.PrepareNewDBQuery("SELECT * FROM SCHNITTSTELLE_DEF WHERE ID=:id");
    q->ParamByName("id") = ID;
    q->Open();
    TSchnittstelle s;
    // For an ID without a row the result is a default entry; its ID of -1 tells the caller that
    // nothing was found.
    if (q->Eof()) return s;
    s.ID = ID;
    s.Beschreibung = FieldAsStringDef(*q, "BESCHREIBUNG", "");
    s.Dateiname = FieldAsStringDef(*q, "DATEINAME", "");
    s.Starttyp = FieldAsStringDef(*q, "STARTTYP", "");
    s.Konfig = FieldAsStringDef(*q, "KONFIG", "");
    return s;
}

namespace {
// The limit itself still passes: with max 250 a text of 250 characters is accepted and one of 251
// raises.
void CheckLength(const std::string& text, size_t max, const char* field) {
    if (Utf8Length(text) > max)
        throw std::runtime_error(std::string("Ungültiger Aufruf: Text zu lang für ") + field +
                                 " (höchstens " + std::to_string(max) + " Zeichen)");
}
} // namespace

// Both lengths are checked before the statement is prepared, so a text that is too long writes
// nothing. A new definition gets no KONFIG here; that text comes later through Aendern. The result
// is the ID of the new row.
int TSchnittstellenDB::Einfuegen(const std::string& Beschreibung, const std::string& Dateiname, bool Aktiv) {
    CheckLength(Beschreibung, 250, "BESCHREIBUNG");
    CheckLength(Dateiname, 1000, "DATEINAME");
    auto q =
        FDb.PrepareNewDBQuery("INSERT INTO SCHNITTSTELLE_DEF (BESCHREIBUNG,DATEINAME,STARTTYP,TYP) VALUES "
                              "(:beschreibung,:dateiname,:starttyp,0)");
    q->ParamByName("beschreibung") = Beschreibung;
    q->ParamByName("dateiname") = Dateiname;
    q->ParamByName("starttyp") = Aktiv ? 1 : 0;
    q->ExecSQL();
    return int(q->LastInsertId());
}

void TSchnittstellenDB::Aendern(int ID, const std::string& Beschreibung, const std::string& Dateiname,
                                bool Aktiv, bool KonfigGeaendert, const std::string& Konfig) {
    CheckLength(Beschreibung, 250, "BESCHREIBUNG");
    CheckLength(Dateiname, 1000, "DATEINAME");
    // Without KonfigGeaendert the statement leaves KONFIG out, so the stored text stays and the
    // Konfig argument is ignored. The :konfig parameter exists only in the first statement, which
    // is why it is bound under the same condition below.
    auto q = FDb.PrepareNewDBQuery(
        KonfigGeaendert
            ? "UPDATE SCHNITTSTELLE_DEF SET "
              "BESCHREIBUNG=:beschreibung,DATEINAME=:dateiname,STARTTYP=:starttyp,KONFIG=:konfig WHERE "
              "ID=:id;"
            : "UPDATE SCHNITTSTELLE_DEF SET "
              "BESCHREIBUNG=:beschreibung,DATEINAME=:dateiname,STARTTYP=:starttyp "
              "WHERE ID=:id;");
    q->ParamByName("beschreibung") = Beschreibung;
    q->ParamByName("dateiname") = Dateiname;
    q->ParamByName("starttyp") = Aktiv ? 1 : 0;
    if (KonfigGeaendert) q->ParamByName("konfig") = KonfigMitZeilenenden(Konfig);
    q->ParamByName("id") = ID;
    q->ExecSQL();
}

void TSchnittstellenDB::Loeschen(int ID) {
    // Both deletes belong to one transaction, so a failure of the second does not leave a
    // definition that has lost its routes.
    RunWriteTransaction(*FDb.Connection(), [&] {
        auto routes = FDb.PrepareNewDBQuery("DELETE FROM SCHNITTSTELLE_ROUTE WHERE SCHNITTSTELLEID=:id");
        routes->ParamByName("id") = ID;
        routes->ExecSQL();
        auto def = FDb.PrepareNewDBQuery("DELETE FROM SCHNITTSTELLE_DEF WHERE ID=:id");
        def->ParamByName("id") = ID;
        def->ExecSQL();
    });
}

void TSchnittstellenDB::SetzeAktiv(int ID, bool Aktiv) {
    auto q = FDb.PrepareNewDBQuery("UPDATE SCHNITTSTELLE_DEF SET STARTTYP=:starttyp WHERE ID=:id");
    q->ParamByName("starttyp") = Aktiv ? 1 : 0;
    q->ParamByName("id") = ID;
    q->ExecSQL();
}

// Needs an earlier Verbinden, else user, password and database name are empty. The program itself
// is the first element, so the list is a complete command line; for ID 7 it ends in "-id", "7".
std::vector<std::string> TSchnittstellenDB::KonfigArgumente(const TSchnittstelle& S) const {
    return {S.Dateiname, "/konfig", "-user",    FUser, "-pass",
            FPasswort,   "-VYXdb",  FDatenbank, "-id", std::to_string(S.ID)};
}

std::string KonfigMitZeilenenden(const std::string& Text) {
    // CR LF must be replaced first, otherwise the second step would make two breaks of each.
    // "a\r\nb\rc" becomes "a\nb\nc" and leaves as "a\r\nb\r\nc\r\n".
    std::string t = ReplaceAll(ReplaceAll(Text, "\r\n", "\n"), "\r", "\n");
    if (t.empty()) return std::string();
    // Only one break is dropped, so a blank line at the end survives: "a\n\n" becomes "a\n" and
    // gives "a\r\n\r\n".
    if (t.back() == '\n') t.pop_back();
    std::string r;
    for (const std::string& line : SplitString(t, '\n')) r += line + "\r\n";
    return r;
}

std::string PruefeSchnittstellenProgramm(const std::string& Dateiname) {
    struct stat st;
    // stat follows symbolic links, so a link to a regular file passes, while a folder gets the
    // same message as a missing file.
    if (::stat(Dateiname.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return "Das Schnittstellenprogramm " + Dateiname + " wurde nicht gefunden.";
    // access asks for the real user of this process, so the answer depends on who runs the
    // configuration program.
    if (::access(Dateiname.c_str(), X_OK) != 0)
        return "Das Schnittstellenprogramm " + Dateiname + " ist nicht ausführbar.";
    if (st.st_mode & S_IWOTH)
        return "Das Schnittstellenprogramm " + Dateiname +
               " ist für alle Benutzer beschreibbar und wird nicht gestartet.";
    // In a folder that everyone may write to, the file could be swapped whatever its own mode is.
    // The sticky bit, as on a /tmp with mode 1777, keeps users from renaming or deleting the files
    // of others, so such a folder is accepted.
    struct stat dir;
    if (::stat(ExtractFileDir(Dateiname).c_str(), &dir) == 0 && (dir.st_mode & S_IWOTH) &&
        !(dir.st_mode & S_ISVTX))
        return "Das Verzeichnis von " + Dateiname +
               " ist für alle Benutzer beschreibbar; das Programm wird nicht gestartet.";
    return std::string();
}

} // namespace vyx
