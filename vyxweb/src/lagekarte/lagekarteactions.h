#pragma once
// The layer and element actions of the situation map, the history snapshot and the map route.

#include <string>

#include "core/request.h"

namespace vyx {

class TDBConnection;
class TSession;

void LagekarteSaveElement(TRequestInfo& request, TResponseInfo& response, TSession* session);
void LagekarteDeleteElement(TRequestInfo& request, TResponseInfo& response, TSession* session);
void LagekarteCreateLayer(TRequestInfo& request, TResponseInfo& response, TSession* session);
void LagekarteDeleteLayer(TRequestInfo& request, TResponseInfo& response, TSession* session);
void LagekarteCopySyncLayer(TRequestInfo& request, TResponseInfo& response, TSession* session);
void LagekarteSaveHistorie(TRequestInfo& request, TResponseInfo& response, TSession* session);

// Splits every row of the layer that holds several elements into one row per element.
void SplitLayerElements(TDBConnection& conn, int layerId);
// "141630dec26": day, hour, minute, English month, two-digit year.
std::string DateTimeGroup(double dateTime);

// Route /lagekarte.
void HandleLagekarte(TRequestInfo& request, TResponseInfo& response, TSession* session);
void LagekarteGetLayer(TRequestInfo& request, TResponseInfo& response, TSession* session);
// The saved snapshots, newest first: [{"id", "beschreibung", "benutzer", "zeit"}] (sub-path "historien").
void LagekarteListHistorie(TRequestInfo& request, TResponseInfo& response, TSession* session);
// One snapshot (parameter histid) as a FeatureCollection of its layers' elements, with its description,
// user and time; layers of incidents the session may not see are left out (sub-path "gethistorie").
void LagekarteGetHistorie(TRequestInfo& request, TResponseInfo& response, TSession* session);

} // namespace vyx
