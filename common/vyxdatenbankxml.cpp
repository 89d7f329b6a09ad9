// The connection record as one XML document (plain or Base64) and back.
#include <algorithm>
#include <stdexcept>

#include "common/base64.h"
#include "common/textutil.h"
#include "common/vyxdatenbank.h"
#include "common/xmlhelper.h"

namespace vyx {

namespace {
// Must go on starting with "<?xml": ParseKonfigXML tells a plain document from a Base64 one by
// this prefix.
const char* const kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>";

// Only the value is escaped; name goes in as it is and must be a valid element name.
std::string Element(const char* name, const std::string& value) {
    return std::string("<") + name + ">" + HTMLEscape(value) + "</" + name + ">";
}

// The text of an error message: at most 40 characters, never a password element's content.
std::string ErrorExcerpt(std::string_view text) {
    std::string t = DecodeTextBytes(text);
    // Cuts at the tag, which drops the password and all that follows it, before the length limit
    // is applied.
    size_t pw = PosText("<Password", t);
    if (pw != std::string::npos) t.resize(pw);
    return Utf8Copy(t, 40);
}

[[noreturn]] void DataError(std::string_view text) {
    throw std::runtime_error("XML-Datenfehler: " + ErrorExcerpt(text));
}
} // namespace

std::string TVYXDatabaseConnectionInfo::ToKonfigXML(bool EncodeBase64) const {
    std::string xml = kDeclaration;
    xml += "<VYXdatenbank><Konfig>";
    // The attribute lokal is for other readers of the document; ParseKonfigXML does not evaluate
    // it.
    xml += std::string("<ServerName lokal=\"") + (IsLokal() ? "1" : "0") + "\">" + HTMLEscape(ServerName) +
           "</ServerName>";
    xml += Element("ServerPort", std::to_string(ServerPort));
    xml += Element("DatabaseName", DatabaseName);
    xml += Element("Username", Username);
    xml += Element("Password", Password);
    xml += Element("SSL", SSLConnection ? "1" : "0");
    xml += "</Konfig></VYXdatenbank>";
    return EncodeBase64 ? Base64Encode(xml) : xml;
}

// Fills a separate record and assigns it last, so an exception on the way leaves this object
// unchanged.
void TVYXDatabaseConnectionInfo::ParseKonfigXML(std::string_view XMLKonfig) {
    std::string text(XMLKonfig);
    // Anything without the prefix is tried as Base64, where a document from ToKonfigXML begins
    // with "PD94", the encoding of "<?x".
    if (!StartsStr("<?xml", text)) {
        // Bytes that are no text are not shown: the message keeps the text as given.
        auto decoded = Base64Decode(text);
        if (decoded && IsValidUtf8(*decoded) && std::none_of(decoded->begin(), decoded->end(), [](char c) {
                // Without the cast, bytes of umlauts would be negative where char is signed and
                // would count as control characters: 0xC3 would be -61.
                return (unsigned char)c < 0x20 && c != '\t' && c != '\r' && c != '\n';
            }))
            text = *decoded;
        // Second test of the prefix, now on the decoded text, or on the original if decoding gave
        // no usable text.
        if (!StartsStr("<?xml", text)) DataError(text);
    }
    pugi::xml_document doc;
    pugi::xml_parse_result parsed =
        doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
    // The offset counts in the decoded text, so for Base64 input it is no position in the string
    // passed in.
    if (!parsed)
        throw std::runtime_error(std::string("XML-Datenfehler: ") + parsed.description() + " (Position " +
                                 std::to_string(parsed.offset) + ")");
    // pugixml returns an empty node for a missing child, which tests as false.
    pugi::xml_node root = doc.child("VYXdatenbank");
    if (!root) throw std::runtime_error("XML-Datenfehler: \"\\VYXdatenbank\\\" nicht gefunden");
    pugi::xml_node konfig = XMLFindNode(root, {"Konfig"}, false);
    if (!konfig) throw std::runtime_error("XML-Datenfehler: \"VYXdatenbank\\Konfig\" nicht gefunden");

    // Reset gives a defined state to whatever is not read below.
    TVYXDatabaseConnectionInfo r;
    r.Reset();
    r.ServerName = XMLReadString(konfig, "ServerName", "");
    r.ServerPort = XMLReadInteger(konfig, "ServerPort", -1);
    r.DatabaseName = XMLReadString(konfig, "DatabaseName", "");
    r.Username = XMLReadString(konfig, "Username", "");
    r.Password = XMLReadString(konfig, "Password", "");
    r.SSLConnection = XMLReadBoolean(konfig, "SSL", false);
    *this = r;
}

} // namespace vyx
