// Popup labels and pages, remembered geometry, the mascot's action table, the background store
// and the checked download.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "file_server.hpp"
#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "vantrel/app_context/windows.hpp"
#include "vantrel/platform/hash.hpp"

using namespace vantrel::app_context;
namespace fs = std::filesystem;
using vantrel::test_support::read_file;
using vantrel::test_support::write_file;

// Pins the popup, mascot, background and download helpers, from pure functions (labels, page
// addresses, geometry, lookups, address checks) to code that touches disk or network. Background
// tests work in a temporary folder of their own. Download tests start a local server and pass its
// origin as the one exception to the refusal of loopback addresses. There kind_of turns a thrown
// WindowsError into its kind and message, which lets a test tell a refusal (InvalidInput) from a
// download that was tried and failed (Io).
TEST(PopupLabels, PrefixAndTwelveHexOfTheRootNulAndPath) {
    const std::string root = "/home/ana/Novel.vantrel";
    const std::string path = "Manuscript/Chapter 1.md";
    // The separator is built as a one-character string because appending the literal "\0" would
    // add nothing: a C string ends at its first NUL.
    const std::string digest = vantrel::platform::sha256_hex(root + std::string(1, '\0') + path);
    EXPECT_EQ(popup_label(PopupKind::Document, root, path), "doc-" + digest.substr(0, 12));
    EXPECT_EQ(popup_label(PopupKind::Notes, root, path), "notes-" + digest.substr(0, 12));
    EXPECT_EQ(popup_label(PopupKind::Entry, root, path), "entry-" + digest.substr(0, 12));
    // The NUL keeps "a" + "b/c" apart from "a/b" + "c".
    EXPECT_NE(popup_label(PopupKind::Document, "/p/a", "b/c.md"), popup_label(PopupKind::Document, "/p/a/b", "c.md"));
    // The kind is read back from the prefix alone; labels of windows that are not popups give
    // none.
    EXPECT_EQ(popup_kind_of_label("notes-0123456789ab"), PopupKind::Notes);
    EXPECT_EQ(popup_kind_of_label("mascot"), std::nullopt);
    EXPECT_EQ(popup_kind_of_label("main"), std::nullopt);
}

TEST(PopupLabels, PagesEncodeTheirValuesAsTheBrowserDoes) {
    // Encoding goes byte by byte over UTF-8, so the accented letter becomes the two escapes
    // %C3%AD. A space is %20, and "&" and "?" inside a path must be escaped or they would cut the
    // parameter short.
    EXPECT_EQ(popup_page(PopupKind::Document, "/p/Mi novela.vantrel", "Manuscrito/Capítulo 1 & 2?.md"),
              "index.html#/popup/document?projectId=%2Fp%2FMi%20novela.vantrel"
              "&path=Manuscrito%2FCap%C3%ADtulo%201%20%26%202%3F.md");
    // A bare "+" is read as a space by form-style query parsers, hence %2B.
    EXPECT_EQ(popup_page(PopupKind::Entry, "r", "StoryBible/a#b=c+d.md"),
              "index.html#/popup/entry?projectId=r&path=StoryBible%2Fa%23b%3Dc%2Bd.md");
    EXPECT_EQ(uri_encode_component("-_.!~*'()azAZ09"), "-_.!~*'()azAZ09");
}

