/*
 * Loads, checks, mints and stores the short id, and holds the copy the whole process uses.
 * init_installer_id hands the folder and this machine's binding to load_or_mint_identity, which
 * parses the stored record and either returns its id or mints one and writes it. The result lands
 * in g_id, which init_installer_id shares with installer_id: whichever runs first fixes it under
 * g_mu, so initialisation has to precede the first installer_id call for the stored id to be used.
 * File errors do not reach the caller: a failed read leads to minting, and a failed write is
 * ignored.
 */
#include "vantrel/document_revision/identity.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>

#include "vantrel/logging/log.hpp"
#include "vantrel/platform/error.hpp"
#include "vantrel/platform/json.hpp"
#include "vantrel/platform/text.hpp"
#include "vantrel/platform/ulid.hpp"
#include "vantrel/util_io/util_io.hpp"

namespace vantrel::document_revision {

namespace {

constexpr const char* kTarget = "document_revision::identity";
constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

constexpr const char* kEphemeralWarning =
    "document-revision: installer_id() resolved before init_installer_id() ran \xE2\x80\x94 using an ephemeral id "
    "that will NOT persist past this process; every real app startup must call init_installer_id() before opening "
    "any project";
constexpr const char* kMismatchWarning =
    "document-revision: installation identity's machine binding no longer matches this machine (application data "
    "may have been copied or synced) \xE2\x80\x94 minting a fresh identity rather than risk two machines sharing one";

// The process-wide id: set once, read without a lock afterwards.
std::mutex g_mu;
// Publishes g_id: a thread whose acquire load sees true also sees the finished string. For
// lock-free readers to stay correct, g_id must be assigned before this turns true and not again
// afterwards.
std::atomic<bool> g_set{false};
std::string g_id;

std::optional<std::string> read_file(const std::filesystem::path& p) {
    std::error_code ec;
    return util_io::read_whole_file(p, ec);
}

// A plain create-or-truncate write; a link planted at the file's name is not followed.
bool write_plain(const std::filesystem::path& p, const std::string& bytes) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::size_t done = 0;
    bool ok = true;
    // write may take fewer bytes than asked, so the loop goes on from done: if 50 of 80 bytes were
    // taken, the next call offers the remaining 30. An interrupted call took nothing and is
    // repeated at the same offset.
    while (done < bytes.size()) {
        ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(w);
    }
    ::close(fd);
    return ok;
}

// The id is returned whether or not the write worked; if it failed, the id lasts for this process
// and the next start mints another. The folder comes first because opening with O_CREAT creates
// the file but no missing parent.
std::string mint_and_store(const std::filesystem::path& file, const std::optional<std::string>& binding) {
    std::string id = mint_installer_id();
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    write_plain(file, render_stored_identity({id, binding}));
    return id;
}

}  // namespace

bool is_valid_installer_id(std::string_view id) {
    if (id.size() != 8) return false;
    // This range still admits I, L, O and U, which the alphabet lacks; the loop below turns those
    // away, so "I3M5N6P7" passes here and fails there.
    if (!(id[0] >= 'A' && id[0] <= 'Z')) return false;
    for (char c : id) {
        if (kAlphabet.find(c) == std::string_view::npos) return false;
    }
    return true;
}

std::string mint_installer_id() {
    // A ULID's last 16 characters are its random part, so the tail carries 40 random bits and no
    // time. 22 of the 32 alphabet characters are letters, so roughly one draw in three is
    // repeated.
    for (;;) {
        std::string ulid = platform::new_ulid();
        std::string tail = ulid.substr(ulid.size() - 8);
        if (tail[0] >= 'A' && tail[0] <= 'Z') return tail;
    }
}

std::optional<std::string> read_machine_binding_from(const std::vector<std::filesystem::path>& files) {
    for (const auto& f : files) {
        auto text = read_file(f);
        if (!text) continue;
        // Trimming keeps the file's line break out of the binding, which is later compared
        // exactly. A file holding just white space counts as empty and the next candidate is
        // tried.
        std::string t(platform::trim_ascii_space(*text));
        if (!t.empty()) return t;
    }
    return std::nullopt;
}

