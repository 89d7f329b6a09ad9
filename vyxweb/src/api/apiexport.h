#pragma once
// The outgoing data of the API v1: one table row per kind (column list, tables, filters), the common
// runner that completes a kind's SQL with the release, incident, id and paging filters, and the rows
// as a JSON array, produced row by row as it is sent.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/db.h"
#include "core/request.h"

namespace vyx {

enum class TApiKind {
    Einsaetze,
    EinsatzAbschluss,
    Rueckmeldungen,
    Einsatzverlauf,
    Einsatzabschnitte,
    Massnahmen,
    Ressourcen,
    Schaeden,
    Patienten,
    Helfer,
    Fotos,
    Ereignisse,
    EMDispo,
    EMEntz,
    EMBesatzung,
    EMAbschnitt,
    EMBesEa,
};

// What a read route hands to the export of its kind; 0 and "" are "not given". Ort "*" means no
// release filter.
struct TExportFilter {
    int64_t Einsatznummer = 0;
    int64_t LastID = 0;
    int64_t ID = 0;
    std::string Rufname;
    std::string Ort = "*";
    bool SEinsatzStatus = false;
    // Incidents of a caller with a place: page by the commit order of their releases to the place
    // (FREIGABE_FOLGE) from this value on instead of by incident number; -1: not given.
    int64_t LastFreigabeFolge = -1;
};

// The completed statement of the common runner.
struct TExportQuery {
    std::string SQL;
    std::string Ort = "*";     // not "*": the release filter with :ort
    int64_t Einsatznummer = 0; // " AND e.einsatznummer = :enummer"
    int64_t LastID = 0;        // " AND <paging column> > :lastID"
    std::string PagingColumn;  // "e.Einsatznummer" or "d.ID"; also the order of the rows
    int64_t ID = 0;            // " AND d.ID = :ID"
    bool LatestOnly = false;
    std::string LatestColumn = "ID"; // " Order by <column> DESC LIMIT 1"
    std::string OrderColumn;         // the order without paging (empty: the database's)
    // Further bound text parameters of the statement.
    std::vector<std::pair<std::string, std::string>> TextParams;
    // The table whose inserts the paging column counts: the statement reads in a snapshot and hands
    // out only values below the lowest one still being written (common/dbschreiber.h); empty: none.
    std::string PagedTable;
};

// A JSON array of the rows of an opened statement, written as it is read. The statement has run and
// its first row is read when the object exists; a failure of a later row raises from Read.
class TJSONArrayStream : public TResponseStream {
public:
    // Runs the statement on the connection, which the stream keeps until its end.
    TJSONArrayStream(TDBConnectionHandle conn, const TExportQuery& query);
    // On a connection of the caller, which must outlive the stream.
    TJSONArrayStream(TDBConnection& conn, const TExportQuery& query);
    ~TJSONArrayStream() override;
    size_t Read(char* buf, size_t size) override;
    // No row at all.
    bool Empty() const { return FEmpty; }
    // The whole array as text.
    std::string ReadAll();

private:
    void Open(const TExportQuery& query);
    bool Produce();
    TDBConnectionHandle FHandle;
    TDBConnection* FConn;
    std::unique_ptr<TQuery> FQuery;
    std::string FPending;
    size_t FOffset = 0;
    bool FStarted = false, FFirst = true, FDone = false, FEmpty = true;
    bool FSnapshot = false; // a snapshot transaction of its own is open on the connection
    void EndSnapshot() noexcept;
};

// The common runner as text: the filters in the order release, incident, paging, id, latest only.
std::string ExportQuery2JSON(TDBConnection& conn, const TExportQuery& query);

// The completed statement of a kind (the custom fields of vyxsync_Custom.ini checked against the
// schema first; raises when they are not columns of the kind's tables).
TExportQuery KindExportQuery(TDBConnection& conn, TApiKind kind, const TExportFilter& filter);
// The export of a kind as text, and opened for streaming on the route's connection.
std::string ExportKind2JSON(TDBConnection& conn, TApiKind kind, const TExportFilter& filter);
std::shared_ptr<TJSONArrayStream> OpenKindExport(TDBConnectionHandle conn, TApiKind kind,
                                                 const TExportFilter& filter);

// The incident number of the incident with that UNIQUE_ID (closed ones too), "" when there is none.
std::string GetEnrFromUUID(TDBConnection& conn, const std::string& UUID, const std::string& Ort);
// The role of a release row, "" when there is none.
std::string GetFreigabeRolle(TDBConnection& conn, int64_t id);
// [{"UNIQUE_ID": ...}] of the row, "[]" without one. Table names come from code only.
std::string UniqueIdOnly2JSON(TDBConnection& conn, const char* table, int64_t ID);
// The notices logged for the caller's role of the kinds switched on; "[]" when none is on.
std::string ExportDelUpdates2JSON(TDBConnection& conn, bool SRess, bool SScha, bool SPat, bool SHelfer,
                                  const std::string& Ort, int64_t LastID);
std::shared_ptr<TJSONArrayStream> OpenDelUpdates(TDBConnectionHandle conn, bool SRess, bool SScha, bool SPat,
                                                 bool SHelfer, const std::string& Ort, int64_t LastID);
// The situations (only the open ones with NurAktive; one with ID).
std::string ExportApiLagen2JSON(TDBConnection& conn, int64_t ID, bool NurAktive);
TExportQuery ApiLagenQuery(int64_t ID, bool NurAktive);
// The situation-map elements of the sync user's layer, or of all shared layers for "API_Master",
// without their vyxmap root; "<>" when there is none.
std::string ExportLagekarte(TDBConnection& conn, const std::string& Source, const std::string& LageUser);

} // namespace vyx
