/*
 * Switches a map user layer off with one update on the caller's connection and then announces the
 * change by telegram.
 */
#include "lagekarte/layers.h"

#include "common/db.h"
#include "common/textutil.h"
#include "core/telegram.h"

namespace vyx {

void LagekarteDisableLayer(TDBConnection* conn, const std::string& layerId, const std::string& user) {
    if (!conn || Trim(layerId).empty()) return;
    // The DEL_TIMESTAMP condition keeps the time and user of the first deletion when the same
    // layer is switched off again.
    TQuery q(*conn, "UPDATE map_userlayer SET ENABLED=0,DEL_TIMESTAMP=CURRENT_TIMESTAMP,DEL_USER=:user WHERE "
                    "LAYERID=:layerid AND DEL_TIMESTAMP IS NULL AND LAGEKARTE=1");
    q.ParamByName("user").SetString(Utf8Copy(user, 50));
    q.ParamByName("layerid").SetString(Trim(layerId));
    q.ExecSQL();
    sendtelegramm("MAP|UPDATE|LAYER|" + layerId);
}

} // namespace vyx
