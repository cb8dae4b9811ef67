/*
 * Reads and writes a compact byte-string to integer map stored as a finite-state transducer. A
 * file is a 16-byte header (version, type), the nodes, then key count and root address, with a
 * 4-byte checksum after them in version 3. A node's address is that of its last byte, the state
 * byte, and it is decoded downwards from there. open_fst_map checks the frame, and fst_get walks
 * from the root with Walker, one step per key byte. write_fst_map builds a trie from sorted
 * entries, and Writer emits it children first, so that targets lie below the nodes naming them.
 */
#include "vantrel/language_packs/fst.hpp"

#include <algorithm>
#include <map>
#include <stdexcept>

namespace vantrel::language_packs {

namespace {

// Part of the file format: a byte found here is stored as its position plus one inside the state
// byte. The 63 entries fill the six-bit values 1 to 63, leaving 0 to mean that the byte is stored
// separately. Reordering them would change how existing maps decode.
constexpr std::string_view kCommonInputs = "te/oasripcnw.hlm-du012g=:bf3y5&_4v9678k%?xCDASFIBEjPTzRNM+LOqHG";
static_assert(kCommonInputs.size() == 63);

// The cast to unsigned char matters: where char is signed, a byte such as 0xFF would otherwise be
// sign-extended over the higher bytes. Callers check the range.
std::uint64_t read_le(const std::string& b, std::size_t at, std::size_t size) {
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < size; ++k) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(b[at + k])) << (8 * k);
    return v;
}

// The node decoder: every field's offset is checked against the node area before it is read.
struct Node {
    enum class Form { EmptyFinal, Next, One, General } form = Form::EmptyFinal;
    std::uint64_t addr = 0;
    std::uint64_t start = 0;
    bool final = false;
    std::uint64_t final_output = 0;
    unsigned k = 0;          // common input index (next and one-transition forms)
    std::uint64_t n = 0;     // transitions (general)
    std::uint64_t c = 0;     // count byte length
    std::uint64_t x = 0;     // index size
    std::uint64_t aps = 0;   // address pack size
    std::uint64_t ops = 0;   // output pack size
};

// Decodes nodes and follows transitions without copying the map, which must outlive the Walker.
// Offsets are unsigned, so each subtraction relies on a bound tested in read or on in_range
// refusing the result.
class Walker {
public:
    explicit Walker(const FstMap& m) : m_(m) {}

    // False on any malformed field.
    bool in_range(std::uint64_t at, std::uint64_t size) const {
        // Allows only the node area, between the 16-byte header and the footer. Comparing size
        // first keeps the subtraction from wrapping, and at + size is never formed, so it can't
        // overflow.
        return at >= 16 && size <= m_.footer_start && at <= m_.footer_start - size;
    }
    bool byte(std::uint64_t at, unsigned char& out) const {
        if (!in_range(at, 1)) return false;
        out = static_cast<unsigned char>(m_.bytes[at]);
        return true;
    }
    bool packed(std::uint64_t at, std::uint64_t size, std::uint64_t& out) const {
        // A width of 0 is how a zero output is stored: no bytes exist, so no range is checked.
        if (size == 0) {
            out = 0;
            return true;
        }
        if (size > 8 || !in_range(at, size)) return false;
        out = read_le(m_.bytes, at, size);
        return true;
    }
    bool sizes(std::uint64_t at, Node& n) const {
        unsigned char p;
        if (!byte(at, p)) return false;
        n.aps = p >> 4;
        n.ops = p & 0x0F;
        // A transition needs at least one address byte, while outputs may take none; 8 is the most
        // a 64-bit value can hold.
        return n.aps >= 1 && n.aps <= 8 && n.ops <= 8;
    }

