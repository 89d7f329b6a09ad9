#pragma once
// The communication plan (version 1): a fixed landscape layout of the incident command with the
// dispatch centre and up to two side commands, the top-level sectors below it (five columns a page)
// and their sub-sectors, over as many A4 pages as the sectors need.

#include <string>
#include <vector>

#include "core/request.h"

namespace vyx {

// The sectors of one page: index into the incident's sections and the slot each starts at.
struct TKommPlanSlot {
    int Section = 0;
    int Slot = 0;
};
// The page filling for sections with the given child counts.
std::vector<std::vector<TKommPlanSlot>> KommPlanPages(const std::vector<int>& children);
// The next-fit rule at slot s: the section after `section` fits on the page from slot s.
bool KommPlanNextFits(int slot, const std::vector<int>& children, int section);
// The middle x of a section drawn at a slot.
int KommPlanSectionX(int slot, const std::vector<int>& children, int section);

// Builds the plan of the incident and writes the answer (PDF, or the text of a plan without sectors).
// Raises "Ungültige Einsatznummer" for a number that is no integer or names no incident.
void ErzeugeKommPlan(const std::string& einsatznummer, const std::string& organisation,
                     TResponseInfo& response);

} // namespace vyx