TEST(PopupGeometry, ReadWriteAndTheLatestLabelsKept) {
    // A negative x is valid, since a monitor may lie to the left of the main one.
    EXPECT_EQ(popup_geometry_from_json(nlohmann::json{{"x", -5}, {"y", 10}, {"width", 800}, {"height", 600}}),
              (WindowGeometry{-5, 10, 800, 600}));
    // Rows in turn: null, a bare string, a missing height, a fractional number, a zero width, and
    // a number stored as text. One bad member discards the whole geometry.
    const nlohmann::json bad[] = {nullptr, "x", nlohmann::json{{"x", 1}, {"y", 2}, {"width", 3}},
                                  nlohmann::json{{"x", 1.5}, {"y", 2}, {"width", 3}, {"height", 4}},
                                  nlohmann::json{{"x", 1}, {"y", 2}, {"width", 0}, {"height", 4}},
                                  nlohmann::json{{"x", "1"}, {"y", 2}, {"width", 3}, {"height", 4}}};
    for (const auto& b : bad) EXPECT_EQ(popup_geometry_from_json(b), std::nullopt) << b.dump();

    // Insertion order serves as the age of an entry, so the object must be ordered_json; plain
    // json would sort the labels by name.
    nlohmann::ordered_json stored = nlohmann::ordered_json::object();
    // With a limit of 3, adding doc-3 pushes out doc-0 and adding doc-4 pushes out doc-1, which
    // leaves doc-2, doc-3 and doc-4.
    for (int i = 0; i < 5; ++i) stored = remember_popup_geometry(stored, "doc-" + std::to_string(i), {i, i, 500, 400}, 3);
    EXPECT_EQ(stored.size(), 3u);
    EXPECT_FALSE(stored.contains("doc-0"));
    EXPECT_FALSE(stored.contains("doc-1"));
    EXPECT_EQ(stored["doc-4"]["x"], 4);
    // Remembering an older label again makes it the latest; the oldest goes.
    auto again = remember_popup_geometry(stored, "doc-2", {9, 9, 500, 400}, 3);
    // The order is now doc-3, doc-4, doc-2, so a fourth label drops doc-3 although doc-2 was first
    // stored earlier.
    again = remember_popup_geometry(again, "doc-5", {1, 1, 500, 400}, 3);
    EXPECT_TRUE(again.contains("doc-2"));
    EXPECT_FALSE(again.contains("doc-3"));
    // A broken stored value starts afresh instead of failing.
    EXPECT_EQ(remember_popup_geometry("junk", "doc-a", {1, 2, 3, 4}).size(), 1u);
}

TEST(PopupGeometry, OffScreenOpensAtTheDefaultPlace) {
    const std::vector<ScreenArea> one = {{0, 0, 1280, 800}};
    // The second screen covers x from 1280 to 3199, which is why x = 2000 is usable only with this
    // list.
    const std::vector<ScreenArea> two = {{0, 0, 1280, 800}, {1280, 0, 1920, 1080}};
    struct Row {
        WindowGeometry g;
        const std::vector<ScreenArea>* screens;
        bool usable;
    } rows[] = {
        {{100, 100, 760, 820}, &one, true},
        {{2000, 100, 760, 820}, &one, false},  // on a monitor that is gone
        {{2000, 100, 760, 820}, &two, true},
        {{-900, 100, 760, 820}, &one, false},  // wholly left of the screen
        {{-700, 100, 760, 820}, &one, true},   // partly on it
        {{100, -500, 760, 820}, &one, false},  // title bar above the top
        {{100, 790, 760, 820}, &one, true},
        {{100, 900, 760, 820}, &one, false},
    };
    // Worked edges: x = -900 with width 760 ends at -140, out of sight, while x = -700 ends at 60
    // and still shows a strip. y = 790 keeps the top edge just above the bottom at 800; y = 900
    // does not.
    for (const auto& r : rows)
        EXPECT_EQ(usable_popup_geometry(r.g, *r.screens).has_value(), r.usable) << r.g.x << "," << r.g.y;
    // A size below the minimum is raised to it, and the position is kept.
    EXPECT_EQ(usable_popup_geometry({10, 10, 100, 100}, one), (WindowGeometry{10, 10, kPopupMinWidth, kPopupMinHeight}));
    // With no known screen nothing counts as visible.
    EXPECT_FALSE(usable_popup_geometry({10, 10, 760, 820}, {}).has_value());
}

TEST(MascotPlace, BottomRightOfTheWorkAreaAndStoredPositions) {
    // A margin of 24 is kept from the right and bottom edges: x = 956, y = 376.
    EXPECT_EQ(mascot_default_position({0, 0, 1280, 800}, 300, 400), (std::pair{1280 - 300 - 24, 800 - 400 - 24}));
    // The work area's own origin has to be added, or the mascot would land on the first screen: x
    // = 2876, y = 656.
    EXPECT_EQ(mascot_default_position({1280, 30, 1920, 1050}, 300, 400), (std::pair{1280 + 1920 - 324, 30 + 1050 - 424}));
    EXPECT_EQ(mascot_position_from_json(nlohmann::json{{"x", 5}, {"y", 6}}), (std::pair{5, 6}));
    EXPECT_EQ(mascot_position_from_json(nlohmann::json{{"x", 5}}), std::nullopt);
    EXPECT_TRUE(position_on_screen({1000, 500}, 300, 400, {{0, 0, 1280, 800}}));
    EXPECT_FALSE(position_on_screen({3000, 500}, 300, 400, {{0, 0, 1280, 800}}));
}

