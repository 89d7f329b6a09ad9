#pragma once
// The server of the exchange tests (the incident tests' environment with test tables, export files
// and endpoint rights), a fixture incident with every kind of row, and request helpers.

#include <string>
#include <vector>

#include "support/einsatzenv.h"
#include "support/httpclient.h"

namespace vyx::test {

TEinsatzEnv& Env();

// A fixture incident with fixed ids derived from its number: sections (one closed, one below another),
// journal, units with crew and radio, deployments, patient, measure, feedback, damage, resources.
// Units are named prefix + " HLF 1" and so on. Created once per number.
void CreateFixture(int enr, const std::string& prefix);

// POST /einsatzexport with the session.
THttpResult Export(const std::string& einsatznummer, const std::string& format, const std::string& cookie);
// POST /action/einsatzimport with the files (name, contents).
THttpResult Upload(const std::vector<std::pair<std::string, std::string>>& files, const std::string& cookie);

// True when the server's log holds the text.
bool LogHas(const std::string& text);
// The largest incident number.
int LastEinsatz();
// A file of the source tree's golden folder; with VYX_UPDATE_GOLDEN set, written from a non-empty `actual`
// first.
std::string Golden(const std::string& name, const std::string& actual);

} // namespace vyx::test
