#pragma once
// The table of symbol texts whose SVGs are kept as golden files (tests/lagekarte/golden/NAME.svg).

#include <string>
#include <vector>

namespace vyx::test {

struct TTZCase {
    std::string name;
    std::string text; // plain symbol text (UTF-8)
    bool v2025 = false;
};

const std::vector<TTZCase>& TZCases();

} // namespace vyx::test
