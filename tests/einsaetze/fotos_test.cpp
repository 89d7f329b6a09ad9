// Photos: the image functions on pictures made here (EXIF written with libexif, decoded back), and the
// multipart upload over real HTTP.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include <libexif/exif-data.h>
#include <png.h>
#include <turbojpeg.h>

#include "dokumente/fotos.h"
#include "support/einsatzenv.h"
#include "support/testdb.h"
#include "support/testutil.h"
#include "testbilder.h"

using namespace vyx;
using test::MakeJpeg;
using test::MakePng;
using test::TEinsatzEnv;
using test::TRgb;
using test::WithExif;

namespace {

// Pixels holds packed RGB rows without padding, three bytes per pixel from the top left. At does
// no range check, so x and y have to lie inside the picture; pixel (2, 1) of a 40 wide picture
// starts at byte (1 * 40 + 2) * 3 = 126.
struct TDecoded {
    int Width = 0, Height = 0;
    std::vector<unsigned char> Pixels;
    TRgb At(int x, int y) const {
        const unsigned char* p = &Pixels[((size_t)y * Width + x) * 3];
        return {p[0], p[1], p[2]};
    }
};

// Reads the size from the header first, because the pixel buffer has to be allocated before the
// real decoding. If the header can't be read, the result stays 0 x 0 with no pixels, which the
// callers notice in their size checks.
TDecoded Decode(const std::string& jpeg) {
    TDecoded d;
    tjhandle t = tjInitDecompress();
    int sub = 0, cs = 0;
    if (tjDecompressHeader3(t, (const unsigned char*)jpeg.data(), jpeg.size(), &d.Width, &d.Height, &sub,
                            &cs) == 0) {
        d.Pixels.resize((size_t)d.Width * d.Height * 3);
        // The 0 after the width is the pitch and means tightly packed rows, the layout that At
        // calculates with.
        tjDecompress2(t, (const unsigned char*)jpeg.data(), jpeg.size(), d.Pixels.data(), d.Width, 0,
                      d.Height, TJPF_RGB, 0);
    }
    tjDestroy(t);
    return d;
}

::testing::AssertionResult Near(TRgb got, TRgb want) {
    // JPEG is lossy, so colours come back slightly shifted. A difference of 39 per channel still
    // passes and 40 fails, which is far less than the 255 that separates the test colours in at
    // least one channel.
    if (std::abs(got.R - want.R) < 40 && std::abs(got.G - want.G) < 40 && std::abs(got.B - want.B) < 40)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "(" << got.R << "," << got.G << "," << got.B << ") statt ("
                                         << want.R << "," << want.G << "," << want.B << ")";
}

// The colours MakeJpeg paints: red top left, green top right, blue bottom left, white bottom
// right. They all differ, so the four corners together tell every rotation and mirroring apart.
const TRgb kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kWhite{255, 255, 255};

} // namespace