    // Decodes the node whose state byte is at a. Address 0 stands for a final node with no
    // transitions and output 0, which has no bytes in the file. The top two state bits choose the
    // form: 11 next, 10 one transition, otherwise general, where bit 0x40 marks a final node.
    bool read(std::uint64_t a, Node& n) const {
        n = Node{};
        n.addr = a;
        if (a == 0) {
            n.final = true;
            return true;
        }
        unsigned char s;
        if (!byte(a, s)) return false;
        // One extra byte sits below the state byte when the input is not in the common table.
        const std::uint64_t i = (s & 0x3F) != 0 ? 0 : 1;
        if ((s & 0xC0) == 0xC0) {
            n.form = Node::Form::Next;
            n.k = s & 0x3F;
            if (a < i) return false;
            n.start = a - i;
            return true;
        }
        if ((s & 0xC0) == 0x80) {
            n.form = Node::Form::One;
            n.k = s & 0x3F;
            if (a < i + 1 || !sizes(a - i - 1, n)) return false;
            if (a < i + 1 + n.aps + n.ops) return false;
            n.start = a - i - 1 - n.aps - n.ops;
            return in_range(n.start, 1);
        }
        n.form = Node::Form::General;
        n.c = (s & 0x3F) == 0 ? 1 : 0;
        if (n.c == 1) {
            unsigned char cb;
            if (a < 1 || !byte(a - 1, cb)) return false;
            // A single transition fits in the state byte, so a count byte of 1 is free to mean
            // 256, which one byte can't hold.
            n.n = cb == 1 ? 256 : cb;
        } else {
            n.n = s & 0x3F;
        }
        if (a < n.c + 1 || !sizes(a - n.c - 1, n)) return false;
        n.x = (m_.version >= 2 && n.n > 32) ? 256 : 0;
        n.final = (s & 0x40) != 0;
        // Size of the node below its state byte. With two transitions, one-byte addresses, no
        // outputs and not final, this is 0 + 1 + 0 + 2 * 2 + 0 = 5, so a node at address 40 starts
        // at 35.
        const std::uint64_t below = n.c + 1 + n.x + n.n * (1 + n.aps + n.ops) + (n.final ? n.ops : 0);
        if (a < below) return false;
        n.start = a - below;
        if (!in_range(n.start, 1)) return false;
        if (n.final && n.ops != 0 && !packed(n.start, n.ops, n.final_output)) return false;
        return true;
    }

    // Finds the transition for input b. Answers false when there is none (or the node is damaged).
    bool step(const Node& n, unsigned char b, std::uint64_t& output, std::uint64_t& target) const {
        switch (n.form) {
            case Node::Form::EmptyFinal: return false;
            case Node::Form::Next: {
                if (!matches(n, b)) return false;
                output = 0;
                if (n.start < 1) return false;
                // The next form stores no address: its target is the node that ends directly below
                // it.
                target = n.start - 1;
                return true;
            }
            case Node::Form::One: {
                if (!matches(n, b)) return false;
                const std::uint64_t i = n.k != 0 ? 0 : 1;
                if (!packed(n.start, n.ops, output)) return false;
                std::uint64_t d;
                if (!packed(n.addr - i - 1 - n.aps, n.aps, d)) return false;
                return resolve(n.start, d, target);
            }
            case Node::Form::General: {
                const std::uint64_t a = n.addr;
                std::uint64_t t = 0;
                if (n.x == 256) {
                    unsigned char tb;
                    // The 256-byte index ends just below the sizes byte and is addressed by the
                    // input itself. An entry not less than n means that no transition exists.
                    if (!byte(a - n.c - 257 + b, tb)) return false;
                    t = tb;
                    if (t >= n.n) return false;
                } else {
                    const std::uint64_t first = a - n.c - 1 - n.n;
                    if (!in_range(first, n.n)) return false;
                    bool found = false;
                    for (std::uint64_t j = 0; j < n.n; ++j) {
                        if (static_cast<unsigned char>(m_.bytes[first + j]) == b) {
                            // Inputs are stored in reverse, so the highest offset belongs to
                            // transition 0. In the two-transition node at 40, the inputs lie at 37
                            // and 38 and transition 0 is the one at 38.
                            t = n.n - 1 - j;
                            found = true;
                            break;
                        }
                    }
                    if (!found) return false;
                }
                std::uint64_t d;
                // Address packs lie below the inputs and output packs below those, both counted
                // downwards from transition 0. In the same example, transition 0 has its distance
                // at 36 and transition 1 at 35.
                if (!packed(a - n.c - 1 - n.x - n.n - (t + 1) * n.aps, n.aps, d)) return false;
                if (!packed(a - n.c - 1 - n.x - n.n * (1 + n.aps) - (t + 1) * n.ops, n.ops, output)) return false;
                return resolve(n.start, d, target);
            }
        }
        return false;
    }

private:
    const FstMap& m_;

