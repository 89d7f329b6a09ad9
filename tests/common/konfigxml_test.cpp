#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/vyxdatenbank.h"
#include "common/xmlhelper.h"
#include "support/testutil.h"

using namespace vyx;
using vyx::test::ErrorOf;

namespace {
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>";

TVYXDatabaseConnectionInfo Sample() {
    TVYXDatabaseConnectionInfo k;
    k.Reset();
    k.ServerName = "db\"1\"&<x>";
    k.ServerPort = 3307;
    k.DatabaseName = "VYX&db";
    k.Username = "ä<user>";
    k.Password = "p&w<or>d\"'";
    k.SSLConnection = false;
    return k;
}
} // namespace

TEST(KonfigXML, ExactDocument) {
    TVYXDatabaseConnectionInfo k;
    k.Reset();
    k.Password = "a&b";
    EXPECT_EQ(k.ToKonfigXML(false),
              kDecl +
                  "<VYXdatenbank><Konfig><ServerName lokal=\"1\">127.0.0.1</ServerName><ServerPort>3306"
                  "</ServerPort><DatabaseName>VYXdb</DatabaseName><Username>root</Username><Password>a&amp;b"
                  "</Password><SSL>1</SSL></Konfig></VYXdatenbank>");
    EXPECT_EQ(k.ToKonfigXML(true), Base64Encode(k.ToKonfigXML(false)));
    k.ServerName = "db.example";
    EXPECT_NE(k.ToKonfigXML(false).find("<ServerName lokal=\"0\">db.example</ServerName>"),
              std::string::npos);
}

TEST(KonfigXML, RoundTrip) {
    for (bool base64 : {false, true}) {
        TVYXDatabaseConnectionInfo k = Sample();
        std::string text = k.ToKonfigXML(base64);
        TVYXDatabaseConnectionInfo back;
        back.DBVersionMin = "2026";
        back.SSLKey = "x";
        back.ParseKonfigXML(text);
        EXPECT_EQ(back, k) << text;
        k.SSLConnection = true;
        back.ParseKonfigXML(k.ToKonfigXML(base64));
        EXPECT_TRUE(back.SSLConnection);
    }
}

TEST(KonfigXML, ReadsDefaultsAndOrder) {
    struct {
        std::string konfig;
        int32_t port;
        bool ssl;
        std::string server;
    } cases[] = {
        {"<SSL>True</SSL><Extra>1</Extra><ServerPort>1234</ServerPort><ServerName>s</ServerName>", 1234, true,
         "s"},
        {"<ServerName lokal=\"1\">s</ServerName>", -1, false, "s"},
        {"<SSL>ja</SSL><ServerPort>abc</ServerPort>", -1, false, ""},
        {"<SSL>2</SSL><ServerPort>$10</ServerPort>", 16, true, ""},
        {"<SSL>FALSE</SSL><ServerPort></ServerPort><ServerName></ServerName>", -1, false, ""},
        {"<SSL>1</SSL><ServerName><Innen>x</Innen></ServerName>", -1, true, ""},
    };
    for (const auto& c : cases) {
        TVYXDatabaseConnectionInfo k;
        k.ParseKonfigXML(kDecl + "<VYXdatenbank><Konfig>" + c.konfig + "</Konfig></VYXdatenbank>");
        EXPECT_EQ(k.ServerPort, c.port) << c.konfig;
        EXPECT_EQ(k.SSLConnection, c.ssl) << c.konfig;
        EXPECT_EQ(k.ServerName, c.server) << c.konfig;
        EXPECT_EQ(k.Username, "");
    }
}

TEST(KonfigXML, BadTextLeavesTheRecord) {
    std::string secretDoc =
        "<VYXdatenbank><Konfig><Password>streng geheim</Password></Konfig></VYXdatenbank>";
    struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"kein xml", "XML-Datenfehler: kein xml"},
        {" " + kDecl + "<VYXdatenbank/>", "XML-Datenfehler:  " + kDecl.substr(0, 39)},
        {Base64Encode("<Konfig/>"), "XML-Datenfehler: <Konfig/>"},
        {Base64Encode(secretDoc), "XML-Datenfehler: <VYXdatenbank><Konfig>"},
        {secretDoc, "XML-Datenfehler: <VYXdatenbank><Konfig>"},
        {std::string(61, 'A'), "XML-Datenfehler: " + std::string(40, 'A')},
        {Base64Encode(std::string("\x01\x02\xff", 3)),
         "XML-Datenfehler: " + Base64Encode(std::string("\x01\x02\xff", 3))},
        {kDecl + "<Anders/>", "XML-Datenfehler: \"\\VYXdatenbank\\\" nicht gefunden"},
        {kDecl + "<VYXdatenbank><Konfi/></VYXdatenbank>",
         "XML-Datenfehler: \"VYXdatenbank\\Konfig\" nicht gefunden"},
    };
    for (const auto& c : cases) {
        TVYXDatabaseConnectionInfo k = Sample();
        EXPECT_EQ(ErrorOf([&] { k.ParseKonfigXML(c.text); }), c.message) << c.text;
        EXPECT_EQ(k, Sample());
    }
    // not well formed: the parser's error, without the text
    TVYXDatabaseConnectionInfo k = Sample();
    std::string msg = ErrorOf([&] {
        k.ParseKonfigXML(kDecl + "<VYXdatenbank><Konfig><Password>geheim</Passwort></Konfig></VYXdatenbank>");
    });
    EXPECT_EQ(msg.rfind("XML-Datenfehler: ", 0), 0u) << msg;
    EXPECT_EQ(msg.find("geheim"), std::string::npos) << msg;
    EXPECT_EQ(k, Sample());
}

TEST(XMLHelper, FindAndRead) {
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string("<a><b><c>7</c><c>8</c><t>true</t><s></s></b><leer/></a>"));
    pugi::xml_node a = doc.child("a");
    EXPECT_EQ(XMLFindNode(a, {}, false), a);
    EXPECT_EQ(XMLReadInteger(a, TXMLPath{"b", "c"}, 0), 7);
    EXPECT_EQ(XMLReadInteger(a, TXMLPath{"b", "x"}, 5), 5);
    EXPECT_TRUE(XMLReadBoolean(a, TXMLPath{"b", "t"}, false));
    EXPECT_EQ(XMLReadString(a, TXMLPath{"b", "s"}, "d"), "d");
    EXPECT_EQ(XMLReadString(a, "b", "d"), "d"); // an element with elements inside has no text
    EXPECT_FALSE(XMLFindNode(a, {"leer", "x"}, false));
    pugi::xml_node created = XMLFindNode(a, {"leer", "x", "y"}, true);
    ASSERT_TRUE(created);
    EXPECT_STREQ(created.name(), "y");
    EXPECT_EQ(XMLFindNode(a, {"leer", "x", "y"}, false), created);
    EXPECT_FALSE(XMLFindNode(pugi::xml_node(), {"x"}, false));
}
