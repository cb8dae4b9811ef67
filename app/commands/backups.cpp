// Backup and project archive commands: run, list and restore backups, the backups folder and the
// schedule, and export and import of `.vanl` project archives.
#include "commands/backup_ops.hpp"
#include "commands/commands.hpp"
#include "vantrel/backup_service/archive.hpp"
#include "vantrel/command_api/backup_ops.hpp"
#include "vantrel/command_api/backup_state.hpp"
#include "vantrel/command_api/cloud_sync_hooks.hpp"
#include "vantrel/command_api/project_ops.hpp"
#include "vantrel/command_api/states.hpp"
#include "vantrel/logging/log.hpp"
#include "vantrel/platform/paths.hpp"
#include "vantrel/platform/utf8.hpp"
#include "vantrel/util_io/util_io.hpp"

namespace vantrel::app::commands {

namespace fs = std::filesystem;
using command_api::Invocation;
using nlohmann::ordered_json;
namespace bs = backup_service;

namespace {

// The restore command's record: {"zip_path", "destination"} or the two in that order.
struct RestoreArgs {
    std::string zip_path;
    std::string destination;
};

// nlohmann::json finds this overload by argument-dependent lookup, so it has to stay in the same
// namespace as RestoreArgs. The field list also fixes the order for callers that pass the two
// values by position: swapping the names would swap archive and destination.
void from_json(const nlohmann::json& j, RestoreArgs& out) {
    command_api::RecordArg r(j, "RestoreArgs", {"zip_path", "destination"});
    out.zip_path = r.get<std::string>("zip_path");
    out.destination = r.get<std::string>("destination");
}

// Copies the backup target once and uses that copy throughout, so the archive and the cloud hook
// refer to the same project even if another one is opened meanwhile.
ordered_json run_backup_cmd(Invocation& inv) {
    auto label = inv.opt<std::string>("label");
    auto target = current_backup_target(inv.ctx());
    std::string created_at = util_io::now_timestamp();
    // Only a missing label becomes "Manual"; a label given as an empty string is passed on as it
    // is.
    auto entry = run_backup(inv.ctx(), target, label ? *label : "Manual", created_at);
    // Reached only when the backup was written: a BackupError from run_backup leaves the command
    // before the cloud hook hears of a file.
    command_api::cloud_sync_after_backup(inv.ctx(), target.root, target.backups_dir / entry.filename);
    return bs::backup_entry_json(entry);
}

ordered_json set_project_backup_dir(Invocation& inv) {
    auto given = inv.opt<std::string>("dir");
    std::optional<std::string> dir;
    if (given) {
        std::string t = std::string(platform::utf8::trim(*given));
        // A blank folder counts as no folder: "   " leaves `dir` empty just like a missing
        // argument, while " /b " becomes "/b".
        if (!t.empty()) dir = t;
    }
    // A relative folder would be taken from wherever the process happens to run.
    if (dir && !fs::path(*dir).is_absolute())
        throw command_api::invalid_input_error("Backup folder must be an absolute path: " + *dir);
    // Throws when no project is open, so the override is only ever set for the project open at
    // this moment.
    fs::path root = current_backup_target(inv.ctx()).root;
    return platform::path_to_text(command_api::set_project_backup_dir_op(inv.ctx(), root, dir));
}

ordered_json get_project_backup_dir(Invocation& inv) {
    auto target = current_backup_target(inv.ctx());
    ordered_json out;
    out["effective"] = platform::path_to_text(target.backups_dir);
    std::optional<std::string> override_dir;
    // The override is read from the project's cache folder, apart from the effective folder in the
    // target. Without a cache folder, or without a stored override, "override" is null while
    // "effective" is still filled.
    if (auto cache = command_api::project_cache_dir(inv.ctx(), target.root)) override_dir = bs::read_backup_dir_override(*cache);
    out["override"] = override_dir ? ordered_json(*override_dir) : ordered_json(nullptr);
    return out;
}

ordered_json list_backups(Invocation& inv) {
    auto target = current_backup_target(inv.ctx());
    bs::BackupManifest m = bs::load_backup_manifest(target.backups_dir);
    ordered_json out = ordered_json::array();
    // Walks the manifest backwards, so entries stored as a, b, c are answered as c, b, a.
    for (auto it = m.entries.rbegin(); it != m.entries.rend(); ++it) out.push_back(bs::backup_entry_json(*it));
    return out;
}

ordered_json restore_backup_cmd(Invocation& inv) {
    auto args = inv.arg<RestoreArgs>("args");
    fs::path zip_path = args.zip_path;
    fs::path destination = args.destination;
    // Restoring over the open project replaces its current text: keep that text as a backup
    // first, the way a snapshot restore keeps the version it replaces. No safety copy, no restore.
    // Retention waits for the next run: thinning now could delete the very backup being restored.
    std::optional<bs::BackupTarget> open_target;
    {
        // Reads the target directly because current_backup_target throws when no project is open,
        // and a restore must work then too. The inner scope drops the lock before the backup and
        // the extraction, which can take long.
        auto guard = inv.ctx().states.backup.target.lock_ignoring_poison();
        open_target = *guard;
    }
    const std::optional<fs::path> open_root = open_target ? std::optional(open_target->root) : std::nullopt;
    // True asks for the safety backup. The body dereferences `open_target` without a check, so it
    // depends on true being answered only when an open root was passed in.
    if (bs::prepare_restore_destination(destination, open_root)) {
        try {
            run_backup(inv.ctx(), *open_target, "Before restore", util_io::now_timestamp(), false);
        } catch (const bs::BackupError& e) {
            // Rethrowing here ends the command before restore_archive, so the destination keeps
            // its current text when the safety copy fails.
            throw command_api::command_error_io("could not back up the project before restoring: " +
                                                std::string(e.what()));
        }
    }
    bs::restore_archive(zip_path, destination);
    logging::info("backup_service::restore", "restore: extracted {} \u2192 {}", platform::path_to_text(zip_path),
                  platform::path_to_text(destination));
    return platform::path_to_text(destination);
}

ordered_json set_backup_schedule(Invocation& inv) {
    std::uint64_t minutes = inv.arg<std::uint64_t>("intervalMinutes");
    // Checked on the 64-bit value before the narrowing below: 4294967297 is refused here, whereas
    // cast first it would wrap to 1 and pass. Zero is refused too, as it would make every
    // scheduler check due.
    if (minutes == 0 || minutes > 10080)
        throw command_api::invalid_input_error("backup interval must be 1\u201310080 minutes, got " +
                                               std::to_string(minutes));
    // The running scheduler compares against this value at its checks, so a new interval needs no
    // restart of the scheduler.
    inv.ctx().states.backup_interval.minutes.store(static_cast<std::uint32_t>(minutes));
    return nullptr;
}

ordered_json export_project_archive_cmd(Invocation& inv) {
    fs::path dest = inv.arg<std::string>("destPath");
    fs::path root = command_api::current_project_root(inv.ctx().states.snapshot);
    bs::export_archive(root, dest);
    return nullptr;
}

ordered_json import_project_archive_cmd(Invocation& inv) {
    auto archive = inv.arg<std::string>("archivePath");
    auto dest_text = inv.arg<std::string>("destDir");
    // Only plain files can be opened here; a content URI never resolves to one.
    if (archive.starts_with("content://"))
        throw command_api::command_error_io(
            "could not read the archive: cannot use a URL to load files on desktop and iOS");
    fs::path dest = dest_text;
    std::error_code ec;
    auto st = fs::status(dest, ec);
    // A destination that does not exist, or whose status cannot be read, skips the emptiness check
    // and goes straight to import_archive.
    if (!ec && fs::exists(st)) {
        // Opening the iterator fails for a plain file as well, so a destination that is not a
        // folder ends in the I/O error below.
        fs::directory_iterator it(dest, ec);
        if (ec) throw command_api::command_error_io(bs::os_error_text(ec.value()));
        // An iterator equal to the end means an empty folder; a single entry, hidden files
        // included, is enough to refuse.
        if (it != fs::directory_iterator())
            throw command_api::invalid_input_error("Destination folder is not empty: " + dest_text +
                                                   ". Choose an empty or new folder.");
    }
    bs::import_archive(archive, dest);
    return dest_text;
}

}  // namespace

// The strings are the names callers use, so changing one breaks them. set_backup_schedule is the
// one InPlace entry: it checks and stores a number and touches no files, unlike the others.
void register_backup_commands(CommandTable& t) {
    t.add("run_backup_cmd", Arm::Spawned, run_backup_cmd);
    t.add("set_project_backup_dir", Arm::Spawned, set_project_backup_dir);
    t.add("get_project_backup_dir", Arm::Spawned, get_project_backup_dir);
    t.add("list_backups", Arm::Spawned, list_backups);
    t.add("restore_backup_cmd", Arm::Spawned, restore_backup_cmd);
    t.add("set_backup_schedule", Arm::InPlace, set_backup_schedule);
    t.add("export_project_archive_cmd", Arm::Spawned, export_project_archive_cmd);
    t.add("import_project_archive_cmd", Arm::Spawned, import_project_archive_cmd);
}

}  // namespace vantrel::app::commands