    bool matches(const Node& n, unsigned char b) const {
        if (n.k != 0) return static_cast<unsigned char>(kCommonInputs[n.k - 1]) == b;
        unsigned char stored;
        return n.addr >= 1 && byte(n.addr - 1, stored) && stored == b;
    }
    static bool resolve(std::uint64_t start, std::uint64_t d, std::uint64_t& target) {
        // Distances are measured from the node's start. Zero can't name a real node, so it is
        // reserved for the empty final node at address 0.
        if (d == 0) {
            target = 0;
            return true;
        }
        if (d > start) return false;
        target = start - d;
        // A target must lie below the node that names it, or a damaged map could loop.
        return target < start;
    }
};

}  // namespace

// Takes ownership of the bytes and checks only the frame: length, version and a plausible root.
// Nodes are checked when a lookup reaches them, so a map with a damaged node opens and fails in
// fst_get.
FstMap open_fst_map(std::string bytes) {
    const std::size_t n = bytes.size();
    // 36 is the 16-byte header, 16 bytes of count and root, and the 4-byte checksum; the same
    // minimum applies to the versions without a checksum.
    if (n < 36) throw std::runtime_error("FST error");
    FstMap m;
    m.version = read_le(bytes, 0, 8);
    if (m.version < 1 || m.version > 3) throw std::runtime_error("FST error");
    std::size_t footer_end = n;
    if (m.version == 3) {
        m.checksum = static_cast<std::uint32_t>(read_le(bytes, n - 4, 4));
        footer_end = n - 4;
    }
    m.root = read_le(bytes, footer_end - 8, 8);
    m.key_count = read_le(bytes, footer_end - 16, 8);
    m.type = read_le(bytes, 8, 8);
    m.footer_start = footer_end - 16;
    // Root 0 means that the empty key with value 0 is the sole entry, which is accepted only as
    // the bare 36-byte version 3 file.
    if (m.root == 0 && !(m.version == 3 && n == 36)) throw std::runtime_error("FST error");
    m.bytes = std::move(bytes);
    return m;
}

// Adds up the transition outputs and the last node's final output. Written with compact nodes, the
// single key "a" with value 5 gives the bytes 05 11 00 40 C5 from offset 16: root 20 is a
// next-form node for 'a', its target 19 is final, and the output at 16 is 5. A missing key and a
// damaged node both give nullopt.
std::optional<std::uint64_t> fst_get(const FstMap& map, std::string_view key) {
    Walker w(map);
    Node node;
    if (!w.read(map.root, node)) return std::nullopt;
    std::uint64_t sum = 0;
    for (char ch : key) {
        std::uint64_t out = 0, target = 0;
        if (!w.step(node, static_cast<unsigned char>(ch), out, target)) return std::nullopt;
        // Targets only go down, so a walk ends after at most the file's length of steps.
        if (target >= node.addr && node.addr != 0) return std::nullopt;
        sum += out;
        if (!w.read(target, node)) return std::nullopt;
    }
    if (!node.final) return std::nullopt;
    return sum + node.final_output;
}

// ---- writer ----