TEST(MascotActions, NineNamesWithTheirWriteFlagsAndTargets) {
    struct Row {
        const char* name;
        bool write;
        const char* navigate;
    } rows[] = {{"word_count", false, nullptr},
                {"create_snapshot", true, nullptr},
                {"open_compile_panel", false, "compile"},
                {"open_statistics_panel", false, "statistics"},
                {"ambient_sounds_play", true, "ambientSoundsPlay"},
                {"ambient_sounds_stop", true, "ambientSoundsStop"},
                {"open_ambient_mixer", false, "ambientMixer"},
                {"toggle_distraction_free", true, "distractionFree"},
                {"open_settings", false, "settings"}};
    // The loop below checks only the listed names, so this size check is what catches an extra
    // action in the table.
    ASSERT_EQ(mascot_actions().size(), std::size(rows));
    for (const auto& r : rows) {
        const MascotAction* a = find_mascot_action(r.name);
        // ASSERT rather than EXPECT, because the next lines dereference the pointer.
        ASSERT_NE(a, nullptr) << r.name;
        EXPECT_EQ(a->write, r.write) << r.name;
        // EXPECT_STREQ treats null and "" as different, so both sides map a null target to ""
        // first.
        EXPECT_STREQ(a->navigate ? a->navigate : "", r.navigate ? r.navigate : "") << r.name;
    }
    // Lookup is exact: no case folding and no trimming.
    for (const char* unknown : {"Word_Count", "word_count ", "", "delete_project"})
        EXPECT_EQ(find_mascot_action(unknown), nullptr) << unknown;
}

