#pragma once
// The read-aloud folder where the page leaves one WAV file per sentence, the rule for which of
// its files a join may read, and the join of those files into one destination file.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::wav {

/// $XDG_CACHE_HOME/com.vantrel.app/read-aloud (else $HOME/.cache/…; a variable counts only when it
/// names an absolute path), created when missing and made private to the user (mode 0700). None
/// when neither variable gives a folder.
std::optional<std::filesystem::path> read_aloud_dir();

/// Whether `part` may be read (and deleted) by a join: a name longer than ".wav" that ends in
/// ".wav", directly in `folder_real` (the read-aloud folder with its links resolved) once the
/// part's own folder is resolved, and, when it exists, a regular file reached without a link.
bool is_read_aloud_part(const std::string& part, const std::filesystem::path& folder_real);

/// Reads `parts`, joins them (join_wav_parts) and writes the result whole to `dest`, creating its
/// folder when missing. Throws WavError: the join's, and Io with "<part>: <os error>" for a part
/// that cannot be read or the bare system message for a folder that cannot be made;
/// util_io::AtomicWriteError when the destination cannot be written.
void join_wav_files(const std::vector<std::string>& parts, const std::filesystem::path& dest);

/// Takes the parts a join was given: joins them into `dest` as join_wav_files does (nothing is
/// written when no destination is given), then deletes every part whether the join succeeded or
/// not; a part that cannot be deleted is left in the folder. Throws what join_wav_files throws,
/// once the parts are deleted.
void consume_wav_parts(const std::vector<std::string>& parts, const std::optional<std::filesystem::path>& dest);

}  // namespace vantrel::wav