namespace {

// Children refer to nodes by index, because the vector holding them moves its elements as it
// grows.
struct TrieNode {
    bool final = false;
    std::uint64_t value = 0;
    std::vector<std::pair<unsigned char, std::size_t>> children;  // sorted by byte
};

// 0 needs no bytes, 255 one and 256 two. Address widths are raised to at least 1 by the callers,
// since Walker::sizes refuses 0.
unsigned bytes_for(std::uint64_t v) {
    unsigned n = 0;
    while (v != 0) {
        ++n;
        v >>= 8;
    }
    return n;
}

void put_le(std::string& out, std::uint64_t v, unsigned size) {
    for (unsigned k = 0; k < size; ++k) out += static_cast<char>((v >> (8 * k)) & 0xFF);
}

unsigned common_index(unsigned char b) {
    std::size_t at = kCommonInputs.find(static_cast<char>(b));
    return at == std::string_view::npos ? 0 : static_cast<unsigned>(at + 1);
}

// Appends nodes to out_ in post-order and reuses equal ones. Call emit for the root first, then
// finish once, as it moves the buffer out.
class Writer {
public:
    Writer(std::vector<TrieNode>& nodes, FstWriteOptions o) : nodes_(nodes), o_(o) {
        out_.assign(16, '\0');
        for (unsigned k = 0; k < 8; ++k) out_[k] = static_cast<char>((o.version >> (8 * k)) & 0xFF);
    }

    // Returns the node's address in the file, recursing one level per key byte.
    std::uint64_t emit(std::size_t id) {
        // Children first (post-order), so every target lies below its node.
        std::vector<std::pair<unsigned char, std::uint64_t>> trans;
        const TrieNode& tn = nodes_[id];
        trans.reserve(tn.children.size());
        for (auto [b, child] : tn.children) trans.emplace_back(b, emit(child));
        const TrieNode& node = nodes_[id];
        if (node.final && node.value == 0 && trans.empty()) return 0;
        // The signature holds finality, value and the addresses of the children. Since children
        // are already merged, equal signatures mean equal subtrees: with "bars" and "cars" both
        // mapped to 7, the nodes for "ars" are written once.
        std::string sig;
        sig += node.final ? 'F' : 'N';
        put_le(sig, node.value, 8);
        for (auto [b, t] : trans) {
            sig += static_cast<char>(b);
            put_le(sig, t, 8);
        }
        if (auto it = shared_.find(sig); it != shared_.end()) return it->second;
        const std::uint64_t addr = write_node(node, trans);
        shared_.emplace(std::move(sig), addr);
        return addr;
    }

    std::string finish(std::uint64_t root, std::uint64_t keys) {
        put_le(out_, keys, 8);
        put_le(out_, root, 8);
        if (o_.version == 3) put_le(out_, 0, 4);
        return std::move(out_);
    }

private:
    std::vector<TrieNode>& nodes_;
    FstWriteOptions o_;
    std::string out_;
    std::map<std::string, std::uint64_t> shared_;
    std::uint64_t last_addr_ = 0;

