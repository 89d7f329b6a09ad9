// The route /tiles: path checks, sources from the database, the empty tile and the cache headers.

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "core/http/httprequest.h"
#include "core/http/router.h"
#include "lagekarte/maptiles.h"
#include "support/einsatzenv.h"
#include "support/testdb.h"
#include "support/testutil.h"
#include "support/waituntil.h"

using namespace vyx;
using namespace vyx::test;

namespace {

uint32_t gTick = 1000;
uint32_t Tick() {
    return gTick;
}

class Tiles : public testing::Test {
protected:
    void SetUp() override {
        TEinsatzEnv::Get(test::TEinsatzEnvKind::DeveloperMode).Server();
        TruncateTables({"map_src_maps", "map_src_overlays"});
        TTileQuellenCache::Clear();
        TTileQuellenCache::SetTickSource(Tick);
        auto& folder = TEinsatzEnv::Get(test::TEinsatzEnvKind::DeveloperMode).Server().Folder();
        folder.Write("kacheln/osm/12/2150/1400.png", "PNGDATEN");
        std::filesystem::create_directories(folder.File("kacheln/osm/12/2150/1401.png"));
        std::filesystem::create_directories(folder.File("kacheln/osm/13"));
        ExecScript(
            "INSERT INTO map_src_maps (ID, CACHE_WEB, ENABLED_WEB) VALUES (3, 'kacheln\\\\osm', 1), (4, "
            "'kacheln/osm', 0), (5, '  ', 1);"
            "INSERT INTO map_src_overlays (ID, CACHE_WEB, ENABLED_WEB) VALUES (3, '" +
            folder.File("kacheln/osm") + "', 1)");
    }
    void TearDown() override { TTileQuellenCache::SetTickSource(nullptr); }
    THttpResult Get(const std::string& path) {
        return TEinsatzEnv::Get(test::TEinsatzEnvKind::DeveloperMode).Get(path);
    }
};

} // namespace

TEST_F(Tiles, ServesTilesWithStatuses) {
    auto r = Get("/tiles/map/3/12/2150/1400.png");
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Body, "PNGDATEN");
    EXPECT_EQ(r.Header("content-type"), "image/png");
    EXPECT_EQ(Get("/TILES/OVERLAY/3/12/2150/1400.PNG").Body, "PNGDATEN");
    // developer mode is on in this server
    EXPECT_EQ(r.Header("cache-control"), "no-store, no-cache, must-revalidate, max-age=0");
    r = Get("/tiles/map/3/13/1/1.png");
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Body, EmptyTilePNG());
    EXPECT_EQ(r.Body.size(), 70u);
    EXPECT_EQ(Get("/tiles/map/3/14/1/1.png").Status, 404);
    EXPECT_EQ(Get("/tiles/map/4/12/2150/1400.png").Status, 404);
    EXPECT_EQ(Get("/tiles/map/5/12/2150/1400.png").Status, 404);
    EXPECT_EQ(Get("/tiles/map/9/12/2150/1400.png").Status, 404);
    EXPECT_EQ(Get("/tiles/map/3/12/2150/1401.png").Status, 503);
    for (const char* bad :
         {"/tiles/map/0/12/1/1.png", "/tiles/map/3/12/-1/1.png", "/tiles/satellite/3/12/1/1.png",
          "/tiles/map/3/12/1/1.jpg", "/tiles/map/3/12/1/1.png/", "/tiles/map/3/12/1/+1.png",
          "/tiles/map/3/12/0x1/1.png", "/tiles/map/3/12/1/99999999999.png", "/tiles/map/3/12/1.png",
          "/tiles/map/3/12/01/1.png", "/tiles/map/3/12/1/1.1.png", "/tiles/map/3/12/1/1.png.png",
          "/tiles/map/3/12/1/1/1.png", "/tiles/map/3/12/1/.png", "/tiles/mapx/3/12/1/1.png"})
        EXPECT_EQ(Get(bad).Status, 400) << bad;
    THttpClient anon(TEinsatzEnv::Get(test::TEinsatzEnvKind::DeveloperMode).Base());
    EXPECT_EQ(anon.Get("/tiles/map/0/x").Status, 403);
    THttpClient http(TEinsatzEnv::Get(test::TEinsatzEnvKind::DeveloperMode).Base());
    r = http.Post(
        "/tiles/map/3/12/2150/1400.png", "", "text/plain",
        {"Cookie: vyxweb-Session=" + TEinsatzEnv::Get(test::TEinsatzEnvKind::DeveloperMode).Cookie()});
    EXPECT_EQ(r.Status, 405);
}

