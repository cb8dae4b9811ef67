// The synthesis entry, the install marker, the verified downloads and the install itself.
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vantrel/download/download.hpp"
#include "vantrel/logging/log.hpp"
#include "vantrel/platform/archive.hpp"
#include "vantrel/platform/hash.hpp"
#include "vantrel/platform/json.hpp"
#include "vantrel/supertonic/install.hpp"
#include "vantrel/util_io/util_io.hpp"
#include "vantrel/wav/wav.hpp"

#ifndef VANTREL_SUPERTONIC_BASE
// The build may define these macros itself, and the values here apply when it does not.
// model_descriptor() reads them when the environment names no descriptor file.
#define VANTREL_SUPERTONIC_BASE ""
#endif
#ifndef VANTREL_SUPERTONIC_PINS
#define VANTREL_SUPERTONIC_PINS ""
#endif
#ifndef VANTREL_ONNXRUNTIME_URL
#define VANTREL_ONNXRUNTIME_URL ""
#endif
#ifndef VANTREL_ONNXRUNTIME_SIZE
#define VANTREL_ONNXRUNTIME_SIZE 0
#endif
#ifndef VANTREL_ONNXRUNTIME_SHA256
#define VANTREL_ONNXRUNTIME_SHA256 ""
#endif

namespace vantrel::supertonic {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kLog = "supertonic";
// 512 MiB, or 536870912 bytes. An archive entry of exactly this size is still accepted, and one
// byte more is refused before any buffer is allocated for it.
constexpr std::uint64_t kMaxLibraryBytes = 512ull << 20;

// Sizes in bytes, matched to kModelPaths by index, so both arrays must change together and in the
// same order. They add up to 401276744 and feed the progress totals; whether a file is accepted
// depends on its digest, not on its size.
constexpr std::uint64_t kModelSizes[16] = {3700147, 36416150, 256534781, 101424195, 8253,   277676, 292046, 292423,
                                           290794,  291808,   291479,    291748,    292055, 290198, 291522, 291469};

// Changes A to Z alone and leaves other bytes as they are, whatever the locale. A digest written
// as "AB12" thus compares equal to "ab12".
std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The primary subtag of a language tag, lower-cased by Unicode rules.
std::string primary_subtag(std::string_view lang) {
    // "es-MX" and "pt_BR" are cut to "es" and "pt". Without a separator the position is npos, and
    // substr then keeps the whole tag.
    const std::size_t cut = lang.find_first_of("-_");
    const std::string_view head = lang.substr(0, cut);
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(head.data(), static_cast<int32_t>(head.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

// Reads each existing file whole and compares its digest: kept files send no request.
bool has_digest(const fs::path& file, const std::string& sha256) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return false;
    try {
        // A file that cannot be read counts as not matching, so the caller downloads it again
        // instead of failing.
        return platform::sha256_file_hex(file) == lower_ascii(sha256);
    } catch (const std::exception&) {
        return false;
    }
}

// The library's bytes from the runtime's tar.gz archive: only the one regular-file entry.
std::string library_from_archive(const fs::path& archive) {
    // The optional lets the reader be constructed inside the first try block and still live
    // through the second, so that a failure to open and a failure while reading carry different
    // fallback messages.
    std::optional<platform::TarReader> opened;
    try {
        opened.emplace(platform::TarReader::open_file(archive, platform::kTarGzip));
    } catch (const platform::ArchiveError& e) {
        throw InstallError(e.detail_or("cannot open the ONNX Runtime archive"));
    }
    platform::TarReader& a = *opened;
    try {
        while (std::optional<platform::TarItem> entry = a.next()) {
            // An entry may have no name, so that is tested before the comparison. Directories and
            // links that bear the right name are passed over as well.
            if (!entry->name || kRuntimeEntry != *entry->name || entry->kind != platform::TarItem::Kind::File) continue;
            const std::int64_t size = entry->size;
            // The size is signed, so negative values are ruled out before the cast; cast first, -1
            // would become a huge unsigned number.
            if (size < 0 || static_cast<std::uint64_t>(size) > kMaxLibraryBytes)
                throw InstallError(fmt::format("{} in the ONNX Runtime archive is too large", kRuntimeEntry));
            std::string bytes(static_cast<std::size_t>(size), '\0');
            std::size_t got = 0;
            // One read may deliver fewer bytes than asked for, so reading goes on from the last
            // position. A read of 0 ends the loop, and the string is then cut to what arrived.
            while (got < bytes.size()) {
                const std::size_t n = a.read(bytes.data() + got, bytes.size() - got);
                if (n == 0) break;
                got += n;
            }
            bytes.resize(got);
            return bytes;
        }
    } catch (const platform::ArchiveError& e) {
        throw InstallError(e.detail_or("bad archive"));
    }
    // An empty string stands for "no such entry". An entry of zero length gives the same result,
    // and finish_supertonic_install reports both as not found.
    return {};
}

// Strict about the kind: -5, 5.0 and "5" are all refused. An absent member arrives here as null,
// through the default the callers pass to value(), and fails the same test with the field's name
// in the message.
std::uint64_t json_u64(const nlohmann::json& v, const char* what, const fs::path& path) {
    if (!v.is_number_unsigned()) throw SupertonicError::bad_model_file(path, fmt::format("{} must be an unsigned integer", what));
    return v.get<std::uint64_t>();
}

std::string json_text(const nlohmann::json& v, const char* what, const fs::path& path) {
    if (!v.is_string()) throw SupertonicError::bad_model_file(path, fmt::format("{} must be a string", what));
    return v.get<std::string>();
}

// The pinned digests of the build: "<path>=<sha256>" pairs separated by ';'.
std::string pinned_digest(std::string_view path) {
    std::string_view pins = VANTREL_SUPERTONIC_PINS;
    while (!pins.empty()) {
        const std::size_t end = pins.find(';');
        const std::string_view pair = pins.substr(0, end);
        const std::size_t eq = pair.find('=');
        if (eq != std::string_view::npos && pair.substr(0, eq) == path) return std::string(pair.substr(eq + 1));
        pins = end == std::string_view::npos ? std::string_view() : pins.substr(end + 1);
    }
    return {};
}

}  // namespace

// The order is a contract: kModelSizes is indexed by it, and parse_model_descriptor requires a
// descriptor to list its files in the same sequence. The paths are relative both to the base URL
// and to the data folder.
const std::array<std::string_view, 16> kModelPaths = {
    "onnx/duration_predictor.onnx", "onnx/text_encoder.onnx", "onnx/vector_estimator.onnx", "onnx/vocoder.onnx",
    "onnx/tts.json",                "onnx/unicode_indexer.json", "voice_styles/F1.json",    "voice_styles/F2.json",
    "voice_styles/F3.json",         "voice_styles/F4.json",      "voice_styles/F5.json",    "voice_styles/M1.json",
    "voice_styles/M2.json",         "voice_styles/M3.json",      "voice_styles/M4.json",    "voice_styles/M5.json"};

ordered_json to_json(const SupertonicStatus& s) {
    switch (s.kind) {
        case SupertonicStatus::Kind::NotInstalled: return {{"kind", "not_installed"}};
        case SupertonicStatus::Kind::Downloading: {
            ordered_json j{{"kind", "downloading"}, {"downloaded", s.downloaded}};
            // The total is written as null when it is not known, so the key is present in every
            // downloading status.
            j["total"] = s.total ? ordered_json(*s.total) : ordered_json(nullptr);
            return j;
        }
        case SupertonicStatus::Kind::Ready: {
            ordered_json rtf = nullptr;
            // JSON has no infinity or NaN, so such a value is reported as null. For a finite one
            // the detour through text keeps the output short: 0.3f widened directly would print as
            // 0.30000001192092896, while the text "0.3" read back as a double prints as 0.3.
            if (std::isfinite(s.rtf)) {
                // The float's shortest text, read back as the double that prints the same way.
                char buf[32];
                auto r = std::to_chars(buf, buf + sizeof buf, s.rtf);
                rtf = std::strtod(std::string(buf, r.ptr).c_str(), nullptr);
            }
            return {{"kind", "ready"}, {"rtf", rtf}};
        }
        case SupertonicStatus::Kind::Error: return {{"kind", "error"}, {"message", s.message}};
    }
    return nullptr;
}

// Loads the engine on first use and keeps it in the state for later calls. The lock is released
// while the voice file is read and the language is checked, then taken again for the synthesis, so
// calls that share a state synthesize one after another.
std::string synthesize_wav(const fs::path& data_folder, SupertonicState& state, std::string_view text,
                           std::string_view lang, std::string_view voice, float speed) {
    {
        std::lock_guard lk(state.engine_mu);
        if (!state.engine) state.engine = load_engine(data_folder);
    }
    // This test comes before the voice becomes part of a file name, so that only listed ids can
    // select a file.
    if (!is_voice_id(voice)) throw SupertonicError::refused("unknown voice " + std::string(voice));
    const VoiceStyle style = read_voice_style(data_folder / "voice_styles" / (std::string(voice) + ".json"));
    const std::string code = primary_subtag(lang);
    if (!is_supported_language(code)) throw SupertonicError::refused("Supertonic does not read " + std::string(lang));

    std::lock_guard lk(state.engine_mu);
    // The engine may have been dropped by another holder of the state while the lock was free, so
    // the earlier load does not settle the question.
    if (!state.engine) throw SupertonicError::refused("the voice model is not loaded");
    const std::vector<float> samples = synthesize_samples(*state.engine, text, code, style, speed);
    try {
        return wav::encode_wav(samples, state.engine->config().sample_rate);
    } catch (const wav::WavError& e) {
        throw SupertonicError::onnx(e.what());
    }
}

// Gives nothing when the marker is missing, is not a JSON object or has no numeric "rtf". The null
// that provision_supertonic writes for a non-finite ratio therefore reads the same as no marker at
// all.
std::optional<float> read_installed_rtf(const fs::path& data_folder) {
    std::error_code ec;
    const auto text = util_io::read_whole_file(data_folder / "installed.json", ec);
    if (!text) return std::nullopt;
    const nlohmann::json j = platform::parse_json(*text, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    const auto it = j.find("rtf");
    if (it == j.end() || !it->is_number()) return std::nullopt;
    return static_cast<float>(it->get<double>());
}

std::uint64_t ModelDescriptor::total() const {
    std::uint64_t t = runtime_size;
    for (const ModelFile& f : files) t += f.size;
    return t;
}

ModelDescriptor parse_model_descriptor(std::string_view text, const fs::path& path) {
    nlohmann::json j;
    try {
        j = platform::parse_json_strict(text);
    } catch (const std::exception& e) {
        throw SupertonicError::bad_model_file(path, e.what());
    }
    // The kinds are checked before any lookup, because value() and the indexing below rely on
    // these members being an object and an array.
    if (!j.is_object() || !j.contains("files") || !j["files"].is_array() || !j.contains("runtime") ||
        !j["runtime"].is_object())
        throw SupertonicError::bad_model_file(path, "expected {\"base\", \"files\", \"runtime\"}");
    ModelDescriptor d;
    d.base = json_text(j.value("base", nlohmann::json()), "base", path);
    const auto& files = j["files"];
    if (files.size() != kModelPaths.size())
        throw SupertonicError::bad_model_file(path, fmt::format("expected {} files", kModelPaths.size()));
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& f = files[i];
        if (!f.is_object()) throw SupertonicError::bad_model_file(path, "every file must be an object");
        ModelFile m{json_text(f.value("path", nlohmann::json()), "path", path),
                    json_u64(f.value("size", nlohmann::json()), "size", path),
                    json_text(f.value("sha256", nlohmann::json()), "sha256", path)};
        // Position and path must both agree with kModelPaths, so a reordered, renamed or repeated
        // file is refused. The message counts from 1: index 0 is reported as file 1.
        if (m.path != kModelPaths[i])
            throw SupertonicError::bad_model_file(path, fmt::format("file {} must be {}, not {}", i + 1, kModelPaths[i], m.path));
        d.files.push_back(std::move(m));
    }
    const auto& rt = j["runtime"];
    d.runtime_url = json_text(rt.value("url", nlohmann::json()), "runtime url", path);
    d.runtime_size = json_u64(rt.value("size", nlohmann::json()), "runtime size", path);
    d.runtime_sha256 = json_text(rt.value("sha256", nlohmann::json()), "runtime sha256", path);
    return d;
}

ModelDescriptor model_descriptor() {
    // A variable that is set but empty counts as unset. When a file is named it replaces the
    // built-in descriptor entirely, and a failure to read or parse it is an error, with no return
    // to the built-in values.
    if (const char* file = std::getenv("VANTREL_SPEECH_MODEL_DESCRIPTOR"); file && *file) {
        std::error_code ec;
        const auto text = util_io::read_whole_file(file, ec);
        if (!text) throw SupertonicError::file(file, ec.message());
        return parse_model_descriptor(*text, file);
    }
    ModelDescriptor d;
    d.base = VANTREL_SUPERTONIC_BASE;
    for (std::size_t i = 0; i < kModelPaths.size(); ++i)
        d.files.push_back({std::string(kModelPaths[i]), kModelSizes[i], pinned_digest(kModelPaths[i])});
    d.runtime_url = VANTREL_ONNXRUNTIME_URL;
    d.runtime_size = VANTREL_ONNXRUNTIME_SIZE;
    d.runtime_sha256 = VANTREL_ONNXRUNTIME_SHA256;
    return d;
}

// Gives the temporary name beside the destination: "onnx/tts.json" becomes "onnx/tts.part", and
// "onnxruntime-archive", which has no extension, becomes "onnxruntime-archive.part". Two files in
// one folder that differ only in extension would share a name here.
fs::path checked_part_path(const fs::path& destination) {
    fs::path p = destination;
    if (p.has_extension()) return p.replace_extension("part");
    p += ".part";
    return p;
}

// Fetches into the part file and renames it to the destination only after the fetch, with its
// digest check, has succeeded. A failed transfer thus leaves an earlier file at the destination
// untouched. The progress callback may be empty.
void download_checked(const std::string& url, const fs::path& destination, const std::string& sha256,
                      const std::function<void(std::uint64_t)>& progress) {
    if (!destination.has_parent_path() || !destination.has_filename()) throw InstallError("bad destination");
    std::error_code ec;
    fs::create_directories(destination.parent_path(), ec);
    if (ec) throw InstallError(ec.message());
    // The transfer writes "<stem>.part" (download::part_path of the name without its extension).
    const fs::path part = checked_part_path(destination);
    download::Request req;
    req.url = url;
    // The downloader adds ".part" itself, so it is given the name without it: for "onnx/tts.json"
    // that is "onnx/tts". The result has to equal the part path, or the rename below would look
    // for a file that was never written.
    req.destination = part.parent_path() / part.stem();
    req.expected_sha256 = lower_ascii(sha256);
    req.rename_into_place = false;
    req.success_status_only = true;
    // Serves two ends: it drops a first report of zero bytes, and it lets the error text tell a
    // transfer that broke off from one that never began.
    bool body_started = false;
    req.on_progress = [&](const download::Progress& p) {
        if (!body_started) {
            body_started = true;
            if (p.downloaded == 0) return;  // the body has started; nothing has arrived yet
        }
        if (progress) progress(p.downloaded);
    };
    try {
        download::fetch(req);
    } catch (const download::DownloadError& e) {
        using K = download::DownloadError::Kind;
        switch (e.kind()) {
            case K::ChecksumMismatch:
                throw InstallError(fmt::format("integrity check failed: expected SHA-256 {}, got {}", sha256, e.actual()));
            case K::Io: throw InstallError(e.detail());
            case K::Stalled: throw InstallError("download interrupted: " + e.detail());
            default:
                throw InstallError((body_started ? "download interrupted: " : "download failed: ") + e.detail());
        }
    }
    // The part file lies in the same folder as the destination, so this is a plain rename with no
    // copying. If it fails, the part file is removed, and a failure of that removal is ignored so
    // that the first error is the one reported.
    fs::rename(part, destination, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(part, ignored);
        throw InstallError(ec.message());
    }
}

// Puts the library in place, then proves the installation by speaking a test sentence, and returns
// the seconds spent per second of audio. The model files must already be in the data folder, since
// the trial reads them from there.
float finish_supertonic_install(const fs::path& archive, const fs::path& library, const fs::path& data_folder) {
    const std::string bytes = library_from_archive(archive);
    if (bytes.empty()) throw InstallError(fmt::format("{} not found in the ONNX Runtime archive", kRuntimeEntry));
    try {
        util_io::atomic_write(library, bytes);
    } catch (const util_io::AtomicWriteError& e) {
        throw InstallError(e.what());
    }
    std::error_code ec;
    // The archive has served its purpose once the library is written. Failing to delete it does
    // not fail the installation.
    fs::remove(archive, ec);

    // A state of its own makes synthesize_wav load the engine from the files just installed and
    // leaves the application's state alone. The load falls inside the timed span, so it counts in
    // the ratio: 1.2 seconds for 3 seconds of audio gives 0.4.
    SupertonicState trial;
    const auto start = std::chrono::steady_clock::now();
    std::string wav;
    try {
        wav = synthesize_wav(data_folder, trial, kTestSentence, "es", "F1", 1.0f);
    } catch (const SupertonicError& e) {
        throw InstallError(e.what());
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return static_cast<float>(elapsed / wav_audio_seconds(wav));
}

// Takes the sample rate from byte 24 of the header and treats everything after 44 bytes as 16-bit
// mono samples. At 44100 Hz, 88244 bytes leave 88200, which is 44100 samples or 1 second. Short
// input or a zero rate gives the floor of 0.1, so the caller can divide by the result.
double wav_audio_seconds(std::string_view wav) {
    std::uint32_t rate = 0;
    if (wav.size() >= 28) std::memcpy(&rate, wav.data() + 24, 4);
    const double samples = wav.size() > 44 ? double(wav.size() - 44) * 0.5 : 0.0;
    return std::max(rate ? samples / rate : 0.0, 0.1);
}

// Runs the whole installation: pins are checked first, then come the model files, the runtime
// archive, the trial and last the marker. After a failure it can be called again, and model files
// whose digests already match are kept. on_status is called without a test, so it must hold a
// function.
float provision_supertonic(const fs::path& data_folder, const ModelDescriptor& d,
                           const std::function<void(const SupertonicStatus&)>& on_status) {
    // Without pinned digests nothing could tell good files from bad ones: nothing is downloaded.
    for (const ModelFile& f : d.files)
        if (f.sha256.empty()) throw InstallError("the natural voices are not pinned in this build");
    if (d.runtime_sha256.empty()) throw InstallError("the ONNX Runtime library is not pinned in this build");
    const std::uint64_t total = d.total();
    on_status(SupertonicStatus::downloading(0, total));

    std::uint64_t done = 0;
    // Reports bytes over the whole installation: done covers the finished files and bytes the
    // current one. The lambda captures done by reference, so one callback serves every download.
    auto progress = [&](std::uint64_t bytes) { on_status(SupertonicStatus::downloading(done + bytes, total)); };
    for (const ModelFile& f : d.files) {
        const fs::path dest = data_folder / f.path;
        if (has_digest(dest, f.sha256)) {
            logging::info(kLog, "provision_supertonic: {} is already in place", f.path);
        } else {
            download_checked(d.base + "/" + f.path, dest, f.sha256, progress);
        }
        // Kept files are counted too; otherwise the bar could not reach the total when part of the
        // work is already done.
        done += f.size;
        on_status(SupertonicStatus::downloading(done, total));
    }
    const fs::path archive = data_folder / "onnxruntime-archive";
    download_checked(d.runtime_url, archive, d.runtime_sha256, progress);
    const float rtf = finish_supertonic_install(archive, runtime_library_path(data_folder), data_folder);
    // The marker is written after the trial has succeeded, so a first installation that stops
    // earlier leaves none behind.
    ordered_json marker{{"model", "supertonic-3"}};
    marker["rtf"] = std::isfinite(rtf) ? ordered_json(static_cast<double>(rtf)) : ordered_json(nullptr);
    try {
        util_io::atomic_write(data_folder / "installed.json", marker.dump());
    } catch (const util_io::AtomicWriteError& e) {
        throw InstallError(e.what());
    }
    logging::info(kLog, "provision_supertonic: installed in {} (rtf {})", data_folder.string(), rtf);
    return rtf;
}

// Deletes the marker first, so that a removal cut short does not leave a marker beside missing
// files. Each step runs whatever became of the one before, and errors are not reported.
void remove_installed_files(const fs::path& data_folder) {
    std::error_code ec;
    fs::remove(data_folder / "installed.json", ec);
    fs::remove_all(data_folder / "onnx", ec);
    fs::remove_all(data_folder / "voice_styles", ec);
    fs::remove(runtime_library_path(data_folder), ec);
}

}  // namespace vantrel::supertonic