    // Writes the fields from the lowest address up, in the mirror order of Walker::read, and
    // returns the address of the state byte. Any change of layout has to be made in both.
    std::uint64_t write_node(const TrieNode& node, const std::vector<std::pair<unsigned char, std::uint64_t>>& trans) {
        const std::uint64_t start = out_.size();
        // The two compact forms have no final flag, so a final node takes the general form even
        // with one transition.
        if (o_.compact_nodes && !node.final && trans.size() == 1) {
            const auto [b, target] = trans[0];
            const unsigned k = common_index(b);
            // Holds when the child was the last node written. A shared child may lie further down,
            // and then its distance must be stored.
            if (target != 0 && target == last_addr_ && target == start - 1) {
                if (k == 0) out_ += static_cast<char>(b);
                out_ += static_cast<char>(0xC0 | k);
                return last_addr_ = out_.size() - 1;
            }
            // With start 300 and target 40 the distance is 260, stored as the two bytes 04 01 and
            // a sizes byte of 0x20.
            const std::uint64_t d = target == 0 ? 0 : start - target;
            const unsigned aps = std::max(1u, bytes_for(d));
            put_le(out_, d, aps);
            out_ += static_cast<char>(aps << 4);
            if (k == 0) out_ += static_cast<char>(b);
            out_ += static_cast<char>(0x80 | k);
            return last_addr_ = out_.size() - 1;
        }
        const std::uint64_t n = trans.size();
        std::uint64_t max_d = 0;
        // All transitions of a node share one address width, so the farthest target sets it.
        for (auto [b, t] : trans) max_d = std::max(max_d, t == 0 ? 0 : start - t);
        const unsigned aps = std::max(1u, bytes_for(max_d));
        const unsigned ops = node.final ? bytes_for(node.value) : 0;
        if (node.final && ops) put_le(out_, node.value, ops);
        // Transition outputs are all zero: values live in the final outputs.
        for (std::uint64_t t = 0; t < n; ++t) put_le(out_, 0, ops);
        for (std::uint64_t t = n; t-- > 0;) put_le(out_, trans[t].second == 0 ? 0 : start - trans[t].second, aps);
        for (std::uint64_t t = n; t-- > 0;) out_ += static_cast<char>(trans[t].first);
        if (o_.version >= 2 && n > 32) {
            // 0xFF marks bytes without a transition: with up to 255 transitions, the reader finds
            // 255 >= n and reports no match.
            std::string index(256, static_cast<char>(0xFF));
            for (std::uint64_t t = 0; t < n; ++t) index[trans[t].first] = static_cast<char>(t);
            // 256 transitions: every byte has one; entry 255 (t = 255) is then in range.
            out_ += index;
        }
        out_ += static_cast<char>((aps << 4) | ops);
        unsigned char state = node.final ? 0x40 : 0x00;
        // Counts of 0 and of 64 or more don't fit the six bits; those bits then stay 0, which
        // tells the reader to take the count byte.
        if (n >= 1 && n <= 63) {
            state |= static_cast<unsigned char>(n);
        } else {
            out_ += static_cast<char>(n == 256 ? 1 : n);
        }
        out_ += static_cast<char>(state);
        return last_addr_ = out_.size() - 1;
    }
};

}  // namespace

// Builds the whole map in memory. Entries may come in any order, and for a repeated key the value
// given last is kept.
std::string write_fst_map(std::vector<std::pair<std::string, std::uint64_t>> entries, FstWriteOptions options) {
    // Stability keeps equal keys in the order given, which the last-value rule needs. Sorting also
    // puts keys with a common prefix side by side, so a matching child can only be the newest one.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<TrieNode> nodes(1);
    std::uint64_t keys = 0;
    for (std::size_t e = 0; e < entries.size(); ++e) {
        if (e + 1 < entries.size() && entries[e + 1].first == entries[e].first) continue;  // last value wins
        std::size_t cur = 0;
        for (char ch : entries[e].first) {
            const auto b = static_cast<unsigned char>(ch);
            auto& kids = nodes[cur].children;
            if (!kids.empty() && kids.back().first == b) {
                cur = kids.back().second;
            } else {
                // Adding a node may reallocate the vector and leave kids dangling, so the next
                // line indexes nodes again.
                nodes.emplace_back();
                nodes[cur].children.emplace_back(b, nodes.size() - 1);
                cur = nodes.size() - 1;
            }
        }
        nodes[cur].final = true;
        nodes[cur].value = entries[e].second;
        ++keys;
    }
    Writer w(nodes, options);
    std::uint64_t root = w.emit(0);
    if (root == 0) {
        // Only the empty key with value 0: the version-3 file of 36 bytes has root 0; any other
        // version needs a stored node.
        if (options.version != 3) {
            std::string bytes(16, '\0');
            for (unsigned k = 0; k < 8; ++k) bytes[k] = static_cast<char>((options.version >> (8 * k)) & 0xFF);
            bytes += '\0';                      // filler: a map file is at least 36 bytes
            bytes += static_cast<char>(0x10);  // pack sizes: address 1, output 0
            bytes += static_cast<char>(0x00);  // count byte: no transitions
            bytes += static_cast<char>(0x40);  // general form, final
            put_le(bytes, keys, 8);
            // Offset of the state byte: 16 header bytes, then filler, sizes and count at 16 to 18.
            // With the footer this makes exactly 36 bytes.
            put_le(bytes, 19, 8);
            return bytes;
        }
    }
    return w.finish(root, keys);
}

}  // namespace vantrel::language_packs
