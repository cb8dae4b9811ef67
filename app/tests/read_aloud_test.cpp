// Read-aloud exports with the system voices and the join of per-sentence WAV files: progress
// events, cancel, and the files on disk; the join and the export refuse paths outside what they
// may touch before anything is read, written or deleted.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "dispatch.hpp"
#include "startup.hpp"
#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "vantrel/command_api/audio_state.hpp"
#include "vantrel/espeak/espeak.hpp"
#include "vantrel/wav/wav.hpp"

using namespace vantrel;
using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

namespace {

// Every sample has the same non-zero value, so the data has no silence of its own, and each sample
// takes two bytes: tone(10) is 20 bytes of data after a 44-byte header. The rate is a parameter so
// that a test can make two parts whose formats differ.
std::string tone(std::size_t n, std::uint32_t rate = 24000) { return wav::encode_wav(std::vector<float>(n, 0.25f), rate); }

// A sink that runs `on_progress` on the exporting thread for each progress event.
class ProgressSink : public command_api::EventSink {
public:
    std::function<void(std::uint64_t done)> on_progress;
    // Payloads are kept as dumped text; ordered_json keeps the keys in the order they were set, so
    // tests can compare whole strings such as {"done":1,"total":3}.
    std::vector<std::string> seen;
    void deliver(const std::string& name, const ordered_json& payload) override {
        if (name != "read_aloud_export_progress") return;
        // Recorded before the callback runs, so the event that triggers a cancel is itself in the
        // list.
        seen.push_back(payload.dump());
        if (on_progress) on_progress(payload["done"].get<std::uint64_t>());
    }
};

}  // namespace

// Member order matters here: the environment variable needs the temporary folder, and the
// application is made after the variable is set. Destruction runs the other way, so the
// application goes before the variable's guard and the folder do.
struct ReadAloud : ::testing::Test {
    test_support::TempDir dir{"vantrel-read-aloud"};
    test_support::ScopedEnv env{"XDG_CACHE_HOME", (dir.path() / "cache").c_str()};
    // Must match the folder the join command derives from XDG_CACHE_HOME, since a part lying
    // elsewhere is refused as invalid_input.
    fs::path parts = dir / "cache" / "com.vantrel.app" / "read-aloud";
    std::unique_ptr<app::Application> application = app::make_application(dir / "data");
    std::shared_ptr<ProgressSink> sink = std::make_shared<ProgressSink>();

    void SetUp() override {
        application->context->events.add_sink(sink);
        fs::create_directories(parts);
    }
    app::Answer call(const std::string& name, json args) { return application->dispatcher->call(name, std::move(args)); }
    // Returns the path as a string because the command takes its parts as JSON strings.
    std::string part(const std::string& name, const std::string& bytes) {
        write_file(parts / name, bytes);
        return (parts / name).string();
    }
};

TEST_F(ReadAloud, JoinWritesTheFileAndConsumesThePartsWhateverHappens) {
    // Joined into a folder that does not exist yet.
    std::vector<std::string> p{part("1.wav", tone(10)), part("2.wav", tone(20))};
    const fs::path dest = dir / "out" / "deep" / "chapter.wav";
    auto a = call("read_aloud_join_wav_files", {{"parts", p}, {"destPath", dest.string()}});
    ASSERT_TRUE(a.ok) << a.value.dump();
    EXPECT_EQ(a.value, nullptr);
    EXPECT_EQ(read_file(dest), wav::join_wav_parts({tone(10), tone(20)}));
    for (const auto& f : p) EXPECT_FALSE(fs::exists(f)) << f;
    // 24 kHz mono 16-bit: 14,400 bytes of silence between the two.
    EXPECT_EQ(fs::file_size(dest), 44u + 20 + 14400 + 40);

    // A missing middle part: "io" naming it, nothing written, the others deleted all the same.
    p = {part("a.wav", tone(5)), (parts / "gone.wav").string(), part("c.wav", tone(5))};
    a = call("read_aloud_join_wav_files", {{"parts", p}, {"destPath", (dir / "x.wav").string()}});
    // The path is pasted into the expected JSON as it stands, which matches as long as it holds no
    // character that JSON escapes.
    EXPECT_EQ(a.value.dump(), R"({"kind":"io","message":")" + p[1] + R"(: No such file or directory"})");
    EXPECT_FALSE(fs::exists(dir / "x.wav"));
    EXPECT_FALSE(fs::exists(p[0]));
    EXPECT_FALSE(fs::exists(p[2]));

    // In order: no parts at all, a first part that stops after its four-byte tag, and two readable
    // parts at 24,000 and 22,050 Hz. The parts are deleted in each case, though no file is
    // written.
    const struct {
        std::vector<std::string> bytes;
        const char* answer;
    } failures[] = {
        {{}, R"({"kind":"internal","message":"nothing to export"})"},
        {{"RIFF", tone(3)}, R"({"kind":"internal","message":"the speech engine returned audio that is not WAV"})"},
        {{tone(3), tone(3, 22050)}, R"({"kind":"internal","message":"the speech engine changed audio format between sentences"})"},
    };
    for (const auto& f : failures) {
        p.clear();
        for (std::size_t i = 0; i < f.bytes.size(); ++i) p.push_back(part("f" + std::to_string(i) + ".wav", f.bytes[i]));
        a = call("read_aloud_join_wav_files", {{"parts", p}, {"destPath", (dir / "y.wav").string()}});
        EXPECT_EQ(a.value.dump(), f.answer);
        EXPECT_FALSE(fs::exists(dir / "y.wav"));
        for (const auto& x : p) EXPECT_FALSE(fs::exists(x)) << x;
    }

    // No destination: the parts are only deleted.
    p = {part("n.wav", tone(3))};
    EXPECT_EQ(call("read_aloud_join_wav_files", {{"parts", p}, {"destPath", nullptr}}).value, nullptr);
    EXPECT_FALSE(fs::exists(p[0]));
}

