#include "module/eingabezeit.h"

#include "core/vyxerror.h"
#include "module/helfermodul.h"

namespace vyx {

void CheckEingabeZeitpunkt(TDateTime value, std::string_view feld) {
    if (value < EncodeDateTime(2000, 1, 1))
        throw TRefusal("Ungültiger Aufruf: " + std::string(feld) + " liegt vor dem Jahr 2000");
    if (value > Now() + 1.0)
        throw TRefusal("Ungültiger Aufruf: " + std::string(feld) +
                       " liegt mehr als einen Tag in der Zukunft");
}

void SetEingabeZeitFromParam(const TRequestInfo& request, TQuery& q, std::string_view field) {
    if (!request.Params.Find(field)) return;
    helfermodul::SetDateFieldFromParam(request, q, field);
    TField& f = q.FieldByName(field);
    if (!f.IsNull() && (f.DataType() == TFieldType::ftDateTime || f.DataType() == TFieldType::ftTimeStamp))
        CheckEingabeZeitpunkt(f.AsDateTime(), field);
}

void CheckBeginnVorEnde(TQuery& q, std::string_view beginn, std::string_view ende,
                        const std::string& meldung) {
    TField& b = q.FieldByName(beginn);
    TField& e = q.FieldByName(ende);
    if (!b.IsNull() && !e.IsNull() && e.AsDateTime() < b.AsDateTime()) throw TRefusal(meldung);
}

} // namespace vyx
