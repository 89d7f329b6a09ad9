/*
 * Keeps date-times given by users within one of two ranges, one for recorded and one for planned
 * times. The setters let the field writer parse the parameter into the row being edited, then read
 * the field back and check what was understood. A value out of range throws TRefusal, so callers
 * set and check before they post the row. The comparison of beginning and end reads the same
 * fields and belongs after both setters.
 */
#include "module/eingabezeit.h"

#include "core/vyxerror.h"
#include "module/helfermodul.h"

namespace vyx {

namespace {

void CheckNachJahr2000(TDateTime value, std::string_view feld) {
    if (value < EncodeDateTime(2000, 1, 1))
        throw TRefusal("Ungültiger Aufruf: " + std::string(feld) + " liegt vor dem Jahr 2000");
}

// Ten years from now; 29 February becomes the 28th in a year that has none.
TDateTime InZehnJahren() {
    const TDateParts p = DecodeDateTime(Now());
    // The encode fails for a day that the target year lacks: from 29 February 2028 it finds no
    // such day in 2038.
    if (auto t = TryEncodeDateTime(p.Year + 10, p.Month, p.Day, p.Hour, p.Minute, p.Second)) return *t;
    return EncodeDateTime(p.Year + 10, p.Month, 28, p.Hour, p.Minute, p.Second);
}

// A cleared field has no value to check, and a column of another type, such as a pure date, is
// left out of the range check.
bool IsDatumZeitFeld(TField& f) {
    return !f.IsNull() && (f.DataType() == TFieldType::ftDateTime || f.DataType() == TFieldType::ftTimeStamp);
}

} // namespace

void CheckEingabeZeitpunkt(TDateTime value, std::string_view feld) {
    CheckNachJahr2000(value, feld);
    // TDateTime counts in days, so 1.0 is 24 hours.
    if (value > Now() + 1.0)
        throw TRefusal("Ungültiger Aufruf: " + std::string(feld) +
                       " liegt mehr als einen Tag in der Zukunft");
}

void CheckPlanZeitpunkt(TDateTime value, std::string_view feld) {
    CheckNachJahr2000(value, feld);
    if (value > InZehnJahren())
        throw TRefusal("Ungültiger Aufruf: " + std::string(feld) +
                       " liegt mehr als zehn Jahre in der Zukunft");
}

void SetEingabeZeitFromParam(const TRequestInfo& request, TQuery& q, std::string_view field) {
    // Without the parameter the field keeps its value, and that stored value is not checked again.
    if (!request.Params.Find(field)) return;
    helfermodul::SetDateFieldFromParam(request, q, field);
    TField& f = q.FieldByName(field);
    if (IsDatumZeitFeld(f)) CheckEingabeZeitpunkt(f.AsDateTime(), field);
}

void SetPlanZeitFromParam(const TRequestInfo& request, TQuery& q, std::string_view field) {
    if (!request.Params.Find(field)) return;
    helfermodul::SetDateFieldFromParam(request, q, field);
    TField& f = q.FieldByName(field);
    if (IsDatumZeitFeld(f)) CheckPlanZeitpunkt(f.AsDateTime(), field);
}

void CheckBeginnVorEnde(TQuery& q, std::string_view beginn, std::string_view ende,
                        const std::string& meldung) {
    TField& b = q.FieldByName(beginn);
    TField& e = q.FieldByName(ende);
    // Equal times pass, and so does a row in which one of the two is still open.
    if (!b.IsNull() && !e.IsNull() && e.AsDateTime() < b.AsDateTime()) throw TRefusal(meldung);
}

} // namespace vyx
