/*
 * Turns tagged text into averaged perceptron weights: lines are parsed into word and tag pairs, a
 * training loop corrects the weights after each wrong guess, and the result is serialized as JSON.
 * Training keeps one dense row per feature string; predict leaves pointers to those rows in
 * `found` and update consumes them, so both must work on the same feature list, in that order.
 * Averages are settled lazily from a shared step counter, and only the non-zero ones reach the
 * sparse model.
 */
#include "pos_train.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <stdexcept>

namespace vantrel::packmaker {

namespace lp = language_packs;

std::vector<TaggedSentence> read_tagged_corpus(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::vector<TaggedSentence> out;
    for (std::string line; std::getline(in, line);) {
        TaggedSentence s;
        std::size_t pos = 0;
        while (pos < line.size()) {
            std::size_t end = line.find(' ', pos);
            if (end == std::string::npos) end = line.size();
            const std::string_view pair(line.data() + pos, end - pos);
            const std::size_t tab = pair.find('\t');
            // A pair with no tab, an empty word or an empty tag is dropped, and a line left with
            // no pairs adds no sentence. Indexes into the result therefore count kept sentences,
            // not lines of the file.
            if (tab != std::string_view::npos && tab > 0 && tab + 1 < pair.size())
                s.emplace_back(std::string(pair.substr(0, tab)), std::string(pair.substr(tab + 1)));
            pos = end + 1;
        }
        if (!s.empty()) out.push_back(std::move(s));
    }
    return out;
}

namespace {

// Dense rows per feature while training: the weight, its running total and the step of its last
// change, per class.
struct Row {
    std::vector<double> weight, total;
    std::vector<long> stamp;
};

}  // namespace

lp::PosModel train_perceptron(const std::vector<TaggedSentence>& sentences, std::unordered_map<std::string, std::string> dictionary,
                              int iterations) {
    std::set<std::string> class_set;
    for (const TaggedSentence& s : sentences)
        for (const auto& [w, t] : s) class_set.insert(t);
    // Dictionary tags become classes even if no sentence has them. The set's sorted order fixes
    // each class's index, and with it how ties fall.
    for (const auto& [w, t] : dictionary) class_set.insert(t);
    const std::vector<std::string> classes(class_set.begin(), class_set.end());
    const std::size_t n = classes.size();
    std::unordered_map<std::string, std::size_t> class_index;
    for (std::size_t k = 0; k < n; ++k) class_index[classes[k]] = k;

    std::unordered_map<std::string, Row> rows;
    long step = 0;
    std::vector<double> scores(n);
    // Each feature's row is looked up once per word: the prediction and both updates use it.
    std::vector<Row*> found;
    auto predict = [&](const std::vector<std::string>& features) {
        std::fill(scores.begin(), scores.end(), 0.0);
        found.clear();
        for (const std::string& f : features) {
            auto it = rows.find(f);
            found.push_back(it == rows.end() ? nullptr : &it->second);
            if (it == rows.end()) continue;
            for (std::size_t k = 0; k < n; ++k) scores[k] += it->second.weight[k];
        }
        std::size_t best = 0;
        // With no known feature all scores are 0.0, so the last class in sorted order wins.
        for (std::size_t k = 1; k < n; ++k)
            if (!(scores[best] > scores[k])) best = k;  // ties to the later class, as the tagger does
        return best;
    };
    // Adds to `total` what the old weight earned since its last change, before changing it. A
    // weight set to 1.0 at step 3 and back to 0.0 at step 10 adds (10 - 3) * 1.0 = 7; if training
    // ends at step 20, its average is 7 / 20 = 0.35.
    auto update = [&](Row*& row, const std::string& f, std::size_t k, double delta) {
        // Rows are created only here, on a feature's first mistake. Pointers in `found` survive
        // the insertion because unordered_map never moves its elements, even when it rehashes.
        if (!row) row = &rows[f];
        Row& r = *row;
        if (r.weight.empty()) r.weight.assign(n, 0.0), r.total.assign(n, 0.0), r.stamp.assign(n, 0);
        r.total[k] += static_cast<double>(step - r.stamp[k]) * r.weight[k];
        r.stamp[k] = step;
        r.weight[k] += delta;
    };

    std::vector<std::size_t> order(sentences.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // The fixed seed makes runs repeatable with one standard library; std::shuffle's algorithm is
    // implementation-defined, so another library may give other weights.
    std::mt19937 random(20240611);
    std::vector<std::string> words;
    for (int it = 0; it < iterations; ++it) {
        for (std::size_t si : order) {
            const TaggedSentence& s = sentences[si];
            words.clear();
            for (const auto& [w, t] : s) words.push_back(w);
            std::string prev = "-START-", prev2 = "-START2-";
            for (std::size_t i = 0; i < s.size(); ++i) {
                std::string guess;
                if (auto d = dictionary.find(words[i]); d != dictionary.end()) {
                    guess = d->second;
                } else {
                    const std::vector<std::string> features = lp::pos_features(words, i, prev, prev2);
                    const std::size_t g = predict(features);
                    const std::size_t truth = class_index.at(s[i].second);
                    // Counts predictions, right or wrong; dictionary words do not advance it, so
                    // they do not dilute the averages.
                    ++step;
                    if (g != truth)
                        for (std::size_t j = 0; j < features.size(); ++j)
                            update(found[j], features[j], truth, 1.0), update(found[j], features[j], g, -1.0);
                    guess = classes[g];
                }
                // The history holds dictionary tags and the model's own guesses, not the corpus
                // tags, so an early mistake also shapes the features of the next two words.
                prev2 = std::move(prev);
                prev = std::move(guess);
            }
        }
        std::shuffle(order.begin(), order.end(), random);
    }

    lp::PosModel model;
    model.lang = "en";
    model.classes = classes;
    model.tags = std::move(dictionary);
    for (auto& [f, r] : rows) {
        std::unordered_map<std::string, double> inner;
        for (std::size_t k = 0; k < n; ++k) {
            // Credits each weight for the steps since its last change, which no update has added
            // yet.
            const double total = r.total[k] + static_cast<double>(step - r.stamp[k]) * r.weight[k];
            const double avg = std::round(total / static_cast<double>(std::max(step, 1L)) * 1000.0) / 1000.0;
            if (avg != 0.0) inner.emplace(classes[k], avg);
        }
        if (!inner.empty()) model.weights.emplace(f, std::move(inner));
    }
    return model;
}

std::string weights_file_json(const lp::PosModel& model) {
    // Sorted keys, so that the file is the same byte for byte on every build.
    nlohmann::json tags = std::map<std::string, std::string>(model.tags.begin(), model.tags.end());
    nlohmann::json weights = nlohmann::json::object();
    std::map<std::string, const std::unordered_map<std::string, double>*> sorted;
    for (const auto& [f, inner] : model.weights) sorted.emplace(f, &inner);
    // Goes through pointers to the inner maps, so `model` must stay unchanged until this loop
    // ends.
    for (const auto& [f, inner] : sorted) weights[f] = std::map<std::string, double>(inner->begin(), inner->end());
    nlohmann::json out = nlohmann::json::object();
    out["classes"] = model.classes;
    out["tags"] = std::move(tags);
    out["weights"] = std::move(weights);
    // Invalid UTF-8 in a word or feature is written as the replacement character instead of making
    // dump throw.
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vantrel::packmaker