std::optional<std::string> read_machine_binding() {
    return read_machine_binding_from({"/etc/machine-id", "/var/lib/dbus/machine-id"});
}

std::optional<StoredIdentity> parse_stored_identity(std::string_view bytes) {
    nlohmann::json v;
    try {
        v = platform::parse_json_strict(bytes);
    } catch (const platform::PlatformError&) {
        return std::nullopt;
    }
    // Both point into v, so v must outlive them. The object and array forms are reduced to these
    // two pointers and share the checks below.
    const nlohmann::json* id = nullptr;
    const nlohmann::json* binding = nullptr;
    if (v.is_object()) {
        auto it = v.find("installation_id");
        if (it != v.end()) id = &*it;
        auto jt = v.find("machine_binding");
        if (jt != v.end()) binding = &*jt;
    } else if (v.is_array() && v.size() == 2) {
        id = &v[0];
        binding = &v[1];
    } else {
        return std::nullopt;
    }
    if (!id || !id->is_string()) return std::nullopt;
    StoredIdentity out;
    out.installation_id = id->get<std::string>();
    // An id that cannot key a revision vector would corrupt every document saved with it.
    if (!is_valid_installer_id(out.installation_id)) return std::nullopt;
    // A missing key and a JSON null both leave the binding empty, while a number, say, rejects the
    // whole record and so costs the stored id.
    if (binding && !binding->is_null()) {
        if (!binding->is_string()) return std::nullopt;
        out.machine_binding = binding->get<std::string>();
    }
    return out;
}

std::string render_stored_identity(const StoredIdentity& identity) {
    nlohmann::ordered_json j;
    j["installation_id"] = identity.installation_id;
    j["machine_binding"] = identity.machine_binding ? nlohmann::ordered_json(*identity.machine_binding)
                                                    : nlohmann::ordered_json(nullptr);
    return platform::to_pretty_json(j);
}

std::string load_or_mint_identity(const std::filesystem::path& app_data_dir,
                                  const std::optional<std::string>& current_binding) {
    std::filesystem::path file = app_data_dir / kIdentityFileName;
    auto bytes = read_file(file);
    if (!bytes) return mint_and_store(file, current_binding);
    auto stored = parse_stored_identity(*bytes);
    if (!stored) return mint_and_store(file, current_binding);
    if (!stored->machine_binding) {
        if (current_binding) {
            // Adopt this machine: the id was stored without a binding.
            write_plain(file, render_stored_identity({stored->installation_id, current_binding}));
        }
        return stored->installation_id;
    }
    // The empty stored binding was dealt with above, so both dereferences are valid here. With
    // "machine-a" stored, an unknown current binding keeps the id and the file, whereas
    // "machine-b" falls through to minting.
    if (!current_binding || *current_binding == *stored->machine_binding) return stored->installation_id;
    logging::write(logging::Level::Warn, kTarget, kMismatchWarning);
    return mint_and_store(file, current_binding);
}

void init_installer_id(const std::filesystem::path& app_data_dir) {
    // Held across the file work, so a concurrent installer_id call waits for the stored id instead
    // of fixing an ephemeral one.
    std::lock_guard lk(g_mu);
    if (g_set.load(std::memory_order_acquire)) return;
    g_id = load_or_mint_identity(app_data_dir, read_machine_binding());
    g_set.store(true, std::memory_order_release);
}

const std::string& installer_id() {
    if (g_set.load(std::memory_order_acquire)) return g_id;
    std::lock_guard lk(g_mu);
    // Checked again because another thread may have fixed the id between the first load and taking
    // the lock; minting here regardless would change a string that others already hold by
    // reference.
    if (!g_set.load(std::memory_order_acquire)) {
        g_id = mint_installer_id();
        g_set.store(true, std::memory_order_release);
        logging::write(logging::Level::Warn, kTarget, kEphemeralWarning, {{"installer_id", g_id}});
    }
    return g_id;
}

}  // namespace vantrel::document_revision
