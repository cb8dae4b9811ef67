#pragma once
// The English part-of-speech pack: an averaged perceptron over the tagger's own features, trained
// on tagged sentences, with a tag dictionary of the words whose tag is never in doubt.
#include <string>
#include <utility>
#include <vector>

#include "vantrel/language_packs/words.hpp"

namespace vantrel::packmaker {

using TaggedSentence = std::vector<std::pair<std::string, std::string>>;  // word, tag

/// Reads a corpus file: one sentence per line, "word<TAB>tag" pairs separated by one blank.
std::vector<TaggedSentence> read_tagged_corpus(const std::string& path);
/// Whether sentence `i` of a corpus is held out of training (every tenth), for measuring.
inline bool held_out(std::size_t i) { return i % 10 == 9; }

/// Trains the model: `iterations` passes over the sentences in a fixed shuffled order; a word of
/// the dictionary takes its tag and trains nothing. The weights are the averages over every step,
/// rounded to three decimals, zeros left out.
language_packs::PosModel train_perceptron(const std::vector<TaggedSentence>& sentences,
                                          std::unordered_map<std::string, std::string> dictionary, int iterations);

/// The model as the pack's weights file ("tags", "weights", "classes"), with sorted keys.
std::string weights_file_json(const language_packs::PosModel& model);

}  // namespace vantrel::packmaker