TEST_F(ReadAloud, JoinRefusesPathsItMayNotTouchAndTouchesNothing) {
    write_file(dir / "novel.md", "the writer's text");
    write_file(dir / "outside.wav", tone(3));
    // The link has an accepted name and lies in the accepted folder, so only looking at what it
    // is, or where it leads, can tell it from a real part.
    fs::create_symlink(dir / "novel.md", parts / "link.wav");
    fs::create_directories(parts / "sub");
    write_file(parts / "sub" / "deep.wav", tone(3));
    const std::string good = part("good.wav", tone(3));
    write_file(parts / "notes.txt", "x");
    // Each entry breaks the rules in its own way: wrong folder, wrong ending, a link, a subfolder,
    // a directory. The one with dots steps up, back into read-aloud and up again, ending at
    // com.vantrel.app/x.wav; no such file exists, yet the answer is invalid_input and not io.
    const std::vector<std::string> bad_parts{
        (dir / "novel.md").string(),  (dir / "outside.wav").string(), (parts / "link.wav").string(),
        (parts / "sub/deep.wav").string(), (parts / "../read-aloud/../x.wav").string(), (parts / "notes.txt").string(),
        (parts / "sub").string()};
    for (const auto& bad : bad_parts) {
        // The good part comes first, so it survives only if the whole list is checked before the
        // first deletion.
        auto a = call("read_aloud_join_wav_files", {{"parts", {good, bad}}, {"destPath", nullptr}});
        EXPECT_EQ(a.value["kind"], "invalid_input") << bad << ": " << a.value.dump();
        EXPECT_TRUE(fs::exists(good)) << bad;
    }
    // The ending is compared with case, so chapter.WAV is refused although nothing exists there. A
    // refused destination also leaves the parts in place, unlike the join failures above.
    for (const fs::path& dest : {dir / "novel.md", parts / "link.wav", dir / "chapter.WAV"}) {
        auto a = call("read_aloud_join_wav_files", {{"parts", {good}}, {"destPath", dest.string()}});
        EXPECT_EQ(a.value["kind"], "invalid_input") << dest << ": " << a.value.dump();
        EXPECT_TRUE(fs::exists(good)) << dest;
    }
    EXPECT_EQ(read_file(dir / "novel.md"), "the writer's text");
    EXPECT_TRUE(fs::exists(dir / "outside.wav"));
    EXPECT_TRUE(fs::exists(parts / "sub" / "deep.wav"));
    struct stat st {};
    ASSERT_EQ(::stat(parts.c_str(), &st), 0);
    // SetUp makes this folder with the default mode, which is usually wider, so the commands have
    // to narrow it to the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ReadAloud, ExportReportsEachSentenceInOrderAndWritesOneFile) {
    const fs::path dest = dir / "chapter.wav";
    const std::vector<std::string> sentences{"It was late.", "The rain had stopped.", "She opened the door."};
    auto a = call("read_aloud_export_wav", {{"sentences", sentences}, {"voiceName", "English (America)"}, {"lang", "en"},
                                            {"rate", 1.2}, {"destPath", dest.string()}});
    ASSERT_TRUE(a.ok) << a.value.dump();
    EXPECT_EQ(a.value, true);
    EXPECT_EQ(sink->seen, (std::vector<std::string>{R"({"done":1,"total":3})", R"({"done":2,"total":3})",
                                                    R"({"done":3,"total":3})"}));
    // The first sentence is the first its worker says, so it sounds as the eSpeak NG program says it
    // alone; the file's samples start with it.
    vantrel::test_support::write_file(dir / "first.txt", sentences[0]);
    ASSERT_EQ(std::system(("espeak-ng -v gmw/en-US -s " + std::to_string(espeak::words_per_minute(1.2)) + " -w " +
                           (dir / "first.wav").string() + " --stdin < " + (dir / "first.txt").string())
                              .c_str()),
              0);
    const std::string first_file = read_file(dir / "first.wav");
    auto first = wav::parse_wav_chunks(first_file);
    const std::string file = read_file(dest);
    auto whole = wav::parse_wav_chunks(file);
    ASSERT_TRUE(first && whole);
    // Trailing zero samples are dropped two bytes at a time, since the joined file need not have
    // the same silence after the sentence. Data ending in 05 00 00 00 loses its last two bytes and
    // stops at 05 00. The explicit length 2 is needed, because a plain "\0\0" would be read as an
    // empty string. The view needs first_file and first to stay alive.
    std::string_view speech = first->data;
    while (speech.size() >= 2 && speech.substr(speech.size() - 2) == std::string_view("\0\0", 2)) speech.remove_suffix(2);
    EXPECT_EQ(whole->fmt, first->fmt);
    EXPECT_TRUE(whole->data.starts_with(speech));
    // Leaves room for the 44-byte header and the samples only, so an extra chunk would fail here.
    EXPECT_EQ(file.size(), 44 + whole->data.size());
    // Python's wave module reads the file independently of the project's own parser; soxi does so
    // again below.
    const std::string check = "python3 -c \"import wave,sys; w=wave.open(sys.argv[1]); "
                              "sys.exit(0 if w.getframerate()==22050 and w.getnframes()>0 else 1)\" " + dest.string();
    EXPECT_EQ(std::system(check.c_str()), 0);
    EXPECT_EQ(std::system(("soxi " + dest.string() + " > /dev/null").c_str()), 0);
    // No name starting with ".~" may remain beside the destination once the export has ended.
    for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_FALSE(e.path().filename().string().starts_with(".~")) << e.path();
}

