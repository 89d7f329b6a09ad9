/*
 * Searches, replaces and removes list entries by a linear scan that ignores case.
 */
#include "core/request.h"

#include <algorithm>

#include "common/textutil.h"

namespace vyx {

const TNameValue* TNameValueList::Find(std::string_view name) const {
    for (auto& i : Items)
        if (SameText(i.Name, name)) return &i;
    return nullptr;
}

std::string TNameValueList::Value(std::string_view name) const {
    const TNameValue* i = Find(name);
    return i ? i->Value : std::string();
}

// The old entries go first and the new one is appended, so it moves to the end: setting A in the
// list A, B gives B, A.
void TNameValueList::Set(std::string name, std::string value) {
    Remove(name);
    Items.push_back({std::move(name), std::move(value)});
}

void TNameValueList::Remove(std::string_view name) {
    Items.erase(std::remove_if(Items.begin(), Items.end(),
                               [&](const TNameValue& i) { return SameText(i.Name, name); }),
                Items.end());
}

} // namespace vyx
