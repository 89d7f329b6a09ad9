#pragma once
// Plain-text protocols of an incident from the templates of `PROTOKOLLE`: every tag "<%...%>" is defined
// in `PROTOKOLL_TAGS` by a statement and a row template and expands to the statement's rows.

#include <string>

namespace vyx {

class TDBConnection;

class TVYXReportEngineSimple {
public:
    // Runs every statement on the caller's connection.
    explicit TVYXReportEngineSimple(TDBConnection& dbConnection);

    // The protocol `name` expanded for the incident; raises "Report "<name>" konnte nicht gefunden
    // werden." and "Einsatz "<nr>" konnte nicht gefunden werden.".
    std::string GenerateProtokoll(const std::string& name, int einsatzNummer);
    // The given text expanded for the incident; raises like GenerateProtokoll for an unknown incident.
    std::string ReplaceTagsStd(const std::string& report, int einsatzNummer);
    // GenerateProtokoll written to a file (folder created when needed), with a line break at the end.
    void SaveProtokoll(const std::string& name, const std::string& dateiname, int einsatzNummer);

private:
    void CheckEinsatz();
    std::string ExpandText(const std::string& text, int level);
    std::string ExpandTag(const std::string& tag, int level);

    TDBConnection& FDB;
    int iEinsatzNummer = 0;
};

} // namespace vyx
