#pragma once
// Helpers, severe-weather triage, station duty and drones: their registration and what their files share.

#include <initializer_list>
#include <string>
#include <string_view>

#include "common/db.h"
#include "core/request.h"

namespace vyx {

class Tvyxwebservice;

// The actions of helper registration, severe-weather triage, station duty and drone missions.
void RegisterHelferModule(Tvyxwebservice& service);

namespace helfermodul {

// SetFieldFromParam for a date or time field: a text the field writer cannot read is refused with
// "Ungültiger Aufruf: " and the writer's message.
void SetDateFieldFromParam(const TRequestInfo& request, TQuery& q, std::string_view field);
// The same for a given text (empty clears the field).
void SetDateFieldFromString(const std::string& text, TQuery& q, std::string_view field);
// CheckParamLaenge for each of the parameters against the columns of the same names.
void CheckParamLaengen(const TRequestInfo& request, std::string_view table,
                       std::initializer_list<std::string_view> params);
// The empty answer of the actions that answer nothing.
void LeereAntwort(TResponseInfo& response);
// A TEXT column holds 65,535 bytes: a longer parameter is refused like a text longer than its column
// (CheckTextBytes of common/textlaenge.h).
void CheckTextSpalten(const TRequestInfo& request, std::initializer_list<std::string_view> params);
inline constexpr size_t kTextSpalteBytes = 65535;

void RegisterHelfer();
void RegisterUnwetter();
void RegisterWachbetrieb();
void RegisterDrohnen();

} // namespace helfermodul
} // namespace vyx