// Checks each turning orientation by size and corner colours. For 6 the picture turns clockwise:
// the blue bottom left corner moves to the top left, red to the top right, green to the bottom
// right, and 64 x 48 becomes 48 x 64.
TEST(FotoBearbeitung, OrientationsTurnTheQuadrants) {
    std::string src = MakeJpeg(64, 48);
    // Colours at the target's corners (top left, top right, bottom left, bottom right).
    struct TCase {
        // W and H are the size after turning; orientations 5 to 8 swap the sides.
        int Orientation, W, H;
        TRgb TL, TR, BL, BR;
    } cases[] = {
        {2, 64, 48, kGreen, kRed, kWhite, kBlue}, {3, 64, 48, kWhite, kBlue, kGreen, kRed},
        {4, 64, 48, kBlue, kWhite, kRed, kGreen}, {5, 48, 64, kRed, kBlue, kGreen, kWhite},
        {6, 48, 64, kBlue, kRed, kWhite, kGreen}, {7, 48, 64, kWhite, kGreen, kBlue, kRed},
        {8, 48, 64, kGreen, kWhite, kRed, kBlue},
    };
    TJpegImage in = LoadJpeg(src);
    for (auto& c : cases) {
        TJpegImage out = ApplyExifOrientation(in, c.Orientation);
        TDecoded d = Decode(out.Data);
        // The size has to be right before pixels are read, as the sample points below are
        // calculated from it.
        ASSERT_EQ(d.Width, c.W) << c.Orientation;
        ASSERT_EQ(d.Height, c.H) << c.Orientation;
        // The samples lie two pixels inside the corners, well away from the middle, where
        // neighbouring colours bleed into each other.
        EXPECT_TRUE(Near(d.At(2, 2), c.TL)) << c.Orientation;
        EXPECT_TRUE(Near(d.At(d.Width - 3, 2), c.TR)) << c.Orientation;
        EXPECT_TRUE(Near(d.At(2, d.Height - 3), c.BL)) << c.Orientation;
        EXPECT_TRUE(Near(d.At(d.Width - 3, d.Height - 3), c.BR)) << c.Orientation;
    }
    // 1 means upright, and 0 and 9 are outside the EXIF range of 1 to 8. All three have to return
    // the source bytes unchanged, not just an equal looking picture.
    for (int o : {0, 1, 9}) EXPECT_EQ(ApplyExifOrientation(in, o).Data, src) << o;
    // For a PNG name the given orientation is ignored, also with the extension in capitals; for a
    // JPEG name it is kept.
    EXPECT_EQ(ExifOrientationForFile("bild.PNG", 6), 1);
    EXPECT_EQ(ExifOrientationForFile("bild.jpg", 6), 6);
}

// The longer side is brought to Max and the other follows in proportion with the fraction dropped:
// 3000 x 2000 at 2000 gives 2000 * 2000 / 3000 = 1333. Portrait pictures go by their height, so
// 1500 x 4000 gives 750 x 2000.
TEST(FotoBearbeitung, ScaleGoesByTheLongerSide) {
    struct TCase {
        int W, H, Max, OutW, OutH;
        // True if the source bytes have to come back untouched. That holds below the limit (1999
        // against 2000), but a longer side of exactly 2000 is encoded again although its size
        // stays the same.
        bool Copy;
    } cases[] = {
        {3000, 2000, 2000, 2000, 1333, false}, {1500, 4000, 2000, 750, 2000, false},
        {1500, 1999, 2000, 1500, 1999, true},  {2000, 1000, 2000, 2000, 1000, false},
        {640, 480, 100, 100, 75, false},
    };
    for (auto& c : cases) {
        std::string src = MakeJpeg(c.W, c.H);
        TJpegImage out = ScaleJpeg(LoadJpeg(src), c.Max);
        TDecoded d = Decode(out.Data);
        EXPECT_EQ(d.Width, c.OutW) << c.W << "x" << c.H;
        EXPECT_EQ(d.Height, c.OutH) << c.W << "x" << c.H;
        // Compares the bytes, since the size alone can't tell a copy from a picture encoded again
        // at the same size.
        EXPECT_EQ(out.Data == src, c.Copy) << c.W << "x" << c.H;
        EXPECT_TRUE(Near(d.At(1, 1), kRed));
        EXPECT_TRUE(Near(d.At(d.Width - 2, d.Height - 2), kWhite));
    }
}

