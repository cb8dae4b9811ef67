#pragma once
// The one error of the ambient sounds: provisioning, unpacking, uninstall and the mixes file.
#include <stdexcept>
#include <string>

namespace vantrel::ambient_sounds {

class FocusNoiseError : public std::runtime_error {
public:
    enum class Kind { Download, Io, Checksum, Archive, Json, UnknownMix, NotPinned };
    /// what() is the display text: "download failed: {}", "I/O error: {}", "SHA-256 mismatch:
    /// expected {}, got {}", "bundle archive error: {}", "JSON error: {}", "unknown mix: {}", or
    /// the not-pinned text.
    FocusNoiseError(Kind kind, const std::string& display) : std::runtime_error(display), kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

    static FocusNoiseError download(const std::string& detail) { return {Kind::Download, "download failed: " + detail}; }
    static FocusNoiseError io(const std::string& detail) { return {Kind::Io, "I/O error: " + detail}; }
    static FocusNoiseError checksum(const std::string& expected, const std::string& got) {
        return {Kind::Checksum, "SHA-256 mismatch: expected " + expected + ", got " + got};
    }
    static FocusNoiseError archive(const std::string& detail) { return {Kind::Archive, "bundle archive error: " + detail}; }
    static FocusNoiseError json(const std::string& detail) { return {Kind::Json, "JSON error: " + detail}; }
    static FocusNoiseError unknown_mix(const std::string& id) { return {Kind::UnknownMix, "unknown mix: " + id}; }
    static FocusNoiseError not_pinned() {
        return {Kind::NotPinned, "the ambient-sound bundle is not pinned in this build"};
    }

private:
    Kind kind_;
};

}  // namespace vantrel::ambient_sounds
