/*
 * Tests the updater from signature check to installed file. KeyPair makes minisign keys and
 * signatures with libsodium, so the tests can produce valid, altered and foreign ones at will. The
 * UpdateServer fixture serves a manifest and a release over local HTTP, and its tests go through
 * check, download_verified and install in that order. Failures are told apart by the kind carried
 * in UpdateError. The remaining tests cover manifest parsing, version order, and which addresses
 * may be used.
 */
#include <fstream>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>
#include <sys/stat.h>
#include <thread>

#include "temp_dir.hpp"
#include "vantrel/app_context/updater.hpp"

using namespace vantrel::app_context;
namespace fs = std::filesystem;

namespace {

std::string b64(const std::string& raw) {
    std::string out(sodium_base64_encoded_len(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    // The length from libsodium includes the terminating NUL, which must not stay in the string: 3
    // raw bytes give 5, of which 4 are text.
    out.resize(out.size() - 1);
    return out;
}

// A minisign key pair made here, with files written the way the minisign tool writes them.
struct KeyPair {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    // Eight raw bytes. The comment line in public_file() shows them as one hexadecimal number with
    // the last byte first.
    std::string key_id;
    // Pairs made with the default id share it while their keys differ. Tests use this to get past
    // the id comparison and reach the signature check itself.
    explicit KeyPair(std::string id = "\x01\x02\x03\x04\x05\x06\x07\x08") : key_id(std::move(id)) {
        // Only a negative result is a failure; libsodium returns 1 when it is already initialised,
        // which happens from the second pair on.
        if (sodium_init() < 0) throw std::runtime_error("sodium");
        crypto_sign_keypair(pk, sk);
    }
    std::string public_file() const {
        // Two bytes of algorithm tag, eight of key id and 32 of key: 42 bytes, which become 56
        // Base64 characters.
        std::string raw = "Ed" + key_id + std::string(reinterpret_cast<const char*>(pk), sizeof pk);
        return "untrusted comment: minisign public key 0807060504030201\n" + b64(raw) + "\n";
    }
    // The configured form: Base64 of the whole public-key file.
    std::string configured() const { return b64(public_file()); }
    // Builds the four lines of a signature file. With prehash the signature covers a 64-byte
    // BLAKE2b digest of the data and is tagged "ED"; without it the data is signed directly and
    // tagged "Ed". The tag is what tells the reader which form to verify.
    std::string sign(const std::string& data, bool prehash = true, std::string trusted = "timestamp:1 file:vantrel") const {
        std::string msg = data;
        if (prehash) {
            unsigned char digest[crypto_generichash_BYTES_MAX];
            crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                               nullptr, 0);
            msg.assign(reinterpret_cast<const char*>(digest), sizeof digest);
        }
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), sk);
        std::string sig_s(reinterpret_cast<const char*>(sig), sizeof sig);
        // The second signature covers the first one followed by the trusted comment. This ties the
        // comment to this signature, so neither can be changed or exchanged alone.
        std::string global_msg = sig_s + trusted;
        unsigned char gsig[crypto_sign_BYTES];
        crypto_sign_detached(gsig, nullptr, reinterpret_cast<const unsigned char*>(global_msg.data()),
                             global_msg.size(), sk);
        std::string line2 = b64(std::string(prehash ? "ED" : "Ed") + key_id + sig_s);
        return "untrusted comment: signature from minisign secret key\n" + line2 + "\ntrusted comment: " + trusted +
               "\n" + b64(std::string(reinterpret_cast<const char*>(gsig), sizeof gsig)) + "\n";
    }
};

// The literal is split because a hex escape takes in every hex digit that follows: written
// together, the E of ELF would become part of \x7f.
const std::string kRelease = std::string("\x7f" "ELF new release bytes ") + std::string(5000, 'r');

}  // namespace

