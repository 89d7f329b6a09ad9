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

} // namespace vyx