TEST(FotoBearbeitung, PipelineTurnsScalesAndReadsExif) {
    // South and west have to turn into negative numbers, as EXIF stores the degrees without a sign
    // and the direction as a letter.
    std::string src = WithExif(MakeJpeg(4000, 3000), 6, 51.5, 'S', 7.25, 'W');
    TExifInfo info;
    std::string error;
    ASSERT_TRUE(ReadExifInfo(src, info, error)) << error;
    EXPECT_EQ(info.Orientation, 6);
    EXPECT_NEAR(info.Latitude, -51.5, 1e-4);
    EXPECT_NEAR(info.Longitude, -7.25, 1e-4);
    // Orientation 6 makes 3000 x 4000 out of 4000 x 3000, and the limit of 2000 then gives 1500 x
    // 2000. Limiting the width instead of the longer side would show in the two size checks.
    TJpegImage out = ProcessFoto(src, false, info.Orientation, 2000);
    TDecoded d = Decode(out.Data);
    EXPECT_EQ(d.Width, 1500);
    EXPECT_EQ(d.Height, 2000);
    EXPECT_TRUE(Near(d.At(3, 3), kBlue));
    EXPECT_TRUE(Near(d.At(1496, 3), kRed));
    EXPECT_TRUE(Near(d.At(3, 1996), kWhite));

    // A JPEG without EXIF data is readable and tells nothing; a PNG has none to read.
    ASSERT_TRUE(ReadExifInfo(MakeJpeg(20, 10), info, error));
    // info still holds orientation 6 and the latitude from above, so these checks also prove that
    // a successful read resets old values.
    EXPECT_EQ(info.Orientation, 1);
    EXPECT_EQ(info.Latitude, 0);
    EXPECT_FALSE(ReadExifInfo(MakePng(4, 4), info, error));

    // PNG: transparent parts become white.
    TDecoded p = Decode(PngToJpeg(MakePng(40, 20)).Data);
    EXPECT_EQ(p.Width, 40);
    EXPECT_TRUE(Near(p.At(2, 2), kRed));
    // The transparent half of MakePng is black with alpha 0. Dropping the alpha channel without
    // blending onto white would give black here.
    EXPECT_TRUE(Near(p.At(37, 17), kWhite));
}

TEST(FotoBearbeitung, RefusesPicturesAboveTheLimitAndNonImages) {
    // A header claiming 12000 x 9000 pixels (108 megapixels) is refused before decoding.
    std::string big = MakeJpeg(16, 16);
    // FF C0 starts the frame header. Two bytes of length and one of precision follow the marker,
    // so the height lies at offset 5 and the width at offset 7, both with the high byte first.
    size_t sof = big.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    big[sof + 5] = (char)(9000 >> 8), big[sof + 6] = (char)(9000 & 0xFF);
    big[sof + 7] = (char)(12000 >> 8), big[sof + 8] = (char)(12000 & 0xFF);
    EXPECT_EQ(test::ErrorOf([&] { ProcessFoto(big, false, 1, 2000); }), "Ungültiger Aufruf: Bild zu groß");
    std::string png = MakePng(4, 4);
    // In a PNG the width is in bytes 16 to 19 and the height in bytes 20 to 23, high byte first;
    // 0x4E20 is 20000.
    png[16] = 0, png[17] = 0, png[18] = 0x4E, png[19] = 0x20; // 20000 wide
    png[20] = 0, png[21] = 0, png[22] = 0x4E, png[23] = 0x20; // 20000 high
    EXPECT_EQ(test::ErrorOf([&] { ProcessFoto(png, true, 1, 2000); }), "Ungültiger Aufruf: Bild zu groß");
    // Only the start of the message is compared, so a reason appended to it doesn't matter.
    EXPECT_EQ(test::ErrorOf([&] {
                  ProcessFoto("kein Bild", false, 1, 2000);
              }).rfind("Ungültiger Aufruf: Bild konnte nicht gelesen werden", 0),
              0u);
    std::string cut = MakeJpeg(64, 64).substr(0, 200);
    EXPECT_NE(test::ErrorOf([&] { ProcessFoto(cut, false, 6, 2000); }), "x"); // never ends the process
}

