/*
 * Gives the operational modules their common request and answer helpers and, in RegisterModule,
 * calls each module's registration function in turn. The integer helpers build on one another: the
 * raising variant turns the missing value of the optional one into a TRefusal carrying the
 * caller's message.
 */
#include "module/module.h"

#include <stdexcept>

#include "common/textutil.h"
#include "core/requestparams.h"
#include "core/vyxerror.h"
#include "module/manv.h"
#include "module/modulintern.h"
#include "module/stationen.h"
#include "module/wiki.h"

namespace vyx {

std::string ModulParam(const TRequestInfo& request, std::string_view name) {
    return GetRequestParam(name, request);
}

std::optional<int> ModulIntParam(const TRequestInfo& request, std::string_view name) {
    return TryStrToInt(ModulParam(request, name));
}

int ModulIntParamOrRaise(const TRequestInfo& request, std::string_view name, const std::string& message) {
    auto v = ModulIntParam(request, name);
    if (!v) throw TRefusal(message);
    return *v;
}

// Counts lead bytes only and skips continuation bytes (10xxxxxx). "aü" is 61 C3 BC and gives 2; a
// four-byte character starts at F0 or above and adds 2, its surrogate pair.
size_t Utf16Length(std::string_view text) {
    size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) n += c >= 0xF0 ? 2 : 1;
    return n;
}

void AnswerJSON(TResponseInfo& response, std::string body) {
    response.ResponseNo = 200;
    response.ContentType = "application/json";
    response.CharSet = "utf-8";
    response.ContentText = std::move(body);
}

void RegisterModule(Tvyxwebservice& service) {
    (void)service;
    RegisterAbschnittsverwaltung();
    RegisterLagebild();
    RegisterErinnerungen();
    RegisterChecklisten();
    RegisterUserSettings();
    RegisterKurzlage();
    RegisterStationen();
    RegisterMANV();
    RegisterWiki();
}

} // namespace vyx
