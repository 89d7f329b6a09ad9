#pragma once
// What the files of the operational modules share among themselves (not for other subsystems), and the
// registration of each file's actions and routes.

#include <optional>
#include <string>
#include <string_view>

#include "core/request.h"

namespace vyx {

class TSession;

// A request parameter (by name, without regard to case).
std::string ModulParam(const TRequestInfo& request, std::string_view name);
// The parameter as integer, or none when it is no integer.
std::optional<int> ModulIntParam(const TRequestInfo& request, std::string_view name);
// The parameter as integer (blanks around it allowed); raises `message` when it is no integer.
int ModulIntParamOrRaise(const TRequestInfo& request, std::string_view name, const std::string& message);
// Number of UTF-16 code units of a UTF-8 text (a character above U+FFFF counts two).
size_t Utf16Length(std::string_view text);
// A JSON answer (content type "application/json").
void AnswerJSON(TResponseInfo& response, std::string body);

// The colour class of a short situation report: NORMAL, SUCCESS, WARNING or ERROR.
std::string NormalizeFarbtyp(std::string_view farbtyp);

void RegisterAbschnittsverwaltung();
void RegisterLagebild();
void RegisterErinnerungen();
void RegisterChecklisten();
void RegisterUserSettings();
void RegisterKurzlage();

} // namespace vyx