TEST_F(Tiles, SourceCacheLivesTwoMinutes) {
    EXPECT_EQ(Get("/tiles/map/3/12/2150/1400.png").Status, 200);
    ExecScript("UPDATE map_src_maps SET ENABLED_WEB=0 WHERE ID=3");
    gTick += 119999;
    EXPECT_EQ(Get("/tiles/map/3/12/2150/1400.png").Status, 200);
    gTick += 1;
    EXPECT_EQ(Get("/tiles/map/3/12/2150/1400.png").Status, 404);
    // wrap-around of the tick counter does no harm
    gTick = 0xFFFFFFF0u;
    ExecScript("UPDATE map_src_maps SET ENABLED_WEB=1 WHERE ID=3");
    EXPECT_EQ(Get("/tiles/map/3/12/2150/1400.png").Status, 200);
    gTick += 0x20;
    ExecScript("UPDATE map_src_maps SET ENABLED_WEB=0 WHERE ID=3");
    EXPECT_EQ(Get("/tiles/map/3/12/2150/1400.png").Status, 200);
}

TEST_F(Tiles, ATileOfACachedSourceIsAnsweredOnTheNetworkThread) {
    // Only a GET or HEAD without parameters whose source needs no database read; the answers are the
    // same either way (the tests above).
    auto request = [](const std::string& method, const std::string& target) {
        TRequestInfo r;
        r.Command = method;
        SetRequestTarget(r, target);
        r.Headers.Add("Cookie",
                      "vyxweb-Session=" + TEinsatzEnv::Get(test::TEinsatzEnvKind::DeveloperMode).Cookie());
        CompleteRequest(r);
        return r;
    };
    const std::string tile = "/tiles/map/3/12/2150/1400.png";
    EXPECT_FALSE(CanAnswerOnNetworkThread(request("GET", tile)));
    EXPECT_TRUE(CanAnswerOnNetworkThread(request("GET", "/tiles/map/3/12/1.png"))); // 400
    EXPECT_EQ(Get(tile).Status, 200);
    EXPECT_TRUE(CanAnswerOnNetworkThread(request("GET", tile)));
    EXPECT_TRUE(CanAnswerOnNetworkThread(request("HEAD", tile)));
    EXPECT_TRUE(CanAnswerOnNetworkThread(request("GET", "/TILES/MAP/3/13/1/1.png")));
    EXPECT_FALSE(CanAnswerOnNetworkThread(request("GET", "/tiles/overlay/3/12/2150/1400.png")));
    EXPECT_FALSE(CanAnswerOnNetworkThread(request("POST", tile)));
    EXPECT_FALSE(CanAnswerOnNetworkThread(request("GET", tile + "?einsatznummer=1")));
    EXPECT_FALSE(CanAnswerOnNetworkThread(request("GET", "/lagekarte/getlagekarte")));
    // within the last second of its two minutes the source is read again on a worker
    gTick += 119000;
    EXPECT_FALSE(CanAnswerOnNetworkThread(request("GET", tile)));
}