TEST(Minisign, VerifiesBothSignatureForms) {
    KeyPair kp;
    auto key = parse_minisign_public_key(kp.configured());
    for (bool prehash : {true, false}) {
        auto sig = parse_minisign_signature(kp.sign(kRelease, prehash));
        EXPECT_EQ(sig.prehashed, prehash);
        EXPECT_NO_THROW(verify_minisign(key, kRelease, sig));
        // The Base64 text of the signature file, as a manifest carries it.
        EXPECT_NO_THROW(verify_minisign(key, kRelease, parse_minisign_signature(b64(kp.sign(kRelease, prehash)))));
    }
    // The key also reads as the file's text and as the bare key line.
    EXPECT_NO_THROW(parse_minisign_public_key(kp.public_file()));
    // Cuts off the comment line and keeps the Base64 line with its line break.
    EXPECT_NO_THROW(parse_minisign_public_key(kp.public_file().substr(kp.public_file().find('\n') + 1)));
}

TEST(Minisign, RefusesAnythingThatDoesNotVerify) {
    KeyPair kp;
    KeyPair other;                          // same key id, another key
    KeyPair stranger("ABCDEFGH");           // another key id
    auto key = parse_minisign_public_key(kp.configured());
    // Parsing is inside the try block as well, so a refusal may come from either step, but it must
    // carry the Signature kind. ADD_FAILURE does not throw; it records that the data was accepted.
    auto expect_refused = [&](const std::string& data, const std::string& sig_text) {
        try {
            verify_minisign(key, data, parse_minisign_signature(sig_text));
            ADD_FAILURE() << "verified";
        } catch (const UpdateError& e) {
            EXPECT_EQ(e.kind(), UpdateError::Kind::Signature) << e.what();
        }
    };
    std::string tampered = kRelease;
    // Flips a single bit and keeps the length, so only the signature can reveal the change.
    tampered[10] ^= 1;
    expect_refused(tampered, kp.sign(kRelease));
    expect_refused(tampered, kp.sign(kRelease, false));
    expect_refused(kRelease, other.sign(kRelease));
    expect_refused(kRelease, stranger.sign(kRelease));
    // A trusted comment changed after signing.
    std::string sig = kp.sign(kRelease);
    auto pos = sig.find("timestamp:1");
    // The signature over the data is still valid here. Only checking the second signature, which
    // covers the comment, can refuse this file.
    sig.replace(pos, 11, "timestamp:2");
    expect_refused(kRelease, sig);
    // Not a signature at all.
    for (std::string junk : {std::string(""), std::string("not base64 !!"), b64("untrusted comment: x\nAAAA\n")}) {
        EXPECT_THROW(parse_minisign_signature(junk), UpdateError) << junk;
    }
    EXPECT_THROW(parse_minisign_public_key(""), UpdateError);
    // Valid Base64, but much too short to hold a key id and a key.
    EXPECT_THROW(parse_minisign_public_key("RWQ="), UpdateError);
}

