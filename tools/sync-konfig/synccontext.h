#pragma once
// What every page of VYXsync_Konfig is given: the settings files with the connection, the dialogs, and the
// way to show another page.

#include <functional>

#include "common/gui/dialogs.h"
#include "tools/sync-konfig/synckonfig.h"

namespace vyx {

namespace gui {
class TPage;
}

struct TSyncContext {
    TSyncKonfig& Konfig;
    gui::TDialogs& Dialogs;
    // Set by the main window.
    std::function<void(gui::TPage*)> Zeigen;
};

} // namespace vyx
