// Photos of an incident: uploaded files stored upright as JPEG with their position.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "common/fileutil.h"
#include "common/sysformat.h"
#include "common/textutil.h"
#include "core/actions.h"
#include "core/logging.h"
#include "core/requestfiles.h"
#include "core/requestparams.h"
#include "core/routes.h"
#include "core/session.h"
#include "core/speicherplatz.h"
#include "core/sqlcore.h"
#include "core/telegram.h"
#include "core/vyxerror.h"
#include "dokumente/fotos.h"
#include "einsatz/einsatz.h"
#include "einsatz/einsatzintern.h"
#include "einsatz/einsatzteile.h"

namespace vyx {

namespace {

// The temporary copy of an upload, removed when the file's processing ends.
class TTempUpload {
public:
    // Mode 0600 lets just the account the server runs under read the copy. errno is passed on so
    // that the message can depend on why the write failed.
    TTempUpload(const std::string& name, const std::string& data) : FPath(TempUploadFileName(name)) {
        if (!WriteFileBytes(FPath, data, 0600))
            RaiseWriteFailure("Datei konnte nicht zwischengespeichert werden: " + name, errno);
    }
    ~TTempUpload() { std::remove(FPath.c_str()); }
    // Not copyable: two objects would share one path, and the first to be destroyed would remove
    // the file under the other.
    TTempUpload(const TTempUpload&) = delete;
    TTempUpload& operator=(const TTempUpload&) = delete;
    // A file that cannot be opened yields an empty string, not an exception.
    std::string ReadAll() const {
        std::ifstream in(FPath, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    std::string FPath;
};

// A number with a decimal comma, or with a point as a browser's geolocation gives it.
double RegionalFloat(const std::string& text) {
    // "52,5" is read by the first attempt and "52.5" by the second at the latest. Empty, malformed
    // or infinite input gives 0, which EinsatzSaveFotos treats as "no position".
    auto v = TryStrToFloat(Trim(text));
    if (!v) v = TryStrToFloatDot(Trim(text));
    return v && std::isfinite(*v) ? *v : 0;
}

// Handles the files one after the other, each with its own checks, insert and telegrams. If a
// later file is refused, the loop ends there, while the earlier ones have already been inserted
// and announced.
void EinsatzSaveFotos(TRequestInfo& request, TResponseInfo&, TSession* session,
                      std::vector<std::string>& streams, std::vector<std::string>& names) {
    // streams[i] and names[i] describe the same file, so lists of different length cannot be
    // matched and are rejected before any work.
    if (streams.size() != names.size())
        throw std::runtime_error(
            "Interner Fehler: AMemStreams und AFilenames müssen initialisiert sein und die "
            "gleiche Anzahl an Elementen haben");
    const std::string number = GetRequestParam("einsatznummer", request);
    const std::string user = SessionBenutzer(session);
    for (size_t i = 0; i < streams.size(); ++i) {
        std::string fileName = SafeFileName(names[i]);
        CheckUploadExtension(fileName, "fotos");
        int enr = 0;
        // Number and open state are checked again for each file, so closing the incident during a
        // long upload stops the files that remain.
        if (!TryEinsatznummer(number, enr))
            throw std::runtime_error("Ungültiger Aufruf: Einsatznummer ist keine Nummer");
        CheckEinsatzOffen(enr);

        TTempUpload temp(fileName, streams[i]);
        std::string data = temp.ReadAll();
        double lat = RegionalFloat(GetRequestParam("lat", request));
        double lon = RegionalFloat(GetRequestParam("lon", request));
        // 1 is the EXIF value for an upright picture and applies when no EXIF data can be read.
        int orientation = 1;
        TExifInfo exif;
        std::string error;
        // Once EXIF data is read, its position replaces the one from the request; the request's
        // `lat` and `lon` count when reading fails. A failure is logged and does not stop the
        // upload.
        if (ReadExifInfo(data, exif, error)) {
            orientation = exif.Orientation;
            lat = exif.Latitude;
            lon = exif.Longitude;
        } else {
            TryWriteLog("Fehler bei Auslesen der EXIF-Daten: " + error, 3);
        }
        orientation = ExifOrientationForFile(fileName, orientation);
        // The flag is taken from the name before the name changes: "plan.png" is decoded as PNG
        // but stored as "plan.jpg", because ProcessFoto returns JPEG data.
        const bool png = EndsText(".png", fileName);
        if (png) fileName = ChangeFileExt(fileName, ".jpg");
        TJpegImage jpg = ProcessFoto(data, png, orientation, 2000);

        auto conn = GetDBConnection();
        // 0 marks a missing coordinate, and one missing half discards both: lat 0 with lon 11.5
        // takes the pair from the incident. KOORDX is the longitude and KOORDY the latitude. If
        // the incident has no position either, 0 is stored.
        if (lat == 0 || lon == 0) {
            TQuery pos(*conn, "SELECT KOORDX, KOORDY FROM einsaetze WHERE einsatznummer=:enr");
            pos.ParamByName("enr").SetInteger(enr);
            pos.Open();
            lon = pos.Eof() || pos.FieldByName("KOORDX").IsNull() ? 0 : pos.FieldByName("KOORDX").AsFloat();
            lat = pos.Eof() || pos.FieldByName("KOORDY").IsNull() ? 0 : pos.FieldByName("KOORDY").AsFloat();
        }
        TQuery ins(*conn,
                   "INSERT INTO EINSATZ_FOTOS (EINSATZNUMMER,FILENAME,ADD_USER,JPG,KOORDX,KOORDY) VALUES "
                   "(:einsatznummer,:filename,:add_user,:jpg,:koordx,:koordy) RETURNING ID");
        ins.ParamByName("einsatznummer").SetInteger(enr);
        ins.ParamByName("filename").SetString(Utf8Copy(fileName, 255));
        ins.ParamByName("add_user").SetString(user);
        // The picture's bytes travel in a std::string; the type set afterwards marks the parameter
        // as binary data, not text.
        ins.ParamByName("jpg").SetString(jpg.Data);
        ins.ParamByName("jpg").SetDataType(TFieldType::ftBlob);
        ins.ParamByName("koordx").SetFloat(lon);
        ins.ParamByName("koordy").SetFloat(lat);
        // Opened like a query, because RETURNING delivers the new row's id, which the telegram
        // below needs.
        ins.Open();
        const std::string n = std::to_string(enr);
        const std::string id = ins.Field(0).AsString();
        sendtelegramm("UPDATE|ENSFILES|" + n);
        sendtelegramm("EINSATZ|FOTO|" + n + "|" + id);
        sendtelegramm("EINSATZ|VERLAUF|" + n);
    }
}

// One stored photo as JPEG for the incident page's gallery ("/einsatzfoto?einsatznummer=N&id=M"); the
// incident number lets the access check of restricted levels see which incident is asked for.
void HandleEinsatzFoto(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    if (!SameText(request.Command, "GET") && !SameText(request.Command, "HEAD"))
        throw TRefusal("Ungültiger Aufruf: Falsche Request Methode");
    if (GetLoginState(session) != 1) throw TRefusal("Keine Berechtigung: Nutzer nicht eingeloggt", 403);
    int enr = EinsatznummerOrRaise(GetRequestParam("einsatznummer", request),
                                   "Ungültiger Aufruf: Einsatznummer nicht korrekt");
    auto id = TryStrToInt(Trim(GetRequestParam("id", request)));
    if (!id) throw TRefusal("Ungültiger Aufruf: Foto-ID nicht korrekt");
    auto conn = GetDBConnection();
    // Photo id and incident must both match. An id that belongs to another incident gives 404, so
    // an access decision made for the incident number also holds for the picture.
    TQuery q(*conn, "SELECT JPG FROM EINSATZ_FOTOS WHERE ID=:id AND EINSATZNUMMER=:enr");
    q.ParamByName("id").SetInteger(*id);
    q.ParamByName("enr").SetInteger(enr);
    q.Open();
    if (q.Eof() || q.FieldByName("JPG").IsNull()) throw TRefusal("Foto nicht gefunden", 404);
    response.ResponseNo = 200;
    response.ContentType = "image/jpeg";
    response.ContentText = q.FieldByName("JPG").AsString();
    // "private" keeps the photo out of shared caches; the user's browser may reuse it for 3600
    // seconds, one hour.
    response.SetCustomHeader("Cache-Control", "private, max-age=3600");
}

} // namespace

void RegisterFotos() {
    RegisterUploadAction("einsatz/saveeinsatzFotos", EinsatzSaveFotos);
    RegisterRoute({"einsatzfoto", PathIs("/einsatzfoto"), HandleEinsatzFoto});
}

} // namespace vyx
