/*
 * Supplies the symbol texts that the tests turn into SVGs, as one list that is built on first use
 * and then shared. Single cases are written out by hand; families of values (mobility, unit size,
 * damage, icons) come from loops that put each value into a small frame text. A case carries the
 * rule set it is drawn with, so a text whose drawing changes under the 2025 rules appears twice,
 * under two names. The names double as file names, which is why they are spelled in ASCII while
 * the texts hold umlauts.
 */
#include "tzcases.h"

namespace vyx::test {

namespace {

// Leaving out the last argument selects the drawing without the 2025 rules, so those cases have to
// say true explicitly. The strings are taken by value and moved into the new entry, which lets
// callers pass literals as well as assembled strings.
void Add(std::vector<TTZCase>& r, std::string name, std::string text, bool v2025 = false) {
    r.push_back({std::move(name), std::move(text), v2025});
}

// A new case needs a name that no other case uses, because the name picks the golden file it is
// compared with. Renaming a case therefore means renaming its golden file too. Order carries no
// meaning for the drawing, since each text stands on its own.
std::vector<TTZCase> Build() {
    std::vector<TTZCase> r;
    // Frames
    Add(r, "einheit_leer", "<einheit/>");
    Add(r, "einheit_text", "<einheit text=\"Ab\"/>");
    Add(r, "einheit_grossgeschrieben", "<Einheit text=\"Ab\"/>");
    // This frame does not follow the width attribute: the drawing-area test expects 170 for an
    // einheit with width="150". The circle case below has the same attribute and does become 150
    // wide.
    Add(r, "einheit_breite", "<einheit width=\"150\" text=\"Ab\"/>");
    Add(r, "befehlsstelle", "<befehlsstelle text=\"TEL\"/>");
    // Under the 2025 rules the command post is handled as an einheit and loses its lower margin of
    // 20, so the height falls from 120 to 100. The pair of cases keeps both drawings covered.
    Add(r, "befehlsstelle_2025", "<befehlsstelle text=\"TEL\"/>", true);
    // Here the element is closed by an end tag of its own instead of "/>". The reader compares the
    // two names and raises an error if they differ, so both spellings must stay identical.
    Add(r, "befehlsstelle_gross_2025", "<BefehlsStelle text=\"TEL\"></BefehlsStelle>", true);
    Add(r, "kreis_breite", "<kreis width=\"150\" text=\"K\"/>");
    Add(r, "massnahme", "<massnahme text=\"M\" bgcolor=\"yellow\"/>");
    // The rule set moves the margins of this frame: 30 at the top without the 2025 rules, but 0 at
    // the top, 15 at the bottom and 15 sideways with them.
    Add(r, "massnahme_2025", "<massnahme text=\"M\" bgcolor=\"yellow\"/>", true);
    Add(r, "massnahme2", "<massnahme2 text=\"M\"/>");
    Add(r, "gefahr", "<gefahr text_gefahr=\"Gas\" text_gefahr_typ=\"A\"/>");
    // For this frame the 2025 rules add a top margin of 30 where there was none.
    Add(r, "gefahr_2025", "<gefahr text_gefahr=\"Gas\" text_gefahr_typ=\"A\"/>", true);
    Add(r, "ereignis", "<ereignis text=\"E\"/>");
    Add(r, "punkt", "<punkt text=\"P\" bgcolor=\"#ffcc00\"/>");
    // The element name itself contains an umlaut, so it only matches if the source file and the
    // reader agree on UTF-8. The case name uses "ae" instead.
    Add(r, "gebaeude", "<gebäude text=\"G\"/>");
    Add(r, "container", "<container text_container=\"AB-Rüst\"/>");
    Add(r, "fahrzeug", "<fahrzeug text_fzg=\"LF\" text_funktion_fzg=\"20\" text_rufname=\"1/44-1\"/>");
    Add(r, "hubschrauber", "<hubschrauber bgcolor=\"#ff8800\"/>");
    Add(r, "flugzeug", "<flugzeug/>");
    Add(r, "wasserfz", "<wasserfz text_wasserfz=\"MZB\"/>");
    Add(r, "person", "<person text_person=\"EL\"/>");
    Add(r, "persontransport", "<persontransport text_person=\"3\"/>");
    Add(r, "ellipse", "<ellipse text=\"Ell\"/>");
    // The element is deliberately left open, with neither "/>" nor an end tag, because the reader
    // accepts elements still open at the end of the text. Closing it would drop that path from the
    // table.
    Add(r, "stelledach_offen",
        "<stelledach iconbig=\"stelledach_oben\" text_person=\"LtS\" fgcolor=\"#000000\" bgcolor=\"#ffff00\" "
        "fontsize=\"80\">");
    Add(r, "stelle", "<stelle text_stelle=\"UHS\"/>");
    Add(r, "iconBrand", "<iconBrand fgcolor=\"red\"/>");
    Add(r, "iconKreis", "<iconKreis/>");
    Add(r, "iconRettung", "<iconRettung textcolor=\"#ff0000\"/>");
    Add(r, "iconRettung_huge", "<iconRettung text_huge=\"H\"/>");
    Add(r, "iconRettungKreis", "<iconRettungKreis/>");
    Add(r, "iconHaus", "<iconHaus/>");
    Add(r, "marker_ein_zeichen", "<marker bgcolor=\"red\" marker_text=\"7\"/>");
    Add(r, "markerfilled_zwei_zeichen", "<markerfilled bgcolor=\"blue\" marker_text=\"12\"/>");
    // One character, but two bytes in UTF-8. A length measured in bytes would put it with the
    // two-character marker above rather than with the one-character one.
    Add(r, "marker_umlaut", "<marker marker_text=\"Ä\"/>");
    Add(r, "point", "<point fgcolor=\"green\"/>");
    Add(r, "flag", "<flag bgcolor=\"red\"/>");
    Add(r, "pin", "<pin/>");
    Add(r, "luftfahrzeug", "<luftfahrzeug/>");
    Add(r, "drohne", "<drohne/>");
    Add(r, "spontanhelfer", "<spontanhelfer text=\"SH\"/>");
    Add(r, "null", "<null text=\"n\"/>");
    // An element name the generator does not know, combined with a damage mark and an icon, shows
    // what is still drawn when no frame matches.
    Add(r, "unbekannt", "<irgendwas text=\"x\" schaden=\"persontot\" iconbig=\"rettung\"/>");

    // Colours and texts
    Add(r, "farbe_schwarz_sechsstellig", "<einheit fgcolor=\"#000000\" bgcolor=\"#0000FF\" text=\"x\"/>");
    // The colour name stays as written, whereas the digits #000000 are changed to #001001 in the
    // description. Both spellings of black are needed because they take different paths.
    Add(r, "farbe_black", "<einheit fgcolor=\"black\" bgcolor=\"black\" text=\"x\"/>");
    // The value is in single quotes and contains double quotes. Copied unescaped into a
    // double-quoted SVG attribute, it would end that attribute early and turn onload into an
    // attribute of its own.
    Add(r, "farbe_mit_anfuehrung", "<einheit bgcolor='red\" onload=\"alert(1)' text=\"x\"/>");
    // Without textcolor the text takes the foreground colour, so this case sets the two apart, red
    // against green, and changes the font as well.
    Add(r, "farbe_text_und_schrift",
        "<kreis fgcolor=\"red\" textcolor=\"#00ff00\" bgcolor=\"#ffffff\" font=\"Liberation Serif\" "
        "text=\"x\"/>");
    // The text spells out the same digits as a black colour value. Since such values are rewritten
    // in colour attributes, the golden file records what happens to them inside a text.
    Add(r, "text_mit_schwarz", "<einheit text=\"#000000 #000\" fgcolor=\"#000\"/>");
    // Uses the five predefined XML entities. They are decoded on reading and have to be escaped
    // again on writing, or the bare "<" and "&" would break the SVG.
    Add(r, "text_maskiert", "<einheit text=\"a &lt;b&gt; &amp; &quot;c&quot; &apos;d&apos;\"/>");
    // Mixes umlauts, a letter that ISO-8859-1 has as a single byte (é) and two characters it
    // lacks: the euro sign typed directly and an arrow given as a numeric reference.
    Add(r, "text_umlaute", "<einheit text=\"Zug Ä ä Ö ö Ü ü ß é\" text_funktion=\"€ &#x2192;\"/>");
    // XML 1.0 does not permit character 1, not even as a reference, while a tab is allowed. The
    // case holds both side by side.
    Add(r, "text_steuerzeichen", "<einheit text=\"a&#1;b\tc\"/>");
    Add(r, "text_fontsize", "<einheit text=\"Ab\" fontsize=\"30\" text_traeger=\"THW\"/>");
    // Gives each text attribute a different value, so the golden file shows which of them are
    // drawn on this frame and where.
    Add(r, "texte_alle",
        "<einheit text=\"t\" text_huge=\"h\" text_person=\"p\" text_stelle=\"s\" text_high=\"hi\" "
        "text_fzg=\"f\" "
        "text_traeger=\"tr\" text_funktion=\"fu\" text_funktion_fzg=\"ff\" text_dekon=\"d\" text_tesi=\"te\" "
        "text_wasserfz=\"w\" text_rufname=\"r\" text_container=\"c\" text_gefahr_typ=\"g\" "
        "text_gefahr=\"ge\" "
        "marker_text=\"m\" textcolor=\"blue\"/>");
    Add(r, "texte_alle_2025",
        "<einheit text=\"t\" text_gefahr_typ=\"g\" text_gefahr=\"ge\" text_leer=\"nichts\"/>", true);
    // This case and the next differ just in the order of their attributes. Together they record
    // whether an offset also affects a text that was written before it.
    Add(r, "offset_vor_text", "<einheit add_offset_top=\"10\" add_offset_bottom=\"-5\" text=\"x\"/>");
    Add(r, "offset_nach_text", "<einheit text=\"x\" add_offset_top=\"10\" add_offset_bottom=\"-5\"/>");
    Add(r, "fuehrung_text", "<einheit iconbig=\"fuehrung\" text=\"F\"/>");

    // Free shapes
    Add(r, "ownsvg_path",
        "<null ownsvg='path d=\"M0 0 L90 90\" onclick=\"evil()\" stroke=\"#000000\" "
        "stroke-width=\"4\" />'/>");
    // Leading spaces, capitals and single quotes are all tolerated: the filter skips the spaces,
    // lower-cases the names and writes double quotes, so the shape begins as rect x="10".
    Add(r, "ownsvg_rect",
        "<null ownsvg=\"  RECT X='10' y='10' width='50' height='20' fill='red' style='opacity:0.5'\"/>");
    // A script is not one of the basic shapes, so the filter returns nothing for it. The text
    // attribute is there to show what remains of the symbol.
    Add(r, "ownsvg_verboten", "<null ownsvg='script src=\"x\"' text=\"x\"/>");
    // The quote opened at r is not closed. The filter stops reading at such an attribute and keeps
    // those before it, here cx and cy.
    Add(r, "ownsvg_offenes_zitat", "<null ownsvg='circle cx=\"50\" cy=\"50\" r=\"20 fill=red'/>");

    // Mobility and unit-size marks
    for (const char* v : {"land", "gelände", "schiene", "kette", "Kette", "unbekannt"})
        Add(r, std::string("fztyp_") + (std::string(v) == "gelände" ? "gelaende" : v),
            std::string("<fahrzeug text_fzg=\"LF\" fztyp=\"") + v + "\"/>");
    // "Zug" with a capital is on the list besides "zug" because the value is recognised in that
    // spelling too: the drawing-area test expects it to reserve a top margin of 27, whereas an
    // unknown value reserves nothing.
    for (const char* v : {"trupp", "gruppe", "zug", "Zug", "staffel", "verband1", "verband2", "verband3"})
        Add(r, std::string("einheitstyp_") + v,
            std::string("<einheit text=\"E\" einheitstyp=\"") + v + "\"/>");
    // Both marks on one vehicle. One needs room above the frame and the other below it, so their
    // margins have to add up instead of replacing each other.
    Add(r, "einheitstyp_fztyp_fahrzeug",
        "<fahrzeug einheitstyp=\"gruppe\" fztyp=\"land\" text_fzg=\"HLF\"/>");

    // Damage marks
    static const char* kSchaden[][2] = {{"teilblockiert", "teilblockiert"},
                                        {"blockiert", "blockiert"},
                                        {"gesperrt", "gesperrt"},
                                        {"einbahnstrasse", "einbahnstrasse"},
                                        {"angeschlagen", "angeschlagen"},
                                        {"teilzerstoert", "teilzerstört"},
                                        {"zerstoert", "zerstört"},
                                        {"entstehungsbrand", "entstehungsbrand"},
                                        {"fortentwickelterbrand", "fortentwickelterbrand"},
                                        {"vollbrand", "vollbrand"},
                                        {"elektro", "elektro"},
                                        {"wasser", "wasser"},
                                        {"gebiet_ueberschwemmt", "gebiet_ueberschwemmt"},
                                        {"tierverletzt", "tierverletzt"},
                                        {"tiertot", "tiertot"},
                                        {"ptransport", "ptransport"},
                                        {"ptransportiert", "ptransportiert"},
                                        {"personverletzt", "personverletzt"},
                                        {"persontot", "persontot"},
                                        {"personverschuettet", "personverschüttet"},
                                        {"personverschuettet_verletzt", "personverschüttet_verletzt"},
                                        {"persongerettet", "persongerettet"},
                                        {"personvermisst", "personvermisst"},
                                        {"personfuehrung", "personfuehrung"},
                                        {"personfachberater", "personfachberater"},
                                        {"tendenz_steigend", "tendenz_steigend"},
                                        {"tendenz_gleichbleibend", "tendenz_gleichbleibend"},
                                        {"tendenz_fallend", "tendenz_fallend"},
                                        {"bodenfeuer", "bodenfeuer"},
                                        {"moorbrand", "moorbrand"},
                                        {"wipfelfeuer", "wipfelfeuer"},
                                        {"brand_bergauf", "brand_bergauf"},
                                        {"brand_bergab", "brand_bergab"},
                                        {"spotfeuer", "spotfeuer"},
                                        {"unbekannt", "Vollbrand"}};
    // The first column goes into the case name, the second into the attribute. The row
    // teilzerstoert thus becomes schaden_teilzerstoert with schaden="teilzerstört". The last row
    // tries the known value vollbrand with a capital letter.
    for (const auto& s : kSchaden)
        Add(r, std::string("schaden_") + s[0],
            std::string("<einheit fgcolor=\"#0000aa\" schaden=\"") + s[1] + "\"/>");
    Add(r, "schaden_person", "<person schaden=\"persontot\" text_person=\"1\"/>");
    Add(r, "schaden_personfuehrung_person", "<person schaden=\"personfuehrung\"/>");
    Add(r, "schaden_angeschlagen_gebaeude", "<gebäude schaden=\"angeschlagen\"/>");
    // The attribute schaden occurs twice in one element. A conforming XML parser would reject
    // that, but the symbol reader has to accept it, so its texts cannot simply be handed to such a
    // parser.
    Add(r, "schaden_zwei", "<gebäude schaden=\"teilzerstört\" text=\"G\" schaden=\"vollbrand\"/>");

    // Icons, each on the frame it belongs to
    static const char* kIcons[][2] = {{"fuehrung", "einheit"},
                                      {"fuehrung", "fahrzeug"},
                                      {"logistik", "einheit"},
                                      {"brandbekaempfung", "einheit"},
                                      {"brandbekaempfung", "massnahme"},
                                      {"wasserfoerderung", "einheit"},
                                      {"wasserfoerderung", "fahrzeug"},
                                      {"bergrettung", "einheit"},
                                      {"krad", "einheit"},
                                      {"brand", "einheit"},
                                      {"brand", "kreis"},
                                      {"tesi", "einheit"},
                                      {"iuk", "einheit"},
                                      {"rettunghoehe", "einheit"},
                                      {"rettung", "einheit"},
                                      {"rettungna", "einheit"},
                                      {"rettungsdienst", "einheit"},
                                      {"fzg_rettung", "fahrzeug"},
                                      {"fzg_rettungna", "fahrzeug"},
                                      {"fzg_rettungsdienst", "fahrzeug"},
                                      {"betreuung", "einheit"},
                                      {"fzg_betreuung", "fahrzeug"},
                                      {"betreuungkreis", "kreis"},
                                      {"th", "einheit"},
                                      {"th-tlf", "fahrzeug"},
                                      {"schlauchwagen", "einheit"},
                                      {"ablage", "einheit"},
                                      {"sammelplatz", "einheit"},
                                      {"krankenhaus", "einheit"},
                                      {"unterkunft", "einheit"},
                                      {"unterkunft_small", "einheit"},
                                      {"sammelstelle", "einheit"},
                                      {"verpflegung", "einheit"},
                                      {"verpflegung_alleinstehend", "null"},
                                      {"verpflegung_stelle", "stelle"},
                                      {"tauchen", "einheit"},
                                      {"wasserrettung", "einheit"},
                                      {"wasserrettung_luft", "einheit"},
                                      {"leiter_korb", "einheit"},
                                      {"heben", "einheit"},
                                      {"bergen", "einheit"},
                                      {"raeumen", "einheit"},
                                      {"raeumen", "massnahme"},
                                      {"suchhunde", "einheit"},
                                      {"entschaerfen", "einheit"},
                                      {"entschaerfen_small", "einheit"},
                                      {"sprengen", "einheit"},
                                      {"transport", "einheit"},
                                      {"transport", "fahrzeug"},
                                      {"gabc", "einheit"},
                                      {"gabc", "massnahme"},
                                      {"messen", "einheit"},
                                      {"dekon", "einheit"},
                                      {"gabc-fzg", "fahrzeug"},
                                      {"messen-fzg", "fahrzeug"},
                                      {"stelle_oben", "stelle"},
                                      {"stelledach_oben", "stelledach"},
                                      {"stelle_unten", "stelle"},
                                      {"stelledach_unten", "stelledach"},
                                      {"bereitstellung", "null"},
                                      {"hubschrauber", "einheit"},
                                      {"leiten", "einheit"},
                                      {"leiten", "fahrzeug"},
                                      {"erkundung", "einheit"},
                                      {"drohne", "einheit"},
                                      {"drohne", "luftfahrzeug"},
                                      {"drehfluegler", "luftfahrzeug"},
                                      {"drehfluegler", "kreis"},
                                      {"flaechenfluegler", "luftfahrzeug"},
                                      {"winde", "luftfahrzeug"},
                                      {"sicherheit", "einheit"},
                                      {"sicherheit", "fahrzeug"},
                                      {"Rettung", "einheit"}};
    // icons that the 2025 rules draw differently, or that sit on a frame the 2025 rules change
    auto differs2025 = [](const std::string& icon, const std::string& typ) {
        // Compared exactly and by frame as well as by icon. For the table above this selects five
        // rows: bergrettung, krad, and the three icons placed on massnahme.
        return icon == "bergrettung" || icon == "krad" || typ == "massnahme";
    };
    for (const auto& i : kIcons) {
        // The usual frame is left out of the name and others are appended, which keeps one icon on
        // two frames apart: fuehrung gives icon_fuehrung on einheit and icon_fuehrung_fahrzeug on
        // fahrzeug.
        std::string name =
            std::string("icon_") + i[0] + (std::string(i[1]) == "einheit" ? "" : std::string("_") + i[1]);
        std::string text = std::string("<") + i[1] + " iconbig=\"" + i[0] + "\"/>";
        Add(r, name, text);
        // The second entry reuses the same text and differs in its name and rule set. An icon
        // whose 2025 drawing starts to differ must be added to the lambda, or its new form stays
        // uncovered.
        if (differs2025(i[0], i[1])) Add(r, name + "_2025", text, true);
    }
    // A repeated iconbig is accepted just like a repeated damage mark. The text stands between the
    // two icons, so the order of drawing becomes visible in the golden file.
    Add(r, "icons_zwei", "<einheit iconbig=\"rettung\" text=\"R\" iconbig=\"fuehrung\"/>");
    Add(r, "icons_luftfahrzeug_zwei", "<luftfahrzeug iconbig=\"logistik\" iconbig=\"logistik\"/>");
    Add(r, "icons_transport_leiten", "<fahrzeug fztyp=\"land\" iconbig=\"transport\" iconbig=\"leiten\"/>");
    Add(r, "icons_brandbekaempfung_gabc_2025", "<massnahme iconbig=\"brandbekaempfung\" iconbig=\"gabc\"/>",
        true);
    return r;
}

} // namespace

// The list is a function-local static, so it is filled on the first call and not during program
// start, and other static objects may use it in any initialisation order. The reference stays
// valid until the program ends.
const std::vector<TTZCase>& TZCases() {
    static const std::vector<TTZCase> cases = Build();
    return cases;
}

} // namespace vyx::test