TEST_F(ReadAloud, ACancelStopsAfterTheSentenceInHandAndWritesNothing) {
    const fs::path dest = dir / "cancelled.wav";
    // The callback runs inside the export call, on its thread, so the cancel always lands between
    // sentences two and three and needs no timing. It also means the cancel command must work
    // while an export is still running.
    sink->on_progress = [&](std::uint64_t done) {
        if (done == 2) {
            EXPECT_TRUE(call("read_aloud_export_cancel", json::object()).ok);
        }
    };
    auto a = call("read_aloud_export_wav", {{"sentences", {"One.", "Two.", "Three.", "Four."}}, {"lang", "es"},
                                            {"rate", 1}, {"destPath", dest.string()}});
    ASSERT_TRUE(a.ok) << a.value.dump();
    // A cancel is a successful answer with the value false, not an error.
    EXPECT_EQ(a.value, false);
    EXPECT_EQ(sink->seen, (std::vector<std::string>{R"({"done":1,"total":4})", R"({"done":2,"total":4})"}));
    EXPECT_FALSE(fs::exists(dest));
    for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_FALSE(e.path().filename().string().starts_with(".~")) << e.path();

    // The next export clears the flag and runs to its end.
    sink->on_progress = nullptr;
    a = call("read_aloud_export_wav", {{"sentences", {"Uno."}}, {"lang", "es"}, {"rate", 1}, {"destPath", dest.string()}});
    EXPECT_EQ(a.value, true);
}

TEST_F(ReadAloud, ExportFailuresAnswerBeforeAnySentence) {
    write_file(dir / "novel.md", "text");
    // The message is matched by its start because the I/O text goes on after the prefix. None of
    // the three cases may produce a progress event.
    const struct {
        json sentences;
        fs::path dest;
        const char* kind;
        const char* message_start;
    } cases[] = {
        {json::array(), dir / "a.wav", "internal", "nothing to export"},
        {{"One."}, dir / "missing" / "a.wav", "io", "I/O error writing "},
        {{"One."}, dir / "novel.md", "invalid_input", "the destination must be a .wav file"},
    };
    for (const auto& c : cases) {
        auto a = call("read_aloud_export_wav", {{"sentences", c.sentences}, {"lang", "en"}, {"rate", 1}, {"destPath", c.dest.string()}});
        ASSERT_FALSE(a.ok);
        EXPECT_EQ(a.value["kind"], c.kind) << a.value.dump();
        EXPECT_TRUE(a.value["message"].get<std::string>().starts_with(c.message_start)) << a.value.dump();
    }
    EXPECT_TRUE(sink->seen.empty());
    EXPECT_EQ(read_file(dir / "novel.md"), "text");
    // Unlike the join, which creates out/deep for its file, the export does not create a missing
    // destination folder.
    EXPECT_FALSE(fs::exists(dir / "missing"));
}
