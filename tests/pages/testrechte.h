#pragma once
// Template rights of a test: installed while the object lives, answering through the functions the test
// sets (unset: no file links, admin level 0, nothing to reload); the rights before come back after.

#include <functional>
#include <stdexcept>
#include <string>

#include "core/pages/templaterechte.h"

namespace vyx::test {

class TTestTemplateRechte final : public TTemplateRechte {
public:
    TTestTemplateRechte() : FVorher(TemplateRechte()) { SetTemplateRechte(this); }
    ~TTestTemplateRechte() override { SetTemplateRechte(FVorher); }
    TTestTemplateRechte(const TTestTemplateRechte&) = delete;
    TTestTemplateRechte& operator=(const TTestTemplateRechte&) = delete;

    std::function<std::string(const std::string& path)> Token;
    std::function<int(const TSession* session)> Admin;

    std::string FileToken(const std::string& path) const override {
        if (!Token) throw std::runtime_error("Dateilinks sind im Test nicht eingerichtet.");
        return Token(path);
    }
    int AdminRechte(const TSession* session) const override { return Admin ? Admin(session) : 0; }
    void ActionRightsWritten() const override {}

private:
    const TTemplateRechte* FVorher;
};

} // namespace vyx::test
