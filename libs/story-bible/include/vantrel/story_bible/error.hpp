#pragma once
// The one error type of the story bible. Its kinds are the kinds of the command error record the
// commands answer; the message is the text the writer sees. Document, index and tree errors are
// not wrapped: they leave the library as they are and the command layer maps them.
#include <stdexcept>
#include <string>

namespace vantrel::story_bible {

class StoryBibleError : public std::runtime_error {
public:
    enum class Kind { InvalidInput, NotFound, Conflict, Io, ProjectFormat };

    StoryBibleError(Kind kind, std::string message) : std::runtime_error(std::move(message)), kind_(kind) {}
    static StoryBibleError invalid_input(std::string message) { return {Kind::InvalidInput, std::move(message)}; }
    static StoryBibleError io(std::string message) { return {Kind::Io, std::move(message)}; }

    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

/// The message of a refused entry folder: "Cannot create a bible entry outside StoryBible/".
inline constexpr const char* kEntryOutsideBible = "Cannot create a bible entry outside StoryBible/";
inline constexpr const char* kFolderOutsideBible = "Cannot create a bible folder outside StoryBible/";
inline constexpr const char* kPasteOutsideBible = "Cannot paste a bible node outside StoryBible/";

}  // namespace vantrel::story_bible