TEST(Minisign, AcceptsTheMinisignToolsOwnFiles) {
    if (!fs::exists("/usr/bin/minisign")) GTEST_SKIP() << "minisign is not installed";
    vantrel::test_support::TempDir tmp;
    std::string pub = (tmp / "k.pub").string(), sec = (tmp / "k.key").string(), file = (tmp / "vantrel").string();
    std::ofstream(file, std::ios::binary) << kRelease;
    // -W creates the key without a password; otherwise the tool would ask for one and the test
    // could not run unattended.
    ASSERT_EQ(std::system(("minisign -G -W -p " + pub + " -s " + sec + " >/dev/null 2>&1").c_str()), 0);
    ASSERT_EQ(std::system(("minisign -S -s " + sec + " -m " + file + " -t 'release 1.93.0' >/dev/null 2>&1").c_str()), 0);
    auto slurp = [](const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    auto key = parse_minisign_public_key(b64(slurp(pub)));
    // The tool writes the signature beside the signed file, under the same name with .minisig
    // added.
    auto sig = parse_minisign_signature(slurp(file + ".minisig"));
    EXPECT_EQ(sig.trusted_comment, "release 1.93.0");
    EXPECT_NO_THROW(verify_minisign(key, kRelease, sig));
    EXPECT_THROW(verify_minisign(key, kRelease + "x", sig), UpdateError);
}

TEST(UpdateManifest, ReadsThePlatformEntry) {
    // Two platforms are listed, with the wanted one second, so taking the first entry would fail.
    // The entry is chosen by the target and architecture joined with a hyphen.
    auto m = parse_update_manifest(R"({"version":"1.93.0","notes":"n","pub_date":"2025-01-01T00:00:00Z",
        "platforms":{"windows-x86_64":{"url":"https://x/w","signature":"W"},
                     "linux-x86_64":{"url":"https://x/l","signature":"L"}}})",
                                   "linux", "x86_64");
    EXPECT_EQ(m.version, "1.93.0");
    EXPECT_EQ(m.url, "https://x/l");
    EXPECT_EQ(m.signature, "L");
    EXPECT_EQ(m.notes, "n");
    // Without a platforms object the address and signature are read from the top level. A leading
    // "v" in the version is accepted.
    auto flat = parse_update_manifest(R"({"version":"v2.0.0","url":"https://x/f","signature":"S"})", "linux", "x86_64");
    EXPECT_EQ(flat.url, "https://x/f");
    // A missing or empty signature has its own kind, so an unsigned release can be told from a
    // manifest that is broken or has no entry for this platform.
    struct Bad {
        const char* json;
        UpdateError::Kind kind;
    } bad[] = {
        {"not json", UpdateError::Kind::Manifest},
        {"[]", UpdateError::Kind::Manifest},
        {R"({"url":"https://x","signature":"s"})", UpdateError::Kind::Manifest},
        {R"({"version":"one","url":"https://x","signature":"s"})", UpdateError::Kind::Manifest},
        {R"({"version":"1.0.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})", UpdateError::Kind::Manifest},
        {R"({"version":"1.0.0","url":"https://x"})", UpdateError::Kind::Signature},
        {R"({"version":"1.0.0","url":"https://x","signature":""})", UpdateError::Kind::Signature},
    };
    for (const auto& b : bad) {
        try {
            parse_update_manifest(b.json, "linux", "x86_64");
            ADD_FAILURE() << b.json;
        } catch (const UpdateError& e) {
            EXPECT_EQ(e.kind(), b.kind) << b.json << ": " << e.what();
        }
    }
}

TEST(Versions, CompareSemantically) {
    // Parts compare as numbers: 1.92.10 is above 1.92.9 although it sorts below it as text. A
    // pre-release ranks below its release, and build data after "+" does not count.
    struct Case {
        const char* a;
        const char* b;
        int sign;
    } cases[] = {{"1.92.3", "1.92.3", 0},  {"1.93.0", "1.92.3", 1},      {"1.92.10", "1.92.9", 1},
                 {"v2.0.0", "1.99.99", 1}, {"1.93.0-beta.1", "1.93.0", -1}, {"1.93.0+build5", "1.93.0", 0},
                 {"1.9.0", "1.10.0", -1}};
    for (const auto& c : cases) {
        int r = compare_versions(c.a, c.b);
        // Reduces the result to -1, 0 or 1, since only its sign matters: 5 gives 1 - 0 = 1.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    }
    // All three parts must be present and numeric; anything else throws instead of being taken as
    // an old version.
    for (const char* bad : {"", "1.2", "1.2.x", "a.b.c", "1..2"}) EXPECT_THROW(compare_versions(bad, "1.0.0"), UpdateError);
}

TEST(UpdateAddress, TemplateAndAllowedSchemes) {
    EXPECT_EQ(expand_endpoint("https://u/latest-{{target}}-{{arch}}.json?v={{current_version}}", "linux", "x86_64",
                              "1.92.3"),
              "https://u/latest-linux-x86_64.json?v=1.92.3");
    // Plain http is accepted only for the local machine. The host is compared as a whole, so
    // 127.0.0.1.example does not pass as 127.0.0.1.
    struct Case {
        const char* url;
        bool ok;
    } cases[] = {{"https://updates.example/x.json", true}, {"http://127.0.0.1:8080/x", true},
                 {"http://localhost/x", true},             {"http://[::1]:9/x", true},
                 {"http://updates.example/x.json", false}, {"http://127.0.0.1.example/x", false},
                 {"file:///etc/passwd", false},            {"ftp://x/y", false},
                 {"not a url", false}};
    for (const auto& c : cases) EXPECT_EQ(update_url_allowed(c.url), c.ok) << c.url;
}

// A release server on 127.0.0.1 for the whole check / download / install path.
class UpdateServer : public ::testing::Test {
protected:
    // Binding comes first so that the port is known, then the thread starts to listen, and the
    // wait holds the test back until the server is running. Without the wait, a short test could
    // call stop() before there is anything to stop.
    void SetUp() override {
        server_.Get("/latest-linux-x86_64.json", [this](const httplib::Request&, httplib::Response& res) {
            // Handlers run on the server's threads while the test may be changing what is served,
            // hence the lock.
            std::lock_guard lock(mu_);
            if (manifest_status_ == 204) {
                res.status = 204;
                return;
            }
            res.set_content(manifest_, "application/json");
        });
        server_.Get("/vantrel-1.93.0", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mu_);
            res.set_content(release_, "application/octet-stream");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        exe_ = tmp_ / "vantrel";
        std::ofstream(exe_, std::ios::binary) << "old executable";
        ::chmod(exe_.c_str(), 0755);
    }
    void TearDown() override {
        // Stopping makes listen_after_bind() return, so the join can finish. The thread must be
        // joined before the fixture is destroyed, because destroying a joinable std::thread ends
        // the program.
        server_.stop();
        thread_.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Replaces the manifest that the next check() will read. The signature is stored as given,
    // valid or not, and the release bytes are not touched. It needs the port, so it works only
    // after SetUp.
    void publish(const std::string& version, const std::string& signature, int status = 200) {
        std::lock_guard lock(mu_);
        manifest_status_ = status;
        nlohmann::json j = {{"version", version},
                            {"notes", "Fixes"},
                            {"pub_date", "2025-06-01T00:00:00Z"},
                            {"platforms",
                             {{"linux-x86_64", {{"url", base() + "/vantrel-1.93.0"}, {"signature", signature}}}}}};
        manifest_ = j.dump();
    }
    Updater updater(const std::string& pubkey) const {
        // The placeholders have to expand to linux and x86_64 to reach the route registered in
        // SetUp. The running version is fixed at 1.92.3, so 1.93.0 counts as newer.
        return Updater(UpdaterConfig{{base() + "/latest-{{target}}-{{arch}}.json"}, pubkey}, "1.92.3");
    }
    std::string exe_contents() const {
        std::ifstream in(exe_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    KeyPair kp_;
    vantrel::test_support::TempDir tmp_;
    fs::path exe_;
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    // Guards manifest_, release_ and manifest_status_, which the test writes and the handlers
    // read.
    std::mutex mu_;
    std::string manifest_, release_ = kRelease;
    int manifest_status_ = 200;
};

TEST_F(UpdateServer, SignedReleaseIsInstalledAtomically) {
    publish("1.93.0", b64(kp_.sign(kRelease)));
    auto u = updater(kp_.configured());
    auto m = u.check();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->version, "1.93.0");
    // Returns the bytes only after their signature has been verified; install() is given no
    // signature, so this order matters.
    std::string bytes = u.download_verified(*m);
    Updater::install(bytes, exe_);
    EXPECT_EQ(exe_contents(), kRelease);
    // The new file must be executable like the old one, which SetUp gave mode 0755.
    EXPECT_EQ(fs::status(exe_).permissions() & fs::perms::all, fs::perms(0755));
    // Nothing else is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp_.path()), fs::directory_iterator{}), 1);
}

TEST_F(UpdateServer, NothingNewerMeansNoUpdate) {
    // The same version is no update, and neither is an older one, even though the signature is
    // valid.
    for (const char* v : {"1.92.3", "1.92.2", "1.0.0"}) {
        publish(v, b64(kp_.sign(kRelease)));
        EXPECT_FALSE(updater(kp_.configured()).check()) << v;
    }
    // Status 204 means that there is nothing to offer. The manifest with its newer version is not
    // sent at all.
    publish("1.93.0", "x", 204);
    EXPECT_FALSE(updater(kp_.configured()).check());
}

TEST_F(UpdateServer, MisSignedOrUnsignedReleaseIsNeverWritten) {
    // Has the same key id as kp_, so the refusal comes from the signature and not from the id.
    KeyPair other;
    struct Case {
        std::string signature;
        std::string pubkey;
        UpdateError::Kind kind;
    } cases[] = {
        {b64(other.sign(kRelease)), kp_.configured(), UpdateError::Kind::Signature},       // another key
        {b64(kp_.sign(kRelease + "x")), kp_.configured(), UpdateError::Kind::Signature},  // other bytes
        {b64(kp_.sign(kRelease)), "", UpdateError::Kind::Config},                         // no key configured
    };
    // In each case check() still reports the update, because the manifest is well formed and names
    // a signature. The refusal comes in download_verified(), which throws and so hands no bytes
    // back for installing. A missing public key is also found there, with the Config kind.
    for (const auto& c : cases) {
        publish("1.93.0", c.signature);
        auto u = updater(c.pubkey);
        auto m = u.check();
        ASSERT_TRUE(m);
        try {
            u.download_verified(*m);
            ADD_FAILURE() << "accepted";
        } catch (const UpdateError& e) {
            EXPECT_EQ(e.kind(), c.kind) << e.what();
        }
        EXPECT_EQ(exe_contents(), "old executable");
    }
    // An empty signature is refused earlier, by check() itself, before anything is downloaded.
    publish("1.93.0", "");  // unsigned
    EXPECT_THROW(updater(kp_.configured()).check(), UpdateError);
}

TEST_F(UpdateServer, ServedFileChangedAfterSigningIsRefused) {
    publish("1.93.0", b64(kp_.sign(kRelease)));
    {
        // The lock must be released before check() runs. Otherwise the handler would wait for the
        // mutex while the test waits for the handler's answer.
        std::lock_guard lock(mu_);
        // Same length, with only the last byte changed, so comparing sizes would not reveal it.
        release_ = kRelease.substr(0, kRelease.size() - 1) + "X";
    }
    auto u = updater(kp_.configured());
    auto m = u.check();
    ASSERT_TRUE(m);
    EXPECT_THROW(u.download_verified(*m), UpdateError);
}

TEST(UpdateInstall, SaysWhenTheFileCannotBeReplaced) {
    vantrel::test_support::TempDir tmp;
    // A file cannot be renamed over a folder, which gives a failure that does not depend on
    // permissions.
    fs::create_directories(tmp / "dir");
    try {
        Updater::install("bytes", tmp / "dir");
        ADD_FAILURE() << "installed over a folder";
    } catch (const UpdateError& e) {
        EXPECT_EQ(e.kind(), UpdateError::Kind::Install);
        EXPECT_NE(std::string(e.what()).find("cannot replace the application file"), std::string::npos);
    }
    // Here the parent folder is missing, so there is nowhere to put the new file.
    EXPECT_THROW(Updater::install("bytes", tmp / "missing" / "vantrel"), UpdateError);
}

TEST(UpdateCheck, RefusesPlainHttpToOtherHosts) {
    // The address is refused for its scheme, and the empty public key plays no part, as check()
    // does not get that far.
    Updater u(UpdaterConfig{{"http://updates.invalid/latest-{{target}}-{{arch}}.json"}, ""}, "1.92.3");
    try {
        u.check();
        ADD_FAILURE();
    } catch (const UpdateError& e) {
        EXPECT_EQ(e.kind(), UpdateError::Kind::Network);
        // The kind alone would not give the reason, so the text shows that the address rule
        // refused it and not a failed connection.
        EXPECT_NE(std::string(e.what()).find("not an https address"), std::string::npos);
    }
}
