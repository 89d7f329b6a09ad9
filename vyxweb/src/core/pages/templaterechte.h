#pragma once
// What the page templates ask of the rights code, handed in by the composition when the templates
// register (the templates know no rights code of their own).

#include <string>

namespace vyx {

class TSession;

class TTemplateRechte {
public:
    virtual ~TTemplateRechte() = default;
    // The token of a file path for "/file/" links (the rights code keeps the list of linked files).
    virtual std::string FileToken(const std::string& path) const = 0;
    // The admin level of a session's user for "{ADMINRECHTE}".
    virtual int AdminRechte(const TSession* session) const = 0;
    // The preprocessing has written rechte/actions.dat (the rights code reads it again).
    virtual void ActionRightsWritten() const = 0;
};

// The rights asked from now on (null: none; a FILE link then raises, "{ADMINRECHTE}" is 0). The object
// outlives its use.
void SetTemplateRechte(const TTemplateRechte* rechte);
const TTemplateRechte* TemplateRechte();

} // namespace vyx
