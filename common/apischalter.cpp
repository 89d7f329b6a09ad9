/*
 * Finds a switch's default by a linear search of the table; the first match wins.
 */
#include "common/apischalter.h"

#include "common/textutil.h"

namespace vyx {

bool ApiSchalterDefault(std::string_view Section, std::string_view Key) {
    for (const TApiSchalterDef& s : kApiSchalter)
        if (SameText(s.Section, Section) && SameText(s.Key, Key)) return s.Default;
    return false;
}

} // namespace vyx
