#pragma once
// INI files in the format of the original's profile functions: sections and keys without regard to
// case, values trimmed (surrounding quotes removed), the first of two equal keys wins, reading creates
// nothing. Each write goes to the file at once, under an exclusive flock on "<file>.lock", through a
// temporary file renamed over the original, keeping every other line.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyx {

class TIniFile {
public:
    explicit TIniFile(std::string fileName);

    const std::string& FileName() const { return FFileName; }

    bool SectionExists(std::string_view section) const;
    bool ValueExists(std::string_view section, std::string_view key) const;
    std::optional<std::string> ReadValue(std::string_view section, std::string_view key) const;
    std::string ReadString(std::string_view section, std::string_view key, std::string_view def) const;
    // Decimal, or hexadecimal with "0x" or "$"; anything else gives the default and a warning.
    int32_t ReadInteger(std::string_view section, std::string_view key, int32_t def) const;
    // Stored as integer: 0 false, any other integer true; no integer gives the default.
    bool ReadBool(std::string_view section, std::string_view key, bool def) const;
    std::vector<std::string> ReadSections() const;
    // Key names of a section, in file order (first occurrence of each).
    std::vector<std::string> ReadSection(std::string_view section) const;
    // "key=value" pairs of a section, in file order (first occurrence of each key).
    std::vector<std::pair<std::string, std::string>> ReadSectionValues(std::string_view section) const;

    void WriteString(std::string_view section, std::string_view key, std::string_view value);
    void WriteInteger(std::string_view section, std::string_view key, int32_t value);
    void WriteBool(std::string_view section, std::string_view key, bool value);
    void DeleteKey(std::string_view section, std::string_view key);
    void EraseSection(std::string_view section);

    // Receives "Warnung" texts (value that is no integer); set by the program that owns the log.
    static void SetWarningHandler(std::function<void(const std::string&)> handler);

private:
    struct TParsed;
    std::shared_ptr<const TParsed> Load() const;
    void Modify(const std::function<bool(std::vector<std::string>&)>& edit);
    void Warn(std::string_view section, std::string_view key, std::string_view value) const;

    std::string FFileName;
    mutable std::mutex FCacheLock;
    mutable std::shared_ptr<const TParsed> FCache;
    mutable int64_t FCacheMTime = -1, FCacheSize = -1, FCacheIno = -1;
};

} // namespace vyx
