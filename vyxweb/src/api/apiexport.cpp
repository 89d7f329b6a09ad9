/*
 * Turns database rows into JSON arrays, either as one string or as a stream that is read piece by
 * piece. KindExportQuery combines a row of the kind table with the caller's filter into a
 * TExportQuery; the deletion log and the situations build theirs directly. TJSONArrayStream::Open
 * completes that statement with conditions and order, binds the parameters and runs it, and
 * Produce then converts one row at a time as Read or ReadAll asks for it. Query, snapshot and
 * connection depend on each other and are released in that order. The map export stands apart and
 * returns joined text.
 */
#include "api/apiexport.h"

#include <cstring>
#include <map>
#include <stdexcept>

#include "common/dbschreiber.h"
#include "common/inifile.h"
#include "common/textutil.h"
#include "core/filemanagement.h"
#include "core/jsonhelper.h"

namespace vyx {

namespace {

constexpr const char* kOffen = " WHERE e.status<>'Geschlossen'";

// A kind: its columns (SQL order; "%STATUS%" stands for the incident status when the switch is on),
// the rest of the statement up to its WHERE clause, the tables of its aliases (for the custom fields),
// its paging column, the filters it takes and the column that "latest only" sorts by.
struct TKindDef {
    TApiKind Kind;
    const char* Columns;
    const char* From;
    const char* CustomSection; // section of vyxsync_Custom.ini, or nullptr
    const char* Tables;        // "alias=table,..." that the custom fields may name; the first is the default
    const char* Paging;        // paging and order column, or nullptr
    const char* Order;         // order without paging column, or nullptr
    const char* Rufname;       // column of the call-sign filter, or nullptr
    const char* Latest;        // sort column of "latest only"
    bool Release;              // takes the release filter
    bool ByEinsatz;            // takes the incident filter
    bool ById;                 // takes the id filter
};
// Every join of a kind reaches at most one row (a key of the joined table), and every kind selects a key
// of its own table: its rows are distinct without SELECT DISTINCT, which would first copy them all into
// a temporary table.

const TKindDef kKinds[] = {
    {TApiKind::Einsaetze,
     "e.EINSATZNUMMER, %STATUS%e.PRIORITAET, e.EROEFF, e.EROEFF_BENUTZER, e.EXTERNAL_ID, e.INTERNE_NUMMER, "
     "e.EINSATZART, e.STICHWORT, e.STICHWORT_KLARTEXT, e.SCHLAGWORT, e.MELDUNG, e.BEMERKUNG, e.ORT, "
     "e.ORTSTEIL, e.UNIQUE_ID, e.STRASSE, e.HAUSNUMMER, e.OBJEKTNAME, e.STATION, e.PLZ, e.KOORDX, e.KOORDY, "
     "e.UWPRIO, e.UWDAUER, e.UWTECHNIK, e.UWKOMMENTAR, e.MELDENDER, e.MELDEWEG_TELEFON, e.SONDERSIGNAL, "
     "e.ZORT, e.ZORTSTEIL, e.ZPLZ, e.ZSTRASSE, e.ZHAUSNUMMER, e.ZOBJEKTNAME, e.ZSTATION, e.LASTCHANGE, "
     "e.LASTCHANGE_USER, e.EXTERNAL_ID AS EXTERNAL_ID_1",
     " FROM einsaetze e WHERE e.status<>'Geschlossen'", "Einsaetze", "e=einsaetze", "e.Einsatznummer",
     nullptr, nullptr, "LASTCHANGE", true, true, false},
    {TApiKind::EinsatzAbschluss,
     "e.EINSATZNUMMER, e.STATUS, e.ENDE, e.ENDE_BENUTZER, e.UNIQUE_ID, e.LASTCHANGE",
     " FROM einsaetze e WHERE e.status='Geschlossen'", nullptr, "", "e.Einsatznummer", nullptr, nullptr,
     "LASTCHANGE", true, true, false},
    {TApiKind::Rueckmeldungen,
     "d.ID, d.UNIQUE_ID, d.MELDENDER, d.MELDEWEG, d.MELDUNG, d.ADD_TIME, d.ADD_USER, d.CHECKSUM, d.VYXCUSER, "
     "d.VYXCID, e.UNIQUE_ID AS EINSATZ_UNIQUE_ID",
     " FROM rueckmeldungen d INNER JOIN einsaetze e ON e.EINSATZNUMMER = d.EINSATZNUMMER WHERE "
     "e.status<>'Geschlossen' AND IFNULL(d.INTERN, 0) = 0",
     nullptr, "", "d.ID", nullptr, nullptr, "ID", true, true, false},
    {TApiKind::Einsatzverlauf,
     "d.ID, d.ADD_TIMESTAMP, d.ADD_USER, d.VERLAUFID, d.UNIQUE_ID, d.TYP, d.VON, d.AN, d.EINTRAG, d.AUFTRAG, "
     "d.ABSCHNITT, d.CHECKSUM, d.VYXCUSER, d.VYXCID, e.UNIQUE_ID AS EINSATZ_UNIQUE_ID",
     " FROM einsatzverlauf d INNER JOIN einsaetze e ON e.EINSATZNUMMER = d.EINSATZNUMMER WHERE "
     "e.status<>'Geschlossen' AND IFNULL(d.TYP, '') <> 'Foto' AND IFNULL(d.INTERN, 0) = 0",
     nullptr, "", "d.ID", nullptr, nullptr, "ID", true, true, false},
    {TApiKind::Einsatzabschnitte,
     "d.ID, d.UNIQUE_ID, d.BEZEICHNUNG, d.EAL, d.KANAL, d.RUFNAME, d.ZUSATZ, d.KOORDX, d.KOORDY, d.BEREICH, "
     "d.NUMMER, d.VYXCUSER, d.VYXCID, d.TAKTZEICHEN, d.LASTCHANGE_USER, d.EINSATZLEITUNG, d.LST_NAME, "
     "d.LST_KANAL, e.UNIQUE_ID AS EINSATZ_UNIQUE_ID, pea.UNIQUE_ID AS PARENT_UNIQUE_ID",
     " FROM einsatzabschnitte d INNER JOIN einsaetze e ON e.EINSATZNUMMER = d.EINSATZNUMMER LEFT JOIN "
     "einsatzabschnitte pea ON pea.ID = d.PARENT WHERE e.status<>'Geschlossen'",
     nullptr, "", "d.ID", nullptr, nullptr, "ID", true, true, true},
    {TApiKind::Massnahmen,
     "d.ID, d.ADD_TIME, d.ADD_USER, d.EINTRAG, d.TYP, d.STATUS, d.CHECKSUM, d.VYXCUSER, d.VYXCID, "
     "d.UNIQUE_ID, e.UNIQUE_ID AS EINSATZ_UNIQUE_ID",
     " FROM massnahmen d INNER JOIN einsaetze e ON e.EINSATZNUMMER = d.EINSATZNUMMER WHERE "
     "e.status<>'Geschlossen' AND IFNULL(d.INTERN, 0) = 0",
     nullptr, "", "d.ID", nullptr, nullptr, "ID", true, true, false},
    {TApiKind::Ressourcen,
     "d.ID, d.TYP, d.BEZEICHNUNG, d.ANZAHL, d.LASTCHANGE, d.UNIQUE_ID, e.UNIQUE_ID AS EINSATZ_UNIQUE_ID, "
     "eab.UNIQUE_ID AS ABSCHNITT_UNIQUE_ID",
     " FROM ressourcen_einsatz d INNER JOIN einsaetze e ON e.EINSATZNUMMER = d.EINSATZNUMMER LEFT JOIN "
     "einsatzabschnitte eab ON eab.ID = d.ABSCHNITT_ID WHERE e.status<>'Geschlossen'",
     nullptr, "", "d.ID", nullptr, nullptr, "ID", true, true, true},
    {TApiKind::Schaeden,
     "d.ID, d.BESCHREIBUNG, d.ANZAHL, d.FRAGLICH, d.TAKTZEICHEN, d.UNIQUE_ID, e.UNIQUE_ID AS "
     "EINSATZ_UNIQUE_ID, "
     "eab.UNIQUE_ID AS ABSCHNITT_UNIQUE_ID",
     " FROM ea_schaeden d INNER JOIN einsaetze e ON e.EINSATZNUMMER = d.EINSATZNUMMER LEFT JOIN "
     "einsatzabschnitte eab ON eab.ID = d.EA_ID WHERE e.status<>'Geschlossen'",
     nullptr, "", "d.ID", nullptr, nullptr, "ID", true, true, true},
    {TApiKind::Patienten,
     "d.ID, d.NAME, d.VORNAME, d.GESCHLECHT, d.GEBDATUM, d.EM, d.EM2, d.PATNUMMER, d.KOMMENTAR, d.ADDTIME, "
     "d.TRANSPORTANFORDERUNG, d.TRANSPORTART, d.VERLETZUNG, d.NOTARZT, d.ISOLIERT, d.RMI, d.PAT_ALTER, "
     "d.RMC, "
     "d.ZIELORT, d.UHS_PAT, d.UHS_NAME, d.UHS_EINGANG, d.UHS_AUSGANG, d.UHS_DIAGNOSE, d.UHS_VERBLEIB, "
     "d.UHS_PRIO, d.UHS_PATNUMMER, d.STRASSE, d.HAUSNUMMER, d.PLZ, d.ORT, d.BEH_PRIO, d.SICHTUNGSKATEGORIE, "
     "d.MASSNAHMEN, d.LASTCHANGE, d.TAGS, d.UNIQUE_ID, e.UNIQUE_ID AS EINSATZ_UNIQUE_ID, "
     "ea.UNIQUE_ID AS ABSCHNITT_UNIQUE_ID",
     " FROM patienten d INNER JOIN einsaetze e ON e.EINSATZNUMMER = d.EINSATZNUMMER LEFT JOIN "
     "einsatzabschnitte ea ON ea.ID = d.ABSCHNITT_ID WHERE e.status<>'Geschlossen'",
     "Patienten", "d=patienten,ea=einsatzabschnitte,e=einsaetze", "d.ID", nullptr, nullptr, "ID", true, true,
     true},
    {TApiKind::Helfer,
     "d.ID, d.NAME, d.VORNAME, DATE_FORMAT(d.GEBDATUM, '%Y-%m-%d') AS GEBDATUM, d.GESCHLECHT, "
     "d.ORGANISATION, "
     "d.AUSBILDUNG, d.QUALIFIKATION, d.TAKTQUALIFIKATION, d.SONSTQUALIFIKATION, d.FUNKTION, d.EM, d.BEGINN, "
     "d.ENDE, d.HELFER_ID, d.HELFERAUSWEIS_ID, d.SPRACHEN, d.ERREICHBARKEIT, d.BEMERKUNG, d.STRASSE, "
     "d.HAUSNUMMER, d.PLZ, d.ORT, d.LASTCHANGE, d.UNIQUE_ID, e.UNIQUE_ID AS EINSATZ_UNIQUE_ID",
     " FROM helfer d INNER JOIN einsaetze e ON e.EINSATZNUMMER = d.EINSATZNUMMER WHERE "
     "e.status<>'Geschlossen'",
     nullptr, "", "d.ID", nullptr, nullptr, "ID", true, true, true},
    {TApiKind::Fotos,
     "d.ID, d.UNIQUE_ID, d.FILENAME, TO_BASE64(d.JPG) AS JPG, d.KOORDX, d.KOORDY, d.ADD_TIMESTAMP, "
     "d.ADD_USER, e.UNIQUE_ID AS EINSATZ_UNIQUE_ID",
     " FROM einsatz_fotos d INNER JOIN einsaetze e ON e.EINSATZNUMMER = d.EINSATZNUMMER WHERE "
     "e.status<>'Geschlossen'",
     nullptr, "", "d.ID", nullptr, nullptr, "ID", true, true, true},
    {TApiKind::Ereignisse, "*", " FROM ereignisse d WHERE TIMEDIFF(d.ENDE, NOW()) > 0", nullptr, "", "d.ID",
     nullptr, nullptr, "ID", false, false, false},
    {TApiKind::EMDispo, "d.ID, d.RUFNAME, d.DISPONIERT AS LASTCHANGE, e.UNIQUE_ID AS EINSATZ_UNIQUE_ID",
     " FROM em_einsaetze d INNER JOIN einsatzmittel em ON d.Einsatznummer = em.EINSATZ AND d.RUFNAME = "
     "em.RUFNAME INNER JOIN einsaetze e ON e.EINSATZNUMMER = d.EINSATZNUMMER WHERE e.status<>'Geschlossen'",
     nullptr, "", "d.ID", nullptr, "d.Rufname", "LASTCHANGE", true, true, false},
    {TApiKind::EMEntz, "em.RUFNAME, em.ZEITSTEMPEL AS LASTCHANGE", " FROM einsatzmittel em WHERE 1=1",
     nullptr, "", nullptr, "em.RUFNAME", "em.Rufname", "LASTCHANGE", false, false, false},
    {TApiKind::EMBesatzung,
     "d.RUFNAME, d.ZEITSTEMPEL AS LASTCHANGE, d.PERSONAL, d.BESATZUNG_0, d.BESATZUNG_1, d.BESATZUNG_2, "
     "d.BESATZUNG_3, d.BESATZUNG_GES, d.BESATZUNG_PA, d.AUFTRAG",
     " FROM einsatzmittel d INNER JOIN einsaetze e ON d.EINSATZNUMMER = e.EINSATZNUMMER WHERE "
     "e.status<>'Geschlossen'",
     nullptr, "", nullptr, "d.RUFNAME", "d.Rufname", "LASTCHANGE", true, false, false},
    {TApiKind::EMAbschnitt,
     "d.RUFNAME, d.ABSCHNITTZEITSTEMPEL AS LASTCHANGE, ea.UNIQUE_ID AS ABSCHNITT_UNIQUE_ID",
     " FROM einsatzmittel d INNER JOIN einsaetze e ON d.EINSATZNUMMER = e.EINSATZNUMMER LEFT JOIN "
     "einsatzabschnitte ea ON ea.ID = d.ABSCHNITT WHERE e.status<>'Geschlossen'",
     nullptr, "", nullptr, "d.RUFNAME", "d.Rufname", "LASTCHANGE", true, false, false},
    // The later of the two stamps; a missing one does not hide the other.
    {TApiKind::EMBesEa,
     "d.RUFNAME, GREATEST(COALESCE(d.ZEITSTEMPEL, d.ABSCHNITTZEITSTEMPEL), COALESCE(d.ABSCHNITTZEITSTEMPEL, "
     "d.ZEITSTEMPEL)) AS LASTCHANGE, d.PERSONAL, d.BESATZUNG_0, d.BESATZUNG_1, d.BESATZUNG_2, d.BESATZUNG_3, "
     "d.BESATZUNG_GES, d.BESATZUNG_PA, d.AUFTRAG, ea.UNIQUE_ID AS ABSCHNITT_UNIQUE_ID",
     " FROM einsatzmittel d INNER JOIN einsaetze e ON d.EINSATZNUMMER = e.EINSATZNUMMER LEFT JOIN "
     "einsatzabschnitte ea ON ea.ID = d.ABSCHNITT WHERE e.status<>'Geschlossen'",
     nullptr, "", nullptr, "d.RUFNAME", "d.Rufname", "LASTCHANGE", true, true, false},
};

// The table of the kind's paging column: the first of its FROM clause.
std::string PagedTableOf(const TKindDef& k) {
    // Cuts the word after the first FROM out of the clause: in " FROM einsaetze e WHERE ..." the
    // name starts at 6 and ends before the blank at 15, giving einsaetze. Hence a kind with a
    // paging column must name that column's table first, before any join.
    std::string from = k.From;
    const size_t at = from.find(" FROM ");
    if (at == std::string::npos) return {};
    const size_t start = at + 6, end = from.find(' ', start);
    return from.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Inserts into the tables that clients page by id are watched.
[[maybe_unused]] const bool kTabellenBeobachtet = [] {
    // Runs during static initialisation, before main. A new kind with a paging column needs its
    // table in this list, since Open asks StartPagedSnapshot about that table.
    for (const char* t : {"rueckmeldungen", "einsatzverlauf", "einsatzabschnitte", "massnahmen",
                          "ressourcen_einsatz", "ea_schaeden", "patienten", "helfer", "einsatz_fotos",
                          "ereignisse", "em_einsaetze", "api_telegramm_logger"})
        WatchPagedTable(t);
    // Incidents are paged by their number, so the column is named explicitly.
    WatchPagedTable("einsaetze", "EINSATZNUMMER");
    return true;
}();

// A kind without a row is a programming error and raises logic_error; it is never treated as an
// empty result.
const TKindDef& KindDef(TApiKind kind) {
    for (const TKindDef& k : kKinds)
        if (k.Kind == kind) return k;
    throw std::logic_error("unbekannte Datenart");
}

// Accepts letters, digits and the underscore, and refuses empty text. The cast is needed because
// isalnum is undefined for negative char values, which the bytes of UTF-8 umlauts can be.
bool IsIdentifierText(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
    return true;
}

// The custom fields of a kind as SQL: every item a column of one of the kind's tables, named with or
// without its alias; nothing else of the file reaches the statement.
std::string CustomFields(TDBConnection& conn, const TKindDef& k) {
    // The result is either empty or begins with a comma, so the caller can append it directly to
    // the column list. For patients, "EM2, e.ORT" becomes the columns d.EM2 and e.ORT. One bad
    // item raises an exception and ends the whole export, so a typing error does not just drop a
    // field unnoticed.
    if (!k.CustomSection) return {};
    const std::string file = FindAppPath("vyxsync_Custom.ini");
    if (file.empty()) return {};
    // The file is read for each export, so a change takes effect without a restart.
    const std::string value = Trim(TIniFile(file).ReadString(k.CustomSection, "Fields_Custom", ""));
    if (value.empty()) return {};
    std::vector<std::pair<std::string, std::string>> aliases; // alias, table
    for (const std::string& pair : SplitString(k.Tables, ',')) {
        size_t eq = pair.find('=');
        aliases.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
    }
    std::map<std::string, std::vector<std::string>> columns; // by table
    // Asks the database for a table's columns once per call of CustomFields and then answers from
    // the map. References into a std::map stay valid when further tables are added, so returning
    // one is allowed.
    auto columnsOf = [&](const std::string& table) -> const std::vector<std::string>& {
        auto it = columns.find(table);
        if (it != columns.end()) return it->second;
        std::vector<std::string>& list = columns[table];
        TQuery q(conn,
                 "SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
                 "TABLE_NAME = :t");
        q.ParamByName("t").SetString(table);
        q.Open();
        for (; !q.Eof(); q.Next()) list.push_back(q.Field(0).AsString());
        return list;
    };
    std::string sql;
    for (const std::string& raw : SplitString(value, ',')) {
        const std::string item = Trim(raw);
        auto bad = [&]() {
            return std::runtime_error("Ungültiges Zusatzfeld in vyxsync_Custom.ini [" +
                                      std::string(k.CustomSection) + "] Fields_Custom: \"" + item +
                                      "\" ist keine Spalte dieser Datenart");
        };
        // An item without a dot belongs to the first alias of the kind. With a dot the text is
        // split at the first one: "e.ORT" gives e and ORT, while "a.b.c" leaves "b.c" as column
        // and fails the identifier test.
        std::string alias = aliases.front().first, column = item;
        size_t dot = item.find('.');
        if (dot != std::string::npos) {
            alias = Trim(item.substr(0, dot));
            column = Trim(item.substr(dot + 1));
        }
        if (!IsIdentifierText(column)) throw bad();
        const std::string* table = nullptr;
        // Takes over the alias as the kind spells it, because that is how the FROM clause declares
        // it. The pointer stays valid since the list no longer changes.
        for (auto& [a, t] : aliases)
            if (SameText(a, alias)) {
                alias = a;
                table = &t;
            }
        if (!table) throw bad();
        const std::string* found = nullptr;
        for (const std::string& c : columnsOf(*table))
            if (SameText(c, column)) found = &c;
        if (!found) throw bad();
        // Alias and column both come from the program's table and the database's own list, not
        // from the text of the file.
        sql += "," + alias + "." + QuoteIdentifier(*found);
    }
    return sql;
}

// Each stored layer brings its own root element, so the joined text holds several. One pass per
// tag removes every occurrence and keeps what stands between them; a root tag with attributes does
// not match and stays.
std::string StripVyxmapRoot(std::string s) {
    for (std::string_view tag : {std::string_view("<vyxmap>"), std::string_view("</vyxmap>")}) {
        std::string out;
        out.reserve(s.size());
        for (size_t i = 0; i < s.size();) {
            if (s.size() - i >= tag.size() && SameText(std::string_view(s).substr(i, tag.size()), tag)) {
                i += tag.size();
                continue;
            }
            out += s[i++];
        }
        s = std::move(out);
    }
    return s;
}

} // namespace

// This form owns the connection and gives it back when the array is complete or the stream is
// destroyed. FConn is taken from FHandle after the move, so FHandle has to be declared before
// FConn in the class.
TJSONArrayStream::TJSONArrayStream(TDBConnectionHandle conn, const TExportQuery& query)
    : FHandle(std::move(conn)), FConn(FHandle.get()) {
    Open(query);
}

// This form only borrows: FHandle stays empty, and the caller's connection must outlive the
// stream.
TJSONArrayStream::TJSONArrayStream(TDBConnection& conn, const TExportQuery& query) : FConn(&conn) {
    Open(query);
}

TJSONArrayStream::~TJSONArrayStream() {
    // The query ends before its connection goes back to the pool.
    FQuery.reset();
    // Comes after the query is gone and before the members, and with them the connection handle,
    // are destroyed.
    EndSnapshot();
}

// The destructor calls this, so no exception may escape; a failed commit loses nothing here,
// because the stream only reads. The flag is cleared first, which makes a second call do nothing.
void TJSONArrayStream::EndSnapshot() noexcept {
    if (!FSnapshot) return;
    FSnapshot = false;
    try {
        if (FConn->InTransaction()) FConn->Commit();
    } catch (...) {
    }
}

// Conditions are appended as " AND ...", so the incoming statement must already contain a WHERE
// clause; kinds without a condition of their own carry WHERE 1=1 for this. Each placeholder is
// added under the same test that later binds its value, and the two places have to be changed
// together. Errors in the SQL surface here, before any output exists.
void TJSONArrayStream::Open(const TExportQuery& query) {
    std::string sql = query.SQL;
    // "*" stands for every place. The filter refers to the alias e, so a statement without the
    // incident table has to leave Ort at "*".
    if (query.Ort != "*")
        sql += " AND EXISTS (SELECT ID from einsatz_freigabe ef WHERE ef.einsatznummer=e.EINSATZNUMMER AND "
               "ef.BENUTZERROLLE=:ort)";
    if (query.Einsatznummer != 0) sql += " AND e.einsatznummer = :enummer";
    // 0 means from the beginning. The comparison is strict: a client that passes the last value it
    // has read does not get that row again.
    if (query.LastID != 0) sql += " AND " + query.PagingColumn + " > :lastID";
    int64_t cutoff = kNoOpenWriter;
    // A row with a lower ID may be committed after one with a higher ID; a client that already
    // continued behind the higher one would miss it. The statement therefore stops below the
    // cutoff: with 120 it ends at 119, and the rows from 120 on come with a later request. The
    // snapshot has to start before the query is opened.
    if (!query.PagedTable.empty() && !query.LatestOnly && !query.PagingColumn.empty()) {
        cutoff = StartPagedSnapshot(*FConn, query.PagedTable);
        // Remembers that a transaction is open, so that EndSnapshot closes it once the last row is
        // read.
        FSnapshot = FConn->InTransaction();
        if (cutoff != kNoOpenWriter) sql += " AND " + query.PagingColumn + " < :cutoffID";
    }
    if (query.ID != 0) sql += " AND d.ID = :ID";
    // The first rule that fits sets the order. Latest only takes one row and ignores the paging
    // order; paging needs ascending order, as the client continues from the last value it got.
    if (query.LatestOnly)
        sql += " Order by " + query.LatestColumn + " DESC LIMIT 1";
    else if (!query.PagingColumn.empty())
        sql += " Order by " + query.PagingColumn;
    else if (!query.OrderColumn.empty())
        sql += " Order by " + query.OrderColumn;
    FQuery = std::make_unique<TQuery>(*FConn, sql);
    TQuery& q = *FQuery;
    if (query.Ort != "*") q.ParamByName("ort").SetString(query.Ort);
    if (query.Einsatznummer != 0) q.ParamByName("enummer").SetInteger(query.Einsatznummer);
    if (query.LastID != 0) q.ParamByName("lastID").SetInteger(query.LastID);
    if (cutoff != kNoOpenWriter) q.ParamByName("cutoffID").SetInteger(cutoff);
    if (query.ID != 0) q.ParamByName("ID").SetInteger(query.ID);
    for (auto& [name, value] : query.TextParams) q.ParamByName(name).SetString(value);
    // Rows are visited once and in order, so the query need not keep those already converted.
    q.SetUnidirectional(true);
    q.Open();
    // Taken before anything is read, so the answer to whether there are rows does not consume the
    // stream.
    FEmpty = q.Eof();
}

// Adds one piece to FPending per call: the opening bracket, then a row each time, then the closing
// bracket. It returns false only on calls after that. A result without rows gives "[" and "]",
// together a valid empty array.
bool TJSONArrayStream::Produce() {
    if (FDone) return false;
    if (!FStarted) {
        FStarted = true;
        FPending += '[';
        return true;
    }
    TQuery& q = *FQuery;
    if (q.Eof()) {
        FPending += ']';
        FDone = true;
        // Releases the database as soon as the last row is converted, even if the client is still
        // slowly fetching the rest of the text. The order is that of the destructor: query,
        // transaction, connection. FConn must not be used after this.
        FQuery.reset();
        EndSnapshot();
        FHandle = TDBConnectionHandle();
        return true;
    }
    // A row that converts to nothing is skipped together with its comma; FFirst therefore tells
    // whether a row was written, not whether one was read.
    std::string row = QueryRowToJSON(q);
    if (!row.empty()) {
        if (!FFirst) FPending += ',';
        FFirst = false;
        FPending += row;
    }
    q.Next();
    return true;
}

// Fills the buffer completely as long as there is data, so a shorter result means the end and, for
// a size above 0, a result of 0 means nothing is left. For an empty array and a size of 8, the
// first call returns 2 bytes and the next one 0.
size_t TJSONArrayStream::Read(char* buf, size_t size) {
    while (FPending.size() - FOffset < size && Produce()) {
    }
    size_t n = std::min(size, FPending.size() - FOffset);
    std::memcpy(buf, FPending.data() + FOffset, n);
    FOffset += n;
    // Text already handed out is dropped in bulk. Erasing on each call would move the remaining
    // text every time, and never erasing would let the buffer grow; the limit between the two is
    // 1048576 bytes.
    if (FOffset == FPending.size()) {
        FPending.clear();
        FOffset = 0;
    } else if (FOffset > 1 << 20) {
        FPending.erase(0, FOffset);
        FOffset = 0;
    }
    return n;
}

// Collects whatever has not been read yet, so after an earlier Read only the remainder is
// returned. The whole result is held in memory, unlike with Read.
std::string TJSONArrayStream::ReadAll() {
    while (Produce()) {
    }
    std::string r = FPending.substr(FOffset);
    FPending.clear();
    FOffset = 0;
    return r;
}

std::string ExportQuery2JSON(TDBConnection& conn, const TExportQuery& query) {
    return TJSONArrayStream(conn, query).ReadAll();
}

// Filters that a kind does not take are ignored without an error, as its row in the table decides
// which ones are copied. The statement is built from fixed text and checked column names; values
// from the filter travel only as parameters.
TExportQuery KindExportQuery(TDBConnection& conn, TApiKind kind, const TExportFilter& f) {
    const TKindDef& k = KindDef(kind);
    std::string columns = k.Columns;
    size_t status = columns.find("%STATUS%");
    // Replaces the 8 characters of the marker. The comma is part of the replacement, so the list
    // stays correct when the column is left out.
    if (status != std::string::npos) columns.replace(status, 8, f.SEinsatzStatus ? "e.STATUS, " : "");
    TExportQuery q;
    // Custom fields go between the columns and the FROM clause, which already includes the WHERE
    // that later conditions attach to.
    q.SQL = "SELECT " + columns + CustomFields(conn, k) + k.From;
    if (k.Release) q.Ort = f.Ort;
    if (k.Paging) {
        q.PagingColumn = k.Paging;
        q.PagedTable = PagedTableOf(k);
    }
    if (k.Order) q.OrderColumn = k.Order;
    q.LatestColumn = k.Latest;
    if (k.ById) q.ID = f.ID;
    if (k.Rufname && !f.Rufname.empty()) {
        q.SQL += std::string(" AND ") + k.Rufname + "=:rufname";
        q.TextParams.emplace_back("rufname", f.Rufname);
    }
    if (kind == TApiKind::EMDispo && !f.Rufname.empty()) {
        q.LatestOnly = true; // the unit's latest dispatch, whatever else was asked
    } else {
        // Not reached for the latest dispatch of a unit, where an incident number or a paging
        // position could hide the row wanted.
        if (k.ByEinsatz) q.Einsatznummer = f.Einsatznummer;
        if (k.Paging) q.LastID = f.LastID;
    }
    if (kind == TApiKind::EMAbschnitt) q.LatestOnly = true;
    // The release filter as a join on the release's key (incident, role): at most one row per incident,
    // so the rows stay those of the kind. "Latest only" keeps the filter of the statement text, whose
    // row among equal times the join could choose differently.
    if (q.Ort != "*" && !q.LatestOnly) {
        // A join has to stand before the WHERE clause, so its position is searched from the end.
        // Every kind that takes the release filter must begin its condition with e.status in
        // exactly this spelling, otherwise this raises an exception.
        const std::string where = " WHERE e.status";
        size_t at = q.SQL.rfind(where);
        if (at == std::string::npos) throw std::logic_error("Datenart ohne Einsatzbedingung");
        q.SQL.insert(at, " INNER JOIN einsatz_freigabe ef ON ef.EINSATZNUMMER = e.EINSATZNUMMER AND "
                         "ef.BENUTZERROLLE = :ort");
        // Bound as a text parameter, because Open binds :ort itself only while Ort is not "*".
        q.TextParams.emplace_back("ort", q.Ort);
        q.Ort = "*"; // the join is the release filter
        if (kind == TApiKind::Einsaetze) {
            // Each incident carries its release to the place and the release's place in the order
            // releases are committed. A client that pages by that order gets an incident released later,
            // or committed after one with a higher number, after what it has read: the order is a
            // counter that each release writes in its own transaction (core/dbchecks.cpp), so no release
            // commits below one already visible, on any server or node.
            const std::string from = " FROM einsaetze e";
            // Inserted directly before the FROM clause, behind the last column and any custom
            // fields. The search starts at the former WHERE position, which is still valid because
            // the join was inserted exactly there.
            q.SQL.insert(q.SQL.rfind(from, at), ", ef.ID AS FREIGABE_ID, ef.FOLGE AS FREIGABE_FOLGE");
            // A negative value means that the client does not page by this order. 0 is a valid
            // start: Open then adds no lower bound but already sorts by FOLGE, and with 40 it
            // delivers what lies above 40.
            if (f.LastFreigabeFolge >= 0) {
                q.PagingColumn = "ef.FOLGE";
                // Without a table Open takes no cutoff. One would be an incident number here and
                // could not be compared with FOLGE.
                q.PagedTable.clear();
                q.LastID = f.LastFreigabeFolge;
            }
        }
    }
    return q;
}

std::string ExportKind2JSON(TDBConnection& conn, TApiKind kind, const TExportFilter& filter) {
    return ExportQuery2JSON(conn, KindExportQuery(conn, kind, filter));
}

std::shared_ptr<TJSONArrayStream> OpenKindExport(TDBConnectionHandle conn, TApiKind kind,
                                                 const TExportFilter& filter) {
    // The query has to be built before the connection is moved away, since looking up custom
    // fields needs it.
    TExportQuery q = KindExportQuery(*conn, kind, filter);
    return std::make_shared<TJSONArrayStream>(std::move(conn), q);
}

// Returns an empty string both for an unknown UUID and for an incident not released to Ort. Should
// several incidents share the UUID, the lowest number wins, so repeated calls agree.
std::string GetEnrFromUUID(TDBConnection& conn, const std::string& UUID, const std::string& Ort) {
    std::string sql = "SELECT e.EINSATZNUMMER from einsaetze e";
    if (Ort != "*")
        sql += " INNER JOIN einsatz_freigabe ef ON ef.EINSATZNUMMER = e.EINSATZNUMMER AND ef.BENUTZERROLLE = "
               ":ort";
    TQuery q(conn, sql + " where e.UNIQUE_ID=:uuid ORDER BY e.EINSATZNUMMER LIMIT 1");
    q.ParamByName("uuid").SetString(UUID);
    if (Ort != "*") q.ParamByName("ort").SetString(Ort);
    q.Open();
    return q.Eof() ? std::string() : q.Field(0).AsString();
}

std::string GetFreigabeRolle(TDBConnection& conn, int64_t id) {
    TQuery q(conn, "SELECT BENUTZERROLLE from einsatz_freigabe where ID=:id");
    q.ParamByName("id").SetInteger(id);
    q.Open();
    // A missing row and a NULL role give the same empty string.
    return q.Eof() || q.Field(0).IsNull() ? std::string() : q.Field(0).AsString();
}

// The table name becomes part of the statement, as a placeholder cannot stand for it, so callers
// must pass a fixed name. The answer has the form of the other exports: an array with one object,
// or an empty one when the ID does not exist.
std::string UniqueIdOnly2JSON(TDBConnection& conn, const char* table, int64_t ID) {
    TQuery q(conn, std::string("SELECT UNIQUE_ID FROM ") + table + " WHERE ID=:id");
    q.ParamByName("id").SetInteger(ID);
    q.Open();
    if (q.Eof()) return "[]";
    return "[{" + JSONPairString("UNIQUE_ID", q.Field(0).AsString()) + "}]";
}

namespace {
// Each switch allows the entries whose ART ends in its word. With all switches off there is no
// query at all, since the brackets would be empty and the SQL invalid; the callers have to handle
// that case.
std::optional<TExportQuery> DelUpdatesQuery(bool SRess, bool SScha, bool SPat, bool SHelfer,
                                            const std::string& Ort, int64_t LastID) {
    std::vector<std::string> kinds;
    if (SRess) kinds.push_back("d.ART LIKE '%RESSOURCE'");
    if (SScha) kinds.push_back("d.ART LIKE '%SCHADEN'");
    if (SPat) kinds.push_back("d.ART LIKE '%PAT'");
    if (SHelfer) kinds.push_back("d.ART LIKE '%HELFER'");
    if (kinds.empty()) return std::nullopt;
    TExportQuery q;
    // The brackets keep the alternatives together. Without them AND would bind tighter than OR, so
    // the role would limit only the first alternative and the paging condition only the last.
    q.SQL = "SELECT d.ID, d.TELEGRAMM FROM api_telegramm_logger d WHERE d.BENUTZERROLLE=:rolle AND (" +
            JoinStrings(kinds, " OR ") + ")";
    // A plain comparison with the role: "*" is no wildcard here, unlike in the exports by kind.
    q.TextParams.emplace_back("rolle", Ort);
    q.LastID = LastID;
    q.PagingColumn = "d.ID";
    q.PagedTable = "api_telegramm_logger";
    return q;
}
} // namespace

std::string ExportDelUpdates2JSON(TDBConnection& conn, bool SRess, bool SScha, bool SPat, bool SHelfer,
                                  const std::string& Ort, int64_t LastID) {
    auto q = DelUpdatesQuery(SRess, SScha, SPat, SHelfer, Ort, LastID);
    return q ? ExportQuery2JSON(conn, *q) : "[]";
}

std::shared_ptr<TJSONArrayStream> OpenDelUpdates(TDBConnectionHandle conn, bool SRess, bool SScha, bool SPat,
                                                 bool SHelfer, const std::string& Ort, int64_t LastID) {
    auto q = DelUpdatesQuery(SRess, SScha, SPat, SHelfer, Ort, LastID);
    // Returns null when no kind is switched on, where the string version gives an empty array; the
    // caller has to test for it.
    if (!q) return nullptr;
    return std::make_shared<TJSONArrayStream>(std::move(conn), *q);
}

// Open adds the ID filter as d.ID, hence the alias d; an ID of 0 selects all. No paging column is
// set, so the list is read without a snapshot.
TExportQuery ApiLagenQuery(int64_t ID, bool NurAktive) {
    TExportQuery q;
    q.SQL = "SELECT ID, NAME, ADD_TIME, ADD_USER, AKTIV, ALLFUNKTIONS, ORT, DAUERLAGE, UNIQUE_ID, LASTCHANGE "
            "FROM "
            "lf_lagen d WHERE 1=1";
    if (NurAktive) q.SQL += " AND AKTIV = 1";
    q.ID = ID;
    q.OrderColumn = "d.ID";
    return q;
}

std::string ExportApiLagen2JSON(TDBConnection& conn, int64_t ID, bool NurAktive) {
    return ExportQuery2JSON(conn, ApiLagenQuery(ID, NurAktive));
}

// For API_Master the layers of the common map are joined, for another user the one layer kept
// under that user's name: Nord reads "Lagekarte_Nord (VYXsync)". Source matters only in the first
// case. Layers marked SYNC_INTERN are left out in both.
std::string ExportLagekarte(TDBConnection& conn, const std::string& Source, const std::string& LageUser) {
    TQuery q(conn);
    if (LageUser != "API_Master") {
        q.SetSQL(
            "SELECT daten FROM map_lagekarte ml INNER JOIN map_userlayer mu ON mu.LAYERID= ml.LAYERID WHERE "
            "mu.LAYERNAME=:name AND mu.SYNC_INTERN=0 ORDER BY ml.ID");
        q.ParamByName("name").SetString("Lagekarte_" + LageUser + " (VYXsync)");
    } else {
        // Layers with LAGEKARTE 2 are left out when their SYNC_SOURCE is the given Source, so a
        // partner is not sent its own layers back. Data of 75000 bytes or more is skipped as well.
        q.SetSQL("SELECT ml.daten FROM map_lagekarte ml INNER JOIN map_userlayer mu ON mu.LAYERID= "
                 "ml.LAYERID WHERE "
                 "(mu.LAGEKARTE=1 OR (mu.SYNC_SOURCE <> :source AND mu.LAGEKARTE=2)) AND mu.ENABLED=1 AND "
                 "OCTET_LENGTH(ml.daten)<75000 AND mu.SYNC_INTERN=0 ORDER BY ml.ID");
        q.ParamByName("source").SetString(Source);
    }
    q.Open();
    // No matching layer gives this marker, not an empty string.
    if (q.Eof()) return "<>";
    std::string text;
    for (; !q.Eof(); q.Next()) text += q.Field(0).AsString() + "\r\n";
    return StripVyxmapRoot(std::move(text));
}

} // namespace vyx