namespace {

// The server and its database are shared by the whole test process, so each test starts with an
// empty photo table and creates incidents of its own.
class FotoUpload : public ::testing::Test {
protected:
    void SetUp() override {
        Env = &TEinsatzEnv::Get();
        test::TruncateTables({"einsatz_fotos"});
    }
    // Sends the parts as one form and hands back the answer, and through t the telegrams sent
    // meanwhile. A part is field name, file name and content, with an empty file name for plain
    // fields. cutTo shortens the body to that many bytes and 0 sends it whole; it has to be below
    // the body's length, or resize would pad with zero bytes.
    test::THttpResult Upload(const std::vector<test::TMultipartPart>& parts,
                             std::vector<std::string>* t = nullptr, size_t cutTo = 0) {
        std::string body = test::MultipartBody("grenze42", parts);
        if (cutTo) body.resize(cutTo);
        test::THttpResult r;
        auto tt = Env->Telegrams([&] {
            r = Env->PostRaw("/action/einsatz/saveeinsatzFotos", body,
                             "multipart/form-data; boundary=grenze42", Env->Meier());
        });
        if (t) *t = tt;
        return r;
    }
    std::string Log() { return Env->Server().LogText(); }
    TEinsatzEnv* Env = nullptr;
};

} // namespace

TEST_F(FotoUpload, StoresUprightJpegsWithTheirPosition) {
    int enr = TEinsatzEnv::NewEinsatz();
    // KOORDX is the longitude and KOORDY the latitude. The incident, the request and the EXIF data
    // get different positions, so the stored values show which source was used.
    test::ExecScript("UPDATE einsaetze SET KOORDX = 8.5, KOORDY = 50.1 WHERE EINSATZNUMMER = " +
                     std::to_string(enr));
    std::string n = std::to_string(enr);
    std::vector<std::string> t;
    auto r = Upload({{"einsatznummer", "", n},
                     {"lat", "", "1,5"},
                     {"lon", "", "2,5"},
                     {"datei", "foto.jpg", WithExif(MakeJpeg(4000, 3000), 6, 52.5, 'N', 13.25, 'E')}},
                    &t);
    ASSERT_EQ(r.Status, 200) << r.Body;
    std::string id = TEinsatzEnv::Scalar("SELECT MAX(ID) FROM einsatz_fotos");
    // One stored photo causes exactly these three telegrams in this order; the second carries the
    // number of the new row.
    EXPECT_EQ(t, (std::vector<std::string>{"UPDATE|ENSFILES|" + n, "EINSATZ|FOTO|" + n + "|" + id,
                                           "EINSATZ|VERLAUF|" + n}));
    auto conn = test::TestConnection();
    TQuery q(*conn, "SELECT FILENAME, ADD_USER, JPG, KOORDX, KOORDY FROM einsatz_fotos WHERE ID = " + id);
    q.Open();
    EXPECT_EQ(q.FieldByName("FILENAME").AsString(), "foto.jpg");
    EXPECT_EQ(q.FieldByName("ADD_USER").AsString(), "Meier");
    EXPECT_NEAR(q.FieldByName("KOORDX").AsFloat(), 13.25, 1e-4);
    EXPECT_NEAR(q.FieldByName("KOORDY").AsFloat(), 52.5, 1e-4);
    TDecoded d = Decode(q.FieldByName("JPG").AsString());
    EXPECT_EQ(d.Width, 1500);
    EXPECT_EQ(d.Height, 2000);
    EXPECT_TRUE(Near(d.At(1496, 3), kRed));

    // Without GPS data the incident's position; a PNG keeps the request's position and becomes a JPEG.
    r = Upload({{"einsatznummer", "", n},
                {"lat", "", "1,5"},
                {"lon", "", "2,5"},
                {"datei", "ohne.jpeg", MakeJpeg(300, 200)}});
    ASSERT_EQ(r.Status, 200) << r.Body;
    r = Upload({{"einsatznummer", "", n},
                {"lat", "", "1,5"},
                {"lon", "", "2,5"},
                {"datei", "Karte.PNG", MakePng(30, 20)}});
    ASSERT_EQ(r.Status, 200) << r.Body;
    // The condition on ID leaves out the first photo. The longitude comes first, so lon "2,5" and
    // lat "1,5" give 2.5:1.5, and Karte.PNG is stored under the name of the JPEG it became.
    EXPECT_EQ(TEinsatzEnv::Scalar(
                  "SELECT GROUP_CONCAT(CONCAT(FILENAME, ':', KOORDX, ':', KOORDY) ORDER BY ID) FROM "
                  "einsatz_fotos WHERE ID > " +
                  id),
              "ohne.jpeg:8.5:50.1,Karte.jpg:2.5:1.5");
    // Unreadable EXIF data is only logged; the uploads above still answered 200.
    EXPECT_NE(Log().find("Fehler bei Auslesen der EXIF-Daten: "), std::string::npos);
    TQuery png(*conn, "SELECT JPG FROM einsatz_fotos WHERE FILENAME = 'Karte.jpg'");
    png.Open();
    TDecoded p = Decode(png.FieldByName("JPG").AsString());
    EXPECT_EQ(p.Width, 30);
    EXPECT_TRUE(Near(p.At(28, 18), kWhite));
}

