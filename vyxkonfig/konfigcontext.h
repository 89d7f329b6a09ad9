#pragma once
// What every page of the configuration program is given: the service control and the dialogs.

#include <string>

#include "common/gui/dialogs.h"
#include "vyxkonfig/services.h"

namespace vyx {

struct TKonfigContext {
    TServiceControl& Services;
    gui::TDialogs& Dialogs;
    // Start page of the product's help wiki.
    std::string HilfeURL = "https://wiki.vyxweb.de/";
};

// VYXServer.ini in the program folder of the incident server's service.
inline std::string VYXServerIniPath(const TServiceControl& Services) {
    return Services.ServiceGetBinaryFolder(kServiceVYXServer) + "VYXServer.ini";
}

} // namespace vyx
