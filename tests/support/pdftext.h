#pragma once
// Reading PDF documents in tests with poppler's tools (pdftotext, pdfinfo).

#include <string>
#include <vector>

namespace vyx::test {

struct TPdfPage {
    double Width = 0, Height = 0; // points
};

struct TPdfWord {
    int Page = 0;                                  // from 1
    double XMin = 0, YMin = 0, XMax = 0, YMax = 0; // points, origin top left
    std::string Text;
};

// The text of the document (pages separated by form feeds).
std::string PdfText(const std::string& pdf);
// The size of every page.
std::vector<TPdfPage> PdfPages(const std::string& pdf);
// Every word with its box (pdftotext -bbox).
std::vector<TPdfWord> PdfWords(const std::string& pdf);
// The texts of each page.
std::vector<std::string> PdfPageTexts(const std::string& pdf);

// One page drawn in grey at 72 dots per inch (a pixel a point), rows from the top.
struct TPdfRaster {
    int Width = 0, Height = 0;
    std::vector<unsigned char> Grey; // 0 black .. 255 white
    int At(int x, int y) const { return Grey[size_t(y) * size_t(Width) + size_t(x)]; }
};
TPdfRaster PdfPageRaster(const std::string& pdf, int page);

} // namespace vyx::test
