/*
 * Hands a PDF held in memory to poppler's command line tools through a temporary file and parses
 * what they print. Every reader makes its own file, which lasts until the function returns. A tool
 * that does not start or ends with an error raises an exception, so an empty result means that the
 * output held nothing to read.
 */
#include "support/pdftext.h"

#include <cctype>
#include <cstdlib>
#include <regex>
#include <stdexcept>

#include "common/fileutil.h"
#include "support/process.h"
#include "support/testenv.h"

namespace vyx::test {

namespace {

// The document in a temporary file for the tools.
class TPdfFile {
public:
    explicit TPdfFile(const std::string& pdf) : FDir("vyxpdf") { FDir.Write("doc.pdf", pdf); }
    std::string Path() const { return FDir.File("doc.pdf"); }

private:
    TTempDir FDir;
};

std::string Run(const std::vector<std::string>& args) {
    TProgramResult r = RunProgram(args, 30000);
    // The tool gets 30 s. The message names only the program, not its arguments or output.
    if (!r.Started || r.ExitCode != 0) throw std::runtime_error("Aufruf fehlgeschlagen: " + args[0]);
    return r.Output;
}

std::string Unescape(std::string s) {
    // "&amp;" stands last: "&amp;lt;" must become the text "&lt;", which an earlier "&amp;" would
    // turn into "<".
    const std::pair<const char*, const char*> refs[] = {{"&lt;", "<"},   {"&gt;", ">"},  {"&quot;", "\""},
                                                        {"&apos;", "'"}, {"&#39;", "'"}, {"&amp;", "&"}};
    for (auto& [from, to] : refs) {
        size_t p;
        while ((p = s.find(from)) != std::string::npos) s.replace(p, std::string(from).size(), to);
    }
    return s;
}

} // namespace

std::string PdfText(const std::string& pdf) {
    TPdfFile f(pdf);
    return Run({"/usr/bin/pdftotext", "-enc", "UTF-8", f.Path(), "-"});
}

std::vector<std::string> PdfPageTexts(const std::string& pdf) {
    std::vector<std::string> pages;
    std::string text = PdfText(pdf);
    size_t from = 0, ff;
    // pdftotext ends each page with a form feed, the last one too, so "a\fb\f" gives two pages,
    // and an empty page still counts as an empty text. Anything after the last form feed is
    // dropped.
    while ((ff = text.find('\f', from)) != std::string::npos) {
        pages.push_back(text.substr(from, ff - from));
        from = ff + 1;
    }
    return pages;
}

std::vector<TPdfPage> PdfPages(const std::string& pdf) {
    TPdfFile f(pdf);
    std::string info = Run({"/usr/bin/pdfinfo", f.Path()});
    std::smatch m;
    int pages = 0;
    if (std::regex_search(info, m, std::regex(R"(Pages:\s+(\d+))"))) pages = std::stoi(m[1]);
    std::vector<TPdfPage> out;
    if (pages == 0) return out;
    // Without -f and -l pdfinfo prints a single page size; with the range it prints a line "Page N
    // size: W x H pts" for each page. Hence the first call, which only finds the count.
    std::string sizes = Run({"/usr/bin/pdfinfo", "-f", "1", "-l", std::to_string(pages), f.Path()});
    std::regex re(R"(Page\s+\d+ size:\s+([\d.]+) x ([\d.]+) pts)");
    for (auto it = std::sregex_iterator(sizes.begin(), sizes.end(), re); it != std::sregex_iterator(); ++it)
        out.push_back({std::stod((*it)[1]), std::stod((*it)[2])});
    return out;
}

std::vector<TPdfWord> PdfWords(const std::string& pdf) {
    TPdfFile f(pdf);
    std::string html = Run({"/usr/bin/pdftotext", "-bbox", "-enc", "UTF-8", f.Path(), "-"});
    std::vector<TPdfWord> words;
    int page = 0;
    // One expression matches both page starts and words, so a single pass in document order knows
    // the page of each word.
    std::regex re(
        R"re(<page |<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)</word>)re");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), re); it != std::sregex_iterator(); ++it) {
        const auto& m = *it;
        if (m[0].str() == "<page ") {
            ++page;
            // The number groups are empty for a page match, and std::stod would throw on them.
            continue;
        }
        words.push_back(
            {page, std::stod(m[1]), std::stod(m[2]), std::stod(m[3]), std::stod(m[4]), Unescape(m[5])});
    }
    return words;
}

TPdfRaster PdfPageRaster(const std::string& pdf, int page) {
    TPdfFile f(pdf);
    const std::string n = std::to_string(page);
    // Without an output name pdftoppm writes the image to standard output. Equal -f and -l draw
    // just the one page.
    std::string pgm = Run({"/usr/bin/pdftoppm", "-r", "72", "-gray", "-f", n, "-l", n, f.Path()});
    // P5 <width> <height> <max> then the bytes
    TPdfRaster r;
    int max = 0;
    size_t pos = 0;
    // Reads the next decimal number of the header, skipping blanks and line breaks before it, and
    // leaves `pos` on the first byte after its digits.
    auto number = [&] {
        while (pos < pgm.size() && std::isspace(static_cast<unsigned char>(pgm[pos]))) ++pos;
        int v = 0;
        while (pos < pgm.size() && std::isdigit(static_cast<unsigned char>(pgm[pos])))
            v = v * 10 + (pgm[pos++] - '0');
        return v;
    };
    if (pgm.compare(0, 2, "P5") != 0) throw std::runtime_error("pdftoppm: kein PGM");
    pos = 2;
    r.Width = number();
    r.Height = number();
    max = number();
    // Exactly one blank byte parts the header from the pixels. Skipping more would lose pixels
    // whose grey value happens to be that of a blank, such as 10 or 32.
    ++pos;
    // A maximum of 255 means one byte a pixel, which the size check and the copy below rely on.
    if (max != 255 || pgm.size() < pos + size_t(r.Width) * size_t(r.Height))
        throw std::runtime_error("pdftoppm: unerwartetes PGM");
    r.Grey.assign(pgm.begin() + long(pos), pgm.begin() + long(pos) + long(r.Width) * r.Height);
    return r;
}

} // namespace vyx::test