TEST_F(FotoUpload, PositionWithAPointAsBrowsersSendIt) {
    int enr = TEinsatzEnv::NewEinsatz();
    test::ExecScript("UPDATE einsaetze SET KOORDX = 8.5, KOORDY = 50.1 WHERE EINSATZNUMMER = " +
                     std::to_string(enr));
    // A PNG is used because its position comes from the request. The incident's 8.5 and 50.1 in
    // the table would mean that the values with a point were not understood.
    auto r = Upload({{"einsatznummer", "", std::to_string(enr)},
                     {"lat", "", "48.1"},
                     {"lon", "", "11.5"},
                     {"datei", "Punkt.PNG", MakePng(30, 20)}});
    ASSERT_EQ(r.Status, 200) << r.Body;
    EXPECT_EQ(TEinsatzEnv::Scalar("SELECT CONCAT(KOORDX, ':', KOORDY) FROM einsatz_fotos WHERE FILENAME = "
                                  "'Punkt.jpg'"),
              "11.5:48.1");
}

TEST_F(FotoUpload, RefusesBadUploadsAndWritesNothing) {
    int enr = TEinsatzEnv::NewEinsatz();
    int closed = TEinsatzEnv::NewEinsatz("Geschlossen");
    std::string n = std::to_string(enr);
    std::string big = MakeJpeg(16, 16);
    size_t sof = big.find("\xFF\xC0");
    big[sof + 5] = (char)(9000 >> 8), big[sof + 6] = (char)(9000 & 0xFF);
    big[sof + 7] = (char)(12000 >> 8), big[sof + 8] = (char)(12000 & 0xFF);
    // Cut goes to Upload as cutTo, and Message is looked for in the server's log, not in the
    // answer. The .gif case carries a proper JPEG, so the extension alone has to refuse it. The
    // last case ends at byte 300, inside the picture, so the closing boundary is missing.
    struct TCase {
        std::vector<test::TMultipartPart> Parts;
        size_t Cut;
        int Status;
        std::string Message;
    } cases[] = {
        {{{"einsatznummer", "", "x"}, {"datei", "a.jpg", MakeJpeg(8, 8)}},
         0,
         400,
         "Ungültiger Aufruf: Einsatznummer ist keine Nummer"},
        {{{"einsatznummer", "", std::to_string(closed)}, {"datei", "a.jpg", MakeJpeg(8, 8)}},
         0,
         403,
         "Keine Berechtigung: Einsatz bereits geschlossen"},
        {{{"einsatznummer", "", n}, {"datei", "a.gif", MakeJpeg(8, 8)}},
         0,
         400,
         "Ungültige Dateiendung: .gif"},
        {{{"einsatznummer", "", n}, {"datei", "a|b.jpg", MakeJpeg(8, 8)}},
         0,
         400,
         "Ungültiger Dateiname: a|b.jpg"},
        {{{"einsatznummer", "", n}, {"datei", "text.jpg", "kein Bild"}},
         0,
         400,
         "Ungültiger Aufruf: Bild konnte nicht gelesen werden"},
        {{{"einsatznummer", "", n}, {"datei", "riesig.jpg", big}}, 0, 400, "Ungültiger Aufruf: Bild zu groß"},
        {{{"einsatznummer", "", n}, {"datei", "a.jpg", MakeJpeg(64, 64)}},
         300,
         400,
         "Ungültiger Aufruf: multipart/form-data unvollständig"},
    };
    for (auto& c : cases) {
        std::vector<std::string> t;
        auto r = Upload(c.Parts, &t, c.Cut);
        EXPECT_EQ(r.Status, c.Status) << c.Message;
        // A refused upload must not announce anything to the incident server.
        EXPECT_TRUE(t.empty()) << c.Message;
        EXPECT_NE(Log().find(c.Message), std::string::npos) << c.Message;
    }
    // Checked once after the loop, so it covers all the cases together.
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM einsatz_fotos"), 0);

    // A failing file ends the upload; the photos before it stay.
    std::vector<std::string> t;
    // The files are handled in order: the first is stored, the second fails and the third is not
    // tried any more. The answer is 400 although one photo was saved.
    auto r = Upload({{"einsatznummer", "", n},
                     {"datei", "eins.jpg", MakeJpeg(40, 30)},
                     {"datei", "zwei.jpg", "kaputt"},
                     {"datei", "drei.jpg", MakeJpeg(40, 30)}},
                    &t);
    EXPECT_EQ(r.Status, 400);
    EXPECT_EQ(TEinsatzEnv::Scalar("SELECT GROUP_CONCAT(FILENAME) FROM einsatz_fotos"), "eins.jpg");
    // Three telegrams are what a single stored photo causes, so nothing was sent for the other two
    // files.
    EXPECT_EQ(t.size(), 3u);
}

