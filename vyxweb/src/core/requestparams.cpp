/*
 * Looks up request parameters by name and copies them into database fields as CustomFields.ini
 * maps them. A section of that file, named by the endpoint or else by the request's document path,
 * pairs fields with parameters. CheckCustomFieldLaengen and ApplyCustomFields read the same
 * section, so lengths can be checked before anything is assigned.
 */
#include "core/requestparams.h"

#include <stdexcept>

#include "common/inifile.h"
#include "common/textutil.h"
#include "core/appfolder.h"
#include "core/logging.h"
#include "core/sqlcore.h"

namespace vyx {

// Values 1 and 2 for ids[] give 1 CR LF 2 CR LF, but a single value comes back bare, without the
// line end. A missing parameter and an empty one both give an empty text.
std::string GetRequestParam(std::string_view name, const TNameValueList& params) {
    bool list = EndsText("[]", name);
    std::vector<std::string> values;
    for (auto& p : params) {
        if (!SameText(p.Name, name)) continue;
        values.push_back(p.Value);
        if (!list) break;
    }
    if (values.empty()) return std::string();
    if (values.size() == 1) return values[0];
    std::string r;
    for (auto& v : values) r += v + "\r\n";
    return r;
}

// A parameter sent with an empty value counts as missing, and value is overwritten even when the
// result is false.
bool TryGetRequestParam(std::string_view name, const TNameValueList& params, std::string& value) {
    value = GetRequestParam(name, params);
    return !value.empty();
}

namespace {
// Without an endpoint the document path names the section, less one leading slash: /api/x reads
// [api/x].
std::string CustomFieldSection(const TRequestInfo& request, std::string_view endpoint) {
    std::string section(endpoint);
    if (section.empty()) {
        section = request.Document;
        if (!section.empty() && section[0] == '/') section.erase(0, 1);
    }
    return section;
}
} // namespace

void ApplyCustomFields(const TRequestInfo& request, TQuery& dataset, std::string_view endpoint) {
    TIniFile ini(ProgramFolder() + "CustomFields.ini");
    const std::string section = CustomFieldSection(request, endpoint);
    auto lines = ini.ReadSectionValues(section);
    // TryApplyCustomFields recognises this case by the start of the message, so both texts must
    // change together.
    if (lines.empty())
        throw std::runtime_error("Keine Zuordnungen für den Endpoint \"" + section + "\" gefunden.");
    for (auto& [field, param] : lines) {
        const TNameValue* p = request.Params.Find(param);
        // A parameter the request does not carry leaves its field as it is.
        if (!p) continue;
        SetFieldFromString(p->Value, dataset, field, false);
    }
}

// Unlike ApplyCustomFields, an endpoint without a mapping passes here without an exception.
void CheckCustomFieldLaengen(const TRequestInfo& request, TQuery& dataset, std::string_view endpoint) {
    TIniFile ini(ProgramFolder() + "CustomFields.ini");
    for (auto& [field, param] : ini.ReadSectionValues(CustomFieldSection(request, endpoint)))
        CheckParamLaenge(request, param, dataset, field);
}

bool TryApplyCustomFields(const TRequestInfo& request, TQuery& dataset, std::string_view endpoint) {
    try {
        ApplyCustomFields(request, dataset, endpoint);
        return true;
    } catch (const std::exception& e) {
        // no mapping for the endpoint is the usual case; anything else is a mapping that failed
        if (std::string_view(e.what()).rfind("Keine Zuordnungen für den Endpoint", 0) != 0)
            TryWriteLog(std::string("Zusatzfelder konnten nicht übernommen werden: ") + e.what(), 3);
        return false;
    } catch (...) {
        TryWriteLog("Zusatzfelder konnten nicht übernommen werden: unbekannter Fehler", 3);
        return false;
    }
}

} // namespace vyx