TEST_F(Tiles, AnExpiringSourceIsReadAgainByOneRequestWhileTheOthersStayOnTheNetworkThread) {
    TRequestInfo probe;
    probe.Command = "GET";
    SetRequestTarget(probe, "/tiles/map/3/12/2150/1400.png");
    probe.Headers.Add("Cookie",
                      "vyxweb-Session=" + TEinsatzEnv::Get(test::TEinsatzEnvKind::DeveloperMode).Cookie());
    CompleteRequest(probe);
    EXPECT_EQ(Get(probe.Document).Status, 200);
    // the last second of the two minutes: one request reads the source again and is answered from
    // the current one; the next takes over at the expiry, read once for every request of that moment
    gTick += 119000;
    EXPECT_FALSE(CanAnswerOnNetworkThread(probe));
    ExecScript("UPDATE map_src_maps SET ENABLED_WEB=0 WHERE ID=3");
    EXPECT_EQ(Get(probe.Document).Status, 200);
    EXPECT_TRUE(CanAnswerOnNetworkThread(probe));
    EXPECT_EQ(Get(probe.Document).Status, 200);
    ExecScript("UPDATE map_src_maps SET ENABLED_WEB=1 WHERE ID=3");
    gTick += 999;
    EXPECT_EQ(Get(probe.Document).Status, 200);
    gTick += 1;
    EXPECT_TRUE(CanAnswerOnNetworkThread(probe));
    EXPECT_EQ(Get(probe.Document).Status, 404);
    // expired with no read under way: read once, whoever asks at the same time
    gTick += 120000;
    EXPECT_FALSE(CanAnswerOnNetworkThread(probe));
    std::vector<std::thread> askers;
    std::atomic<int> found{0};
    for (int i = 0; i < 8; ++i)
        askers.emplace_back([&] { found += TTileQuellenCache::Get("map", 3).Vorhanden ? 1 : 0; });
    for (auto& t : askers) t.join();
    EXPECT_EQ(found.load(), 8);
    EXPECT_EQ(TTileQuellenCache::Count(), 1u);
    EXPECT_TRUE(CanAnswerOnNetworkThread(probe));
    // expired while its read waits (the table locked): the requests of that moment are answered on the
    // network thread from the expired one instead of all going to the workers to wait there
    gTick += 120000;
    {
        auto lock = TestConnection();
        lock->ExecDirect("LOCK TABLES map_src_maps WRITE");
        std::thread reader([] { TTileQuellenCache::Get("map", 3); });
        const bool onLoop =
            WaitUntil([&] { return CanAnswerOnNetworkThread(probe); }, std::chrono::seconds(5));
        EXPECT_TRUE(onLoop);
        if (onLoop) {
            EXPECT_EQ(Get(probe.Document).Body, "PNGDATEN");
        }
        lock->ExecDirect("UNLOCK TABLES");
        reader.join();
    }
    // the read done: fresh again, from the new one
    EXPECT_TRUE(CanAnswerOnNetworkThread(probe));
    ExecScript("UPDATE map_src_maps SET ENABLED_WEB=0 WHERE ID=3");
    gTick += 120000;
    EXPECT_FALSE(CanAnswerOnNetworkThread(probe));
    EXPECT_EQ(Get(probe.Document).Status, 404);
}