// A photo is found only by its number together with that of its incident: the right id with
// another incident gives 404. Values that are not numbers give 400 and a request without a session
// 403.
TEST_F(FotoUpload, TheGalleryRouteServesAStoredPhotoOfItsIncident) {
    int enr = TEinsatzEnv::NewEinsatz();
    int other = TEinsatzEnv::NewEinsatz();
    std::string n = std::to_string(enr);
    auto r = Upload({{"einsatznummer", "", n}, {"datei", "bild.jpg", MakeJpeg(40, 30)}});
    ASSERT_EQ(r.Status, 200) << r.Body;
    std::string id = TEinsatzEnv::Scalar("SELECT MAX(ID) FROM einsatz_fotos");
    auto got = Env->Get("/einsatzfoto?einsatznummer=" + n + "&id=" + id, Env->Meier());
    ASSERT_EQ(got.Status, 200) << got.Body;
    EXPECT_EQ(got.Headers.find("content-type")->second.rfind("image/jpeg", 0), 0u);
    EXPECT_EQ(Decode(got.Body).Width, 40);
    struct TCase {
        std::string Query;
        std::string Cookie;
        int Status;
    } cases[] = {
        {"einsatznummer=" + std::to_string(other) + "&id=" + id, Env->Meier(), 404},
        {"einsatznummer=" + n + "&id=x", Env->Meier(), 400},
        {"einsatznummer=x&id=" + id, Env->Meier(), 400},
        {"einsatznummer=" + n + "&id=" + id, "", 403},
    };
    for (auto& c : cases) {
        auto a = Env->Get("/einsatzfoto?" + c.Query, c.Cookie);
        EXPECT_EQ(a.Status, c.Status) << c.Query << " " << c.Cookie;
        // FF D8 starts every JPEG, so a refused request must not contain picture data in its body.
        EXPECT_EQ(a.Body.find("\xFF\xD8"), std::string::npos) << c.Query;
    }
}
