#pragma once
// Search excerpts of plain bodies made without the full-text engine. The engine's snippet() reads
// the whole body twice through its tokenizer for every hit, which is most of a search's time; for
// a query and a body whose letters are ASCII or accented Latin letters that fold to them (à, é, ñ,
// ö, ç...), any other character being common punctuation or space, its tokens are simply the runs
// of those letters and digits, so the same excerpt can be made here in one quick pass. Anything
// else is left to the engine, or cut by the engine's own tokenizer (see token_excerpt).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::db_index {

/// One phrase of a match: its tokens folded and whether the last one is a prefix.
struct MatchPhrase {
    std::vector<std::string> tokens;
    bool prefix = false;
};

/// A character beyond those plain_excerpt reads that the table's tokenizer takes for a letter,
/// and the one character it folds to: an ASCII letter or digit, or 0 for one beyond ASCII (which
/// no word of a plain match holds).
struct MoreLetter {
    char32_t c = 0;
    char folded = 0;
};

/// The phrases of a match text as search_match_text writes it ("a" "b c"* ...), each token folded
/// (lower case, accents removed). Nothing when the text is not of that form, holds a character
/// that is neither plain (see plain_excerpt) nor a known separator, or has a phrase without a token.
std::optional<std::vector<MatchPhrase>> plain_match_phrases(std::string_view match);

/// The excerpt the engine's snippet(table, body, char(1), char(2), "…", max_tokens) gives for a
/// row that matched `phrases`, whose body is `body`: the best fragment of at most `max_tokens`
/// tokens, each phrase instance between U+0001 and U+0002, U+2026 where the body is cut. Nothing
/// when the body holds a character outside ASCII other than the Latin-1 letters that fold to ASCII
/// ones and common punctuation and spaces (curly quotes, dashes, the ellipsis, guillemets,
/// no-break spaces...), is not valid UTF-8, a phrase has no token or an empty one, or
/// `max_tokens` is not positive.
/// With `more_separators` (ascending, U+FFFD never among them), those characters count as known
/// separators too: the caller has found that the table's tokenizer takes each of them for a
/// separator wherever it stands, at a token's start and inside one alike.
/// With `more_letters` (ascending, U+FFFD never among them), those characters count as letters,
/// each folding as its entry says: the caller has found that the tokenizer takes each of them for
/// a letter wherever it stands, folded to that one character.
std::optional<std::string> plain_excerpt(std::string_view body, const std::vector<MatchPhrase>& phrases,
                                         int max_tokens, const std::vector<char32_t>* more_separators = nullptr,
                                         const std::vector<MoreLetter>* more_letters = nullptr);
/// The characters of `text` that keep it from being plain for plain_excerpt: every character
/// beyond ASCII other than the Latin-1 letters that fold to ASCII ones and the known separators,
/// each once, ascending. Nothing when `text` is not well-formed UTF-8.
std::optional<std::vector<char32_t>> unplain_characters(std::string_view text);

/// A text cut into tokens by the full-text table's tokenizer: each token's bytes in the text and
/// its folded form, the forms one after another in `folded`.
struct TextTokens {
    struct Token {
        std::uint32_t start = 0;  // byte offsets in the text
        std::uint32_t end = 0;
        std::uint32_t folded_start = 0;  // byte offsets in `folded`
        std::uint32_t folded_end = 0;
    };
    std::vector<Token> tokens;
    std::string folded;

    std::string_view folded_of(const Token& t) const {
        return std::string_view(folded).substr(t.folded_start, t.folded_end - t.folded_start);
    }
};

/// Cuts a text into tokens: nothing when it cannot.
using Tokenize = std::function<std::optional<TextTokens>(std::string_view text)>;

/// The phrases of a match text as search_match_text writes it, each phrase's text cut by
/// `tokenize`. Nothing when the text is not of that form, a phrase has no token or cannot be cut.
std::optional<std::vector<MatchPhrase>> match_phrases(std::string_view match, const Tokenize& tokenize);

/// The excerpt of plain_excerpt for any body, from its tokens as the tokenizer of the full-text
/// table cuts it (`tokens`, which must be those of `body`) and the phrases cut by the same
/// tokenizer. Nothing when the tokens do not follow one another within the body, a phrase has no
/// token or an empty one, or `max_tokens` is not positive.
std::optional<std::string> token_excerpt(std::string_view body, const TextTokens& tokens,
                                         const std::vector<MatchPhrase>& phrases, int max_tokens);

}  // namespace vantrel::db_index