TEST_F(Tiles, AChangedReplacedOrRemovedTileFileCountsAtOnce) {
    auto& folder = TEinsatzEnv::Get(test::TEinsatzEnvKind::DeveloperMode).Server().Folder();
    const std::string tile = "/tiles/map/3/12/2150/1400.png";
    const std::string path = folder.File("kacheln/osm/12/2150/1400.png");
    // a settled file: written more than two seconds ago (each time another time)
    long ago = 10;
    auto age = [&] {
        ago += 10;
        struct timespec old[2] = {{::time(nullptr) - ago, 0}, {::time(nullptr) - ago, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
    };
    age();
    for (int i = 0; i < 2; ++i) EXPECT_EQ(Get(tile).Body, "PNGDATEN");
    struct {
        const char* Bytes;
        bool Aged;
    } steps[] = {{"NEUEDATEN", true}, {"ANDERSXXX", true}, {"ANDERSYYY", false}, {"", true}};
    auto& develop =
        TEinsatzEnv::Get(test::TEinsatzEnvKind::DeveloperMode).Server().Service().IniOptions.Develop.Active;
    const bool wasDevelop = develop;
    develop = false;
    std::string lastTag;
    for (auto& step : steps) {
        folder.Write("kacheln/osm/12/2150/1400.png", step.Bytes);
        if (step.Aged) age();
        std::string tag;
        for (int i = 0; i < 2; ++i) {
            auto r = Get(tile);
            EXPECT_EQ(r.Status, 200) << step.Bytes;
            EXPECT_EQ(r.Body, step.Bytes);
            // the kept bytes carry the tag the file had when it was read
            if (i == 0) tag = r.Header("etag");
            EXPECT_EQ(r.Header("etag"), tag) << step.Bytes;
        }
        EXPECT_NE(tag, lastTag) << step.Bytes;
        lastTag = tag;
    }
    develop = wasDevelop;
    // replaced by another file of the same size and times
    folder.Write("kacheln/osm/12/2150/neu.png", "ERSETZTXX");
    std::filesystem::rename(folder.File("kacheln/osm/12/2150/neu.png"), path);
    age();
    EXPECT_EQ(Get(tile).Body, "ERSETZTXX");
    std::filesystem::remove(path);
    EXPECT_EQ(Get(tile).Body, EmptyTilePNG());
    folder.Write("kacheln/osm/12/2150/1400.png", "PNGDATEN");
}

TEST(TileCache, HoldsAtMost1024Entries) {
    TEinsatzEnv::Get(test::TEinsatzEnvKind::DeveloperMode).Server();
    TTileQuellenCache::Clear();
    for (int i = 1; i <= 1100; ++i) TTileQuellenCache::Get("overlay", 100000 + i);
    EXPECT_EQ(TTileQuellenCache::Count(), 1024u);
}

TEST_F(Tiles, TileFilesRevalidateByEntityTag) {
    auto& develop =
        TEinsatzEnv::Get(test::TEinsatzEnvKind::DeveloperMode).Server().Service().IniOptions.Develop.Active;
    develop = false;
    auto cookie = "Cookie: vyxweb-Session=" + TEinsatzEnv::Get(test::TEinsatzEnvKind::DeveloperMode).Cookie();
    THttpClient http(TEinsatzEnv::Get(test::TEinsatzEnvKind::DeveloperMode).Base());
    auto r = http.Get("/tiles/map/3/12/2150/1400.png", {cookie});
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Header("cache-control"), "max-age=86400, private");
    std::string etag = r.Header("etag");
    ASSERT_FALSE(etag.empty());
    r = http.Get("/tiles/map/3/12/2150/1400.png", {cookie, "If-None-Match: " + etag});
    EXPECT_EQ(r.Status, 304);
    EXPECT_EQ(r.Body, "");
    EXPECT_EQ(http.Get("/tiles/map/3/12/2150/1400.png", {cookie, "If-None-Match: W/" + etag}).Status, 304);
    // a rewritten tile gets a new tag and is sent again
    TEinsatzEnv::Get(test::TEinsatzEnvKind::DeveloperMode)
        .Server()
        .Folder()
        .Write("kacheln/osm/12/2150/1400.png", "NEUE PNGDATEN");
    r = http.Get("/tiles/map/3/12/2150/1400.png", {cookie, "If-None-Match: " + etag});
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Body, "NEUE PNGDATEN");
    EXPECT_NE(r.Header("etag"), etag);
    // the empty tile carries no tag, a tag on it is not answered with 304
    r = http.Get("/tiles/map/3/13/1/1.png", {cookie, "If-None-Match: *"});
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Body, EmptyTilePNG());
    develop = true;
    // developer mode: no tag, never 304
    r = http.Get("/tiles/map/3/12/2150/1400.png", {cookie, "If-None-Match: *"});
    EXPECT_EQ(r.Status, 200);
    EXPECT_FALSE(r.HasHeader("etag"));
}