namespace {
// The explicit length is needed because the sample contains NUL bytes; without it the string would
// stop at the first one. The same holds for the samples below that have NULs.
const std::string kPng("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16);
const std::string kJpeg("\xFF\xD8\xFF\xE0\0\x10JFIF", 10);
const std::string kWebp("RIFF\x10\0\0\0WEBPVP8 ", 16);
const std::string kWebm("\x1A\x45\xDF\xA3\x9F\x42\x86\x81", 8);
const std::string kOgg("OggS\0\x02\0\0", 8);
// The literal is split because a hex escape takes every hex digit that follows: "\x18f" would
// swallow the "f" of "ftyp".
const std::string kMp4("\0\0\0\x18" "ftypmp42", 12);

// Lists files and folders alike; the set makes comparisons independent of the order in which the
// directory is read.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}
}  // namespace

TEST(Backgrounds, ExtensionsAndSignatures) {
    struct Row {
        const char* ext;
        std::string bytes;
        bool ok;
    } rows[] = {
        {"png", kPng, true},   {"PNG", kPng, true},   {"jpg", kJpeg, true},  {"jpeg", kJpeg, true},
        {"webp", kWebp, true}, {"webm", kWebm, true}, {"ogg", kOgg, true},   {"mp4", kMp4, true},
        {"png", kJpeg, false}, {"jpg", kPng, false},  {"webp", "RIFF\x10\0\0\0WAVEfmt ", false},
        {"mp4", "ftypmp42", false}, {"png", "", false},
        {"gif", "GIF89a", false}, {"svg", "<svg/>", false}, {"html", "<html>", false},
        {"png/../../x", kPng, false}, {"", kPng, false}, {".png", kPng, false},
    };
    for (const auto& r : rows) {
        auto ext = background_extension(r.ext);
        // A row passes only if the extension is accepted and the bytes fit it; the && also keeps
        // an empty optional from being dereferenced.
        EXPECT_EQ(ext.has_value() && background_bytes_match(*ext, r.bytes), r.ok) << r.ext;
    }
}

TEST(Backgrounds, TheFolderLivesInTheApplicationDataFolderWhenThereIsOne) {
    EXPECT_EQ(backgrounds_dir("/home/w/.local/share/com.vantrel.app"),
              fs::path("/home/w/.local/share/com.vantrel.app/backgrounds"));
    // An empty data folder must give none, not a relative "backgrounds" path under the working
    // directory.
    EXPECT_EQ(backgrounds_dir(fs::path()), std::nullopt);
}

TEST(Backgrounds, SaveKeepsOnlyTheNewFileAndRefusalsTouchNothing) {
    vantrel::test_support::TempDir tmp;
    const fs::path dir = tmp.path() / "backgrounds";
    // The folder does not exist yet, so saving has to create it. The upper-case extension comes
    // back in lower case.
    const std::string first = save_background(dir, kPng, "PNG");
    EXPECT_TRUE(first.starts_with("background-")) << first;
    EXPECT_TRUE(first.ends_with(".png")) << first;
    // 11 characters of prefix, 26 of unique part and 4 for ".png" make 41.
    EXPECT_EQ(first.size(), std::string("background-").size() + 26 + 4);
    EXPECT_EQ(read_file(dir / first), kPng);
    write_file(dir / "stray.txt", "old");
    fs::create_directories(dir / "keep-folder");

    // An unsupported type, bytes that contradict the extension, and an extension carrying a path.
    for (auto [bytes, ext] : {std::pair{kPng, std::string("gif")}, {kJpeg, "png"}, {kPng, "../png"}}) {
        try {
            save_background(dir, bytes, ext);
            ADD_FAILURE() << ext;
        } catch (const WindowsError& e) {
            EXPECT_EQ(e.kind(), WindowsError::Kind::InvalidInput) << ext;
        }
    }
    // The earlier background survives, so checks must come before any removal or write.
    EXPECT_EQ(names_in(dir), (std::set<std::string>{first, "stray.txt", "keep-folder"}));

    // A successful save removes the other files, even ones it did not create, but leaves
    // subfolders.
    const std::string second = save_background(dir, kMp4, "mp4");
    EXPECT_EQ(names_in(dir), (std::set<std::string>{second, "keep-folder"}));

    clear_backgrounds(dir);
    EXPECT_EQ(names_in(dir), (std::set<std::string>{"keep-folder"}));
    clear_backgrounds(tmp.path() / "never-made");  // nothing to clear is fine
}

TEST(Addresses, PublicOnlyInEveryForm) {
    struct Row {
        const char* address;
        bool is_public;
    } rows[] = {
        {"93.184.215.14", true},    {"8.8.8.8", true},          {"2606:4700::6810:84e5", true},
        {"127.0.0.1", false},       {"127.255.255.254", false}, {"10.1.2.3", false},
        {"172.16.0.1", false},      {"172.31.255.255", false},  {"172.32.0.1", true},
        {"192.168.1.1", false},     {"169.254.169.254", false}, {"100.64.0.1", false},
        {"0.0.0.0", false},         {"224.0.0.1", false},       {"255.255.255.255", false},
        {"192.0.2.5", false},       {"198.18.0.1", false},      {"::1", false},
        {"::", false},              {"::ffff:127.0.0.1", false}, {"::ffff:8.8.8.8", true},
        {"::127.0.0.1", false},     {"64:ff9b::7f00:1", false}, {"fe80::1", false},
        {"fc00::1", false},         {"fd12:3456::1", false},    {"ff02::1", false},
        {"2001:db8::1", false},     {"2002:7f00:0001::1", false}, {"not an address", false},
        {"0177.0.0.1", false},  // inet_pton takes no octal: unparsable is refused too
    };
    for (const auto& r : rows) EXPECT_EQ(is_public_address_text(r.address), r.is_public) << r.address;
}

namespace {
struct EnvGuard {
    // Proxy settings of the machine running the tests could send requests elsewhere than the local
    // server.
    EnvGuard() { unsetenv("https_proxy"); unsetenv("HTTPS_PROXY"); unsetenv("http_proxy"); unsetenv("ALL_PROXY"); }
};

// Expects the download to fail. The limits are small so that short bodies and a few redirects
// reach them.
WindowsError::Kind kind_of(const std::string& url, const std::optional<std::string>& origin, std::string* message = nullptr) {
    try {
        download_checked(url, origin, {.max_bytes = 1024, .timeout_ms = 5000, .max_redirects = 5});
    } catch (const WindowsError& e) {
        if (message) *message = e.what();
        return e.kind();
    }
    // Recorded as a failure here, so the Io returned below cannot pass for an expected Io.
    ADD_FAILURE() << url << " was downloaded";
    return WindowsError::Kind::Io;
}
}  // namespace

TEST(CheckedDownload, LoopbackAndPrivateAddressesAreRefusedInEveryForm) {
    EnvGuard env;
    vantrel::test_support::FileServer server;
    server.put("/x", "secret");
    // base() holds the port after its last colon, followed by one more character, which pop_back
    // drops.
    std::string port = server.base();
    port = port.substr(port.rfind(':') + 1);
    port.pop_back();
    // Without the test origin, none of these may reach the server (or any local service).
    const std::string urls[] = {
        "http://127.0.0.1:" + port + "/x",  "https://127.0.0.1:" + port + "/x",
        "https://2130706433:" + port + "/x", "https://0177.0.0.1:" + port + "/x",
        "https://0x7f.1:" + port + "/x",    "https://[::ffff:127.0.0.1]:" + port + "/x",
        "https://localhost:" + port + "/x", "https://[::1]:" + port + "/x",
        "https://10.0.0.1/x",               "file:///etc/passwd",
        "ftp://127.0.0.1/x",                "not a url",
    };
    for (const auto& u : urls) {
        std::string message;
        EXPECT_EQ(kind_of(u, std::nullopt, &message), WindowsError::Kind::InvalidInput) << u;
        EXPECT_TRUE(message.starts_with("download refused: ")) << message;
    }
    // A different port or scheme is another origin.
    EXPECT_EQ(kind_of("http://127.0.0.1:" + port + "/x", "http://127.0.0.1:1"), WindowsError::Kind::InvalidInput);
    EXPECT_EQ(kind_of("http://127.0.0.1:" + port + "/x", "https://127.0.0.1:" + port), WindowsError::Kind::InvalidInput);
    // Refusal has to happen before a request is sent, not after the answer is read.
    EXPECT_TRUE(server.requests().empty());
}

TEST(CheckedDownload, TheTestOriginRedirectsSizeAndStatus) {
    EnvGuard env;
    // Declared before the server because the handler captures it by reference; it is filled once
    // the server has its port and before the first request.
    std::string port;
    vantrel::test_support::FileServer server([&](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/hop") {
            res.status = 302;
            res.set_header("Location", "/x");
        } else if (req.path == "/away") {
            res.status = 302;
            // Also loopback but another host than the allowed origin, so each redirect target must
            // be checked afresh.
            res.set_header("Location", "http://127.0.0.2:" + port + "/x");
        } else if (req.path == "/loop") {
            res.status = 302;
            res.set_header("Location", "/loop");
        } else {
            // False hands the request on to the stored files, which is how /x and /big are served.
            return false;
        }
        return true;
    });
    port = server.base();
    port = port.substr(port.rfind(':') + 1);
    port.pop_back();
    // 700 bytes fit the limit of 1024 in kind_of; the 2000 of /big do not.
    const std::string body(700, 'b');
    server.put("/x", body);
    server.put("/big", std::string(2000, 'B'));
    const std::string origin = "http://127.0.0.1:" + port;

    EXPECT_EQ(download_checked(origin + "/x", origin), body);
    EXPECT_EQ(download_checked(origin + "/hop", origin), body);
    EXPECT_EQ(kind_of(origin + "/away", origin), WindowsError::Kind::InvalidInput);
    std::string message;
    // Running out of redirects is Io, not InvalidInput: every hop was allowed, the download just
    // never ended.
    EXPECT_EQ(kind_of(origin + "/loop", origin, &message), WindowsError::Kind::Io);
    EXPECT_EQ(message, "download failed: more than 5 redirects");
    EXPECT_EQ(kind_of(origin + "/big", origin, &message), WindowsError::Kind::Io);
    EXPECT_EQ(message, "download failed: larger than 1024 bytes");
    EXPECT_EQ(kind_of(origin + "/missing", origin, &message), WindowsError::Kind::Io);
    EXPECT_EQ(message, "download failed: HTTP status 404");
}
