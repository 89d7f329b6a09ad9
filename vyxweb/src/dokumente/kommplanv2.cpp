#include "dokumente/kommplanv2.h"

#include <cairo.h>

#include <stdexcept>

#include "auth/rechte.h"
#include "common/sysformat.h"
#include "common/textutil.h"
#include "core/appfolder.h"
#include "core/logging.h"
#include "core/pathcheck.h"
#include "core/requestparams.h"
#include "core/service.h"
#include "core/settings.h"
#include "core/sqlcore.h"
#include "core/vyxerror.h"
#include "dokumente/pdfcanvas.h"

// The plan's order and route; loading, layout and drawing are kommplanv2laden, kommplanv2layout and
// kommplanv2zeichnen.

namespace vyx {

TKommPlanV2::TKommPlanV2(TDBConnection* AConnection, bool ATZV2025) : FDB(AConnection), FTZV2025(ATZV2025) {}
TKommPlanV2::~TKommPlanV2() = default;

// --- order and route --------------------------------------------------------------------------------------

bool ParseKommPlanFormat(const std::string& text, TKommPlanFormat& format) {
    const std::string t = LowerCase(Trim(text));
    format = TKommPlanFormat::kpfA4;
    if (t == "a4") return true;
    if (t == "a3") {
        format = TKommPlanFormat::kpfA3;
        return true;
    }
    if (t == "a2") {
        format = TKommPlanFormat::kpfA2;
        return true;
    }
    return false;
}

TKommPlanFormat DefaultKommPlanFormat(int count) {
    return count >= 6 ? TKommPlanFormat::kpfA3 : TKommPlanFormat::kpfA4;
}

bool ParseBoolParam(const std::string& text, bool def) {
    const std::string t = LowerCase(Trim(text));
    if (t == "1" || t == "true" || t == "ja") return true;
    if (t == "0" || t == "false" || t == "nein") return false;
    return def;
}

int CountOpenSections(TDBConnection& connection, const std::string& einsatz) {
    if (Trim(einsatz).empty()) return 0;
    TQuery q(connection, "SELECT COUNT(*) AS ANZAHL FROM EINSATZABSCHNITTE WHERE EINSATZNUMMER = :E AND "
                         "CLOSE_TIME IS NULL AND (EINSATZLEITUNG IS NULL OR EINSATZLEITUNG <> '1')");
    q.ParamByName("E").SetString(Trim(einsatz));
    q.Open();
    return q.Eof() ? 0 : q.Field(0).AsInteger();
}

namespace {
void PagePoints(TKommPlanFormat format, double& wPt, double& hPt) {
    wPt = kA4HeightPt;
    hPt = kA4WidthPt;
    if (format == TKommPlanFormat::kpfA3) {
        wPt = kA3HeightPt;
        hPt = kA3WidthPt;
    } else if (format == TKommPlanFormat::kpfA2) {
        wPt = 1684;
        hPt = 1191;
    }
}
} // namespace

void KommPlanPageSize(TKommPlanFormat format, int& width, int& height) {
    double wPt, hPt;
    PagePoints(format, wPt, hPt);
    width = int(wPt * 4 / 3);
    height = int(hPt * 4 / 3);
}

int ErzeugeKommPlanV2PDF(const TKommPlanAuftrag& order, std::string& stream, std::string& message) {
    if (Trim(order.Einsatz).empty()) {
        message = "Kein Einsatz angegeben!";
        return 1;
    }
    TKommPlanV2 plan(order.Connection, order.TZV2025);
    plan.ZeigeEinsatzmittel = order.ZeigeEinsatzmittel;
    if (!plan.Laden(order.Einsatz, order.Zeile2)) {
        message = "Keine Abschnitte aktiv!";
        return 2;
    }
    int w = 0, h = 0;
    KommPlanPageSize(order.Format, w, h);
    if (w <= 0 || h <= 0) {
        w = 1122;
        h = 794;
    }
    double wPt, hPt;
    PagePoints(order.Format, wPt, hPt);
    std::string pdf;
    TPdfDocument doc(pdf, wPt, hPt);
    cairo_t* cr = doc.Cr();
    cairo_save(cr);
    cairo_scale(cr, 0.75, 0.75);
    plan.Zeichne(cr, w, h, order.Organisation);
    cairo_restore(cr);
    doc.ShowPage();
    doc.Finish();
    stream += pdf;
    return 0;
}

void HandleKommPlanV2(TRequestInfo& request, TResponseInfo& response) {
    const auto nr = TryStrToInt(GetRequestParam("einsatznummer", request));
    if (!nr) throw TRefusal("Ungültiger Aufruf: Einsatznummer nicht korrekt");
    auto conn = GetDBConnection();
    TKommPlanAuftrag order;
    order.Connection = conn.get();
    order.Einsatz = std::to_string(*nr);
    order.Organisation = OrganisationName();
    if (!ParseKommPlanFormat(GetRequestParam("format", request), order.Format))
        order.Format = DefaultKommPlanFormat(CountOpenSections(*conn, order.Einsatz));
    order.ZeigeEinsatzmittel = ParseBoolParam(GetRequestParam("einsatzmittel", request), true);
    order.TZV2025 = vyxwebservice && vyxwebservice->bTZV2025;
    std::string pdf, message;
    const int result = ErzeugeKommPlanV2PDF(order, pdf, message);
    if (result == 0) {
        response.ContentType = "application/pdf";
        response.ContentText = std::move(pdf);
        return;
    }
    response.ResponseNo = (result == 1 || result == 2) ? 404 : 500;
    response.ContentType = "text/plain";
    response.CharSet = "utf-8";
    response.ContentText = message;
}

} // namespace vyx
